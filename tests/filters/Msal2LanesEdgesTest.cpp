// MSAL2's AVX2 kernel against the scalar kernel, bit for bit, on clouds that drive the lanes kernel's shortcuts to
// their edges: points whose z crosses 0 as they move (the window's column sums must follow), and lone spikes in
// wide windows on a flat surface (exp arguments far below its table's range).
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/SurfaceFilters.h"

namespace {

using iqs::Point3d;
namespace filters = iqs::filters;

enum class Shape {
    AroundZero,  // a tilted, noisy surface through z = 0: many points cross 0 when they move
    Spikes,      // a flat surface with rare spikes far off it
};

struct Cloud {
    const char* name;
    Shape shape;
    int width, height, side, iterations;
};

std::vector<Point3d> MakePoints(const Cloud& g) {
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

std::vector<Point3d> Smooth(const Cloud& g, filters::Msal2Kernel kernel, unsigned threads) {
    iqs::PointCloudImpl cloud(g.width, g.height);
    static_cast<std::vector<Point3d>&>(cloud) = MakePoints(g);
    cloud.SetNumberOfValidPoints(int64_t(g.width) * g.height);
    cv::Mat mask(g.height, g.width, CV_8UC1, cv::Scalar(1));
    bool erosion = false;
    int erosionKernel = 0;
    testing::internal::CaptureStdout();
    filters::MSALSquaredShapeWith({mask, erosion, erosionKernel, threads}, cloud, g.iterations, g.side, kernel);
    testing::internal::GetCapturedStdout();
    return cloud;
}

bool Same(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

class Msal2LanesEdgesTest : public testing::TestWithParam<Cloud> {};

TEST_P(Msal2LanesEdgesTest, SameBitsAsTheScalarKernel) {
    const Cloud& g = GetParam();
    if (!filters::Msal2KernelRuns(filters::Msal2Kernel::Lanes, g.side / 2)) GTEST_SKIP() << "no AVX2 here";
    const std::vector<Point3d> expected = Smooth(g, filters::Msal2Kernel::Scalar, 4);
    if (g.shape == Shape::AroundZero) {
        // The cloud does what it is for: some points change the side of 0 they are on.
        const std::vector<Point3d> input = MakePoints(g);
        size_t crossed = 0;
        for (size_t i = 0; i < input.size(); ++i)
            crossed += input[i].z >= 0.0f && (input[i].z > 0.0f) != (expected[i].z > 0.0f);
        ASSERT_GT(crossed, 0u);
    }
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::vector<Point3d> got = Smooth(g, filters::Msal2Kernel::Lanes, threads);
        ASSERT_EQ(got.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differing += !Same(got[i].x, expected[i].x) || !Same(got[i].y, expected[i].y) ||
                         !Same(got[i].z, expected[i].z);
        EXPECT_EQ(differing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, Msal2LanesEdgesTest,
    testing::Values(Cloud{"AroundZeroNine", Shape::AroundZero, 57, 44, 9, 3},
                    Cloud{"AroundZeroThree", Shape::AroundZero, 31, 26, 3, 2},
                    Cloud{"SpikesWideWindow", Shape::Spikes, 80, 72, 21, 2},
                    Cloud{"SpikesNine", Shape::Spikes, 60, 48, 9, 2}),
    [](const testing::TestParamInfo<Cloud>& info) { return std::string(info.param.name); });

}  // namespace
