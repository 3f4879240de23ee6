// MSAL2's AVX2 kernel (the four bands in vector lanes) against the scalar band-by-band kernel, bit for bit, and
// the exps of the Gaussian weights (MSAL's and MSAL2's), scalar and in four lanes, against std::exp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/Msal2Filter.h"
#include "reconstruction/WeightExp.h"
#include "FilterTestSupport.h"

namespace {

using iqs::Point3d;
namespace filters = iqs::filters;

using filtertest::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place between two doubles of the same sign.
int64_t Ulps(double a, double b) {
    const int64_t d = std::bit_cast<int64_t>(a) - std::bit_cast<int64_t>(b);
    return d < 0 ? -d : d;
}

std::vector<double> ExpArguments() {
    std::vector<double> x = {0.0,     -0.0,   -1e-300, -1e-17,  -1e-10, -0.001, -0.5,  -1.0,     -2.0,
                             -10.0,   -100.0, -700.0,  -707.99, -708.0, -708.5, -745.0, -745.2, -800.0,
                             -1e300,  -kInf,  kNaN,    0.5,     1e-300, 710.0};
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> wide(-708.0, 0.0), narrow(-20.0, 0.0);
    for (int k = 0; k < 40000; ++k) x.push_back(k % 2 ? wide(random) : narrow(random));
    return x;
}

TEST(WeightExpTest, WithinOneUnitInTheLastPlaceOfStdExp) {
    for (const double x : ExpArguments()) {
        const double got = filters::WeightExp(x), expected = std::exp(x);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << x;
            continue;
        }
        EXPECT_LE(Ulps(got, expected), 1) << x << ": " << got << " against " << expected;
    }
    EXPECT_EQ(filters::WeightExp(0.0), 1.0);
    EXPECT_EQ(filters::WeightExp(-kInf), 0.0);
}

// \p four on overlapping groups of four of \p x gives \p scalar's bits (or NaN where it gives NaN).
void ExpectFourLanesGiveTheScalarBits(const std::vector<double>& x, double (*scalar)(double),
                                      void (*four)(const double*, double*)) {
    for (size_t first = 0; first + 4 <= x.size(); first += 3) {
        double out[4];
        four(&x[first], out);
        for (int l = 0; l < 4; ++l) {
            const double expected = scalar(x[first + size_t(l)]);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(out[l]));
            else
                EXPECT_EQ(std::bit_cast<uint64_t>(out[l]), std::bit_cast<uint64_t>(expected)) << x[first + size_t(l)];
        }
    }
}

TEST(WeightExpTest, FourLanesGiveTheScalarBits) {
    // Groups of four mixing arguments inside and outside the table's range, so that both lane paths meet.
    ExpectFourLanesGiveTheScalarBits(ExpArguments(), filters::WeightExp, filters::WeightExp4);
}

// Relative error allowed inside [-708, 0]: the fifth-degree term left out is below 1.3e-15 of the result, the
// rounding of the table's entries and of the steps adds a few units in the last place.
constexpr double kMsal2Relative = 2.5e-15;

std::vector<double> Msal2ExpArguments() {
    std::vector<double> x = {0.0, -0.0, -1e-300, -1e-17, -1e-10, -0.001, -0.5, -1.0, -2.0, -10.0, -100.0,
                             -700.0, -707.99, -708.0};
    // Reduced arguments near both ends of their interval: x near (k + 1/2) ln2 / 128.
    for (int k = 0; k < 400; ++k) {
        const double middle = -(k + 0.5) * std::log(2.0) / 128.0;
        x.push_back(std::nextafter(middle, 0.0));
        x.push_back(std::nextafter(middle, -1.0));
    }
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> wide(-708.0, 0.0), narrow(-20.0, 0.0);
    for (int k = 0; k < 40000; ++k) x.push_back(k % 2 ? wide(random) : narrow(random));
    return x;
}

TEST(Msal2WeightExpTest, CloseToStdExpInItsRange) {
    double worst = 0.0;
    for (const double x : Msal2ExpArguments()) {
        const double expected = std::exp(x);
        const double error = std::fabs(filters::Msal2WeightExp(x) - expected) / expected;
        worst = std::max(worst, error);
        EXPECT_LE(error, kMsal2Relative) << x;
    }
    EXPECT_EQ(filters::Msal2WeightExp(0.0), 1.0);
    std::printf("largest relative error %.3g\n", worst);
}

TEST(Msal2WeightExpTest, StdExpOutsideItsRange) {
    for (const double x : {-708.5, -745.0, -745.2, -800.0, -1e300, -kInf, 0.5, 1e-300, 710.0, kInf}) {
        const double got = filters::Msal2WeightExp(x);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(std::exp(x))) << x;
    }
    EXPECT_TRUE(std::isnan(filters::Msal2WeightExp(kNaN)));
}

TEST(Msal2WeightExpTest, FourLanesGiveTheScalarBits) {
    // Groups of four mixing arguments inside and outside the range, so that both lane paths meet.
    std::vector<double> x = Msal2ExpArguments();
    const std::vector<double> outside = {-708.5, -745.0, -800.0, -kInf, kNaN, 0.5, 710.0};
    for (size_t k = 0; k < outside.size(); ++k) x.insert(x.begin() + std::ptrdiff_t(7 * k), outside[k]);
    ExpectFourLanesGiveTheScalarBits(x, filters::Msal2WeightExp, filters::Msal2WeightExp4);
}

// A surface with bumps and noise, some points missing, and some at the edges of the filter's tests: z exactly 0
// (moved, never in a window), z negative but above -1, NaN.
struct Grid {
    const char* name;
    int width, height, side, iterations;
    double holes;
    bool odd;  // with z = 0, negative and NaN points
};

std::vector<Point3d> MakePoints(const Grid& g, unsigned randomStart) {
    std::mt19937 random(randomStart);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::bernoulli_distribution hole(g.holes);
    std::uniform_int_distribution<int> odd(0, 40);
    std::vector<Point3d> points(size_t(g.width) * g.height, iqs::kInvalidPoint);
    for (int r = 0; r < g.height; ++r)
        for (int c = 0; c < g.width; ++c) {
            if (hole(random)) continue;
            const float x = 0.5f * c, y = 0.5f * r;
            float z = 50.0f + 2.0f * std::sin(x / 3.0f) * std::cos(y / 4.0f) + noise(random);
            if (g.odd) {
                const int k = odd(random);
                if (k == 0) z = 0.0f;
                if (k == 1) z = -0.5f;
                if (k == 2) z = std::numeric_limits<float>::quiet_NaN();
            }
            points[size_t(r) * g.width + c] = {x, y, z, 0};
        }
    return points;
}

// MSAL2 with \p kernel on \p threads threads over \p points, a grid of \p width x \p height.
std::vector<Point3d> Smooth(std::vector<Point3d> points, int width, int height, int side, int iterations,
                            filters::Msal2Kernel kernel, unsigned threads) {
    iqs::PointCloudImpl cloud(width, height);
    static_cast<std::vector<Point3d>&>(cloud) = std::move(points);
    cloud.SetNumberOfValidPoints(int64_t(width) * height);
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    bool erosion = false;
    int erosionKernel = 0;
    testing::internal::CaptureStdout();
    filters::MSALSquaredShapeWith({mask, erosion, erosionKernel, threads}, cloud, iterations, side, kernel);
    testing::internal::GetCapturedStdout();
    return cloud;
}

// The same bits, or both NaN (a point whose window met a NaN normal; the sign of a NaN follows the operand order
// of the instructions, which no result depends on).
bool Same(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// The lanes kernel on 1, 3 and 8 threads gives the scalar kernel's points.
void ExpectLanesGiveTheScalarBits(const std::vector<Point3d>& points, int width, int height, int side,
                                  int iterations) {
    const std::vector<Point3d> expected =
        Smooth(points, width, height, side, iterations, filters::Msal2Kernel::Scalar, 4);
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::vector<Point3d> got =
            Smooth(points, width, height, side, iterations, filters::Msal2Kernel::Lanes, threads);
        ASSERT_EQ(got.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differing += !Same(got[i].x, expected[i].x) || !Same(got[i].y, expected[i].y) ||
                         !Same(got[i].z, expected[i].z);
        EXPECT_EQ(differing, 0u);
    }
}

class Msal2LanesTest : public testing::TestWithParam<Grid> {};

TEST_P(Msal2LanesTest, SameBitsAsTheScalarKernel) {
    const Grid& g = GetParam();
    if (!filters::Msal2KernelRuns(filters::Msal2Kernel::Lanes, g.side / 2)) GTEST_SKIP() << "no AVX2 here";
    const std::vector<Point3d> points = MakePoints(g, 2024);
    ExpectLanesGiveTheScalarBits(points, g.width, g.height, g.side, g.iterations);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Msal2LanesTest,
    testing::Values(Grid{"Nine", 61, 50, 9, 3, 0.05, false}, Grid{"OddPoints", 45, 37, 5, 2, 0.1, true},
                    Grid{"BandsOfUnequalRows", 30, 23, 3, 2, 0.0, false},
                    Grid{"FewerRowsThanBands", 40, 3, 3, 2, 0.1, true}, Grid{"SingleColumn", 1, 40, 5, 2, 0.0, false},
                    Grid{"OnePointWindow", 17, 12, 1, 1, 0.2, false}, Grid{"WideWindow", 70, 64, 15, 1, 0.3, true},
                    Grid{"MostlyMissing", 50, 40, 7, 2, 0.9, false}),
    [](const testing::TestParamInfo<Grid>& info) { return std::string(info.param.name); });

// The lanes kernel moves two rows at once (row t and row t + 1, half + 1 columns behind): odd row counts per band
// leave a last row alone, and grids narrower than that lag run the second row only after the first has ended.
INSTANTIATE_TEST_SUITE_P(
    RowPairs, Msal2LanesTest,
    testing::Values(Grid{"OddRowsPerBand", 33, 28, 5, 2, 0.1, true}, Grid{"TwoRowsPerBand", 20, 8, 3, 3, 0.05, true},
                    Grid{"NarrowerThanTheLag", 3, 30, 7, 2, 0.1, true},
                    Grid{"AsWideAsTheLag", 4, 26, 7, 2, 0.0, false},
                    Grid{"WindowTallerThanABand", 25, 10, 11, 2, 0.2, true},
                    Grid{"OneRowPerBand", 31, 4, 3, 2, 0.0, true}),
    [](const testing::TestParamInfo<Grid>& info) { return std::string(info.param.name); });

// Clouds that drive the lanes kernel's shortcuts to their edges: points whose z crosses 0 as they move (the
// window's column sums must follow), and lone spikes in wide windows on a flat surface (exp arguments far below
// its table's range).
enum class Shape {
    AroundZero,  // a tilted, noisy surface through z = 0: many points cross 0 when they move
    Spikes,      // a flat surface with rare spikes far off it
};

struct Cloud {
    const char* name;
    Shape shape;
    int width, height, side, iterations;
};

std::vector<Point3d> MakeEdgePoints(const Cloud& g) {
    std::mt19937 random(77);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::bernoulli_distribution spike(0.004), up(0.5), hole(0.05);
    std::vector<Point3d> points(size_t(g.width) * g.height, iqs::kInvalidPoint);
    for (int r = 0; r < g.height; ++r)
        for (int c = 0; c < g.width; ++c) {
            const float x = 0.2f * c, y = 0.2f * r;
            float z = 0.0f;
            if (g.shape == Shape::AroundZero) {
                if (hole(random)) continue;
                z = 0.01f * (c - g.width / 2) + 0.005f * (r - g.height / 2) + noise(random);
            } else {
                z = 100.0f + (spike(random) ? (up(random) ? 40.0f : -40.0f) : 0.0f);
            }
            points[size_t(r) * g.width + c] = {x, y, z, 0};
        }
    return points;
}

class Msal2LanesEdgesTest : public testing::TestWithParam<Cloud> {};

TEST_P(Msal2LanesEdgesTest, SameBitsAsTheScalarKernel) {
    const Cloud& g = GetParam();
    if (!filters::Msal2KernelRuns(filters::Msal2Kernel::Lanes, g.side / 2)) GTEST_SKIP() << "no AVX2 here";
    const std::vector<Point3d> input = MakeEdgePoints(g);
    if (g.shape == Shape::AroundZero) {
        // The cloud does what it is for: some points change the side of 0 they are on.
        const std::vector<Point3d> moved =
            Smooth(input, g.width, g.height, g.side, g.iterations, filters::Msal2Kernel::Scalar, 4);
        size_t crossed = 0;
        for (size_t i = 0; i < input.size(); ++i)
            crossed += input[i].z >= 0.0f && (input[i].z > 0.0f) != (moved[i].z > 0.0f);
        ASSERT_GT(crossed, 0u);
    }
    ExpectLanesGiveTheScalarBits(input, g.width, g.height, g.side, g.iterations);
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, Msal2LanesEdgesTest,
    testing::Values(Cloud{"AroundZeroNine", Shape::AroundZero, 57, 44, 9, 3},
                    Cloud{"AroundZeroThree", Shape::AroundZero, 31, 26, 3, 2},
                    Cloud{"SpikesWideWindow", Shape::Spikes, 80, 72, 21, 2},
                    Cloud{"SpikesNine", Shape::Spikes, 60, 48, 9, 2}),
    [](const testing::TestParamInfo<Cloud>& info) { return std::string(info.param.name); });

}  // namespace
