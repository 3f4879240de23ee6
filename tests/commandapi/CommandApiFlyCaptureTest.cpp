// Queries and service commands of a connection to a simulated FlyCapture2 sensor, whose projector board hangs on the
// camera's serial line: no descriptor documents, no firmware answer, no temperature, no download, no heartbeat.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"
#include "corvane/ISettings.h"
#include "devices/DeviceTestSupport.h"
#include "sim/SimSerialBoard.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::writeData;


class CommandApiFlyCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.streamPeriod = 10ms;
        board_ = std::make_unique<sim::SimSerialBoard>(boardOptions);
        auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 5301,
                                            sim::SimInterface::Usb3);
        std::get<sim::SimSceneSource>(config.source).renderThreads = 1;
        board_->addCamera(config);
        iqs::SerialPortFlyCapOptions link;
        link.readyTimeout = 2000ms;
        link.pollPeriod = 1ms;
        link.transmitReadyPeriod = 1ms;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions({}, link);
        // The device keeps its settings across listings: size its camera and stack modes to the small sensor.
        std::vector<std::shared_ptr<iqs::IDevice>> devices;
        iqs::Kernel().GetDeviceMgr()->GetDeviceList(devices);
        ASSERT_EQ(devices.size(), 1u);
        devices.front()->GetSettings();
        for (const char* mode : {"Regular_28", "Regular_16", "Regular8", "HS1", "HS2", "HS2_28", "HS2_16"})
            devices.front()->SetCamSettings(mode, {0, 0, camtest::kSensorWidth, camtest::kSensorHeight});
        // A FlyCapture2 camera takes any board address.
        handle_ = Corvane_Connect("127.0.0.1", "32001", 1000);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    }
    void TearDown() override {
        if (handle_ != nullptr) Corvane_Disconnect(handle_);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        board_.reset();
    }
    /// The factory value the connection's device holds at \p path / \p name.
    static std::string factoryValue(const std::string& path, const std::string& name) {
        std::vector<std::shared_ptr<iqs::IDevice>> devices;
        iqs::Kernel().GetDeviceMgr()->GetDeviceList(devices);
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? std::string() : devices.front()->GetSettings()->GetUserSetting(path, name, true);
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<sim::SimSerialBoard> board_;
    void* handle_ = nullptr;
};

struct FlyCapQuery {
    const char* query;
    const char* answer;  // null: the factory hardware version
    int result;
};

// The queries whose answers a FlyCapture2 sensor gives differently from a LIMA one.
TEST_F(CommandApiFlyCaptureTest, BoardlessQueriesAnswerTheirFallbacks) {
    const FlyCapQuery rows[] = {
        {"GetFirmwareVersion", "", CommandApiResult_UnknownCommand},
        {"GetHardwareVersion", nullptr, CommandApiResult_Ok},
        {"GetXmlDescriptor", "", CommandApiResult_Ok},
        {"GetXmlDescriptorExpert", "", CommandApiResult_Ok},
        {"GetTemperature", "-1.0", CommandApiResult_Ok},
    };
    const std::string hardware = factoryValue("general:hardwareversion", "general");
    ASSERT_FALSE(hardware.empty());
    for (const FlyCapQuery& row : rows) {
        SCOPED_TRACE(row.query);
        const auto read = readData(handle_, row.query);
        EXPECT_EQ(read.result, row.result);
        EXPECT_EQ(read.answer, row.answer != nullptr ? std::string(row.answer) : hardware);
    }
    EXPECT_EQ(readData(handle_, "GetConnectionStatus").answer, "1");
}

struct FlyCapWrite {
    const char* command;
    int result;
};

// Commands that the FlyCapture2 device or its serial link ignore: each answers 0 and sends the board nothing.
TEST_F(CommandApiFlyCaptureTest, CommandsWithoutAFlyCaptureCounterpartReachNoBoard) {
    const FlyCapWrite rows[] = {
        {"SetSdbDownloadCancel", CommandApiResult_Ok},
        {"SetTemperatureLoggingEnabled=1", CommandApiResult_Ok},
        {"SetTemperatureLoggingEnabled=0", CommandApiResult_Ok},
        {"SetCameraHeartbeatTimeout=3000", CommandApiResult_Ok},
        {"SetCameraHeartbeatTimeout=0", CommandApiResult_Ok},
        {"SetCameraHeartbeatTimeout=499", CommandApiResult_Ok},
        {"SetCameraHeartbeatTimeout=600001", CommandApiResult_Ok},
        {"SetCameraHeartbeatEnable=1", CommandApiResult_Ok},
    };
    for (const FlyCapWrite& row : rows) {
        SCOPED_TRACE(row.command);
        const size_t before = board_->commands().size();
        EXPECT_EQ(writeData(handle_, row.command), row.result);
        EXPECT_EQ(board_->commands().size(), before);
    }
    EXPECT_FALSE(std::filesystem::exists("temperatureLog.txt"));
}

// The FlyCapture2 device downloads nothing: the load that follows finds no database file.
TEST_F(CommandApiFlyCaptureTest, DownloadFromTheSensorFetchesNothingAndLoadsNothing) {
    const size_t before = board_->commands().size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeData(handle_, "SetLoadSdbFromSensor"), CommandApiResult_SensorDatabaseError);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("Progress"), std::string::npos) << console;
    EXPECT_EQ(board_->commands().size(), before);
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    for (const auto& entry : std::filesystem::directory_iterator("."))
        EXPECT_NE(entry.path().filename().string().rfind("SDB_", 0), 0U) << entry.path();
}

// The FlyCapture2 device stamps its frames with the camera's frame counter, far below a millisecond in the auto
// exposure's reading (time stamp / 1,000,000): no frame is ever newer than the settle time, so the run gives up
// after its frame wait with -6, writes no exposure, and leaves 2D mode without acquisition as it found it.
TEST_F(CommandApiFlyCaptureTest, AutoExposureFindsNoFrameNewEnoughAndTimesOut) {
    const auto exposure = readData(handle_, "GetExposureTime").answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writeData(handle_, "SetAutoExposure"), CommandApiResult_Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(readData(handle_, "GetExposureTime").answer, exposure);
    EXPECT_EQ(readData(handle_, "GetCameraMode").answer, "0");
    EXPECT_EQ(iqs::test::status(handle_) & 0x04, 0);  // no acquisition running
}

}  // namespace
