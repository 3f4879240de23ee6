// Result-file commands through Corvane_WriteData on an offline connection that reprocesses a rendered plane: the
// point-cloud text table, the Z map, the TIFF form (read back with libtiff) and the confidence image.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "ReprocessedPlane.h"
#include "ZMapCheck.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "core/PointCloudImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "corvane/IPointCloud.h"
#include "corvane/ISettings.h"
#include "reconstruction/ReconstructionTestSupport.h"

namespace {

using iqs::test::fileText;
using iqs::test::writeData;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/// The line the table holds for \p p, formatted with printf's "%.4f" as an independent reference.
std::string xyzLine(const iqs::Point3d& p) {
    char text[128];
    std::snprintf(text, sizeof text, "%.4f\t%.4f\t%.4f\t", double(p.x), double(p.y), double(p.z));
    return text;
}

class ResultFileCommandsCloudTest : public iqs::test::ReprocessedPlaneTest {
protected:
    void SetUp() override {
        ReprocessedPlaneTest::SetUp();
        loadStack();
    }
    /// Reprocesses the stack through Corvane_GetPointCloud. \return the connection's last cloud.
    std::shared_ptr<iqs::IPointCloud> reprocess(const char* format = nullptr) {
        std::vector<double> xyz(3 * kPoints);
        std::vector<uint16_t> intensity(kPoints);
        std::vector<float> confidence(kPoints);
        PointCloudBuffers buffers{xyz.data(), intensity.data(), confidence.data()};
        EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 30 * kPoints, format, 5000), CommandApiResult_Ok);
        return connection_->LastPointCloud();
    }

};

TEST_F(ResultFileCommandsCloudTest, PointCloudTableHoldsEveryPointInTheDefaultFormat) {
    const auto cloud = reprocess();
    ASSERT_TRUE(cloud);
    ASSERT_EQ(writeData(handle_, "SavePointCloud=cloud.txt"), CommandApiResult_Ok);
    const std::vector<std::string> table = lines(fileText("cloud.txt"));
    ASSERT_EQ(table.size(), size_t{kPoints});
    int onPlane = 0;
    for (int i = 0; i < kPoints; ++i) {
        const iqs::Point3d p = cloud->GetPoint(i);
        ASSERT_EQ(table[size_t(i)], xyzLine(p)) << "point " << i;
        if (std::abs(p.z - kPlaneDistance) < 0.02) ++onPlane;
    }
    // Each row but the last loses its last pixel to the monotony check.
    EXPECT_EQ(onPlane, kPoints - (kRows - 1));
    EXPECT_EQ(table[kColumns - 1], "0.0000\t0.0000\t-1.0000\t");
}

TEST_F(ResultFileCommandsCloudTest, NnFormatLeavesInvalidPointsOutAndWritesIntensity) {
    const auto cloud = reprocess();
    ASSERT_TRUE(cloud);
    ASSERT_EQ(writeData(handle_, "SetPointCloudFormat=XYZINN"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SavePointCloud=cloud.txt"), CommandApiResult_Ok);
    std::vector<uint16_t> texture(kPoints);
    cloud->GetTexture()->GetDataBufferCopy(texture.data());
    std::vector<std::string> expected;
    for (int i = 0; i < kPoints; ++i) {
        const iqs::Point3d p = cloud->GetPoint(i);
        if (p.z < 0.0f) continue;
        expected.push_back(xyzLine(p) + std::to_string(texture[size_t(i)]) + "\t\t\t");
    }
    EXPECT_EQ(expected.size(), size_t{kPoints - (kRows - 1)});
    EXPECT_EQ(lines(fileText("cloud.txt")), expected);
}

TEST_F(ResultFileCommandsCloudTest, UnwritableTableIsReportedAndWritesNothing) {
    ASSERT_TRUE(reprocess());
    EXPECT_EQ(writeData(handle_, "SavePointCloud=missing/cloud.txt"), CommandApiResult_NullArgument);
    EXPECT_EQ(writeData(handle_, "SaveZMap=missing/z.png"), CommandApiResult_NullArgument);
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

TEST_F(ResultFileCommandsCloudTest, ZMapBeforeAnyCloudComputesAndKeepsIt) {
    ASSERT_FALSE(connection_->LastPointCloud());
    ASSERT_EQ(writeData(handle_, "SaveZMap=z.png"), CommandApiResult_Ok);
    const auto cloud = connection_->LastPointCloud();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->GetWidth(), unsigned(kColumns));

    const cv::Mat image = cv::imread("z.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_16UC1);
    ASSERT_EQ(image.cols, kColumns);
    ASSERT_EQ(image.rows, kRows);
    // The plane at 450 mm: pixels resampled between measured points hold 450, pixels without a measured point next
    // to their source (the missing last column, the undistortion's border) 0.
    int onPlane = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            const uint16_t z = image.at<uint16_t>(r, c);
            EXPECT_TRUE(z == 450 || z == 0) << r << " " << c << ": " << z;
            if (z == 450) ++onPlane;
        }
    EXPECT_GT(onPlane, kPoints * 9 / 10);
    EXPECT_EQ(image.at<uint16_t>(kRows / 2, kColumns / 2), 450);
}

// The kept cloud is mapped as it is when it is the current stack's, on the grid of the resize factor: a filter
// changed since does not recompute it. Any other kept cloud (an older measurement's, on the grid or not, or the
// current stack's of another resize factor) is not mapped: the current stack's is computed, kept and mapped.
TEST_F(ResultFileCommandsCloudTest, ZMapIsOfTheCurrentStacksCloudNotOfAnOlderOne) {
    const auto olderStack = std::make_shared<iqs::ImageStackImpl>();
    struct Row {
        const char* kept;
        int width;
        int height;
        bool ofTheCurrentStack;
        bool mapped;
    };
    const Row rows[] = {
        {"the current stack's", kColumns, kRows, true, true},
        {"an older measurement's on the grid", kColumns, kRows, false, false},
        {"an older measurement's off the grid", kColumns / 2, kRows / 2, false, false},
        {"the current stack's of another resize factor", kColumns / 2, kRows / 2, true, false},
    };
    // Far from the plane: a map of it shows which cloud was mapped.
    constexpr float kKeptDepth = 300.0f;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kept) + " cloud kept");
        auto kept = std::make_shared<iqs::PointCloudImpl>(row.width, row.height);
        for (int i = 0; i < row.width * row.height; ++i) kept->PushPoint({0.0f, 0.0f, kKeptDepth, 0}, i);
        // The current stack's with the resize factor 2 of its size, the others with the connection's 1.
        const unsigned factor = row.ofTheCurrentStack && row.width != kColumns ? 2 : 1;
        connection_->SetLastPointCloud(kept, row.ofTheCurrentStack ? connection_->LastImageStack() : olderStack,
                                       factor);
        ASSERT_EQ(writeData(handle_, "SaveZMap=z.png"), CommandApiResult_Ok);
        const auto cloud = connection_->LastPointCloud();
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud == kept, row.mapped);
        EXPECT_EQ(connection_->LastPointCloudOf(connection_->LastImageStack(), 1), cloud);
        const cv::Mat image = cv::imread("z.png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.size(), cv::Size(kColumns, kRows));
        EXPECT_EQ(image.at<uint16_t>(kRows / 2, kColumns / 2), row.mapped ? kKeptDepth : kPlaneDistance);
        std::filesystem::remove("z.png");
    }
}

TEST_F(ResultFileCommandsCloudTest, TiffPagesHoldTheCloudsCoordinates) {
    const auto cloud = reprocess();
    ASSERT_TRUE(cloud);
    ASSERT_EQ(writeData(handle_, "SaveTIFF=cloud.tif"), CommandApiResult_Ok);

    TIFF* tif = TIFFOpen("cloud.tif", "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    std::vector<float> line(kColumns);
    for (int page = 0; page < 3; ++page) {
        ASSERT_EQ(TIFFSetDirectory(tif, static_cast<tdir_t>(page)), 1);
        uint32_t width = 0, height = 0;
        uint16_t bits = 0, format = 0, samples = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        EXPECT_EQ(width, uint32_t{kColumns});
        EXPECT_EQ(height, uint32_t{kRows});
        EXPECT_EQ(bits, 32);
        EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
        EXPECT_EQ(samples, 1);
        ASSERT_EQ(TIFFScanlineSize(tif), tmsize_t{4 * kColumns});
        int mismatches = 0;
        for (uint32_t row = 0; row < height; ++row) {
            ASSERT_EQ(TIFFReadScanline(tif, line.data(), row, 0), 1);
            for (int c = 0; c < kColumns; ++c) {
                const iqs::Point3d p = cloud->GetPoint(static_cast<long long>(row) * kColumns + c);
                const iqs::Point3d written = p.z == -1.0f ? iqs::Point3d{0.0f, 0.0f, -1.0f, 0} : p;
                const float expected = page == 0 ? written.x : page == 1 ? written.y : written.z;
                if (line[size_t(c)] != expected) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0) << "page " << page;
    }
    TIFFClose(tif);
}

TEST_F(ResultFileCommandsCloudTest, ConfidenceImageHoldsTheScaledConfidence) {
    const auto cloud = reprocess("XYZIC");
    ASSERT_TRUE(cloud);
    ASSERT_EQ(writeData(handle_, "SaveConfidenceImage=conf"), CommandApiResult_Ok);
    const cv::Mat image = cv::imread("conf.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_16UC1);
    ASSERT_EQ(image.cols, kColumns);
    ASSERT_EQ(image.rows, kRows);
    const cv::Mat confidence = cloud->GetConfidences();
    ASSERT_EQ(confidence.total(), size_t{kPoints});
    int mismatches = 0;
    int positive = 0;
    for (int i = 0; i < kPoints; ++i) {
        const float value = confidence.ptr<float>()[i];
        const float scaled = value * 65535.0f;
        const uint16_t expected = !(scaled > 0.0f) ? 0 : scaled >= 65535.0f ? 65535 : uint16_t(scaled);
        if (image.ptr<uint16_t>()[i] != expected) ++mismatches;
        if (expected > 0) ++positive;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(positive, kPoints / 2);
}

TEST_F(ResultFileCommandsCloudTest, ConfidenceImageOfACloudWithoutConfidenceIsRefusedWithoutAFile) {
    // Only "XYZIC" computes confidences; a cloud of any other format after one of "XYZIC" has none to write.
    for (const char* format : {static_cast<const char*>(nullptr), "XYZ", "xyzic"}) {
        SCOPED_TRACE(format ? format : "null");
        ASSERT_TRUE(reprocess("XYZIC"));
        ASSERT_TRUE(reprocess(format));
        EXPECT_EQ(writeData(handle_, "SaveConfidenceImage=conf"), CommandApiResult_NoImageStack);
        EXPECT_FALSE(std::filesystem::exists("conf.png"));
    }
}

/// The demo's scene reprocessed offline.
class ZMapOfTheSphereTest : public iqs::test::ReprocessedSphereTest {
protected:
    /// The map saved as \p path judged against the connection's last cloud, on the grid of \p factor thinned by
    /// \p thinning, its points compared with the scene within \p tolerance.
    iqs::test::ZMapJudgement judge(const std::string& path, unsigned factor, unsigned thinning, double tolerance) {
        const cv::Mat map = cv::imread(path, cv::IMREAD_UNCHANGED);
        const auto cloud = connection_->LastPointCloud();
        if (!cloud) return {0, 0, 0, 0.0, {"no point cloud"}};
        return iqs::test::JudgeZMap(map, *cloud, factor, connection_->CameraMatrix(),
                                    connection_->DistortionCoefficients(), cv::Size(kColumns, kRows), Sensor(), *scene_,
                                    kNearest, kFarthest, tolerance, thinning);
    }
    /// Corvane_GetPointCloud of the current measurement into a buffer of \p points points. \return its answer.
    int fetchCloud(int points) {
        std::vector<double> xyz(3 * size_t(points));
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        return Corvane_GetPointCloud(handle_, &buffers, 24 * points, nullptr, 20000);
    }
};

// With the resize factors 1 to 3 (3 leaves a row over) and 1 again (the kept cloud of 3 is not mapped), before any
// cloud of the factor (the map computes it) and after Corvane_GetPointCloud: the map lies on the cloud's grid, every
// value is the depth of measured points next to its source pixel, close to the scene there, and pixels whose source
// has no measured point (the shadow, the image's border) hold 0.
TEST_F(ZMapOfTheSphereTest, EveryValueIsTheDepthOfMeasuredPointsAndUnmeasuredPixelsHoldZero) {
    for (const unsigned factor : {1u, 2u, 3u, 1u}) {
        ASSERT_EQ(writeData(handle_, "SetSDKResizeFactorValue=" + std::to_string(factor)), CommandApiResult_Ok);
        const int points = (kColumns / int(factor)) * (kRows / int(factor));
        for (const bool fetched : {false, true}) {
            SCOPED_TRACE(std::string(fetched ? "after a cloud" : "before a cloud") + ", resize factor " +
                         std::to_string(factor));
            if (fetched) ASSERT_EQ(fetchCloud(points), CommandApiResult_Ok);
            ASSERT_EQ(writeData(handle_, "SaveZMap=z.tif"), CommandApiResult_Ok);
            // The user settings the factor's command applies measure the sphere less closely, and a factor reads a
            // point's images up to a grid step from where the triangulation places it.
            const iqs::test::ZMapJudgement judged = judge("z.tif", factor, 1, 1.0 + 0.5 * factor);
            for (const std::string& fault : judged.faults) ADD_FAILURE() << fault;
            EXPECT_GT(judged.valued, points / 2);
            EXPECT_GT(judged.empty, points / 50);
            EXPECT_GT(judged.compared, points / 2);
            std::filesystem::remove("z.tif");
        }
    }
}

// A smoothing filter that thins the cloud ("MSAL2" with the reduction factor 2) leaves every second point of the
// grid: with the resize factors 1 and 2 the map lies on the thinned grid, holds only measured depths, and maps the
// fetched cloud without computing another.
TEST_F(ZMapOfTheSphereTest, AThinnedCloudIsMappedOnItsGrid) {
    for (const char* command :
         {"SetSDKMSAL2Filter=1", "SetSDKMSAL2FilterReductionFactor=2", "SetSDKMSAL2FilterIteration=1"})
        ASSERT_EQ(writeData(handle_, command), CommandApiResult_Ok) << command;
    for (const unsigned factor : {1u, 2u}) {
        ASSERT_EQ(writeData(handle_, "SetSDKResizeFactorValue=" + std::to_string(factor)), CommandApiResult_Ok);
        const int points = (kColumns / int(factor)) * (kRows / int(factor));
        for (const bool fetched : {false, true}) {
            SCOPED_TRACE(std::string(fetched ? "after a cloud" : "before a cloud") + ", resize factor " +
                         std::to_string(factor));
            if (fetched) ASSERT_EQ(fetchCloud(points), CommandApiResult_Ok);
            const auto before = connection_->LastPointCloud();
            ASSERT_EQ(writeData(handle_, "SaveZMap=z.tif"), CommandApiResult_Ok);
            const auto cloud = connection_->LastPointCloud();
            ASSERT_TRUE(cloud);
            if (fetched) {
                EXPECT_EQ(cloud, before);
            }
            EXPECT_EQ(cloud->GetWidth(), unsigned(kColumns) / factor / 2);
            EXPECT_EQ(cloud->GetHeight(), unsigned(kRows) / factor / 2);
            // The smoothing flattens the sphere's cap by up to a few millimetres on the coarse grid.
            const iqs::test::ZMapJudgement judged = judge("z.tif", factor, 2, 3.0);
            for (const std::string& fault : judged.faults) ADD_FAILURE() << fault;
            EXPECT_GT(judged.valued, points / 4 / 2);
            EXPECT_GT(judged.compared, points / 4 / 2);
            std::filesystem::remove("z.tif");
        }
    }
}

/// The Z map on a connection without a sensor database: no camera matrix, so no undistortion.
using ResultFileCommandsTest = iqs::test::OfflineConnectionTest;

// As Corvane_GetPointCloud without a sensor database: -105.
TEST_F(ResultFileCommandsTest, ZMapWithoutCalibrationIsRefusedWithoutAFile) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    const std::vector<uint16_t> pixels(2 * 3, 100);
    auto stack = std::make_shared<iqs::ImageStackImpl>();
    stack->SetFramesRequired(1);
    stack->Push(std::make_shared<iqs::FrameCVImpl>(2, 3, pixels.data(), CV_16U));
    connection->SetLastImageStack(stack);
    auto cloud = std::make_shared<iqs::PointCloudImpl>(2, 3);
    connection->SetLastPointCloud(cloud);
    EXPECT_EQ(writeData(handle_, "SaveZMap=uncalibrated.png"), CommandApiResult_SensorDatabaseError);
    EXPECT_FALSE(std::filesystem::exists("uncalibrated.png"));
}

}  // namespace
