// The measurement road through Corvane_* against a simulated FlyCapture2 sensor, whose projector board hangs on
// the camera's serial line: software triggers queue stacks and the clouds lie on the rendered plane.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <utility>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/OnlineSensor.h"
#include "commandapi/SettingsDocumentEdit.h"
#include "commandapi/SensorStatus.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"
#include "devices/SerialPortFlyCap.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraModel.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimSensor.h"
#include "sim/SimSerialBoard.h"
#include "settings/SensorSettingsImpl.h"
#include "support/FileBytes.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::writeData;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kPoints = kWidth * kHeight;
constexpr double kPlane = 450.0;
constexpr std::uint32_t kCameraSerial = 5301;

class OnlineFlyCapMeasurementTest : public ::testing::Test {
protected:
    void SetUp() override {
        const sim::SimSensor sensor = sim::SimSensor::small(kWidth, kHeight);
        corvane_sim::SensorDatabaseWriter::WriteFile(corvane_sim::DatabaseContent(sensor, true, kCameraSerial),
                                                     kDatabase);
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.streamPeriod = 20ms;
        board_ = std::make_unique<sim::SimSerialBoard>(boardOptions);
        camera_ = board_->addCamera(
            iqs::test::flyCapturePlaneCamera(sensor, kCameraSerial, kPlane, iqs::test::OnlineSensor::kGcOffset));

        iqs::SerialPortFlyCapOptions serial;
        serial.readyTimeout = 2000ms;
        serial.pollPeriod = 1ms;
        serial.transmitReadyPeriod = 1ms;
        iqs::SerialPortSpinOptions network;
        network.findDeviceTimeout = 100ms;
        network.localAddresses = {"127.0.0.1"};
        network.broadcastAddress = "127.0.0.1";
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(network, serial);
        connect();
    }
    /// Sizes the device's stack modes to the camera and connects. The device keeps its settings across listings, but
    /// not across the kernel's end that the last disconnect brings: a new kernel's device is sized again.
    void connect() {
        std::vector<std::shared_ptr<iqs::IDevice>> devices;
        iqs::Kernel().GetDeviceMgr()->GetDeviceList(devices);
        ASSERT_EQ(devices.size(), 1u);
        devices[0]->GetSettings();
        for (const char* mode : {"Regular_28", "Regular_16", "Regular8", "HS1", "HS2"})
            devices[0]->SetCamSettings(mode, {0, 0, kWidth, kHeight});

        // The serial board names no address: any address finds the camera.
        handle_ = Corvane_Connect("127.0.0.1", "32001", 1000);
        ASSERT_NE(handle_, nullptr);
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
    }
    void reconnect() {
        connection_.reset();
        ASSERT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        handle_ = nullptr;
        connect();
    }
    void TearDown() override {
        connection_.reset();
        if (handle_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        }
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        board_.reset();
    }
    int getCloud(std::vector<double>& xyz) {
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        return Corvane_GetPointCloud(handle_, &buffers, 24 * kPoints, nullptr, 20000);
    }

    static constexpr const char* kDatabase = "flycap.sdb";
    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<sim::SimSerialBoard> board_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    void* handle_ = nullptr;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

TEST_F(OnlineFlyCapMeasurementTest, TriggeredStacksBecomeTheScenesPlane) {
    // The serial board serves no database: the host loads the sensor's file (no board checksum to check it by).
    ASSERT_EQ(writeData(handle_, std::string("SetLoadSdbExpert=") + kDatabase), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok) << i;
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_StackQueueFull);
    for (int i = 0; i < 2; ++i) {
        std::vector<double> xyz(3 * kPoints);
        ASSERT_EQ(getCloud(xyz), CommandApiResult_Ok) << i;
        int measured = 0;
        double largest = 0.0;
        for (int p = 0; p < kPoints; ++p) {
            if (xyz[3 * p + 2] == -1.0) continue;
            largest = std::max(largest, std::abs(xyz[3 * p + 2] - kPlane));
            ++measured;
        }
        EXPECT_GT(measured, kPoints * 9 / 10) << i;
        EXPECT_LT(largest, 0.02) << i;
    }
    EXPECT_EQ(connection_->QueuedStacks(), 3u);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
}

/// How many points of a cloud lie on the plane (within 0.02), and how many were measured at all.
std::pair<int, int> onPlane(const std::vector<double>& xyz) {
    int measured = 0;
    int near = 0;
    for (int p = 0; p < kPoints; ++p) {
        if (xyz[3 * p + 2] == -1.0) continue;
        ++measured;
        if (std::abs(xyz[3 * p + 2] - kPlane) < 0.02) ++near;
    }
    return {measured, near};
}

// "SetAcquisitionStart=0" beside a "SetTriggerSoftware" whose stack is still arriving costs only that trigger: the
// first trigger after the next start gets its stack, and so does the first one after a cancel and a reconnect.
TEST_F(OnlineFlyCapMeasurementTest, CancelBesideATriggerCostsOnlyThatTrigger) {
    const auto camera = sim::SimCameraRegistry::instance().cameras().front();
    const auto cancelBesideATrigger = [&] {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
        camera->holdDelivery(camera->stats().framesDelivered + 7);
        std::future<int> trigger =
            std::async(std::launch::async, [&] { return writeData(handle_, "SetTriggerSoftware"); });
        const bool held = camera->waitHeld(20s);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
        ASSERT_TRUE(held);
        EXPECT_EQ(trigger.get(), CommandApiResult_NoImageStack);
        camera->releaseDelivery();
    };
    ASSERT_NO_FATAL_FAILURE(cancelBesideATrigger());
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 1u);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);

    ASSERT_NO_FATAL_FAILURE(cancelBesideATrigger());
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_EQ(writeData(handle_, std::string("SetLoadSdbExpert=") + kDatabase), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    std::vector<double> xyz(3 * kPoints);
    ASSERT_EQ(getCloud(xyz), CommandApiResult_Ok);
    const auto [measured, near] = onPlane(xyz);
    EXPECT_GT(measured, kPoints * 9 / 10);
    EXPECT_EQ(near, measured);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

// A FlyCapture2 sensor gives no settings text: its settings file is empty, and so is its state's settings text. Both
// load back as "no settings" (the connection keeps its own), online and on a new offline connection, which then
// reprocesses the saved stack into the scene's plane.
TEST_F(OnlineFlyCapMeasurementTest, SavedFilesLoadBackAndTheStackReprocessesOffline) {
    ASSERT_EQ(writeData(handle_, std::string("SetLoadSdbExpert=") + kDatabase), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    std::vector<double> online(3 * kPoints);
    ASSERT_EQ(getCloud(online), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=flycap"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=flycap"), CommandApiResult_Ok);
    ASSERT_TRUE(std::filesystem::exists("flycap.set"));
    EXPECT_EQ(std::filesystem::file_size("flycap.set"), 0u);
    const iqs::test::Bytes state = iqs::test::readFile("flycap.sta");
    ASSERT_GT(state.size(), 5u);
    EXPECT_EQ(iqs::test::Bytes(state.begin(), state.begin() + 5), (iqs::test::Bytes{0, 0, 0, 0, 1}));

    ASSERT_EQ(writeData(handle_, "SetLEDPower=30"), CommandApiResult_Ok);
    const auto grabbed = connection_->LastImageStack();
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=flycap.set"), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::readData(handle_, "GetLEDPower").answer, "30");
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=flycap.sta"), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::readData(handle_, "GetLEDPower").answer, "30");
    ASSERT_TRUE(connection_->LastImageStack());
    EXPECT_NE(connection_->LastImageStack(), grabbed);
    EXPECT_EQ(iqs::test::status(handle_) & iqs::commandapi::SensorStatus::Connected,
              iqs::commandapi::SensorStatus::Connected);

    void* offline = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(writeData(offline, std::string("SetLoadSdbExpert=") + kDatabase), CommandApiResult_Ok);
    EXPECT_EQ(writeData(offline, "SetLoadSettings=flycap.set"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(offline, "SetLoadAcquisitionState=flycap.sta"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(offline, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<double> reprocessed(3 * kPoints);
    PointCloudBuffers buffers{reprocessed.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(offline, &buffers, 24 * kPoints, nullptr, 20000), CommandApiResult_Ok);
    EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);
    const auto [measured, near] = onPlane(reprocessed);
    EXPECT_GT(measured, kPoints * 9 / 10);
    EXPECT_EQ(near, measured);
    EXPECT_EQ(onPlane(online).first, measured);
}

// The board takes commands of kMaxCommandBytes at most: a longer pass-through text is refused as a command the board
// does not take, nothing is sent, and the link goes on serving; a text at the limit is sent whole.
TEST_F(OnlineFlyCapMeasurementTest, PassThroughTextsOverTheBoardsCommandLimitAreRefusedBeforeAnythingIsSent) {
    const size_t limit = iqs::SerialPortFlyCap::kMaxCommandBytes;
    board_->clearRecords();
    EXPECT_EQ(writeData(handle_, std::string(limit + 1, 'A')), CommandApiResult_UnknownCommand);
    EXPECT_EQ(writeData(handle_, std::string(4 * limit, 'A')), CommandApiResult_UnknownCommand);
    EXPECT_TRUE(board_->receivedBytes().empty());
    EXPECT_EQ(writeData(handle_, std::string(limit, 'A')), CommandApiResult_Ok);
    EXPECT_EQ(board_->receivedBytes(), std::vector<uint8_t>(limit, 'A'));
    board_->clearRecords();
    EXPECT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_FALSE(board_->receivedBytes().empty());
}

// A settings text taken in a mode with a higher exposure maximum loads after the connection's tree was refreshed in a
// mode with a lower one (as a save refreshes it): the FlyCapture2 device checks the loaded exposure time against the
// maximum of the mode the text names, exposes it, and the next measurement lies on the plane. A FlyCapture2 sensor
// saves no settings text: the texts are the connection's own settings document.
TEST_F(OnlineFlyCapMeasurementTest, SettingsOfAModeWithAHigherExposureMaximumLoadAfterARefreshInALowerOne) {
    ASSERT_EQ(writeData(handle_, std::string("SetLoadSdbExpert=") + kDatabase), CommandApiResult_Ok);
    const auto settings = std::dynamic_pointer_cast<iqs::SensorSettingsImpl>(connection_->Settings());
    ASSERT_TRUE(settings);
    settings->SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", "12000", true);
    connection_->fillMaps();
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetExposureTime=20000"), CommandApiResult_Ok);
    auto measure = [&] {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
        std::vector<double> xyz(3 * kPoints);
        ASSERT_EQ(getCloud(xyz), CommandApiResult_Ok);
        const auto [measured, near] = onPlane(xyz);
        EXPECT_GT(measured, kPoints * 9 / 10);
        EXPECT_EQ(near, measured);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    };
    measure();
    const std::string text = settings->GetSensorSettingsBuffer();
    iqs::test::writeFile("mode1.set", iqs::test::Bytes(text.begin(), text.end()));
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=empty"), CommandApiResult_Ok);
    iqs::test::writeFile("mode1.sta", iqs::test::withStateSettings(iqs::test::readFile("empty.sta"), text));

    for (const char* load : {"SetLoadSettings=mode1.set", "SetLoadAcquisitionState=mode1.sta"}) {
        SCOPED_TRACE(load);
        ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
        ASSERT_EQ(iqs::test::readData(handle_, "GetExposureTime").answer, "12000");
        settings->GetSensorSettingsBuffer();  // the tree's maximum is now 12000
        ASSERT_EQ(settings->GetUserSetting("settings:exposuretime", "max", false), "12000");
        EXPECT_EQ(writeData(handle_, load), CommandApiResult_Ok);
        EXPECT_EQ(iqs::test::readData(handle_, "GetStackAcquisitionMode").answer, "1");
        EXPECT_EQ(iqs::test::readData(handle_, "GetExposureTime").answer, "20000");
        EXPECT_DOUBLE_EQ(camera_->settings().exposureMs, 20.0);
        measure();
    }
}

}  // namespace
