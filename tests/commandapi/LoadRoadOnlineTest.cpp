// The save → load → measure road on both camera vendors: what a loaded settings or state file holds is what the
// next measurement uses, and the saved state reprocesses on a new offline connection into the same cloud.
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/OnlineSensor.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"
#include "corvane/ISettings.h"
#include "devices/SerialPortFlyCap.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraModel.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimSensor.h"
#include "sim/SimSerialBoard.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::writeData;

constexpr int kRoadWidth = 64;
constexpr int kRoadHeight = 48;
constexpr int kRoadPoints = kRoadWidth * kRoadHeight;
// Maximum exposure of stack modes 1 and 2 (microseconds): mode 2 allows less.
constexpr int kModeOneMax = 20000;
constexpr int kModeTwoMax = 12000;

/// One simulated sensor connected through Corvane_Connect.
class RoadSensor {
public:
    virtual ~RoadSensor() = default;
    /// \return the connection's handle (null when the connect failed).
    virtual void* connect() = 0;
    virtual sim::SimCameraModel& camera() = 0;
    /// The sensor's database file in the working directory.
    virtual std::string database() const = 0;
    /// Whether the sensor's settings and state files carry its settings (a FlyCapture2 sensor gives no settings text).
    virtual bool carriesSettings() const = 0;
};

/// A Spinnaker camera behind its LIMA board, which serves the database at connect.
class SpinnakerRoadSensor : public RoadSensor {
public:
    SpinnakerRoadSensor() {
        iqs::test::OnlineSensorOptions options;
        options.width = kRoadWidth;
        options.height = kRoadHeight;
        options.modeMaxExposure = {kModeOneMax, kModeTwoMax};
        sensor_ = std::make_unique<iqs::test::OnlineSensor>(options);
        iqs::SerialPortSpinOptions link = iqs::test::loopbackLinkOptions(sensor_->Board());
        link.watchdogIdle = 60000ms;
        link.watchdogPeriod = 20ms;
        // Bounds on waits for the board, wide enough for a loaded machine; a healthy run never reaches them.
        link.defaultTimeout = 5000ms;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(link, {});
    }
    void* connect() override { return Corvane_Connect("127.0.0.1", sensor_->Port().c_str(), 5000); }
    sim::SimCameraModel& camera() override { return sensor_->Camera(); }
    std::string database() const override { return sensor_->DatabaseFile(); }
    bool carriesSettings() const override { return true; }

private:
    std::unique_ptr<iqs::test::OnlineSensor> sensor_;
};

/// A FlyCapture2 camera with its board on the camera's serial line; the host loads the database.
class FlyCaptureRoadSensor : public RoadSensor {
public:
    FlyCaptureRoadSensor() {
        const sim::SimSensor sensor = sim::SimSensor::small(kRoadWidth, kRoadHeight);
        corvane_sim::SensorDatabaseWriter::WriteFile(corvane_sim::DatabaseContent(sensor, true), kDatabase);
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.streamPeriod = 20ms;
        board_ = std::make_unique<sim::SimSerialBoard>(boardOptions);
        camera_ = board_->addCamera(
            iqs::test::flyCapturePlaneCamera(sensor, 5302, 450.0, iqs::test::OnlineSensor::kGcOffset));

        // The board's ready value follows a whole sequence: its wait keeps the product's bound.
        iqs::SerialPortFlyCapOptions serial;
        serial.pollPeriod = 1ms;
        serial.transmitReadyPeriod = 1ms;
        iqs::SerialPortSpinOptions network;
        network.findDeviceTimeout = 100ms;
        network.localAddresses = {"127.0.0.1"};
        network.broadcastAddress = "127.0.0.1";
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(network, serial);
        // The device keeps its settings across listings: its stack modes sized to the camera, mode 2 allowing less
        // exposure than mode 1.
        std::vector<std::shared_ptr<iqs::IDevice>> devices;
        iqs::Kernel().GetDeviceMgr()->GetDeviceList(devices);
        if (devices.size() != 1) throw std::runtime_error("the FlyCapture2 sensor is not listed");
        const std::shared_ptr<iqs::ISettings> settings = devices[0]->GetSettings();
        for (const char* mode : {"Regular_28", "Regular_16", "HS2_28", "HS2_16"})
            devices[0]->SetCamSettings(mode, {0, 0, kRoadWidth, kRoadHeight});
        settings->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", std::to_string(kModeOneMax),
                                 true);
        settings->SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", std::to_string(kModeTwoMax),
                                 true);
    }
    ~FlyCaptureRoadSensor() override { std::remove(kDatabase); }
    // The serial board names no address: any address finds the camera.
    void* connect() override { return Corvane_Connect("127.0.0.1", "32001", 5000); }
    sim::SimCameraModel& camera() override { return *camera_; }
    std::string database() const override { return kDatabase; }
    bool carriesSettings() const override { return false; }

private:
    static constexpr const char* kDatabase = "road_flycap.sdb";
    std::unique_ptr<sim::SimSerialBoard> board_;
    std::shared_ptr<sim::SimCameraModel> camera_;
};

enum class RoadVendor { Spinnaker, FlyCapture2 };

/// One way along the road.
struct RoadRow {
    const char* name;
    /// 0: a single stack; otherwise multi-exposure with this many exposures.
    int exposures;
    /// A list command with the value the list already holds, given right after the load.
    bool listCommandAfterLoad;
    /// Measured in stack mode 1 at its maximum exposure, then saved again in mode 2, which allows less.
    bool stackModesWithASaveBetween;
};

const RoadRow kRoadRows[] = {
    {"SingleStack", 0, false, false},
    {"TwoExposures", 2, false, false},
    {"ThreeExposures", 3, false, false},
    {"FourExposures", 4, false, false},
    {"ListCommandAfterTheLoad", 3, true, false},
    {"StackModesWithASaveBetween", 0, false, true},
};

const std::vector<std::string> kRoadTimes{"4000", "5000", "6000", "7000"};
// Gains as a loaded state stores them (six decimals), so that they read back as set.
const std::vector<std::string> kRoadGains{"0.000000", "1.000000", "2.000000", "3.000000"};
/// What the change step sets in place of the saved list values.
const std::vector<std::string> kOtherTimes{"4500", "5500", "6500", "7500"};

/// What one measurement gave: its cloud and the images of the stack it came from.
struct RoadMeasurement {
    std::vector<double> xyz;
    std::vector<cv::Mat> images;
};

using RoadParam = std::tuple<RoadVendor, RoadRow>;

class LoadRoadOnlineTest : public ::testing::TestWithParam<RoadParam> {
protected:
    void SetUp() override {
        savedWait_ = iqs::commandapi::DeviceInterface::CameraImageWait();
        iqs::commandapi::DeviceInterface::CameraImageWait() = 2000ms;
        if (vendor() == RoadVendor::Spinnaker)
            sensor_ = std::make_unique<SpinnakerRoadSensor>();
        else
            sensor_ = std::make_unique<FlyCaptureRoadSensor>();
        handle_ = sensor_->connect();
        ASSERT_NE(handle_, nullptr);
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
        if (!sensor_->carriesSettings()) expectOk("SetLoadSdbExpert=" + sensor_->database());
    }
    void TearDown() override {
        connection_.reset();
        for (void* handle : {offline_, handle_}) {
            if (handle != nullptr) {
                EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
            }
        }
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
        iqs::commandapi::DeviceInterface::CameraImageWait() = savedWait_;
    }

    static RoadVendor vendor() { return std::get<0>(GetParam()); }
    static const RoadRow& row() { return std::get<1>(GetParam()); }

    void expectOk(const std::string& command, void* handle = nullptr) {
        EXPECT_EQ(writeData(handle != nullptr ? handle : handle_, command), CommandApiResult_Ok) << command;
    }
    std::string read(const std::string& query, void* handle = nullptr) {
        const auto answer = readData(handle != nullptr ? handle : handle_, query);
        EXPECT_EQ(answer.result, CommandApiResult_Ok) << query;
        return answer.answer;
    }
    /// The cloud of \p handle, every answer 0.
    static std::vector<double> cloud(void* handle) {
        std::vector<double> xyz(3 * static_cast<size_t>(kRoadPoints), 7.0);
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        EXPECT_EQ(Corvane_GetPointCloud(handle, &buffers, 24 * kRoadPoints, nullptr, 20000), CommandApiResult_Ok);
        return xyz;
    }
    /// One triggered measurement in 3D, every answer 0; most points of the cloud are measured.
    RoadMeasurement measure() {
        expectOk("SetCameraMode=1");
        expectOk("SetAcquisitionStart=1");
        expectOk("SetTriggerSoftware");
        RoadMeasurement measurement;
        measurement.xyz = cloud(handle_);
        expectOk("SetAcquisitionStart=0");
        const std::shared_ptr<iqs::IImageStack> stack =
            row().exposures > 0 ? connection_->HdrImageStack() : connection_->LastImageStack();
        EXPECT_TRUE(stack);
        if (stack) {
            stack->SortStack();
            for (unsigned i = 0; i < stack->Size(); ++i) measurement.images.push_back(stack->GetReadyMat(i).clone());
        }
        int measured = 0;
        for (int i = 0; i < kRoadPoints; ++i)
            if (measurement.xyz[3 * static_cast<size_t>(i) + 2] != -1.0) ++measured;
        EXPECT_GT(measured, kRoadPoints * 8 / 10);
        return measurement;
    }
    /// The values the saved files must bring back, as the connection answers them.
    std::vector<std::string> loadedValues(void* handle) {
        std::vector<std::string> values;
        const int c = row().exposures;
        if (sensor_->carriesSettings()) {
            for (const char* query : {"GetExposureTime", "GetGain", "GetLEDPower", "GetStackAcquisitionMode"})
                values.push_back(std::string(query) + "=" + read(query, handle));
        }
        if (c > 0 || sensor_->carriesSettings()) {
            values.push_back("GetMultiExposureEnabled=" + read("GetMultiExposureEnabled", handle));
            values.push_back("GetMultiExposureNumber=" + read("GetMultiExposureNumber", handle));
        }
        for (int k = 1; k <= c; ++k) {
            const std::string n = std::to_string(k);
            values.push_back("GetMultiExposureTime" + n + "=" + read("GetMultiExposureTime" + n, handle));
            values.push_back("GetMultiExposureGain" + n + "=" + read("GetMultiExposureGain" + n, handle));
        }
        return values;
    }

    std::chrono::milliseconds savedWait_{};
    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<RoadSensor> sensor_;
    void* handle_ = nullptr;
    void* offline_ = nullptr;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

// measure → save .set and .sta → change → load → measure → offline connect + database + .set + .sta → reprocess.
// Every answer is 0; the loaded values read back as saved; the camera exposes the loaded exposure (the last one of
// the lists with multi-exposure) and delivers the saved stack's images again; the clouds are equal.
TEST_P(LoadRoadOnlineTest, WhatTheFilesHoldIsWhatTheNextMeasurementUses) {
    const RoadRow& r = row();
    const int c = r.exposures;
    expectOk("SetCameraMode=1");
    if (r.stackModesWithASaveBetween) {
        expectOk("SetStackAcquisitionMode=1");
        ASSERT_EQ(read("GetExposureTimeMax"), std::to_string(kModeOneMax));
        expectOk("SetExposureTime=" + std::to_string(kModeOneMax));
    }
    if (c > 0) {
        expectOk("SetMultiExposureEnabled=1");
        expectOk("SetMultiExposureNumber=" + std::to_string(c));
        for (int k = 0; k < c; ++k) {
            const std::string n = std::to_string(k + 1);
            expectOk("SetMultiExposureTime" + n + "=" + kRoadTimes[k]);
            expectOk("SetMultiExposureGain" + n + "=" + kRoadGains[k]);
        }
    }
    const RoadMeasurement before = measure();
    const std::string exposed = c > 0 ? kRoadTimes[c - 1] : read("GetExposureTime");
    EXPECT_NEAR(sensor_->camera().settings().exposureMs, std::stod(exposed) / 1000.0, 1e-6);
    expectOk("SetSaveSettings=road");
    expectOk("SetSaveAcquisitionState=road");
    const std::vector<std::string> saved = loadedValues(nullptr);

    if (r.stackModesWithASaveBetween) {
        expectOk("SetStackAcquisitionMode=2");
        EXPECT_EQ(read("GetExposureTimeMax"), std::to_string(kModeTwoMax));
        expectOk("SetSaveSettings=second");
        expectOk("SetSaveAcquisitionState=second");
    }
    // The change touches what the files carry: a FlyCapture2 sensor's carry only the state's exposure lists and its
    // number of exposures.
    if (sensor_->carriesSettings()) {
        expectOk("SetExposureTime=" + std::string(r.stackModesWithASaveBetween ? "9000" : "6500"));
        expectOk("SetGain=4");
        expectOk("SetLEDPower=20");
    }
    if (c > 0) {
        for (int k = 0; k < c; ++k) expectOk("SetMultiExposureTime" + std::to_string(k + 1) + "=" + kOtherTimes[k]);
        expectOk("SetMultiExposureNumber=" + std::string(c == 2 ? "3" : "2"));
        expectOk("SetMultiExposureEnabled=0");
    }

    expectOk("SetLoadSettings=road.set");
    expectOk("SetLoadAcquisitionState=road.sta");
    if (r.listCommandAfterLoad) expectOk("SetMultiExposureGain1=" + kRoadGains[0]);
    EXPECT_EQ(loadedValues(nullptr), saved);

    // A FlyCapture2 sensor's files do not bring stack mode 1 back: it measures on in mode 2.
    const bool sameMeasurement = sensor_->carriesSettings() || !r.stackModesWithASaveBetween;
    const RoadMeasurement after = measure();
    if (sameMeasurement) {
        EXPECT_NEAR(sensor_->camera().settings().exposureMs, std::stod(exposed) / 1000.0, 1e-6);
        ASSERT_EQ(after.images.size(), before.images.size());
        for (size_t i = 0; i < after.images.size(); ++i)
            EXPECT_EQ(cv::norm(after.images[i], before.images[i], cv::NORM_INF), 0.0) << "image " << i;
        EXPECT_EQ(after.xyz, before.xyz);
    }

    offline_ = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline_, nullptr);
    expectOk("SetLoadSdbExpert=" + sensor_->database(), offline_);
    expectOk("SetLoadSettings=road.set", offline_);
    expectOk("SetLoadAcquisitionState=road.sta", offline_);
    expectOk("SetCameraMode=1", offline_);
    EXPECT_EQ(loadedValues(offline_), saved);
    EXPECT_EQ(cloud(offline_), before.xyz);
}

std::string roadName(const ::testing::TestParamInfo<RoadParam>& info) {
    return std::string(std::get<0>(info.param) == RoadVendor::Spinnaker ? "Spinnaker" : "FlyCapture2") + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Vendors, LoadRoadOnlineTest,
                         ::testing::Combine(::testing::Values(RoadVendor::Spinnaker, RoadVendor::FlyCapture2),
                                            ::testing::ValuesIn(kRoadRows)),
                         roadName);

}  // namespace
