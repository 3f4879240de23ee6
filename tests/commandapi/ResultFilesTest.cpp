// Point-cloud text table and Z-map writers: golden texts per format and the Z map's rounding.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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

TEST(ZMapTest, ValuesAreRoundedAndSaturated) {
    const cv::Mat depth = (cv::Mat_<double>(1, 4) << 1234.6, 70000.0, -1.0, 1234.4);
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << 1000, 0, 1.5, 0, 1000, 0, 0, 0, 1);
    const cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    const cv::Mat image = iqs::commandapi::UndistortedZMap(depth, camera, distortion);
    ASSERT_EQ(image.type(), CV_16UC1);
    EXPECT_EQ(image.at<uint16_t>(0, 0), 1235);
    EXPECT_EQ(image.at<uint16_t>(0, 1), 65535);
    EXPECT_EQ(image.at<uint16_t>(0, 2), 0);
    EXPECT_EQ(image.at<uint16_t>(0, 3), 1234);
}

TEST(ZMapTest, DepthNeedsAPointPerPixel) {
    const auto cloud = twoPointCloud();
    const cv::Mat depth = iqs::commandapi::DepthOnPixelGrid(*cloud, 2, 1);
    EXPECT_EQ(depth.at<double>(0, 1), -1.0);
    EXPECT_THROW(iqs::commandapi::DepthOnPixelGrid(*cloud, 2, 2), std::out_of_range);
}

}  // namespace
