// Corvane_GetPointCloud on an offline connection that reprocesses a rendered measurement of a plane.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "ReprocessedPlane.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IPointCloud.h"
#include "corvane/ISettings.h"
#include "reconstruction/ReconstructionTestSupport.h"
#include "sim/OfflineMeasurement.h"

namespace {

using iqs::test::writeData;

// From the fixture, kColumns × kRows, that is 306 × 256 = 78336 points, one per pixel of the
// coarser sensor.
constexpr int kPoints = iqs::test::ReprocessedPlaneTest::kPoints;

using PointCloudOutputTest = iqs::test::ReprocessedPlaneTest;

/// Caller-owned columns with a sentinel beyond the cloud's size, so that writes past n show.
struct Columns {
    // One extra xyz triple beyond the cloud, so index 3 * kPoints is the first sentinel a write
    // past n would overwrite.
    std::vector<double> xyz = std::vector<double>(3 * kPoints + 3, 7.0);
    // One extra intensity entry, at index kPoints, holds the sentinel 7.
    std::vector<uint16_t> intensity = std::vector<uint16_t>(kPoints + 1, 7);
    std::vector<float> confidence = std::vector<float>(kPoints + 1, 7.0f);
};

TEST_F(PointCloudOutputTest, ReprocessedPlaneLiesOnTheScenePlane) {
    loadStack();
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), columns.intensity.data(), nullptr};
    // A null format selects normal mode, where each point needs 24 bytes for its three doubles
    // plus 2 for the intensity: 26 × 78336 = 2036736 bytes exactly.
    ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, 26 * kPoints, nullptr, 5000), CommandApiResult_Ok);
    // Mode 1 is what a null format selects.
    EXPECT_EQ(connection_->PointCloudMode(), 1);

    const cv::Mat& truth = measurement_->truth.points;
    int measured = 0;
    double worst = 0.0;
    for (int i = 0; i < kPoints; ++i) {
        const double z = columns.xyz[3 * i + 2];
        // Unmeasured points are written as x = 0, y = 0, z = -1, so z alone tells measured from
        // unmeasured.
        if (z == -1.0) {
            EXPECT_EQ(columns.xyz[3 * i], 0.0);
            EXPECT_EQ(columns.xyz[3 * i + 1], 0.0);
            continue;
        }
        // The rendered truth holds one Vec3f per pixel in the cloud's order; only the depth is
        // compared.
        const cv::Vec3f expected = truth.ptr<cv::Vec3f>()[i];
        ASSERT_TRUE(std::isfinite(expected[2])) << "point " << i;
        worst = std::max(worst, std::abs(z - expected[2]));
        ++measured;
    }
    // Each row but the last loses its last pixel to the monotony check.
    EXPECT_EQ(measured, kPoints - (kRows - 1));
    // Worst depth error of measured points, in the scene's units (the plane lies at 450).
    EXPECT_LT(worst, 0.02);
    // The intensity column is the cloud's texture, and nothing is written beyond the cloud.
    const std::shared_ptr<iqs::IFrame> texture = connection_->LastPointCloud()->GetTexture();
    ASSERT_TRUE(texture);
    std::vector<uint16_t> expectedIntensity(kPoints);
    texture->GetDataBufferCopy(expectedIntensity.data());
    // Intensities must equal the cloud's texture exactly, compared over the first kPoints entries
    // only.
    EXPECT_TRUE(std::equal(expectedIntensity.begin(), expectedIntensity.end(), columns.intensity.begin()));
    // These three sentinels sit just past the cloud, one per column.
    EXPECT_EQ(columns.xyz[3 * kPoints], 7.0);
    EXPECT_EQ(columns.intensity[kPoints], 7);
    EXPECT_EQ(columns.confidence[0], 7.0f);
}

TEST_F(PointCloudOutputTest, ConfidenceModeWritesTheCloudsConfidence) {
    loadStack();
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), columns.intensity.data(), columns.confidence.data()};
    // "XYZIC" selects mode 2, where the confidence column adds 4 bytes per point: 24 + 2 + 4 = 30.
    ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, 30 * kPoints, "XYZIC", 5000), CommandApiResult_Ok);
    EXPECT_EQ(connection_->PointCloudMode(), 2);
    const cv::Mat confidences = connection_->LastPointCloud()->GetConfidences();
    ASSERT_EQ(confidences.total(), size_t{kPoints});
    int positive = 0;
    for (int i = 0; i < kPoints; ++i) {
        // Exact float equality: the buffer receives the cloud's confidences without conversion.
        EXPECT_EQ(columns.confidence[i], confidences.ptr<float>()[i]) << "point " << i;
        // Only measured points with a positive confidence count; more than half of all points must
        // qualify.
        if (columns.xyz[3 * i + 2] != -1.0 && columns.confidence[i] > 0.0f) ++positive;
    }
    EXPECT_GT(positive, kPoints / 2);
    EXPECT_EQ(columns.confidence[kPoints], 7.0f);
}

TEST_F(PointCloudOutputTest, OnlyTheExactFormatTextSelectsConfidenceMode) {
    loadStack();
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), nullptr, columns.confidence.data()};
    // Lower case, empty text and a longer text all fall back to mode 1, so the match is on the
    // exact text.
    for (const char* format : {"xyzic", "", "XYZICX"}) {
        // 24 bytes per point suffice here, because intensity is null and mode 1 ignores the
        // confidence pointer.
        ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, format, 5000), CommandApiResult_Ok) << format;
        EXPECT_EQ(connection_->PointCloudMode(), 1) << format;
        // An untouched first confidence entry shows mode 1 never wrote the column it was given.
        EXPECT_EQ(columns.confidence[0], 7.0f) << format;
    }
}

/// One boundary of the buffer-size rule.
struct SizeCase {
    const char* name;
    const char* format;
    bool intensity;
    bool confidence;
    // Bytes per point the size rule demands: 24 for xyz, plus 2 if an intensity column is passed,
    // plus 4 only in mode 2 with a confidence column.
    int bytesPerPoint;
};

class PointCloudSizeRuleTest : public PointCloudOutputTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PointCloudSizeRuleTest, ExactSizeSucceedsOneByteLessIsRefused) {
    const SizeCase& c = GetParam();
    loadStack();
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), c.intensity ? columns.intensity.data() : nullptr,
                              c.confidence ? columns.confidence.data() : nullptr};
    // For ConfidenceXyzAndConfidence this is 28 × 78336 = 2193408 bytes.
    const int exact = c.bytesPerPoint * kPoints;
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, exact - 1, c.format, 5000), CommandApiResult_BufferTooSmall);
    // Nothing was copied (the first call's empty fill does not fit the region of interest's size either way).
    EXPECT_EQ(columns.xyz[2 * 3 * kColumns + 2], 7.0);
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, exact, c.format, 5000), CommandApiResult_Ok);
    // The middle point's depth left the sentinel, so the exact size was accepted and copied.
    EXPECT_NE(columns.xyz[3 * (kPoints / 2) + 2], 7.0);
}

// The name generator turns each case's name into the test's name, so a failure names its boundary.
INSTANTIATE_TEST_SUITE_P(Boundaries, PointCloudSizeRuleTest,
                         ::testing::Values(SizeCase{"NormalXyzOnly", "", false, false, 24},
                                           SizeCase{"NormalWithIntensity", "", true, false, 26},
                                           SizeCase{"NormalIgnoresConfidence", "", false, true, 24},
                                           SizeCase{"ConfidenceWithoutConfidenceColumn", "XYZIC", true, false, 26},
                                           SizeCase{"ConfidenceXyzAndConfidence", "XYZIC", false, true, 28},
                                           SizeCase{"ConfidenceAllColumns", "XYZIC", true, true, 30}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(PointCloudOutputTest, NormalModeReadsOnlyTheFirstTwoPointers) {
    loadStack();
    // Its layout matches the first two pointers of PointCloudBuffers.
    struct ShortRecord {
        double* xyz;
        uint16_t* intensity;
    };
    Columns columns;
    // A record of two pointers, as a caller in normal mode may pass; the third field is never read.
    ShortRecord record{columns.xyz.data(), nullptr};
    // Success shows mode 1 needs only the xyz and intensity pointers.
    EXPECT_EQ(Corvane_GetPointCloud(handle_, reinterpret_cast<PointCloudBuffers*>(&record), 24 * kPoints, nullptr,
                                    5000),
              CommandApiResult_Ok);
}

TEST_F(PointCloudOutputTest, EveryOfflineCallReprocessesTheSameStack) {
    loadStack();
    Columns first;
    Columns second;
    PointCloudBuffers a{first.xyz.data(), nullptr, nullptr};
    PointCloudBuffers b{second.xyz.data(), nullptr, nullptr};
    ASSERT_EQ(Corvane_GetPointCloud(handle_, &a, 24 * kPoints, nullptr, 5000), CommandApiResult_Ok);
    ASSERT_EQ(Corvane_GetPointCloud(handle_, &b, 24 * kPoints, nullptr, 5000), CommandApiResult_Ok);
    // Whole vectors are compared, sentinels included, so both calls wrote the same values at the
    // same places.
    EXPECT_EQ(first.xyz, second.xyz);
}

// A stack whose image count the stack acquisition mode does not take is refused before processing with its own
// answer (-120, the log naming the mode), not as a failure of the processor.
TEST_F(PointCloudOutputTest, StackOfAnImageCountTheModeDoesNotTakeIsRefused) {
    // 3D camera mode without loadStack, so the only stack is the one built below.
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<cv::Mat> images;
    // Copies every image but the last, one image short of the rendered stack.
    for (unsigned i = 0; i + 1 < measurement_->stack->Size(); ++i)
        images.push_back(measurement_->stack->GetReadyMat(i));
    // The shortened stack keeps the measurement's serial, so only its image count differs.
    connection_->SetLastImageStack(corvane_sim::MakeImageStack(images, measurement_->stack->Serial()));
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, nullptr, 5000),
              CommandApiResult_InvalidImageCount);
    // A refused stack leaves no cloud behind.
    EXPECT_FALSE(connection_->LastPointCloud());
}

TEST_F(PointCloudOutputTest, WithoutStackTheAnswerIsNoData) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), nullptr, nullptr};
    // 3D mode is set but no stack was ever loaded.
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, nullptr, 5000), CommandApiResult_NoData);
    EXPECT_FALSE(connection_->LastPointCloud());
}

TEST_F(PointCloudOutputTest, TwoDimensionalCameraModeIsRefused) {
    // The camera mode is never set here, so the connection stays in its starting mode.
    connection_->SetLastImageStack(measurement_->stack);
    Columns columns;
    PointCloudBuffers buffers{columns.xyz.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, nullptr, 5000), CommandApiResult_WrongCameraMode);
    // The depth of the first point still holds the sentinel: nothing was copied.
    EXPECT_EQ(columns.xyz[2], 7.0);
}

TEST_F(PointCloudOutputTest, NullBuffersAreRefused) {
    loadStack();
    // A null record is refused first.
    EXPECT_EQ(Corvane_GetPointCloud(handle_, nullptr, 24 * kPoints, nullptr, 5000), CommandApiResult_NullArgument);
    PointCloudBuffers buffers{nullptr, nullptr, nullptr};
    // A record whose xyz pointer is null is refused as well.
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, nullptr, 5000), CommandApiResult_NullArgument);
}

TEST_F(PointCloudOutputTest, FirstCallFillsTheRegionOfInterestWithEmptyPoints) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    // These two parameter records give the width and height the first call fills.
    const int width = std::stoi(connection_->Parameters().RecordForRead(419)->current);
    const int height = std::stoi(connection_->Parameters().RecordForRead(426)->current);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    // Multiplied as size_t, so the product of the two values cannot overflow int.
    const size_t points = size_t(width) * height;
    std::vector<double> xyz(3 * points, 7.0);
    std::vector<uint16_t> intensity(points, 7);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), nullptr};
    // 26 bytes per point, for the xyz and intensity columns passed.
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, static_cast<int>(26 * points), nullptr, 5000),
              CommandApiResult_NoData);
    // Samples about 18 points spread over the buffer, not every point.
    for (size_t i = 0; i < points; i += points / 17) {
        EXPECT_EQ(xyz[3 * i], 0.0);
        // Empty points are written as x = 0 and z = -1, with intensity 0.
        EXPECT_EQ(xyz[3 * i + 2], -1.0);
        EXPECT_EQ(intensity[i], 0);
    }
    // Only the first call fills.
    std::fill(xyz.begin(), xyz.end(), 7.0);
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, static_cast<int>(26 * points), nullptr, 5000),
              CommandApiResult_NoData);
    // The refilled sentinel stays, so the second call wrote nothing.
    EXPECT_EQ(xyz[2], 7.0);
}

}  // namespace
