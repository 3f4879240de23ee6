// The correction of coordinate lanes against Correct, point by point and bit for bit: lanes in one cell, in two,
// straddling a grid plane, spread over the grid, outside it, for lane counts around the group and block sizes.
#include "settings/XCalProcessor.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensordb/SensorDbTestData.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

using iqs::Point3d;
using iqs::XCalProcessor;

constexpr Point3d kInvalidPoint{0.0f, 0.0f, -1.0f, 0};

// The affine grid over x -100 .. 100, y -50 .. 70, z 300 .. 700 with random corrections, some of them -0.
XCalProcessor RandomGrid(int nx, int ny, int nz, std::mt19937& random) {
    // MakeAffineGrid supplies the counts and planes; the loop below overwrites every correction
    // value, so only the grid's geometry comes from the affine field.
    corvane_sim::CorrectionGrid grid = iqs::test::MakeAffineGrid(nx, ny, nz);
    std::uniform_real_distribution<double> correction(-3.0, 3.0);
    // About one value in nine becomes -0. The later comparison by bit pattern therefore sees
    // whether the lanes keep the sign of a zero correction the way Correct does.
    for (std::vector<double>* values : {&grid.gridX, &grid.gridY, &grid.gridZ})
        for (double& value : *values) value = random() % 9 == 0 ? -0.0 : correction(random);
    // The grid is written as part bytes and loaded back, so the processor reads the same layout a
    // stored file would give.
    const std::vector<uint8_t> part = corvane_sim::SensorDatabaseWriter::CorrectionGridPart(grid);
    std::span<const uint8_t> cursor(part);
    XCalProcessor xcal;
    // With the box off, Correct keeps every point and its result depends on the grid alone.
    xcal.SetBoxEnabled(false);
    xcal.LoadPartFromBuffer(cursor, static_cast<int>(part.size()));
    return xcal;
}

// Point i of a layout, from the random source.
using Layout = std::function<Point3d(int i, std::mt19937& random)>;

// Draws one float in [low, high). Each call advances the shared generator, so the order of the
// calls fixes every point.
float Uniform(std::mt19937& random, float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
}

// One case: the name shown for the test, the grid's point count on each axis, and the layout that
// places point i.
struct LanesCase {
    const char* name;
    int nx, ny, nz;
    Layout layout;
};

// With 5 points per axis the planes lie at x = -100, -50, 0, 50, 100 and z = 300, 400, 500, 600, 700.
const LanesCase kCases[] = {
    {"OneCell", 5, 5, 5,
     [](int, std::mt19937& r) {
         // x -45 .. -5 lies between planes -50 and 0, and z 410 .. 490 between 400 and 500. y -15
         // .. 5 lies between -20 and 10, because 5 points over -50 .. 70 are 30 apart.
         return Point3d{Uniform(r, -45.0f, -5.0f), Uniform(r, -15.0f, 5.0f), Uniform(r, 410.0f, 490.0f), 0};
     }},
    {"TwoCellsAlongARow", 5, 5, 5,
     [](int i, std::mt19937& r) {
         // x steps by 0.7 from -10 over 40 points, up to 17.3, so the run crosses x = 0: i = 14
         // gives -0.2 and i = 15 gives 0.5. z 450 keeps every point in one z cell.
         return Point3d{-10.0f + 0.7f * static_cast<float>(i % 40), Uniform(r, -15.0f, 5.0f), 450.0f, 0};
     }},
    {"OnAGridPlane", 5, 5, 5,
     [](int, std::mt19937& r) {
         // One point in three lies exactly on z = 500 and the others one float step below or above
         // it. Each lane must pick the same cell as Correct right at the plane.
         const float z = r() % 3 == 0 ? 500.0f : std::nextafter(500.0f, r() % 2 == 0 ? 0.0f : 1000.0f);
         return Point3d{Uniform(r, 10.0f, 40.0f), Uniform(r, -15.0f, 5.0f), z, 0};
     }},
    {"TwoCellsWithStrays", 5, 5, 5,
     [](int i, std::mt19937& r) {
         // Every 23rd point from i = 7 (7, 30, 53, ...) lands anywhere in x and y at z 650, which
         // breaks up runs of points that share two cells.
         if (i % 23 == 7) return Point3d{Uniform(r, -100.0f, 100.0f), Uniform(r, -50.0f, 70.0f), 650.0f, 0};
         // The other points alternate the sign of x, so neighbours fall on either side of the x =
         // 0 plane.
         return Point3d{(i % 2 == 0 ? -1.0f : 1.0f) * Uniform(r, 0.0f, 20.0f), 0.0f, 450.0f, 0};
     }},
    {"SpreadOverTheGrid", 4, 3, 6,
     [](int, std::mt19937& r) {
         // With 4, 3 and 6 points the planes are 200/3 apart in x, 60 in y and 80 in z. Points are
         // drawn from the whole grid.
         return Point3d{Uniform(r, -100.0f, 100.0f), Uniform(r, -50.0f, 70.0f), Uniform(r, 300.0f, 700.0f), 0};
     }},
    {"OutsideTheGridAndOnItsFaces", 3, 4, 2,
     [](int i, std::mt19937& r) {
         // The grid's x faces, -0, huge finite values and values past the planes. z draws from the
         // same list, so it can fall below 300, above 700 or far away.
         const float faces[] = {-100.0f, 100.0f, -3e38f, 3e38f, -0.0f, 1e30f, -250.0f, 900.0f};
         Point3d p{Uniform(r, -300.0f, 300.0f), Uniform(r, -200.0f, 200.0f), Uniform(r, 100.0f, 900.0f), 0};
         // Every third point takes a listed x and every fifth a listed z; i = 0, 15 and 30 take
         // both.
         if (i % 3 == 0) p.x = faces[r() % std::size(faces)];
         if (i % 5 == 0) p.z = faces[r() % std::size(faces)];
         return p;
     }},
    {"SinglePlaneAxes", 1, 2, 1,
     [](int, std::mt19937& r) {
         // One plane in x and z and two in y, with points drawn well beyond the planes on every
         // axis.
         return Point3d{Uniform(r, -300.0f, 300.0f), Uniform(r, -80.0f, 90.0f), Uniform(r, 100.0f, 900.0f), 0};
     }},
};

class XCalProcessorLanesTest : public testing::TestWithParam<LanesCase> {};

TEST_P(XCalProcessorLanesTest, LanesGetTheBytesCorrectGivesEachPoint) {
    const LanesCase& c = GetParam();
    // One generator feeds the grid and then the points for every count in turn, so each run draws
    // the same values.
    std::mt19937 random(11);  // fixed random start
    const XCalProcessor xcal = RandomGrid(c.nx, c.ny, c.nz, random);
    // The counts run just below, at and above 16 and 64, plus 0, 1 and larger odd sizes, so empty
    // input, short tails and several full runs all occur.
    for (const int count : {0, 1, 15, 16, 17, 31, 63, 64, 65, 130, 257}) {
        std::vector<Point3d> expected;
        std::vector<float> xs, ys, zs;
        for (int i = 0; i < count; ++i) {
            Point3d p = c.layout(i, random);
            xs.push_back(p.x);
            ys.push_back(p.y);
            zs.push_back(p.z);
            int valid = 1;
            // Each point is first corrected on its own, and that result is what its lane must
            // match. The count in valid is not checked here.
            xcal.Correct(p, valid, kInvalidPoint, false);
            expected.push_back(p);
        }
        // All lanes are corrected in place in one call over the separate x, y and z arrays.
        xcal.CorrectLanes(xs.data(), ys.data(), zs.data(), count);
        for (int i = 0; i < count; ++i) {
            const auto at = static_cast<size_t>(i);
            // Bit patterns are compared, so -0 against +0 counts as a difference; the message
            // names the count and the index.
            EXPECT_EQ(std::bit_cast<uint32_t>(xs[at]), std::bit_cast<uint32_t>(expected[at].x)) << count << " " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(ys[at]), std::bit_cast<uint32_t>(expected[at].y)) << count << " " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(zs[at]), std::bit_cast<uint32_t>(expected[at].z)) << count << " " << i;
        }
    }
}

// Each instantiation takes the case's name as its test name.
INSTANTIATE_TEST_SUITE_P(Layouts, XCalProcessorLanesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LanesCase>& info) { return std::string(info.param.name); });

TEST(XCalProcessorLanesTest, WithoutAGridLanesStayAsTheyAre) {
    const XCalProcessor xcal;
    float xs[3] = {1.0f, -0.0f, 5.0f};
    float ys[3] = {2.0f, 3.0f, -0.0f};
    float zs[3] = {400.0f, 500.0f, 600.0f};
    xcal.CorrectLanes(xs, ys, zs, 3);
    // The -0 inputs keep their sign bit, which a float == comparison could not show.
    EXPECT_EQ(std::bit_cast<uint32_t>(xs[1]), std::bit_cast<uint32_t>(-0.0f));
    EXPECT_EQ(std::bit_cast<uint32_t>(ys[2]), std::bit_cast<uint32_t>(-0.0f));
    EXPECT_EQ(xs[0], 1.0f);
    EXPECT_EQ(zs[2], 600.0f);
}

TEST(XCalProcessorLanesTest, InsideBoxIncludesTheFacesAndRefusesNaN) {
    XCalProcessor xcal;
    // Box x -1 .. 1, y -2 .. 2, z 3 .. 4.
    xcal.SetBox({-1.0f, -2.0f, 3.0f, 0}, {1.0f, 2.0f, 4.0f, 0});
    EXPECT_TRUE(xcal.InsideBox(-1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(xcal.InsideBox(0.0f, 0.0f, 4.0f));
    // One float step past the largest x is outside, while the faces themselves count as inside.
    EXPECT_FALSE(xcal.InsideBox(std::nextafter(1.0f, 2.0f), 0.0f, 3.5f));
    // A NaN coordinate is expected outside.
    EXPECT_FALSE(xcal.InsideBox(0.0f, std::numeric_limits<float>::quiet_NaN(), 3.5f));
    EXPECT_FALSE(xcal.InsideBox(0.0f, 0.0f, std::nextafter(3.0f, 0.0f)));
}

}  // namespace
