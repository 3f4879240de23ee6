// Acquisition, trigger and camera-image commands against the simulated Spinnaker sensor and its LIMA board.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "commandapi/SimulatedSensor.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "corvane/ISettings.h"

namespace {

using namespace std::chrono_literals;
using iqs::commandapi::SensorStatus;
using iqs::test::SimulatedSensor;
using iqs::test::writeData;

// The fixture connects through Corvane_Connect to a SimulatedSensor reached over a loopback serial
// link, and keeps the registry's connection for direct checks.
class AcquisitionOnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CameraImageWait is a class-wide assignable value, so it is saved here and restored in
        // TearDown to keep the 100 ms value out of other tests.
        savedWait_ = iqs::commandapi::DeviceInterface::CameraImageWait();
        iqs::commandapi::DeviceInterface::CameraImageWait() = 100ms;
        sensor_ = std::make_unique<SimulatedSensor>(17005678, "4321");
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor_->board);
        options.watchdogIdle = 60000ms;
        options.watchdogPeriod = 20ms;
        options.defaultTimeout = 1000ms;
        // The kernel is terminated before the options are set and the sensor is connected, so the
        // connection is made under these options.
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
        handle_ = Corvane_Connect("127.0.0.1", sensor_->port().c_str(), 1000);
        ASSERT_NE(handle_, nullptr);
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
    }
    // TearDown reverses SetUp: it drops the reference, disconnects only if the connect succeeded,
    // terminates the kernel, resets the options, and destroys the sensor last.
    void TearDown() override {
        connection_.reset();
        if (handle_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        }
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
        iqs::commandapi::DeviceInterface::CameraImageWait() = savedWait_;
    }
    // Polls the status word every 2 ms until (word & mask) == bits or the timeout passes, and a
    // failed read counts as no match. For example, mask TriggerInProgress with bits 0 waits for
    // that bit to clear.
    bool waitForStatus(int mask, int bits, std::chrono::milliseconds timeout = 5000ms) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int word = 0;
            if (Corvane_GetSensorStatus(handle_, &word) == CommandApiResult_Ok && (word & mask) == bits) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Counts the lines the simulated board received that equal line exactly.
    size_t boardLines(const std::string& line) const {
        const std::vector<std::string> lines = sensor_->commands();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Members are built before SetUp and destroyed after TearDown, in reverse declaration order,
    // so these scopes outlive the sensor and the connection.
    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::chrono::milliseconds savedWait_{};
    std::unique_ptr<SimulatedSensor> sensor_;
    // Stays nullptr if the connect fails, which makes TearDown skip the disconnect.
    void* handle_ = nullptr;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

// As offline, a trigger in mode 1 before acquisition start answers NoImageStack; the 10 ms wait
// only confirms the trigger bit is already clear.
TEST_F(AcquisitionOnlineTest, TriggerBeforeStartGetsNoStack) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_NoImageStack);
    EXPECT_TRUE(waitForStatus(SensorStatus::TriggerInProgress, 0, 10ms));
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
}

// A 300 ms delay on SetDLPCExposureTime keeps the board busy. The ProjectorExposureUpdating bit
// must appear within 300 ms and clear afterwards, and the board must get the mode's maximum
// exposure exactly once; the fault plan is emptied at the end.
TEST_F(AcquisitionOnlineTest, ProjectorExposureUpdatingIsSetWhileTheBoardTakesTheTime) {
    corvane_sim::FaultPlan slow;
    slow.commandDelay["SetDLPCExposureTime"] = 300ms;
    sensor_->board->SetFaultPlan(slow);
    connection_->Settings()->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", "12000", true);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    EXPECT_TRUE(waitForStatus(SensorStatus::ProjectorExposureUpdating, SensorStatus::ProjectorExposureUpdating, 300ms));
    EXPECT_TRUE(waitForStatus(SensorStatus::ProjectorExposureUpdating, 0));
    EXPECT_EQ(boardLines("SetDLPCExposureTime=12000"), 1u);
    sensor_->board->SetFaultPlan({});
}

/// A board hardware version and whether a change of stack acquisition mode hands that board its exposure time.
struct ProjectorExposureCase {
    const char* name;
    const char* hardwareVersion;
    bool sent;
};

class ProjectorExposureVersionTest : public AcquisitionOnlineTest,
                                     public ::testing::WithParamInterface<ProjectorExposureCase> {};

// The rule the auto exposure's mask follows too: versions compared part by part.
TEST_P(ProjectorExposureVersionTest, BoardsFromVersion353GetTheModesExposureTime) {
    // WaitProjectorExposureTask waits for the background exposure update, so the board line count
    // and status bit are final. "3.10" counts as newer than "3.5.3" because 10 > 5 part by part,
    // unlike string order.
    connection_->Settings()->SetUserSetting("general:hardwareversion", "general", GetParam().hardwareVersion, true);
    connection_->Settings()->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", "12000", true);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    connection_->WaitProjectorExposureTask();
    EXPECT_EQ(boardLines("SetDLPCExposureTime=12000"), GetParam().sent ? 1u : 0u);
    EXPECT_EQ(iqs::test::status(handle_) & SensorStatus::ProjectorExposureUpdating, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, ProjectorExposureVersionTest,
                         ::testing::Values(ProjectorExposureCase{"Older352", "3.5.2", false},
                                           ProjectorExposureCase{"Exactly353", "3.5.3", true},
                                           ProjectorExposureCase{"Four", "4.0", true},
                                           ProjectorExposureCase{"ThreeTen", "3.10", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The current exposure 9000 is above mode 1's maximum of 5000, so the mode change must lower both
// the user setting and the ExposureTime parameter record to 5000.
TEST_F(AcquisitionOnlineTest, LowerMaximumLowersTheExposureTime) {
    connection_->Settings()->SetUserSetting("settings:exposuretime", "current", "9000", false);
    connection_->Settings()->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", "5000", true);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    connection_->WaitProjectorExposureTask();
    EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:exposuretime", "current", false), "5000");
    const int exposure = *connection_->Parameters().IndexForWrite(iqs::commandapi::write_id::ExposureTime);
    EXPECT_EQ(connection_->Parameters().Record(exposure)->current, "5000");
}

}  // namespace
