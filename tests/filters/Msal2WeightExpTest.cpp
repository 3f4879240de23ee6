// The exp of MSAL2's Gaussian weights, scalar and in four lanes, against std::exp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/SurfaceFilters.h"

namespace {

namespace filters = iqs::filters;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Relative error allowed inside [-708, 0]: the fifth-degree term left out is below 1.3e-15 of the result, the
// rounding of the table's entries and of the steps adds a few units in the last place.
constexpr double kRelative = 2.5e-15;

std::vector<double> InRange() {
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
    for (const double x : InRange()) {
        const double expected = std::exp(x);
        const double error = std::fabs(filters::Msal2WeightExp(x) - expected) / expected;
        worst = std::max(worst, error);
        EXPECT_LE(error, kRelative) << x;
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
    std::vector<double> x = InRange();
    const std::vector<double> outside = {-708.5, -745.0, -800.0, -kInf, kNaN, 0.5, 710.0};
    for (size_t k = 0; k < outside.size(); ++k) x.insert(x.begin() + std::ptrdiff_t(7 * k), outside[k]);
    for (size_t first = 0; first + 4 <= x.size(); first += 3) {
        double out[4];
        filters::Msal2WeightExp4(&x[first], out);
        for (int l = 0; l < 4; ++l) {
            const double expected = filters::Msal2WeightExp(x[first + size_t(l)]);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(out[l]));
            else
                EXPECT_EQ(std::bit_cast<uint64_t>(out[l]), std::bit_cast<uint64_t>(expected)) << x[first + size_t(l)];
        }
    }
}

}  // namespace
