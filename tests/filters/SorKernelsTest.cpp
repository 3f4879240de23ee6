// SOR's row kernels: window sums and smoothing medians of both paths against point-by-point references.
#include "reconstruction/SorRowKernels.h"
#include "reconstruction/SorFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "FilterTestSupport.h"

namespace {

namespace filters = iqs::filters;
using filters::SorPath;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using filtertest::kInf;

// The paths this processor can run: the portable one always, the AVX2 one where the processor has it.
std::vector<SorPath> Paths() {
    std::vector<SorPath> paths{SorPath::kScalar};
    if (filters::SorFastestPath() == SorPath::kAvx2) paths.push_back(SorPath::kAvx2);
    return paths;
}

std::string PathName(SorPath path) { return path == SorPath::kAvx2 ? "avx2" : "scalar"; }

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A grid of coordinates: a noisy slope, or (scattered) coordinates drawn anywhere in a large box so that every
// mantissa bit counts, with the given share of special points (missing, zero or negative depth, NaN or infinite
// coordinates, exact copies of a neighbour so that distances of 0 occur); scattered grids lose the given share of
// their depths instead.
struct Grid {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<float> x, y, z;
};

Grid MakeGrid(int64_t width, int64_t height, double specialShare, bool scattered, std::mt19937& random) {
    Grid g{width, height, {}, {}, {}};
    const size_t n = static_cast<size_t>(width * height);
    g.x.resize(n);
    g.y.resize(n);
    g.z.resize(n);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::bernoulli_distribution special(specialShare);
    std::uniform_int_distribution<int> kind(0, 7);
    std::uniform_real_distribution<float> anywhere(-900.0f, 900.0f), deep(1e-3f, 2000.0f);
    for (int64_t r = 0; r < height; ++r)
        for (int64_t c = 0; c < width; ++c) {
            const size_t i = static_cast<size_t>(r * width + c);
            g.x[i] = 0.25f * static_cast<float>(c) + noise(random);
            g.y[i] = 0.25f * static_cast<float>(r) + noise(random);
            g.z[i] = 80.0f + 0.1f * static_cast<float>(c) + noise(random);
            if (scattered) {
                g.x[i] = anywhere(random), g.y[i] = anywhere(random), g.z[i] = deep(random);
                if (special(random)) g.z[i] = -1.0f;
                continue;
            }
            if (!special(random)) continue;
            switch (kind(random)) {
                case 0: g.z[i] = -1.0f; break;
                case 1: g.z[i] = 0.0f; break;
                case 2: g.z[i] = kNaN; break;
                case 3: g.x[i] = kNaN; break;
                case 4: g.y[i] = kInf; break;
                case 5: g.z[i] = kInf; break;
                case 6: g.z[i] += 40.0f; break;
                default:
                    if (i > 0) g.x[i] = g.x[i - 1], g.y[i] = g.y[i - 1], g.z[i] = g.z[i - 1];
                    break;
            }
        }
    return g;
}

struct DistanceCase {
    const char* name;
    int64_t width, height, half, row;
    double specialShare;
    bool scattered;
};

class SorRowDistancesTest : public testing::TestWithParam<DistanceCase> {};

// The sums equal, bit for bit, those of the pixel-by-pixel definition: distances in doubles over the window in
// row-major order, summed and counted where the point is present and the distance above 0.
TEST_P(SorRowDistancesTest, EqualsPixelByPixelSums) {
    const DistanceCase& k = GetParam();
    std::mt19937 random(static_cast<unsigned>(k.width * 1000 + k.row));
    const Grid g = MakeGrid(k.width, k.height, k.specialShare, k.scattered, random);
    const filters::SorReadPoints in{g.x.data(), g.y.data(), g.z.data(), nullptr};
    const int64_t top = std::max<int64_t>(0, k.row - k.half);
    const int64_t bottom = std::min(k.height - 1, k.row + k.half);
    const int64_t first = k.half;
    const int64_t columns = k.width - 2 * k.half;
    ASSERT_GT(columns, 0);
    {
        std::vector<double> total(static_cast<size_t>(columns), -7.0), counted = total, present = total;
        filters::SorRowDistances(in, k.width, k.row, top, bottom, k.half, first, columns, total.data(),
                                 counted.data(), present.data());
        for (int64_t col = 0; col < columns; ++col) {
            const size_t p = static_cast<size_t>(k.row * k.width + first + col);
            double sum = 0.0, used = 0.0, there = 0.0;
            for (int64_t wr = top; wr <= bottom; ++wr)
                for (int64_t wc = first + col - k.half; wc <= first + col + k.half; ++wc) {
                    const size_t q = static_cast<size_t>(wr * k.width + wc);
                    if (!(g.z[q] > 0.0f)) continue;
                    there += 1.0;
                    const double dx = double{g.x[q]} - double{g.x[p]}, dy = double{g.y[q]} - double{g.y[p]},
                                 dz = double{g.z[q]} - double{g.z[p]};
                    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    if (d > 0.0) sum += d, used += 1.0;
                }
            const size_t j = static_cast<size_t>(col);
            EXPECT_TRUE(SameBits(total[j], sum)) << "column " << col << ": " << total[j] << " vs " << sum;
            EXPECT_TRUE(SameBits(counted[j], used)) << "column " << col;
            EXPECT_TRUE(SameBits(present[j], there)) << "column " << col;
        }
    }
}

// Widths leave 1 to 13 columns (fewer than a vector block, not a multiple of it); rows at the top and bottom edges
// clip the window. Sparse scattered windows hold one or two distances, so that a single distance's last bit shows
// in the sums.
INSTANTIATE_TEST_SUITE_P(
    Rows, SorRowDistancesTest,
    testing::Values(DistanceCase{"Interior", 40, 12, 2, 6, 0.1, false},
                    DistanceCase{"TopRowClipped", 37, 9, 3, 0, 0.1, false},
                    DistanceCase{"BottomRowClipped", 38, 9, 4, 8, 0.1, false},
                    DistanceCase{"OneColumn", 9, 9, 4, 4, 0.1, false},
                    DistanceCase{"ThreeColumns", 5, 4, 1, 2, 0.2, false},
                    DistanceCase{"FiveColumns", 7, 5, 1, 2, 0.2, false},
                    DistanceCase{"ThirteenColumns", 21, 11, 4, 5, 0.3, false},
                    DistanceCase{"HalfZero", 11, 3, 0, 1, 0.3, false},
                    DistanceCase{"MostlySpecial", 29, 10, 2, 5, 0.8, false},
                    DistanceCase{"WindowTallerThanGrid", 30, 3, 5, 1, 0.1, false},
                    DistanceCase{"Scattered", 40, 9, 4, 4, 0.1, true},
                    DistanceCase{"ScatteredSparse", 4003, 3, 1, 1, 0.8, true}),
    [](const testing::TestParamInfo<DistanceCase>& info) { return std::string(info.param.name); });

// How the depths of a median case are drawn.
enum class Depths { kSlope, kFewValues, kSpikes, kAllEqual };

struct MedianCase {
    const char* name;
    int64_t width, height, half, row;
    Depths depths;
    double missingShare;
    float guess;  // NaN: the previous row's medians
};

class SorRowMediansTest : public testing::TestWithParam<MedianCase> {};

std::vector<float> MakeDepths(const MedianCase& k, std::mt19937& random) {
    std::vector<float> d(static_cast<size_t>(k.width * k.height));
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::uniform_int_distribution<int> few(1, 4);
    std::bernoulli_distribution missing(k.missingShare), spike(0.2), infinite(0.02);
    for (int64_t r = 0; r < k.height; ++r)
        for (int64_t c = 0; c < k.width; ++c) {
            float& v = d[static_cast<size_t>(r * k.width + c)];
            switch (k.depths) {
                case Depths::kSlope: v = 300.0f + 0.05f * static_cast<float>(c - r) + noise(random); break;
                case Depths::kFewValues: v = 0.5f * static_cast<float>(few(random)); break;
                case Depths::kSpikes:
                    v = 50.0f + noise(random) + (spike(random) ? 30.0f : 0.0f);
                    if (infinite(random)) v = kInf;
                    break;
                case Depths::kAllEqual: v = 12.5f; break;
            }
            if (missing(random)) v = kNaN;
        }
    return d;
}

// Each path gives, bit for bit, the middle element of the sorted depths above 0 of every window (0 for an empty
// window), whatever the guesses: the previous row's medians, far below, far above, infinite or NaN.
TEST_P(SorRowMediansTest, EqualsMiddleOfSortedWindow) {
    const MedianCase& k = GetParam();
    std::mt19937 random(static_cast<unsigned>(k.width * 100 + k.row));
    const std::vector<float> depths = MakeDepths(k, random);
    const int64_t first = k.half;
    const int64_t columns = k.width - 2 * k.half;
    ASSERT_GT(columns, 0);
    const auto expected = [&](int64_t row, int64_t col) {
        std::vector<float> window;
        for (int64_t wr = std::max<int64_t>(0, row - k.half); wr <= std::min(k.height - 1, row + k.half); ++wr)
            for (int64_t wc = first + col - k.half; wc <= first + col + k.half; ++wc) {
                const float v = depths[static_cast<size_t>(wr * k.width + wc)];
                if (v > 0.0f) window.push_back(v);
            }
        std::sort(window.begin(), window.end());
        return window.empty() ? 0.0f : window[window.size() / 2];
    };
    std::vector<float> scratch(static_cast<size_t>((2 * k.half + 1) * (2 * k.half + 1)));
    for (SorPath path : Paths()) {
        SCOPED_TRACE(PathName(path));
        std::vector<float> medians(static_cast<size_t>(columns), k.guess);
        if (std::isnan(k.guess) && k.row > 0)
            for (int64_t col = 0; col < columns; ++col) medians[static_cast<size_t>(col)] = expected(k.row - 1, col);
        filters::SorRowMedians(depths.data(), k.width, std::max<int64_t>(0, k.row - k.half),
                               std::min(k.height - 1, k.row + k.half), k.half, first, columns, medians.data(),
                               scratch.data(), path);
        for (int64_t col = 0; col < columns; ++col) {
            const float want = expected(k.row, col);
            EXPECT_TRUE(SameBits(medians[static_cast<size_t>(col)], want))
                << "column " << col << ": " << medians[static_cast<size_t>(col)] << " vs " << want;
        }
    }
}

// Columns 1 to 40 (below, at and beyond a block of eight, not multiples of it); windows with no depth or one,
// many equal depths, infinite depths; guesses that need several passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, SorRowMediansTest,
    testing::Values(MedianCase{"SlopePreviousRow", 48, 12, 4, 6, Depths::kSlope, 0.05, kNaN},
                    MedianCase{"SlopeGuessFarBelow", 30, 9, 4, 4, Depths::kSlope, 0.05, 1.0f},
                    MedianCase{"SlopeGuessFarAbove", 30, 9, 4, 4, Depths::kSlope, 0.05, 1e6f},
                    MedianCase{"GuessInfinite", 25, 7, 3, 3, Depths::kSlope, 0.1, kInf},
                    MedianCase{"GuessMinusInfinite", 25, 7, 3, 3, Depths::kSlope, 0.1, -kInf},
                    MedianCase{"GuessNaNOnFirstRow", 25, 7, 3, 0, Depths::kSlope, 0.1, kNaN},
                    MedianCase{"GuessZero", 19, 5, 2, 2, Depths::kSpikes, 0.1, 0.0f},
                    MedianCase{"FewDistinctValues", 33, 9, 4, 4, Depths::kFewValues, 0.2, 1.0f},
                    MedianCase{"FewDistinctValuesGuessBetween", 33, 9, 4, 8, Depths::kFewValues, 0.2, 1.25f},
                    MedianCase{"AllEqual", 20, 5, 2, 2, Depths::kAllEqual, 0.0, 3.0f},
                    MedianCase{"SpikesAndInfinities", 41, 11, 5, 5, Depths::kSpikes, 0.1, kNaN},
                    MedianCase{"MostlyMissing", 40, 9, 2, 4, Depths::kSlope, 0.9, kNaN},
                    MedianCase{"AllMissing", 20, 5, 2, 2, Depths::kSlope, 1.0, 5.0f},
                    MedianCase{"NineColumns", 17, 9, 4, 4, Depths::kSlope, 0.1, 100.0f},
                    MedianCase{"SevenColumns", 15, 9, 4, 4, Depths::kSlope, 0.1, 100.0f},
                    MedianCase{"OneColumnHalfZero", 1, 3, 0, 1, Depths::kSlope, 0.0, 0.0f},
                    MedianCase{"HalfZero", 21, 3, 0, 1, Depths::kSpikes, 0.3, 7.0f}),
    [](const testing::TestParamInfo<MedianCase>& info) { return std::string(info.param.name); });

struct BandCase {
    const char* name;
    int64_t width, height, half, firstRow, endRow;
    bool smooth;
    double specialShare = 0.05;
    bool scattered = false;
};

class SorBandTest : public testing::TestWithParam<BandCase> {};

// The AVX2 path (strips of columns, each distance computed once) leaves, bit for bit, the same points, mean
// distances and band sums as the portable row-by-row path.
TEST_P(SorBandTest, Avx2PathEqualsPortablePath) {
    if (filters::SorFastestPath() != SorPath::kAvx2) GTEST_SKIP() << "no AVX2 on this processor";
    const BandCase& k = GetParam();
    std::mt19937 random(static_cast<unsigned>(k.width + 7 * k.half));
    const Grid g = MakeGrid(k.width, k.height, k.specialShare, k.scattered, random);
    std::vector<float> depths(g.z.size());
    for (size_t i = 0; i < depths.size(); ++i) depths[i] = g.z[i] > 0.0f ? g.z[i] : kNaN;
    const filters::SorReadPoints in{g.x.data(), g.y.data(), g.z.data(), depths.data()};
    filters::Params params;
    params.width = static_cast<int32_t>(k.width);
    params.height = static_cast<int32_t>(k.height);
    params.firstRow = k.firstRow;
    params.endRow = k.endRow;
    params.rowCount = k.endRow - k.firstRow;
    params.side = static_cast<int32_t>(2 * k.half + 1);
    params.half = static_cast<int32_t>(k.half);
    params.threshold = 0.05;
    const int64_t columns = k.width - 2 * k.half;
    const int64_t windowSize = std::min<int64_t>(k.height, 2 * k.half + 1) * (2 * k.half + 1);
    struct Outcome {
        std::vector<iqs::Point3d> points;
        std::vector<double> means;
        double sum = 0.0, squares = 0.0;
    };
    const auto run = [&](SorPath path) {
        Outcome o;
        for (size_t i = 0; i < g.z.size(); ++i) o.points.push_back({g.x[i], g.y[i], g.z[i], 0});
        o.means.assign(g.z.size(), std::numeric_limits<double>::max());
        filters::SorScratch scratch(columns, k.half, k.smooth ? windowSize : 0);
        filters::SOR2ThreadFunc(o.points.data(), in, k.smooth, o.means.data(), o.sum, o.squares, params, scratch,
                                path);
        return o;
    };
    const Outcome portable = run(SorPath::kScalar);
    const Outcome fast = run(SorPath::kAvx2);
    EXPECT_TRUE(SameBits(fast.sum, portable.sum)) << fast.sum << " vs " << portable.sum;
    EXPECT_TRUE(SameBits(fast.squares, portable.squares));
    int64_t evaluated = 0;
    for (size_t i = 0; i < g.z.size(); ++i) {
        EXPECT_TRUE(SameBits(fast.means[i], portable.means[i])) << "point " << i;
        EXPECT_TRUE(SameBits(fast.points[i].z, portable.points[i].z)) << "point " << i;
        evaluated += portable.means[i] != std::numeric_limits<double>::max() ? 1 : 0;
    }
    // A window of one point evaluates nothing; every larger one here evaluates some points.
    if (k.half > 0) {
        EXPECT_GT(evaluated, 0);
    }
}

// Grids one to several strips wide (strips are narrower for larger windows), bands at the top, in the middle
// (their first rows reach into rows of the band above) and at the bottom, with and without smoothing; sparse
// scattered windows, where one distance's last bit shows in the mean.
INSTANTIATE_TEST_SUITE_P(
    Bands, SorBandTest,
    testing::Values(BandCase{"OneStripTopBand", 40, 20, 2, 0, 9, true},
                    BandCase{"ThreeStripsMiddleBand", 610, 24, 4, 7, 16, false},
                    BandCase{"ThreeStripsMiddleBandSmoothed", 610, 24, 4, 7, 16, true},
                    BandCase{"ManyStripsLargeWindow", 300, 30, 7, 10, 22, true},
                    BandCase{"BottomBand", 530, 14, 3, 9, 14, true},
                    BandCase{"WholeGridHalfOne", 260, 12, 1, 0, 12, false},
                    BandCase{"FourColumns", 12, 10, 4, 2, 8, true}, BandCase{"HalfZero", 37, 6, 0, 1, 5, true},
                    BandCase{"ScatteredSparse", 4000, 12, 1, 2, 12, false, 0.8, true},
                    BandCase{"ScatteredSparseWideWindow", 4000, 12, 3, 0, 9, false, 0.95, true}),
    [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

}  // namespace
