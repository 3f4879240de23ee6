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
constexpr int kSetGain = 19;
constexpr int kSetAutoExposure = 20;
constexpr int kSetTriggerSoftware = 46;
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

// While the image-stack dump drives the device (lent to it), a run is refused at once in either camera mode: no LED
// command, no gain or exposure written, camera mode and acquisition as they were.
TEST_F(AutoExposureTest, DeviceLentToTheDumpIsRefusedTouchingNothing) {
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetGain, "1"), CommandApiResult_Ok);
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, mode), CommandApiResult_Ok);
        const std::string exposure = current(kReadExposureTime);
        const size_t seen = sensor_->board->ReceivedCommands().size();
        ASSERT_TRUE(connection_.LendDevice());
        EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_AcquisitionRunning);
        connection_.ReturnDevice();
        const std::vector<std::string> lines = sensor_->board->ReceivedCommands();
        for (size_t i = seen; i < lines.size(); ++i) EXPECT_EQ(lines[i], "GetTemperature");  // the watchdog's only
        EXPECT_EQ(current(kReadExposureTime), exposure);
        EXPECT_EQ(current(kReadGain), "1");
        EXPECT_EQ(connection_.CameraMode(), std::string(mode) == "1" ? 1 : 0);
        EXPECT_FALSE(connection_.AcquisitionRunning());
    }
}

/// How the connection stands when the auto exposure starts after one 3D measurement, whose stack grabber leaves the
/// LED off.
struct AfterMeasurementCase {
    const char* name;
    bool stillRunning;  // the bridge's case: started from the running 3D acquisition
};

class AutoExposureAfterMeasurementTest : public AutoExposureTest,
                                         public ::testing::WithParamInterface<AfterMeasurementCase> {};

// The run measures the lit scene: afterwards the live picture is not saturated and the exposure stays below its
// maximum (an unlit first pass would take exposure and gain to their maximum).
TEST_P(AutoExposureAfterMeasurementTest, TheLitSceneIsMeasured) {
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "1"), CommandApiResult_Ok);
    ASSERT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetTriggerSoftware, ""), CommandApiResult_Ok);
    if (!GetParam().stillRunning) {
        ASSERT_EQ(connection_.StopAcquisition(), CommandApiResult_Ok);
        ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "0"), CommandApiResult_Ok);
    }
    ASSERT_FALSE(sensor_->board->LedOn());
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    if (GetParam().stillRunning) {
        EXPECT_EQ(connection_.CameraMode(), 1);
        EXPECT_TRUE(connection_.AcquisitionRunning());
        ASSERT_EQ(connection_.StopAcquisition(), CommandApiResult_Ok);
        ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "0"), CommandApiResult_Ok);
    }
    // The next live picture, lit as the run measured it.
    connection_.DeviceImplementation()->SendSerialPort(iqs::SerialPort::SetLEDOn, "");
    Brightness after;
    ASSERT_NO_FATAL_FAILURE(measure(after));
    EXPECT_LT(after.saturated, 0.1) << "exposure " << current(kReadExposureTime) << " gain " << current(kReadGain);
    EXPECT_LT(std::stoi(current(kReadExposureTime)), std::stoi(limit(kReadExposureTime, true)));
}

INSTANTIATE_TEST_SUITE_P(Measurements, AutoExposureAfterMeasurementTest,
                         ::testing::Values(AfterMeasurementCase{"Stopped", false},
                                           AfterMeasurementCase{"StillRunning", true}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Every run first switches the LED on. Boards from hardware version 3.5.3 on then get it switched off for the dark
// frame of the exposure mask and on again; older boards get no further LED command. The LED is lit afterwards.
TEST_P(AutoExposureBoardVersionTest, MaskSwitchesTheLedOffOnlyFromVersion353) {
    sensor_->board->ClearRecords();
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Ok);
    std::vector<std::string> led;
    for (const std::string& command : sensor_->board->ReceivedCommands())
        if (command.rfind("SetLED=", 0) == 0) led.push_back(command);
    if (GetParam().ledCommands)
        EXPECT_EQ(led, (std::vector<std::string>{"SetLED=1", "SetLED=0", "SetLED=1"}));
    else
        EXPECT_EQ(led, std::vector<std::string>{"SetLED=1"});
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

/// A camera that shows a quarter of its pixels far beyond full scale at any exposure and the rest black: every pass
/// finds it over-exposed with a bright fraction above 0.2, so the exposure goes straight to its minimum.
class AutoExposureSaturatedAtMinimumTest : public AutoExposureTest {
protected:
    DrivenSensor::Options sensorOptions() const override {
        DrivenSensor::Options options;
        options.hardwareVersion = "3.5.2";  // no mask: the whole frame is measured
        cv::Mat image = cv::Mat::zeros(camtest::kSensorHeight, camtest::kSensorWidth, CV_16UC1);
        const int saturated = camtest::kSensorWidth * camtest::kSensorHeight / 4;
        for (int i = 0; i < saturated; ++i) image.at<uint16_t>(i / image.cols, i % image.cols) = 65535;
        sim::SimFixedStack stack;
        stack.images = {image};
        stack.referenceExposureMs = 0.01;  // saturated even at the shortest exposure
        options.fixedStack = stack;
        return options;
    }
};

// Still saturated with exposure at its minimum and gain 0: nothing is left to lower, and the run says so.
TEST_F(AutoExposureSaturatedAtMinimumTest, SaturatedAtTheLowestExposureFails) {
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetAutoExposure, ""), CommandApiResult_Exception);
    EXPECT_EQ(current(kReadExposureTime), limit(kReadExposureTime, false));
    EXPECT_EQ(std::stod(current(kReadGain)), 0.0);
    EXPECT_EQ(connection_.CameraMode(), 0);
    EXPECT_FALSE(connection_.AcquisitionRunning());
}

}  // namespace
