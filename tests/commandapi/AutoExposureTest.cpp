// "SetAutoExposure" against the simulated sensor, whose rendered frames follow exposure, gain and LED power.
#include "commandapi/AutoExposure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/DrivenConnection.h"
#include "core/FrameImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "settings/NumberText.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::DrivenSensor;

constexpr int kSetExposureTime = 18;
constexpr int kSetAutoExposure = 20;
constexpr int kSetCameraMode = 49;

/// How a live frame's pixels spread: the top per cent's lowest value and the saturated share, from sorted pixels.
struct Brightness {
    double topPercent = 0.0;  // of 65535
    double saturated = 0.0;
    double bright = 0.0;  // share at or above 80 % of full scale
    /// Over-exposed as the auto exposure judges it.
    bool overExposed() const { return saturated > 0.015 && bright > 0.11; }
};

class AutoExposureTest : public iqs::test::DrivenConnectionTest {
protected:
    /// The sensor of the test; derived fixtures change it.
    virtual DrivenSensor::Options sensorOptions() const { return {}; }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect(sensorOptions())); }
    std::string limit(int readId, bool max) const {
        const auto record = connection_.Parameters().RecordForRead(readId);
        EXPECT_TRUE(record.has_value());
        return record ? (max ? record->max : record->min) : std::string();
    }
    std::string current(int readId) const {
        const auto record = connection_.Parameters().RecordForRead(readId);
        return record ? record->current : std::string();
    }
    /// Pixels of a live 2D frame taken well after the last settings change.
    void measure(Brightness& result) {
        EXPECT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);
        std::this_thread::sleep_for(300ms);
        connection_.Frames().Clear();
        std::shared_ptr<iqs::IFrame> frame;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!frame && std::chrono::steady_clock::now() < deadline) {
            frame = connection_.Frames().TakeFrame();
            std::this_thread::sleep_for(5ms);
        }
        connection_.StopAcquisition();
        ASSERT_TRUE(frame) << "no frame";
        cv::Mat pixels = dynamic_cast<iqs::FrameImpl&>(*frame).GetMat(true).clone();
        if (pixels.type() == CV_8UC1) pixels.convertTo(pixels, CV_16UC1, 257.0);  // full scale at 65535
        ASSERT_EQ(pixels.type(), CV_16UC1);
        pixels = pixels.reshape(1, 1);
        std::vector<uint16_t> values(pixels.begin<uint16_t>(), pixels.end<uint16_t>());
        std::sort(values.begin(), values.end());
        result.topPercent = values[values.size() * 99 / 100] / 65535.0;
        result.saturated = static_cast<double>(values.end() - std::lower_bound(values.begin(), values.end(), 4091 * 16)) /
                           static_cast<double>(values.size());
        result.bright = static_cast<double>(values.end() - std::lower_bound(values.begin(), values.end(), 3277 * 16)) /
                        static_cast<double>(values.size());
    }
};

constexpr int kReadExposureTime = 160;
constexpr int kReadGain = 167;

TEST_F(AutoExposureTest, DarkStartIsBroughtUpWithoutSaturating) {
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetExposureTime, limit(kReadExposureTime, false)), CommandApiResult_Ok);
    Brightness before;
    ASSERT_NO_FATAL_FAILURE(measure(before));
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    Brightness after;
    ASSERT_NO_FATAL_FAILURE(measure(after));
    EXPECT_GT(after.topPercent, before.topPercent);
    // The top per cent is scaled to the top of the range; the final step up may clip a few per cent of a flat scene.
    EXPECT_GT(after.topPercent, 0.85) << "exposure " << current(kReadExposureTime) << " gain " << current(kReadGain);
    EXPECT_LT(after.saturated, 0.1);
    EXPECT_EQ(connection_.CameraMode(), 0);
    EXPECT_FALSE(connection_.AcquisitionRunning());
}

TEST_F(AutoExposureTest, BrightStartIsBroughtDownBelowSaturation) {
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetExposureTime, limit(kReadExposureTime, true)), CommandApiResult_Ok);
    Brightness before;
    ASSERT_NO_FATAL_FAILURE(measure(before));
    ASSERT_TRUE(before.overExposed()) << "the start is not over-exposed";
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    Brightness after;
    ASSERT_NO_FATAL_FAILURE(measure(after));
    EXPECT_LT(after.saturated, 0.1) << "exposure " << current(kReadExposureTime);
    EXPECT_GT(after.topPercent, 0.85);
    EXPECT_LT(std::stoi(current(kReadExposureTime)), std::stoi(limit(kReadExposureTime, true)));
}

TEST_F(AutoExposureTest, ThreeDimensionalModeWithRunningAcquisitionIsRestored) {
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "1"), CommandApiResult_Ok);
    ASSERT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    EXPECT_EQ(connection_.CameraMode(), 1);
    EXPECT_TRUE(connection_.AcquisitionRunning());
    connection_.StopAcquisition();
}

/// How a case brings the connection into its status: the status thread rewrites the connected and overheated bits
/// from the device every 100 ms, so those two come from the board; the trigger bit is the connection's own.
enum class StatusSource { LinkLost, BoardOverheated, TriggerBit };

struct StatusCase {
    const char* name;
    StatusSource source;
    int bit;
    bool bitSet;
    int result;
};

class AutoExposureStatusTest : public AutoExposureTest, public ::testing::WithParamInterface<StatusCase> {
protected:
    bool waitForBit(int bit, bool set) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (((connection_.StatusWord() & bit) != 0) != set) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_P(AutoExposureStatusTest, RefusedStatusWritesNothing) {
    const StatusCase& c = GetParam();
    const std::shared_ptr<iqs::DeviceImpl> device = connection_.DeviceImplementation();
    ASSERT_NE(device, nullptr);
    switch (c.source) {
        case StatusSource::LinkLost:
            sensor_->board->CloseConnections();
            device->SendSerialPort(iqs::SerialPort::SetLEDOn, "");  // fails: the link stops
            break;
        case StatusSource::BoardOverheated: {
            corvane_sim::FaultPlan hot;
            hot.highTemperature = true;
            sensor_->board->SetFaultPlan(hot);
            device->SendSerialPort(iqs::SerialPort::SetTriggerSoftware, "");  // answered with the high temperature
            break;
        }
        case StatusSource::TriggerBit: connection_.SetStatusBits(c.bit); break;
    }
    ASSERT_TRUE(waitForBit(c.bit, c.bitSet));
    const std::string gain = current(kReadGain);
    sensor_->board->ClearRecords();
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), c.result);
    EXPECT_EQ(current(kReadGain), gain);
    EXPECT_FALSE(connection_.AcquisitionRunning());
    for (const std::string& command : sensor_->board->ReceivedCommands())
        EXPECT_NE(command.rfind("Set", 0), 0u) << command;
    if (c.source == StatusSource::TriggerBit) connection_.ClearStatusBits(c.bit);
}

INSTANTIATE_TEST_SUITE_P(
    Status, AutoExposureStatusTest,
    ::testing::Values(StatusCase{"NotConnected", StatusSource::LinkLost, 0x01, false, CommandApiResult_NotConnected},
                      StatusCase{"Overheated", StatusSource::BoardOverheated, 0x08, true, CommandApiResult_Overheated},
                      StatusCase{"TriggerInProgress", StatusSource::TriggerBit, 0x10, true,
                                 CommandApiResult_AcquisitionRunning}),
    [](const auto& info) { return std::string(info.param.name); });


struct BoardVersionCase {
    const char* name;
    const char* hardwareVersion;
    bool ledCommands;
};

class AutoExposureBoardVersionTest : public AutoExposureTest, public ::testing::WithParamInterface<BoardVersionCase> {
protected:
    DrivenSensor::Options sensorOptions() const override {
        DrivenSensor::Options options;
        options.hardwareVersion = GetParam().hardwareVersion;
        return options;
    }
};

// Boards from hardware version 3.5.3 on get the LED switched off for the dark frame of the exposure mask and on
// again; older boards get no LED command. The LED is lit afterwards either way.
TEST_P(AutoExposureBoardVersionTest, MaskUsesTheLedOnlyFromVersion353) {
    sensor_->board->ClearRecords();
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    const auto commands = sensor_->board->ReceivedCommands();
    const auto off = std::find(commands.begin(), commands.end(), "SetLED=0");
    const auto on = std::find(commands.begin(), commands.end(), "SetLED=1");
    if (GetParam().ledCommands) {
        ASSERT_NE(off, commands.end());
        ASSERT_NE(on, commands.end());
        EXPECT_LT(off - commands.begin(), on - commands.begin());
    } else {
        EXPECT_EQ(off, commands.end());
        EXPECT_EQ(on, commands.end());
    }
    EXPECT_TRUE(sensor_->board->LedOn());
}

INSTANTIATE_TEST_SUITE_P(Boards, AutoExposureBoardVersionTest,
                         ::testing::Values(BoardVersionCase{"Version352", "3.5.2", false},
                                           BoardVersionCase{"Version353", "3.5.3", true},
                                           BoardVersionCase{"Version4", "4.0", true},
                                           BoardVersionCase{"Version310", "3.10", true}),
                         [](const auto& info) { return std::string(info.param.name); });

/// A camera that shows 11.5 % of its pixels far beyond full scale at any exposure and the rest black: every pass
/// finds it over-exposed with a bright fraction between 0.11 and 0.12 and takes the exposure down by 0.9.
class AutoExposureSaturatedTest : public AutoExposureTest {
protected:
    DrivenSensor::Options sensorOptions() const override {
        DrivenSensor::Options options;
        options.hardwareVersion = "3.5.2";  // no mask: the whole frame is measured
        cv::Mat image = cv::Mat::zeros(camtest::kSensorHeight, camtest::kSensorWidth, CV_16UC1);
        const int saturated = camtest::kSensorWidth * camtest::kSensorHeight * 115 / 1000;
        for (int i = 0; i < saturated; ++i) image.at<uint16_t>(i / image.cols, i % image.cols) = 65535;
        sim::SimFixedStack stack;
        stack.images = {image};
        stack.referenceExposureMs = 0.01;  // a thousand times full scale at 10 ms
        options.fixedStack = stack;
        return options;
    }
};

// Still over-exposed after 12 steps: -1000, the last exposure written stays (twelve steps of 0.9 below the start,
// the thirteenth not taken), and the acquisition the run started in 2D mode is stopped again.
TEST_F(AutoExposureSaturatedTest, StillOverExposedAtThePassLimitFailsKeepingTheLastValues) {
    const std::string maximum = limit(kReadExposureTime, true);
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetExposureTime, maximum), CommandApiResult_Ok);
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Exception);
    const double start = std::stod(maximum);
    const double exposure = std::stod(current(kReadExposureTime));
    EXPECT_GE(exposure, start * std::pow(0.9, 12) - 12.0) << "exposure " << exposure;
    EXPECT_LE(exposure, start * std::pow(0.9, 12) + 1.0) << "exposure " << exposure;
    EXPECT_GT(exposure, std::stod(limit(kReadExposureTime, false)));
    EXPECT_EQ(connection_.CameraMode(), 0);
    EXPECT_FALSE(connection_.AcquisitionRunning());
}

}  // namespace
