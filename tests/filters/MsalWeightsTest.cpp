// MSAL's weighted offsets: the AVX2 loop against the portable one, bit for bit, and the portable one against the
// weighted mean written with std::exp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/MsalFilter.h"
#include "FilterTestSupport.h"

namespace {

namespace filters = iqs::filters;

using filtertest::kNaN;

// One neighbourhood's offsets and the spread they are weighed with.
struct Offsets {
    std::string name;
    std::vector<double> r;
    double sigma;
};

// Offsets of n neighbours around a surface with noise of \p noise, and one outlier of \p outlier when it is not 0.
std::vector<double> Noisy(size_t n, double noise, double outlier, unsigned randomStart) {
    std::mt19937_64 random(randomStart);
    std::normal_distribution<double> around(0.0, noise);
    std::vector<double> r(n);
    for (double& v : r) v = around(random);
    if (outlier != 0.0) r[n / 2] = outlier;
    return r;
}

std::vector<Offsets> Cases() {
    std::vector<Offsets> cases;
    // Every count from 1 to 61: whole vectors, and tails of 1, 2 and 3.
    for (size_t n = 1; n <= 61; ++n)
        cases.push_back({"noise" + std::to_string(n), Noisy(n, 0.01, 0.0, 7 + unsigned(n)), 0.01});
    cases.push_back({"spike", Noisy(50, 0.01, -15.0, 3), 0.6});
    cases.push_back({"spreadAtTheFloor", Noisy(50, 0.01, 0.0, 4), 1e-99});
    cases.push_back({"weightsBelowTheSmallestNormal", Noisy(50, 1.0, 40.0, 5), 0.5});
    cases.push_back({"allZero", std::vector<double>(50, 0.0), 1e-99});
    cases.push_back({"negativeZeros", {-0.0, 0.0, -0.0, 0.0, -0.0}, 1.0});
    cases.push_back({"equalMagnitudes", {0.25, -0.25, 0.25, -0.25, 0.25, -0.25, 0.25}, 0.1});
    cases.push_back({"hugeOffsets", {1e150, -1e150, 3.0, 1e200, -2.0}, 1.0});
    cases.push_back({"nanOffset", {0.1, kNaN, 0.2, 0.3, 0.4, 0.5}, 0.2});
    return cases;
}

bool SameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

class MsalWeightsTest : public testing::TestWithParam<Offsets> {};

TEST_P(MsalWeightsTest, Avx2LoopGivesThePortableBits) {
    if (filters::MsalFastestWeights() != filters::MsalWeightsPath::kAvx2) GTEST_SKIP() << "no AVX2 here";
    const Offsets& c = GetParam();
    const double scalar = filters::MsalWeightedOffset(c.r.data(), c.r.size(), c.sigma, filters::MsalWeightsPath::kScalar);
    const double vector = filters::MsalWeightedOffset(c.r.data(), c.r.size(), c.sigma, filters::MsalWeightsPath::kAvx2);
    EXPECT_TRUE(SameBits(scalar, vector)) << scalar << " against " << vector;
}

TEST_P(MsalWeightsTest, PortableLoopIsTheWeightedMeanWithStdExp) {
    const Offsets& c = GetParam();
    double smallest = std::numeric_limits<double>::infinity();
    for (double v : c.r) smallest = std::min(smallest, v * v);
    double weights = 0.0, weighted = 0.0;
    for (double v : c.r) {
        const double w = std::exp(-(v * v - smallest) / (2.0 * c.sigma * c.sigma));
        weights += w;
        weighted += w * v;
    }
    const double expected = weighted / weights;
    const double got = filters::MsalWeightedOffset(c.r.data(), c.r.size(), c.sigma, filters::MsalWeightsPath::kScalar);
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
        return;
    }
    EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
}

INSTANTIATE_TEST_SUITE_P(Neighbourhoods, MsalWeightsTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Offsets>& info) { return info.param.name; });

}  // namespace
