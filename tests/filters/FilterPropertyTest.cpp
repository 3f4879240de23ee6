// Properties every filter keeps on random clouds: no depth where the mask is 0, x and y never touched.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "reconstruction/FilterRegistry.h"

namespace {

using filtertest::Points;
using filtertest::PointsCloud;
using filtertest::Processor;
using iqs::FilterParameterMap;
using iqs::Point3d;

constexpr unsigned kPropertyRandomStart = 4242;
constexpr int kClouds = 12;

struct RandomCloud {
    int width, height;
    std::vector<Point3d> points;
    cv::Mat mask;
};

// Random points near a grid with random depths, some missing; \p consistent makes the mask 0 exactly where
// the depth is missing (as the triangulation leaves it), otherwise the mask is independent of the depths.
RandomCloud MakeRandomCloud(std::mt19937& random, bool consistent) {
    std::uniform_int_distribution<int> side(3, 28);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f), depth(5.0f, 60.0f);
    std::bernoulli_distribution missing(0.2), masked(0.15);
    RandomCloud cloud{side(random), side(random), {}, {}};
    cloud.mask = cv::Mat(cloud.height, cloud.width, CV_8UC1);
    for (int r = 0; r < cloud.height; ++r)
        for (int c = 0; c < cloud.width; ++c) {
            const bool hole = missing(random);
            const float z = hole ? -1.0f : depth(random);
            cloud.points.push_back({c + jitter(random), r + jitter(random), z, 0});
            cloud.mask.at<uint8_t>(r, c) = consistent ? (hole ? 0 : 1) : (masked(random) ? 0 : 1);
        }
    return cloud;
}

FilterParameterMap RandomParameters(const std::string& filter, std::mt19937& random) {
    const auto pick = [&](int low, int high) {
        return std::to_string(std::uniform_int_distribution<int>(low, high)(random));
    };
    const auto odd = [&](int low, int high) {
        return std::to_string(2 * std::uniform_int_distribution<int>(low, high)(random) + 1);
    };
    const auto real = [&](double low, double high) {
        return std::to_string(std::uniform_real_distribution<double>(low, high)(random));
    };
    if (filter == "Median") return {{"KernelSize", odd(0, 4)}};
    if (filter == "FOutliers")
        return {{"KernelSize", odd(0, 3)}, {"Threshold", real(0, 5)}, {"Substitute", pick(0, 1)}};
    if (filter == "PMedian" || filter == "Mean") return {{"KernelSize", pick(1, 9)}};
    if (filter == "SOR")
        return {{"KernelSize", pick(1, 9)}, {"sigma", real(0, 3)}, {"smooth", pick(0, 1)}, {"threshold", real(0, 5)}};
    if (filter == "MSAL") return {{"it", pick(1, 2)}, {"rf", pick(1, 2)}, {"nb", pick(1, 10)}};
    return {{"it", pick(1, 2)}, {"rf", pick(1, 2)}, {"masksize", odd(0, 3)}};
}

TEST(FilterPropertyTest, NoDepthWhereMaskedOutAndXYUnchanged) {
    std::mt19937 random(kPropertyRandomStart);
    for (const std::string filter : {"Median", "FOutliers", "PMedian", "Mean", "SOR", "MSAL", "MSAL2"}) {
        // The depth filters apply the mask themselves; SOR and the MSAL filters never bring back a point that
        // the triangulation left missing, so their clouds have a mask that matches the depths.
        const bool consistent = filter == "SOR" || filter == "MSAL" || filter == "MSAL2";
        const bool moves = filter == "MSAL" || filter == "MSAL2";
        for (int k = 0; k < kClouds; ++k) {
            RandomCloud made = MakeRandomCloud(random, consistent);
            const FilterParameterMap parameters = RandomParameters(filter, random);
            SCOPED_TRACE(testing::Message() << filter << " " << made.width << "x" << made.height << " "
                                            << testing::PrintToString(parameters));
            auto cloud = PointsCloud(made.width, made.height, made.points);
            Processor processor;
            processor.mask = made.mask.clone();
            const auto registry = iqs::filters::MakeFilterRegistry(processor.context());
            testing::internal::CaptureStdout();
            registry.at(filter)(*cloud, parameters);
            testing::internal::GetCapturedStdout();

            const std::vector<Point3d> after = Points(*cloud);
            const int width = static_cast<int>(cloud->GetWidth());
            ASSERT_EQ(processor.mask.size(), cv::Size(width, static_cast<int>(cloud->GetHeight())));
            for (size_t i = 0; i < after.size(); ++i) {
                const int r = static_cast<int>(i) / width, c = static_cast<int>(i) % width;
                if (processor.mask.at<uint8_t>(r, c) == 0) {
                    ASSERT_EQ(after[i].z, -1.0f) << r << "," << c;
                }
                if (moves) continue;
                ASSERT_EQ(after[i].x, made.points[i].x);
                ASSERT_EQ(after[i].y, made.points[i].y);
            }
            // The median step keeps only pixels that had a depth; the others leave the mask as it was.
            if (filter == "Median" || filter == "FOutliers") {
                for (size_t i = 0; i < after.size(); ++i)
                    if (processor.mask.data[i] != 0) {
                        ASSERT_GT(made.points[i].z, -1.0f);
                    }
            } else if (!moves) {
                ASSERT_EQ(cv::countNonZero(processor.mask != made.mask), 0);
            }
        }
    }
}

}  // namespace
