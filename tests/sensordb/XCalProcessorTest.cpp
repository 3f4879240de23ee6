// The correction grid: loading and refusing grid parts, trilinear correction, clamping and the box test.
#include "settings/XCalProcessor.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "sensordb/SensorDbTestData.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

using corvane_sim::CorrectionGrid;
using corvane_sim::SensorDatabaseWriter;
using iqs::Point3d;
using iqs::XCalProcessor;
using iqs::test::AffineField;
using iqs::test::MakeAffineGrid;

// Correct writes this point in place of a rejected one; the box checks below look for its z of -1.
constexpr Point3d kInvalid{0.0f, 0.0f, -1.0f, 0};
// Used to break grid heads in the refused-part cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes the grid as its part bytes and loads it with the box off, so every correction comes from
// the grid alone. The cursor must be empty afterwards, which shows the load consumed exactly the
// whole part.
XCalProcessor LoadGrid(const CorrectionGrid& grid) {
    const std::vector<uint8_t> part = SensorDatabaseWriter::CorrectionGridPart(grid);
    std::span<const uint8_t> cursor(part);
    XCalProcessor xcal;
    xcal.SetBoxEnabled(false);
    xcal.LoadPartFromBuffer(cursor, static_cast<int>(part.size()));
    EXPECT_TRUE(cursor.empty());
    return xcal;
}

// Corrects one point with an initial count of 1. When count is given it receives the count after
// Correct, which stays 1 for a kept point and drops to 0 for a rejected one.
Point3d Corrected(const XCalProcessor& xcal, float x, float y, float z, int* count = nullptr) {
    Point3d p{x, y, z, 0};
    int valid = 1;
    xcal.Correct(p, valid, kInvalid);
    if (count != nullptr) *count = valid;
    return p;
}

// The affine field's correction of (x, y, z), taken at the grid point coordinates (cx, cy, cz).
void ExpectAffineCorrection(const Point3d& p, float x, float y, float z, double cx, double cy, double cz) {
    const AffineField field;
    // x and y add the field's value and z subtracts it, so the expected point is (x + fx, y + fy,
    // z - fz) with the field taken at (cx, cy, cz).
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(x + field.x(cx, cy, cz))) << x << " " << y << " " << z;
    EXPECT_FLOAT_EQ(p.y, static_cast<float>(y + field.y(cx, cy, cz))) << x << " " << y << " " << z;
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(z - field.z(cx, cy, cz))) << x << " " << y << " " << z;
}

TEST(XCalProcessorTest, NewObjectHasNoGridAndTheWidestBox) {
    const XCalProcessor xcal;
    EXPECT_FALSE(xcal.HasGrid());
    EXPECT_TRUE(xcal.BoxEnabled());
    // Bit patterns pin the exact corner values; BoxMax().x checked by value equals 2^31 as a
    // float.
    EXPECT_EQ(std::bit_cast<uint32_t>(xcal.BoxMin().x), 0xCF000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(xcal.BoxMin().z), 0xCF000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(xcal.BoxMax().y), 0x4F000000u);
    EXPECT_EQ(xcal.BoxMax().x, 2147483648.0f);
}

TEST(XCalProcessorTest, HeadIsReadInFileOrderWithTheLastZPlaneBeforeTheFirst) {
    // 72 bytes written by hand: ny, nx, nz, xFirst, xLast, yFirst, yLast, zLast, zFirst, then one point per array.
    std::vector<uint8_t> part(72 + 24, 0);
    const double head[9] = {1, 1, 1, -3, -3, 4, 4, 900, 100};
    // The value at slot i sits at byte 8 * i. The Head() checks show that zLast came from slot 7
    // and zFirst from slot 8.
    for (int i = 0; i < 9; ++i) iqs::test::PutF64(part, 8 * i, head[i]);
    // The one point's x, y and z corrections follow the head at bytes 72, 80 and 88.
    iqs::test::PutF64(part, 72, 1.5);
    iqs::test::PutF64(part, 80, -2.5);
    iqs::test::PutF64(part, 88, 0.25);
    std::span<const uint8_t> cursor(part);
    XCalProcessor xcal;
    // 96 = 72 head bytes + 24 bytes for one point of three doubles.
    xcal.LoadPartFromBuffer(cursor, 96);
    EXPECT_EQ(xcal.Head().zLast, 900.0);
    EXPECT_EQ(xcal.Head().zFirst, 100.0);
    EXPECT_EQ(xcal.Head().xFirst, -3.0);
    EXPECT_EQ(xcal.Head().yLast, 4.0);
    ASSERT_EQ(xcal.GridX().size(), 1u);
    EXPECT_EQ(xcal.GridX()[0], 1.5);
    EXPECT_EQ(xcal.GridY()[0], -2.5);
    EXPECT_EQ(xcal.GridZ()[0], 0.25);
    // A one-point grid corrects every point by its one value.
    xcal.SetBoxEnabled(false);
    // x is 1000 + 1.5 = 1001.5, y is -7 + (-2.5) = -9.5 and z is 5 - 0.25 = 4.75. The one point
    // applies even far from its plane.
    const Point3d p = Corrected(xcal, 1000.0f, -7.0f, 5.0f);
    EXPECT_EQ(p.x, 1001.5f);
    EXPECT_EQ(p.y, -9.5f);
    EXPECT_EQ(p.z, 4.75f);
}

TEST(XCalProcessorTest, ReproducesAnAffineFieldInsideTheGrid) {
    // The draws below span x -100 .. 100, y -50 .. 70, z 300 .. 700, the planes the affine grid is
    // built over.
    const CorrectionGrid grid = MakeAffineGrid(5, 4, 6);
    const XCalProcessor xcal = LoadGrid(grid);
    std::mt19937 random(77);  // fixed random start
    std::uniform_real_distribution<float> x(-100.0f, 100.0f), y(-50.0f, 70.0f), z(300.0f, 700.0f);
    for (int i = 0; i < 500; ++i) {
        const float px = x(random), py = y(random), pz = z(random);
        int count = 0;
        const Point3d p = Corrected(xcal, px, py, pz, &count);
        // Trilinear interpolation reproduces an affine field exactly, so the correction equals the
        // field at the point itself.
        ExpectAffineCorrection(p, px, py, pz, px, py, pz);
        // count starts at 0 and is written as 1 only because Corrected passes 1 in and the point
        // is kept.
        EXPECT_EQ(count, 1);
    }
}

TEST(XCalProcessorTest, FirstAndLastPlanesTakeTheCornerCorrections) {
    const CorrectionGrid grid = MakeAffineGrid(3, 4, 5);
    const XCalProcessor xcal = LoadGrid(grid);
    // The lowest corner takes the first entry of each array and the highest corner the last.
    const Point3d first = Corrected(xcal, -100.0f, -50.0f, 300.0f);
    EXPECT_FLOAT_EQ(first.x, static_cast<float>(-100.0 + grid.gridX.front()));
    EXPECT_FLOAT_EQ(first.y, static_cast<float>(-50.0 + grid.gridY.front()));
    EXPECT_FLOAT_EQ(first.z, static_cast<float>(300.0 - grid.gridZ.front()));
    const Point3d last = Corrected(xcal, 100.0f, 70.0f, 700.0f);
    EXPECT_FLOAT_EQ(last.x, static_cast<float>(100.0 + grid.gridX.back()));
    EXPECT_FLOAT_EQ(last.y, static_cast<float>(70.0 + grid.gridY.back()));
    EXPECT_FLOAT_EQ(last.z, static_cast<float>(700.0 - grid.gridZ.back()));
}

TEST(XCalProcessorTest, PointsOutsideTheGridTakeTheNearestFace) {
    const XCalProcessor xcal = LoadGrid(MakeAffineGrid(4, 3, 5));
    struct Case {
        float x, y, z;       // the point
        double cx, cy, cz;   // where its correction is taken
    };
    // Each point is paired with the face, edge or corner point whose correction it receives. Each
    // coordinate outside the grid is clamped to that axis's nearest plane, even at ±3e38.
    const Case cases[] = {
        {150.0f, 10.0f, 500.0f, 100.0, 10.0, 500.0},        // beyond the last x plane
        {-130.0f, 10.0f, 500.0f, -100.0, 10.0, 500.0},      // before the first x plane
        {20.0f, -51.0f, 800.0f, 20.0, -50.0, 700.0},        // an edge
        {1e30f, -1e30f, -1e30f, 100.0, -50.0, 300.0},       // far outside: a corner
        {-3e38f, 3e38f, 3e38f, -100.0, 70.0, 700.0},
    };
    for (const Case& c : cases) ExpectAffineCorrection(Corrected(xcal, c.x, c.y, c.z), c.x, c.y, c.z, c.cx, c.cy, c.cz);
}

TEST(XCalProcessorTest, BoxFacesAreInsideAndNaNIsOutside) {
    // With no grid loaded, Correct only tests the box.
    XCalProcessor xcal;  // no grid: only the box test
    xcal.SetBox({-10.0f, -20.0f, 100.0f, 0}, {10.0f, 20.0f, 300.0f, 0});
    struct Case {
        Point3d p;
        bool valid;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{-10.0f, -20.0f, 100.0f, 0}, true},
        {{10.0f, 20.0f, 300.0f, 0}, true},
        {{0.0f, 0.0f, 200.0f, 0}, true},
        {{std::nextafter(10.0f, 11.0f), 0.0f, 200.0f, 0}, false},
        {{0.0f, std::nextafter(-20.0f, -21.0f), 200.0f, 0}, false},
        {{0.0f, 0.0f, std::nextafter(300.0f, 301.0f), 0}, false},
        {{nan, 0.0f, 200.0f, 0}, false},
        {{0.0f, 0.0f, nan, 0}, false},
        {{0.0f, std::numeric_limits<float>::infinity(), 200.0f, 0}, false},
    };
    // A point inside the box keeps its coordinates and the count. A point outside is replaced by
    // kInvalid and the count drops by one, from 5 to 4.
    for (const Case& c : cases) {
        Point3d p = c.p;
        int count = 5;
        xcal.Correct(p, count, kInvalid);
        if (c.valid) {
            EXPECT_EQ(count, 5);
            EXPECT_EQ(p.x, c.p.x);
            EXPECT_EQ(p.z, c.p.z);
        } else {
            EXPECT_EQ(count, 4);
            EXPECT_EQ(p.x, 0.0f);
            EXPECT_EQ(p.y, 0.0f);
            EXPECT_EQ(p.z, -1.0f);
        }
    }
    // With the box off, every case keeps the count of 5, including NaN and infinity.
    xcal.SetBoxEnabled(false);
    for (const Case& c : cases) {
        Point3d p = c.p;
        int count = 5;
        xcal.Correct(p, count, kInvalid);
        EXPECT_EQ(count, 5);
    }
}

TEST(XCalProcessorTest, BoxTestsTheCorrectedPointAndNaNPassesTheGridUntouched) {
    // Three points per axis over the default planes.
    XCalProcessor xcal = LoadGrid(MakeAffineGrid(3, 3, 3));
    // The corrected z of (0, 0, 500) is 500 - (2 + 0.01 * 500) = 493.
    xcal.SetBox({-200.0f, -200.0f, 494.0f, 0}, {200.0f, 200.0f, 600.0f, 0});
    // Once the box is enabled, Correct tests the corrected point. Its z of 493 is below the
    // minimum of 494, so the point is rejected even though its input z of 500 lies inside.
    xcal.SetBoxEnabled(true);
    int count = 0;
    EXPECT_EQ(Corrected(xcal, 0.0f, 0.0f, 500.0f, &count).z, -1.0f);
    // The count was 1 going in and drops to 0 for the rejected point.
    EXPECT_EQ(count, 0);
    xcal.SetBoxEnabled(false);
    // A NaN x comes back NaN with y and z untouched and the count kept at 1, so the grid leaves
    // such a point as it is.
    const Point3d nan = Corrected(xcal, std::numeric_limits<float>::quiet_NaN(), 0.0f, 500.0f, &count);
    EXPECT_TRUE(std::isnan(nan.x));
    EXPECT_EQ(nan.y, 0.0f);
    EXPECT_EQ(nan.z, 500.0f);
    EXPECT_EQ(count, 1);
}

TEST(XCalProcessorTest, SinglePlaneAxisAppliesItsValuesEverywhereAlongIt) {
    // nz = 1 with both z planes at 500 gives the z axis a single plane.
    const CorrectionGrid grid = MakeAffineGrid(3, 3, 1, -10.0, 10.0, -10.0, 10.0, 500.0, 500.0);
    const XCalProcessor xcal = LoadGrid(grid);
    // z values below, on and above the plane all take the correction at z 500.
    for (const float z : {0.0f, 500.0f, 5000.0f}) ExpectAffineCorrection(Corrected(xcal, 5.0f, -5.0f, z), 5.0f, -5.0f, z, 5.0, -5.0, 500.0);
}

// One way to break a part: change edits the grid before it is written, and sizeDelta makes the
// stated part size differ from the true one.
struct BrokenGrid {
    const char* name;
    void (*change)(CorrectionGrid& grid);
    int sizeDelta;  // added to the true part size
};

class XCalBrokenPartTest : public ::testing::TestWithParam<BrokenGrid> {};

TEST_P(XCalBrokenPartTest, IsRefusedAndLeavesTheGridAsItWas) {
    // A 3 x 2 x 2 grid has 12 points of 24 bytes each, so a delta of -24 * 12 leaves a size that
    // covers the head only.
    CorrectionGrid broken = MakeAffineGrid(3, 2, 2);
    GetParam().change(broken);
    std::vector<uint8_t> part = SensorDatabaseWriter::CorrectionGridPart(broken);
    const int size = static_cast<int>(part.size()) + GetParam().sizeDelta;

    // A 4 x 3 x 5 grid is loaded first, so the test can show that a refused part leaves it intact.
    XCalProcessor xcal = LoadGrid(MakeAffineGrid(4, 3, 5));
    const std::vector<double> before(xcal.GridX().begin(), xcal.GridX().end());
    std::span<const uint8_t> cursor(part);
    // The load must throw ExceptionImpl of type Generic with this exact message; returning
    // normally fails the test.
    try {
        xcal.LoadPartFromBuffer(cursor, size);
        ADD_FAILURE() << "accepted";
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        EXPECT_STREQ(e.what(), "Cannot Load XCalProcessor part!");
    }
    // On refusal the cursor is not advanced.
    EXPECT_EQ(cursor.size(), part.size());
    // The earlier grid's array, head count and corrections all remain as they were.
    EXPECT_EQ(std::vector<double>(xcal.GridX().begin(), xcal.GridX().end()), before);
    EXPECT_EQ(xcal.Head().nx, 4.0);
    ExpectAffineCorrection(Corrected(xcal, 1.0f, 2.0f, 400.0f), 1.0f, 2.0f, 400.0f, 1.0, 2.0, 400.0);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, XCalBrokenPartTest,
    ::testing::Values(
        BrokenGrid{"OneByteShort", [](CorrectionGrid&) {}, -1},
        BrokenGrid{"OneByteLong", [](CorrectionGrid&) {}, 1},
        BrokenGrid{"HeadOnly", [](CorrectionGrid&) {}, -24 * 12},
        BrokenGrid{"ShorterThanTheHead", [](CorrectionGrid&) {}, -24 * 12 - 1},
        BrokenGrid{"NegativeSize", [](CorrectionGrid&) {}, -100000},
        BrokenGrid{"ZeroCount", [](CorrectionGrid& g) { g.nz = 0; }, 0},
        BrokenGrid{"NegativeCount", [](CorrectionGrid& g) { g.nx = -3; }, 0},
        BrokenGrid{"FractionalCount", [](CorrectionGrid& g) { g.nx = 2.5; }, 0},
        BrokenGrid{"NaNCount", [](CorrectionGrid& g) { g.ny = kNaN; }, 0},
        BrokenGrid{"InfiniteCount", [](CorrectionGrid& g) { g.ny = kInf; }, 0},
        BrokenGrid{"HugeCounts", [](CorrectionGrid& g) { g.nx = g.ny = g.nz = 1e6; }, 0},
        // 65536 x 65536 wraps to no point in 32 bits, which a head alone would then match.
        BrokenGrid{"CountsWrappingIn32Bits", [](CorrectionGrid& g) { g.nx = g.ny = 65536; g.nz = 1; }, -24 * 12},
        BrokenGrid{"CountsLargerThanTheData", [](CorrectionGrid& g) { g.nx = 30; }, 0},
        BrokenGrid{"EqualPlanesOnAnAxisOfThree", [](CorrectionGrid& g) { g.xLast = g.xFirst; }, 0},
        BrokenGrid{"NaNPlane", [](CorrectionGrid& g) { g.yFirst = kNaN; }, 0},
        BrokenGrid{"InfinitePlane", [](CorrectionGrid& g) { g.zLast = kInf; }, 0},
        BrokenGrid{"PlanesTooCloseForTheScale", [](CorrectionGrid& g) { g.xFirst = 0; g.xLast = 1e-320; }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer holds a 2 x 2 x 2 grid's data, but the size given claims 1000 x 1000 x 30 =
// 30,000,000 points of 24 bytes.
TEST(XCalProcessorTest, CountsLargerThanTheDataAreRefusedWhenTheSizeClaimsThem) {
    // The size matches the counts, but the data ends after the head: refused before anything is allocated.
    CorrectionGrid grid = MakeAffineGrid(2, 2, 2);
    grid.nx = 1000;
    grid.ny = 1000;
    grid.nz = 30;
    const std::vector<uint8_t> part = SensorDatabaseWriter::CorrectionGridPart(grid);
    std::span<const uint8_t> cursor(part);
    XCalProcessor xcal;
    EXPECT_THROW(xcal.LoadPartFromBuffer(cursor, 72 + 24 * 30000000), iqs::ExceptionImpl);
    // The refused load leaves the fresh processor without a grid.
    EXPECT_FALSE(xcal.HasGrid());
}

TEST(XCalProcessorTest, StreamFormReadsThePartAtTheStreamPosition) {
    const CorrectionGrid grid = MakeAffineGrid(2, 3, 2);
    // Three filler bytes come before the part, so the stream must be moved to 3 to start at its
    // head.
    std::vector<uint8_t> file = {0xEE, 0xEE, 0xEE};
    const std::vector<uint8_t> part = SensorDatabaseWriter::CorrectionGridPart(grid);
    file.insert(file.end(), part.begin(), part.end());
    SensorDatabaseWriter::SaveFile(file, "grid.bin");

    XCalProcessor xcal;
    std::ifstream stream("grid.bin", std::ios::binary);
    stream.seekg(3);
    xcal.LoadPart(stream, static_cast<int>(part.size()));
    ASSERT_TRUE(xcal.HasGrid());
    EXPECT_EQ(std::vector<double>(xcal.GridZ().begin(), xcal.GridZ().end()), grid.gridZ);

    XCalProcessor shortRead;
    std::ifstream again("grid.bin", std::ios::binary);
    // Starting one byte late, the read runs one byte short of the part. It must throw, and the new
    // processor gets no grid.
    again.seekg(4);
    EXPECT_THROW(shortRead.LoadPart(again, static_cast<int>(part.size())), iqs::ExceptionImpl);
    EXPECT_FALSE(shortRead.HasGrid());

    std::ifstream closed;
    // A stream that was never opened: the load returns without throwing, and xcal loses the grid
    // it had.
    xcal.LoadPart(closed, static_cast<int>(part.size()));
    EXPECT_FALSE(xcal.HasGrid());
}

// Resident-memory figures of this process in kilobytes from /proc/self/status ("VmHWM", "VmRSS"); -1 when absent.
long StatusKilobytes(const std::string& key) {
    // Returns the number after "key:" on the first line that starts with it. std::stol skips the
    // leading spaces and stops at " kB".
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

TEST(XCalProcessorTest, StreamPartSizeIsCheckedAgainstTheStreamBeforeAnythingIsAllocated) {
    // The largest size a header may give, for a file of a few bytes.
    SensorDatabaseWriter::SaveFile({1, 2, 3, 4, 5, 6, 7, 8}, "tiny.bin");
    // kHeadBytes plus 24 bytes for each of kMaxGridPoints, the largest size the tiny file could
    // claim.
    const auto largest = static_cast<int>(XCalProcessor::kHeadBytes + 24 * XCalProcessor::kMaxGridPoints);
    // Writing 5 to clear_refs resets the peak resident size, so the peak afterwards is that of the load alone.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        // When the reset cannot be written, the peak would include earlier use, so the test skips.
        if (!clear) GTEST_SKIP() << "the peak resident size cannot be reset here";
    }
    // The resident size just before the load is the base against which the peak is measured.
    const long before = StatusKilobytes("VmRSS");
    XCalProcessor xcal;
    std::ifstream stream("tiny.bin", std::ios::binary);
    EXPECT_THROW(xcal.LoadPart(stream, largest), iqs::ExceptionImpl);
    EXPECT_FALSE(xcal.HasGrid());
    const long peak = StatusKilobytes("VmHWM");
    ASSERT_GE(before, 0);
    ASSERT_GE(peak, 0);
    // The part would be 768 MiB; the load may not come near it.
    EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

TEST(XCalProcessorTest, ClearDropsTheArraysAndPlanesButKeepsCountsAndBox) {
    XCalProcessor xcal = LoadGrid(MakeAffineGrid(2, 2, 2));
    xcal.SetBox({-1.0f, -1.0f, -1.0f, 0}, {1.0f, 1.0f, 1.0f, 0});
    // Clear zeroes the planes and drops the arrays but keeps nx and the box. With no grid, the
    // point inside the box passes uncorrected.
    xcal.Clear();
    EXPECT_FALSE(xcal.HasGrid());
    EXPECT_EQ(xcal.Head().xFirst, 0.0);
    EXPECT_EQ(xcal.Head().zLast, 0.0);
    EXPECT_EQ(xcal.Head().nx, 2.0);
    EXPECT_EQ(xcal.BoxMax().x, 1.0f);
    const Point3d p = Corrected(xcal, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(p.x, 0.5f);
}

// The correction of many points at once gives every point the bytes Correct gives it, and the same count: random
// corrections (some -0), points inside, on planes, outside, far away, at -0 and not finite, box on and off.
TEST(XCalProcessorTest, CorrectPointsMatchesCorrectBitForBit) {
    constexpr unsigned kRandomStart = 5;
    std::mt19937 random(kRandomStart);
    CorrectionGrid grid = MakeAffineGrid(4, 3, 5);
    std::uniform_real_distribution<double> correction(-3.0, 3.0);
    // About one value in seven becomes -0, as in the lanes test.
    for (std::vector<double>* values : {&grid.gridX, &grid.gridY, &grid.gridZ})
        for (double& value : *values) value = random() % 7 == 0 ? -0.0 : correction(random);
    XCalProcessor xcal = LoadGrid(grid);
    // The box is narrower than the grid on every axis, so with it on, some points inside the grid
    // are rejected after correction.
    xcal.SetBox({-90.0f, -40.0f, 320.0f, 0}, {90.0f, 60.0f, 680.0f, 0});

    std::uniform_real_distribution<float> inside(-1.0f, 1.0f);
    const float specials[] = {-0.0f, 0.0f, -100.0f, 100.0f, 300.0f, 700.0f, 1e30f, -3e38f,
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    std::vector<Point3d> points(1000);
    for (Point3d& p : points) {
        // Points spread past the grid: x ±120, y ±70, z 250 .. 750.
        p = {inside(random) * 120.0f, inside(random) * 70.0f, 500.0f + inside(random) * 250.0f, 0};
        // Some coordinates are swapped for specials: -0, plane values, far values, NaN and
        // infinity.
        if (random() % 4 == 0) p.x = specials[random() % std::size(specials)];
        if (random() % 6 == 0) p.y = specials[random() % std::size(specials)];
        if (random() % 5 == 0) p.z = specials[random() % std::size(specials)];
    }
    std::vector<int64_t> index;
    // The index steps by 1 to 3, so some points are skipped. Comparing all points below also shows
    // that unlisted points stay as they were.
    for (int64_t i = 0; i < static_cast<int64_t>(points.size()); i += 1 + static_cast<int64_t>(random() % 3))
        index.push_back(i);

    for (const bool box : {false, true}) {
        xcal.SetBoxEnabled(box);
        std::vector<Point3d> one = points;
        int oneCount = 0;
        // The reference corrects only the listed points one at a time. Both counts start at 0 and
        // must end equal.
        for (const int64_t i : index) xcal.Correct(one[static_cast<size_t>(i)], oneCount, kInvalid);
        std::vector<Point3d> all = points;
        int allCount = 0;
        xcal.CorrectPoints(all.data(), index.data(), static_cast<int>(index.size()), allCount, kInvalid);
        EXPECT_EQ(allCount, oneCount) << box;
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(all[i].x), std::bit_cast<uint32_t>(one[i].x)) << i << " " << box;
            EXPECT_EQ(std::bit_cast<uint32_t>(all[i].y), std::bit_cast<uint32_t>(one[i].y)) << i << " " << box;
            EXPECT_EQ(std::bit_cast<uint32_t>(all[i].z), std::bit_cast<uint32_t>(one[i].z)) << i << " " << box;
        }
    }
}

}  // namespace
