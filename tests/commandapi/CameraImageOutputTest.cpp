// Corvane_GetCameraImage on an offline connection: frames of the loaded stack in turn, buffer sizes, undistortion.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/UndistortionMaps.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "reconstruction/ReconstructionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::writeData;

constexpr int kColumns = 64;
constexpr int kRows = 48;
constexpr int kPixels = kColumns * kRows;

/// The shortened frame wait of the connections, restored afterwards.
class FrameWaitScope {
public:
    explicit FrameWaitScope(std::chrono::milliseconds wait) : saved_(iqs::commandapi::DeviceInterface::CameraImageWait()) {
        iqs::commandapi::DeviceInterface::CameraImageWait() = wait;
    }
    ~FrameWaitScope() { iqs::commandapi::DeviceInterface::CameraImageWait() = saved_; }
    FrameWaitScope(const FrameWaitScope&) = delete;
    FrameWaitScope& operator=(const FrameWaitScope&) = delete;

private:
    std::chrono::milliseconds saved_;
};

class CameraImageOutputTest : public iqs::test::OfflineConnectionTest {
protected:
    static void SetUpTestSuite() {
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = (std::filesystem::current_path() / "CameraImageOutput.sdb").string();
        options.renderThreads = 2;
        measurement_ = std::make_unique<corvane_sim::OfflineMeasurement>(recontest::MeasureCloud(
            sim::SimSensor::standard().resampled(kColumns, kRows), sim::Scene::sphereOnPlane(450.0, 40.0), options));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(measurement_->databasePath);
        measurement_.reset();
    }
    void SetUp() override {
        OfflineConnectionTest::SetUp();
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        connection_.reset();
        OfflineConnectionTest::TearDown();
    }
    /// 8-bit pixels of frame \p index of the rendered stack.
    static cv::Mat frame8(unsigned index) {
        const std::shared_ptr<iqs::IFrame> eight = measurement_->stack->Frame(index)->Get8Bit();
        cv::Mat image(kRows, kColumns, CV_8UC1);
        eight->GetDataBufferCopy(image.data);
        return image;
    }
    int get(std::vector<unsigned char>& buffer, int size) {
        return Corvane_GetCameraImage(handle_, buffer.data(), size, nullptr, 5000);
    }

    FrameWaitScope wait_{50ms};
    static std::unique_ptr<corvane_sim::OfflineMeasurement> measurement_;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

std::unique_ptr<corvane_sim::OfflineMeasurement> CameraImageOutputTest::measurement_;

TEST_F(CameraImageOutputTest, LoadedStackIsHandedOutFrameByFrameAndAgainFromTheStart) {
    connection_->SetLastImageStack(measurement_->stack);
    const unsigned count = measurement_->stack->Size();
    std::vector<unsigned char> buffer(kPixels);
    for (unsigned call = 0; call <= count; ++call) {
        ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok) << "call " << call;
        const cv::Mat expected = frame8(call % count);
        EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data, kPixels)) << "call " << call;
    }
    const cv::Mat last = connection_->LastCameraImage();
    ASSERT_EQ(last.total(), size_t{kPixels});
    EXPECT_EQ(0, std::memcmp(last.data, buffer.data(), kPixels));
}

// "SaveCameraImage" writes the image the last Corvane_GetCameraImage handed out, as it was handed out (undistorted
// too): 8 bits, one channel, pixel for pixel.
TEST_F(CameraImageOutputTest, SavedCameraImageIsTheEightBitImageHandedOut) {
    ASSERT_EQ(connection_->LoadSensorDatabase(measurement_->databasePath), CommandApiResult_Ok);
    connection_->SetLastImageStack(measurement_->stack);
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        connection_->SetCameraImageMode(mode);
        std::vector<unsigned char> buffer(kPixels);
        ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SaveCameraImage=camera.png"), CommandApiResult_Ok);
        const cv::Mat saved = cv::imread("camera.png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(saved.type(), CV_8UC1);
        ASSERT_EQ(saved.total(), size_t{kPixels});
        EXPECT_EQ(0, std::memcmp(saved.data, buffer.data(), kPixels));
        EXPECT_GT(*std::max_element(buffer.begin(), buffer.end()), 0);
        // Offline the calls hand out the stack's frames in turn: this one gave frame `mode`.
        const bool raw = std::memcmp(buffer.data(), frame8(static_cast<unsigned>(mode)).data, kPixels) == 0;
        EXPECT_EQ(raw, mode == 0);
    }
}

TEST_F(CameraImageOutputTest, ExactBufferSucceedsOneByteLessIsRefusedInBothModes) {
    ASSERT_EQ(connection_->LoadSensorDatabase(measurement_->databasePath), CommandApiResult_Ok);
    connection_->SetLastImageStack(measurement_->stack);
    for (const int mode : {0, 1}) {
        connection_->SetCameraImageMode(mode);
        std::vector<unsigned char> buffer(kPixels + 1, 7);
        EXPECT_EQ(get(buffer, kPixels - 1), CommandApiResult_BufferTooSmall) << mode;
        EXPECT_EQ(buffer[0], 7) << mode;
        EXPECT_EQ(get(buffer, kPixels), CommandApiResult_Ok) << mode;
        EXPECT_EQ(buffer[kPixels], 7) << mode;
    }
}

TEST_F(CameraImageOutputTest, UndistortedImageMatchesOpenCvsUndistortion) {
    ASSERT_EQ(connection_->LoadSensorDatabase(measurement_->databasePath), CommandApiResult_Ok);
    connection_->SetLastImageStack(measurement_->stack);
    connection_->SetCameraImageMode(1);
    std::vector<unsigned char> buffer(kPixels);
    ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok);
    cv::Mat expected;
    cv::undistort(frame8(0), expected, connection_->CameraMatrix(), connection_->DistortionCoefficients());
    const cv::Mat delivered(kRows, kColumns, CV_8UC1, buffer.data());
    EXPECT_LE(cv::norm(delivered, expected, cv::NORM_INF), 1.0);
    // The cached maps give the same image for the next frame of the same size.
    ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok);
    cv::undistort(frame8(1), expected, connection_->CameraMatrix(), connection_->DistortionCoefficients());
    EXPECT_LE(cv::norm(delivered, expected, cv::NORM_INF), 1.0);
}

TEST(UndistortionMapsTest, PixelsMappedFromOutsideTheImageBecomeZero) {
    const cv::Mat matrix = (cv::Mat_<float>(3, 3) << 40.0f, 0.0f, 32.0f, 0.0f, 40.0f, 24.0f, 0.0f, 0.0f, 1.0f);
    const cv::Mat distortion = (cv::Mat_<float>(4, 1) << 0.6f, 0.0f, 0.0f, 0.0f);  // pincushion: corners come from outside
    const cv::Mat white(kRows, kColumns, CV_8UC1, cv::Scalar(255));
    const cv::Mat undistorted = iqs::commandapi::Undistort(white, matrix, distortion);
    EXPECT_EQ(undistorted.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(undistorted.at<unsigned char>(kRows / 2, kColumns / 2), 255);
    const auto first = iqs::commandapi::UndistortionMaps::For(matrix, distortion, white.size());
    const auto second = iqs::commandapi::UndistortionMaps::For(matrix.clone(), distortion.clone(), white.size());
    EXPECT_EQ(first.mapX.data, second.mapX.data);
    const auto other = iqs::commandapi::UndistortionMaps::For(matrix, distortion, cv::Size(32, 24));
    EXPECT_NE(first.mapX.data, other.mapX.data);
}

// Without a sensor database the undistorted image and the Z map answer as the cloud does (-105), before a frame is
// taken or a file written.
TEST_F(CameraImageOutputTest, WithoutDatabaseUndistortedImageAndZMapAnswerAsTheCloud) {
    connection_->SetLastImageStack(measurement_->stack);
    connection_->SetCameraImageMode(1);
    std::vector<unsigned char> buffer(kPixels);
    EXPECT_EQ(get(buffer, kPixels), CommandApiResult_SensorDatabaseError);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<double> xyz(3 * kPixels);
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * kPixels, nullptr, 5000),
              CommandApiResult_SensorDatabaseError);
    EXPECT_EQ(writeData(handle_, "SaveZMap=z.png"), CommandApiResult_SensorDatabaseError);
    EXPECT_FALSE(std::filesystem::exists("z.png"));
    // No frame was taken: the plain image is the stack's first.
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    connection_->SetCameraImageMode(0);
    ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok);
    const cv::Mat expected = frame8(0);
    EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data, kPixels));
}

TEST_F(CameraImageOutputTest, UnknownImageModeIsRefused) {
    connection_->SetLastImageStack(measurement_->stack);
    connection_->SetCameraImageMode(2);
    std::vector<unsigned char> buffer(kPixels);
    EXPECT_EQ(get(buffer, kPixels), CommandApiResult_InvalidValue);
}

TEST_F(CameraImageOutputTest, WithoutStackNoFrameArrivesInTime) {
    std::vector<unsigned char> buffer(kPixels);
    EXPECT_EQ(get(buffer, kPixels), CommandApiResult_Timeout);
    EXPECT_TRUE(connection_->LastCameraImage().empty());
}

TEST_F(CameraImageOutputTest, ThreeDimensionalModeIsRefusedWithoutTakingAFrame) {
    connection_->SetLastImageStack(measurement_->stack);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<unsigned char> buffer(kPixels);
    EXPECT_EQ(get(buffer, kPixels), CommandApiResult_WrongCameraMode);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(get(buffer, kPixels), CommandApiResult_Ok);
    const cv::Mat expected = frame8(0);
    EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data, kPixels));
}

}  // namespace
