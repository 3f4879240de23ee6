// Point-cloud text table and Z-map writers: golden texts per format, the Z map's rounding and its interpolation
// between measured points.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "commandapi/ResultFiles.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/PointCloudImpl.h"

namespace {

using iqs::Point3d;
using iqs::PointCloudImpl;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A 2 x 1 cloud: one valid point and one invalid point (z = -1), texture 7 and 65535, confidences 0.5 and 0.25.
std::shared_ptr<PointCloudImpl> twoPointCloud() {
    const std::vector<uint16_t> texture{7, 65535};
    auto cloud = std::make_shared<PointCloudImpl>(2, 1,
                                                  std::make_shared<iqs::FrameCVImpl>(2, 1, texture.data(), CV_16U));
    cloud->PushPoint(Point3d{1.5f, -2.25f, 300.0f, 0}, 0);
    cloud->PushPoint(iqs::kInvalidPoint, 1);
    static cv::Mat confidence = (cv::Mat_<float>(1, 2) << 0.5f, 0.25f);
    cloud->SetConfidence(confidence);
    return cloud;
}

struct TextCase {
    const char* name;
    const char* format;
    bool writeAllPoints;
    const char* golden;
};

class PointCloudTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PointCloudTextTest, WritesTheGoldenText) {
    const TextCase& c = GetParam();
    iqs::commandapi::WritePointCloudText("cloud.txt", *twoPointCloud(), c.format, c.writeAllPoints, true);
    EXPECT_EQ(readText("cloud.txt"), c.golden);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PointCloudTextTest,
    ::testing::Values(
        TextCase{"XYZ", "XYZ", true, "1.5000\t-2.2500\t300.0000\t\n0.0000\t0.0000\t-1.0000\t\n"},
        TextCase{"XYZNN", "XYZNN", false, "1.5000\t-2.2500\t300.0000\t\t\t\n"},
        TextCase{"XYZI", "XYZI", true, "1.5000\t-2.2500\t300.0000\t7\t\n0.0000\t0.0000\t-1.0000\t65535\t\n"},
        TextCase{"ZYX", "ZYX", true, "300.0000\t-2.2500\t1.5000\t\n-1.0000\t0.0000\t0.0000\t\n"},
        TextCase{"Confidence", "ZC", true, "300.0000\t0.5000\t\n-1.0000\t0.2500\t\n"},
        TextCase{"Empty", "", true, "\n\n"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(PointCloudTextFileTest, ConfidenceWithoutStackIsZero) {
    iqs::commandapi::WritePointCloudText("cloud.txt", *twoPointCloud(), "C", true, false);
    EXPECT_EQ(readText("cloud.txt"), "0.0000\t\n0.0000\t\n");
}

TEST(PointCloudTextFileTest, UnwritableFileThrows) {
    EXPECT_THROW(iqs::commandapi::WritePointCloudText("missing/cloud.txt", *twoPointCloud(), "XYZ", true, true),
                 iqs::ExceptionImpl);
}

/// A \p width x \p height cloud whose point i has the depth \p depth[i] (x and y 0).
std::shared_ptr<PointCloudImpl> depthCloud(int width, int height, const std::vector<float>& depth) {
    auto cloud = std::make_shared<PointCloudImpl>(width, height);
    for (size_t i = 0; i < depth.size(); ++i) cloud->PushPoint(Point3d{0.0f, 0.0f, depth[i], 0}, int(i));
    return cloud;
}

TEST(ZMapTest, ValuesAreRoundedAndSaturated) {
    // Without distortion and with the principal point on the grid every pixel is its own point.
    const auto cloud = depthCloud(5, 1, {1234.6f, 70000.0f, -1.0f, 1234.4f, -0.5f});
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << 1000, 0, 2, 0, 1000, 0, 0, 0, 1);
    const cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    const cv::Mat image = iqs::commandapi::UndistortedZMap(*cloud, camera, distortion);
    ASSERT_EQ(image.type(), CV_16UC1);
    ASSERT_EQ(image.size(), cv::Size(5, 1));
    EXPECT_EQ(image.at<uint16_t>(0, 0), 1235);
    EXPECT_EQ(image.at<uint16_t>(0, 1), 65535);
    EXPECT_EQ(image.at<uint16_t>(0, 2), 0);
    EXPECT_EQ(image.at<uint16_t>(0, 3), 1234);
    EXPECT_EQ(image.at<uint16_t>(0, 4), 0);
}

// A ramp with holes through a strong lens: each pixel against a brute-force bilinear interpolation of the measured
// points around its source (OpenCV's undistortion maps), in doubles. A pixel whose four source points are all
// unmeasured holds 0; a pixel with a measured source point of some weight holds the interpolation of the measured
// ones (within the maps' 1/32 pixel steps and the rounding).
TEST(ZMapTest, PixelsInterpolateOnlyBetweenMeasuredPoints) {
    constexpr int kWidth = 40, kHeight = 30;
    std::vector<float> depth(kWidth * kHeight);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            // Holes: a block, a stripe, single points, and the rim of the block unmeasured as -1 or as NaN.
            const bool hole = (r >= 8 && r < 14 && c >= 10 && c < 18) || c == 27 || (r * 7 + c * 3) % 11 == 0;
            depth[size_t(r) * kWidth + c] = hole ? ((r + c) % 3 == 0 ? std::nanf("") : -1.0f) : 400.0f + 2 * c + r;
        }
    const auto cloud = depthCloud(kWidth, kHeight, depth);
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << 30, 0, 19.3, 0, 30, 14.6, 0, 0, 1);
    const cv::Mat distortion = (cv::Mat_<double>(4, 1) << -0.3, 0.08, 0.01, -0.01);
    const cv::Mat image = iqs::commandapi::UndistortedZMap(*cloud, camera, distortion);
    ASSERT_EQ(image.size(), cv::Size(kWidth, kHeight));
    cv::Mat mapX, mapY;
    cv::initUndistortRectifyMap(camera, distortion, cv::Mat(), camera, image.size(), CV_32FC1, mapX, mapY);

    int empty = 0, valued = 0;
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            const double x = mapX.at<float>(r, c), y = mapY.at<float>(r, c);
            const int i0 = int(std::floor(x)), j0 = int(std::floor(y));
            double weight = 0.0, sum = 0.0, strongest = 0.0;
            for (int j = j0; j <= j0 + 1; ++j)
                for (int i = i0; i <= i0 + 1; ++i) {
                    if (i < 0 || j < 0 || i >= kWidth || j >= kHeight) continue;
                    const float z = depth[size_t(j) * kWidth + i];
                    if (!(z > -1.0f)) continue;
                    const double w = (1.0 - std::abs(x - i)) * (1.0 - std::abs(y - j));
                    weight += w;
                    sum += w * z;
                    strongest = std::max(strongest, w);
                }
            const uint16_t value = image.at<uint16_t>(r, c);
            if (weight == 0.0) {
                EXPECT_EQ(value, 0) << r << " " << c;
                ++empty;
            } else if (strongest >= 1.0 / 16) {
                EXPECT_NEAR(value, sum / weight, 1.0) << r << " " << c;
                ++valued;
            }
        }
    EXPECT_GT(empty, 20);
    EXPECT_GT(valued, kWidth * kHeight / 2);
}

// On the grid of a resize factor f thinned by t, grid point i stands for the camera pixel (t i + 1) f - 1: a point
// whose full-size projection (OpenCV's, lens included) is u projects onto the grid at (u + 1 - f) / (t f).
TEST(ZMapTest, GridCameraMatrixProjectsOntoTheGridOfTheFactorAndThinning) {
    const cv::Mat camera = (cv::Mat_<float>(3, 3) << 1200, 0, 611.5f, 0, 1190, 505.25f, 0, 0, 1);
    const cv::Mat distortion = (cv::Mat_<float>(4, 1) << -0.2f, 0.05f, 0.001f, -0.002f);
    const std::vector<cv::Point3d> points{{-40, -30, 450}, {0, 0, 470}, {55, 12, 480}, {10, -60, 400}};
    const cv::Mat still = cv::Mat::zeros(3, 1, CV_64F);
    std::vector<cv::Point2d> full;
    cv::projectPoints(points, still, still, camera, distortion, full);
    for (const unsigned factor : {1u, 2u, 3u, 4u})
        for (const unsigned thinning : {1u, 2u, 3u}) {
            std::vector<cv::Point2d> grid;
            cv::projectPoints(points, still, still, iqs::commandapi::GridCameraMatrix(camera, factor, thinning),
                              distortion, grid);
            const double step = double(factor) * thinning;
            for (size_t k = 0; k < points.size(); ++k) {
                EXPECT_NEAR(grid[k].x, (full[k].x + 1.0 - factor) / step, 1e-3) << factor << " " << thinning;
                EXPECT_NEAR(grid[k].y, (full[k].y + 1.0 - factor) / step, 1e-3) << factor << " " << thinning;
            }
        }
}

// A cloud thinned by t keeps width / t and height / t points of its grid; any other size is on no grid.
TEST(ZMapTest, ThinningIsReadFromTheCloudsSizeOnItsGrid) {
    struct Row {
        unsigned width, height, gridWidth, gridHeight, thinning;
    };
    const Row rows[] = {{306, 256, 306, 256, 1}, {153, 128, 306, 256, 2}, {102, 85, 306, 256, 3},
                        {76, 64, 306, 256, 4},   {611, 511, 1223, 1023, 2}, {306, 255, 306, 256, 0},
                        {153, 127, 306, 256, 0}, {307, 256, 306, 256, 0},   {0, 0, 306, 256, 0}};
    for (const Row& row : rows) {
        const PointCloudImpl cloud(row.width, row.height);
        EXPECT_EQ(iqs::commandapi::GridThinning(cloud, row.gridWidth, row.gridHeight), row.thinning)
            << row.width << " x " << row.height << " on " << row.gridWidth << " x " << row.gridHeight;
    }
}

TEST(ZMapTest, UncalibratedMapIsRefused) {
    const auto cloud = depthCloud(2, 1, {300.0f, 400.0f});
    EXPECT_THROW(iqs::commandapi::UndistortedZMap(*cloud, cv::Mat(), cv::Mat()), std::invalid_argument);
}

}  // namespace
