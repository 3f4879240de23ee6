// The save → load → measure road on both camera vendors: what a loaded settings or state file holds is what the
// next measurement uses, and the saved state reprocesses on a new offline connection into the same cloud. Also the
// folder the sensor database is downloaded to and loaded from.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "SettingsDocumentEdit.h"
#include "ZMapCheck.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/OnlineSensor.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"
#include "corvane/ISettings.h"
#include "devices/SerialPortFlyCap.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraModel.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimSensor.h"
#include "sim/SimSerialBoard.h"
#include "support/FileBytes.h"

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
    static constexpr std::uint32_t kCameraSerial = 17007001;
    explicit SpinnakerRoadSensor(std::uint32_t cameraSerial = kCameraSerial,
                                 const sim::Scene& scene = sim::Scene::plane(450.0)) {
        iqs::test::OnlineSensorOptions options;
        options.cameraSerial = cameraSerial;
        options.scene = scene;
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
    static constexpr std::uint32_t kCameraSerial = 5302;
    explicit FlyCaptureRoadSensor(std::uint32_t cameraSerial = kCameraSerial,
                                  const sim::Scene& scene = sim::Scene::plane(450.0)) {
        const sim::SimSensor sensor = sim::SimSensor::small(kRoadWidth, kRoadHeight);
        // As a sensor's, the database's header names the camera by its serial number.
        corvane_sim::SensorDatabaseWriter::WriteFile(corvane_sim::DatabaseContent(sensor, true, cameraSerial),
                                                     kDatabase);
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.streamPeriod = 20ms;
        board_ = std::make_unique<sim::SimSerialBoard>(boardOptions);
        camera_ = board_->addCamera(
            iqs::test::flyCaptureCamera(sensor, cameraSerial, scene, iqs::test::OnlineSensor::kGcOffset));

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
        connectSensor(ownCamera());
    }
    /// The camera serial number of the rig's own sensor.
    static std::uint32_t ownCamera() {
        return vendor() == RoadVendor::Spinnaker ? SpinnakerRoadSensor::kCameraSerial
                                                 : FlyCaptureRoadSensor::kCameraSerial;
    }
    /// Builds the rig's sensor with the camera \p cameraSerial (in place of one built before, whose connection ends)
    /// and connects it, with its database loaded.
    void connectSensor(std::uint32_t cameraSerial) {
        connection_.reset();
        if (handle_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        }
        handle_ = nullptr;
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
        sim::SimCameraRegistry::instance().clear();
        if (vendor() == RoadVendor::Spinnaker)
            sensor_ = std::make_unique<SpinnakerRoadSensor>(cameraSerial, scene_);
        else
            sensor_ = std::make_unique<FlyCaptureRoadSensor>(cameraSerial, scene_);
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

    /// \brief A new offline connection with the sensor's database, in 3D mode, whose stack modes 1 and 2 allow the
    /// exposures the rig's allow. \return its handle, which the caller disconnects.
    void* newOfflineConnection() {
        void* handle = Corvane_Connect("OfflineMode", "", 0);
        EXPECT_NE(handle, nullptr);
        expectOk("SetLoadSdbExpert=" + sensor_->database(), handle);
        expectOk("SetCameraMode=1", handle);
        const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle);
        EXPECT_TRUE(connection);
        if (!connection) return handle;
        const std::shared_ptr<iqs::ISettings> settings = connection->Settings();
        settings->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", std::to_string(kModeOneMax),
                                 true);
        settings->SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", std::to_string(kModeTwoMax),
                                 true);
        connection->fillMaps();
        return handle;
    }

    std::chrono::milliseconds savedWait_{};
    /// What the sensor's camera looks at; a derived fixture may set it before SetUp runs.
    sim::Scene scene_ = sim::Scene::plane(450.0);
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

    // A FlyCapture2 sensor's state brings stack mode 1 back (its stack's image count names it) but not the exposure
    // time that mode 2 lowered: it measures on with that one.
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

namespace {

/// \p state (a ".sta" file) with the camera serial number its stack records set to \p cameraSerial.
iqs::test::Bytes withStateCameraSerial(iqs::test::Bytes state, uint32_t cameraSerial) {
    // The stack follows the count byte and the exposure pairs; its header records the serial number at byte 12 (a
    // single stack) or 14 (a multi-exposure stack, after its two counts).
    const size_t countAt = 4 + iqs::test::stateSettings(state).size();
    const uint8_t count = state.at(countAt);
    const size_t serialAt = countAt + 1 + (count >= 2 ? 8 * size_t{count} + 14 : 12);
    for (size_t i = 0; i < 4; ++i) state.at(serialAt + i) = static_cast<uint8_t>(cameraSerial >> (8 * i));
    return state;
}

/// \p state (a ".sta" file) of another sensor: its settings text names the sensor serial number \p sensorSerial; a
/// state without one (a FlyCapture2 sensor's) records the camera serial number \p cameraSerial in its stack instead,
/// as that camera's own states do.
iqs::test::Bytes anotherSensorsState(const iqs::test::Bytes& state, uint32_t cameraSerial,
                                     const std::string& sensorSerial) {
    const std::string settings = iqs::test::stateSettings(state);
    if (!settings.empty())
        return iqs::test::withStateSettings(state, iqs::test::withLeaf(settings, "general", "serialnumber", sensorSerial));
    return withStateCameraSerial(state, cameraSerial);
}

/// States saved by a colleague's sensor of the same model, reprocessed on this one.
class StateIdentityOnlineTest : public LoadRoadOnlineTest {
protected:
    /// One triggered measurement with two exposures, then its state saved as \p name; every answer 0.
    RoadMeasurement measureAndSave(const std::string& name) {
        expectOk("SetCameraMode=1");
        expectOk("SetMultiExposureEnabled=1");
        expectOk("SetMultiExposureNumber=2");
        for (int k = 0; k < 2; ++k) {
            const std::string n = std::to_string(k + 1);
            expectOk("SetMultiExposureTime" + n + "=" + kRoadTimes[k]);
            expectOk("SetMultiExposureGain" + n + "=" + kRoadGains[k]);
        }
        RoadMeasurement measurement = measure();
        expectOk("SetSaveAcquisitionState=" + name);
        return measurement;
    }
    /// The answer of Corvane_GetPointCloud on \p handle, with the cloud in \p xyz.
    static int cloudAnswer(void* handle, std::vector<double>& xyz) {
        xyz.assign(3 * static_cast<size_t>(kRoadPoints), 7.0);
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        return Corvane_GetPointCloud(handle, &buffers, 24 * kRoadPoints, nullptr, 20000);
    }
};

constexpr RoadRow kIdentityRow{"Identity", 2, false, false};
constexpr std::uint32_t kColleaguesCamera = 4242;

// A colleague's multi-exposure state, exactly as the API saved it, is not reprocessed with this sensor's calibration,
// online (the connected sensor's identity) or offline (the database's): -106 from the cloud. Its settings text names
// another sensor serial or order number (where the sensor gives one), or its stack was measured by another camera.
// The sensor's own state gives its cloud again on both roads.
TEST_P(StateIdentityOnlineTest, AnotherSensorsSavedStateIsRefusedOnlineAndOffline) {
    connectSensor(kColleaguesCamera);
    measureAndSave("camera");
    connectSensor(ownCamera());
    const RoadMeasurement own = measureAndSave("own");

    struct Row {
        std::string name;
        std::string file;
        int expected;
    };
    std::vector<Row> rows{{"own", "own.sta", CommandApiResult_Ok},
                          {"another camera", "camera.sta", CommandApiResult_SensorDatabaseInvalid}};
    if (sensor_->carriesSettings()) {
        const iqs::test::Bytes state = iqs::test::readFile("own.sta");
        const std::string settings = iqs::test::stateSettings(state);
        for (const char* leaf : {"serialnumber", "ordernumber"}) {
            const std::string other = leaf == std::string("serialnumber") ? "91" : "SIMX";
            ASSERT_NE(iqs::test::leafOf(settings, "general", leaf), other);
            iqs::test::writeFile(std::string(leaf) + ".sta",
                                 iqs::test::withStateSettings(state, iqs::test::withLeaf(settings, "general", leaf, other)));
            rows.push_back({std::string("another ") + leaf, std::string(leaf) + ".sta",
                            CommandApiResult_SensorDatabaseInvalid});
        }
    }

    offline_ = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline_, nullptr);
    expectOk("SetLoadSdbExpert=" + sensor_->database(), offline_);
    for (void* handle : {handle_, offline_}) {
        for (const Row& row : rows) {
            SCOPED_TRACE((handle == handle_ ? "online " : "offline ") + row.name);
            expectOk("SetLoadAcquisitionState=" + row.file, handle);
            EXPECT_EQ(read("GetMultiExposureEnabled", handle), "1");
            expectOk("SetCameraMode=1", handle);
            std::vector<double> xyz;
            EXPECT_EQ(cloudAnswer(handle, xyz), row.expected);
            if (row.expected == CommandApiResult_Ok) {
                EXPECT_EQ(xyz, own.xyz);
            }
        }
    }
}

// A state saved again from a loaded state names the sensor that state named, never the connection's in its place:
// another sensor's state, named only by its settings (its stack records no camera serial number), saved again stays
// refused (-106) on a fresh connection; the sensor's own state saved again gives its cloud. On both vendors, offline:
// the states an offline connection saves name the sensor of its database.
TEST_P(StateIdentityOnlineTest, AStateSavedAgainNamesTheSensorItsStackCameWith) {
    const RoadMeasurement own = measureAndSave("own");
    offline_ = newOfflineConnection();
    expectOk("SetLoadAcquisitionState=own.sta", offline_);
    expectOk("SetSaveAcquisitionState=offown", offline_);
    const iqs::test::Bytes state = iqs::test::readFile("offown.sta");
    const std::string settings = iqs::test::stateSettings(state);
    ASSERT_NE(iqs::test::leafOf(settings, "general", "serialnumber"), "");
    ASSERT_NE(iqs::test::leafOf(settings, "general", "serialnumber"), "91");
    const std::string otherSettings = iqs::test::withLeaf(settings, "general", "serialnumber", "91");
    iqs::test::writeFile("other.sta", withStateCameraSerial(iqs::test::withStateSettings(state, otherSettings), 0));
    for (const auto& [file, expected] : {std::pair{"offown.sta", CommandApiResult_Ok},
                                         std::pair{"other.sta", CommandApiResult_SensorDatabaseInvalid}}) {
        SCOPED_TRACE(file);
        expectOk(std::string("SetLoadAcquisitionState=") + file, offline_);
        std::vector<double> xyz;
        EXPECT_EQ(cloudAnswer(offline_, xyz), expected);
        expectOk("SetSaveAcquisitionState=again", offline_);
        void* fresh = newOfflineConnection();
        expectOk("SetLoadAcquisitionState=again.sta", fresh);
        EXPECT_EQ(cloudAnswer(fresh, xyz), expected) << "saved again";
        if (expected == CommandApiResult_Ok) {
            EXPECT_EQ(xyz, own.xyz);
        }
        EXPECT_EQ(Corvane_Disconnect(fresh), CommandApiResult_Ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, StateIdentityOnlineTest,
                         ::testing::Combine(::testing::Values(RoadVendor::Spinnaker, RoadVendor::FlyCapture2),
                                            ::testing::Values(kIdentityRow)),
                         roadName);

}  // namespace

namespace {

// Within the maximum of both stack modes.
constexpr const char* kSeriesExposure = "5000";

/// Loads one after another on one connection, as a user reprocesses a series of files: each load brings its whole
/// measurement, whatever the loads before it brought.
class LoadSeriesOnlineTest : public LoadRoadOnlineTest {
protected:
    /// One triggered cloud in 3D with what the connection holds; every answer 0.
    std::vector<double> liveCloud() {
        expectOk("SetCameraMode=1");
        expectOk("SetAcquisitionStart=1");
        expectOk("SetTriggerSoftware");
        std::vector<double> xyz = cloud(handle_);
        expectOk("SetAcquisitionStart=0");
        return xyz;
    }
    /// The answer of Corvane_GetPointCloud on \p handle.
    static int cloudAnswer(void* handle) {
        std::vector<double> xyz(3 * static_cast<size_t>(kRoadPoints));
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        return Corvane_GetPointCloud(handle, &buffers, 24 * kRoadPoints, nullptr, 20000);
    }
    /// \brief newOfflineConnection, kept as offline_. \return its handle.
    void* connectOffline() {
        offline_ = newOfflineConnection();
        return offline_;
    }
    /// \brief In 3D, stack mode 1, gain 0 and kSeriesExposure: a single stack saved as single.sta and single.stack, then
    /// two exposures of 4000 and 6000 us (gains 0) saved as multi.sta and multi.hdrstack; list.txt names single.stack
    /// at both times. Multi-exposure ends off. \return the single stack's cloud.
    std::vector<double> saveSingleAndMulti() {
        expectOk("SetCameraMode=1");
        expectOk("SetStackAcquisitionMode=1");
        expectOk("SetGain=0");
        expectOk(std::string("SetExposureTime=") + kSeriesExposure);
        const std::vector<double> single = liveCloud();
        expectOk("SetSaveAcquisitionState=single");
        expectOk("SetSaveImageStack=single.stack");
        expectOk("SetMultiExposureEnabled=1");
        expectOk("SetMultiExposureNumber=2");
        expectOk("SetMultiExposureTime1=4000");
        expectOk("SetMultiExposureTime2=6000");
        expectOk("SetMultiExposureGain1=0");
        expectOk("SetMultiExposureGain2=0");
        liveCloud();
        expectOk("SetSaveAcquisitionState=multi");
        expectOk("SetSaveHDRImageStack=multi");
        expectOk("SetMultiExposureEnabled=0");
        const std::string list = "nrStacks=2\n4000\nsingle.stack\n6000\nsingle.stack\n";
        iqs::test::writeFile("list.txt", iqs::test::Bytes(list.begin(), list.end()));
        return single;
    }
    /// \brief In 3D, stack mode 2 and kSeriesExposure: a stack saved as modetwo.sta, modetwo.stack and the settings
    /// as modetwo.set; the connection then goes back to stack mode 1.
    void saveModeTwo() {
        expectOk("SetCameraMode=1");
        expectOk("SetStackAcquisitionMode=2");
        expectOk(std::string("SetExposureTime=") + kSeriesExposure);
        liveCloud();
        expectOk("SetSaveAcquisitionState=modetwo");
        expectOk("SetSaveImageStack=modetwo.stack");
        expectOk("SetSaveSettings=modetwo");
        expectOk("SetStackAcquisitionMode=1");
    }
    /// The answer of \p command on \p handle, with the log lines it wrote in \p log.
    static int loggedAnswer(void* handle, const std::string& command, std::string& log) {
        EXPECT_TRUE(Logger::Get().OpenFile("command.log"));
        const int answer = writeData(handle, command);
        Logger::Get().CloseFile();
        const iqs::test::Bytes bytes = iqs::test::readFile("command.log");
        log.assign(bytes.begin(), bytes.end());
        std::filesystem::remove("command.log");
        return answer;
    }
};

constexpr RoadRow kSeriesRow{"Series", 0, false, false};

/// \p stack (a ".stack" file) as another sensor's camera records it: its header's serial number is \p cameraSerial.
iqs::test::Bytes anotherCamerasStack(iqs::test::Bytes stack, uint32_t cameraSerial) {
    for (size_t i = 0; i < 4; ++i) stack.at(12 + i) = static_cast<uint8_t>(cameraSerial >> (8 * i));
    return stack;
}

// Saved: a single stack in stack mode 1, two exposures in mode 1 (also as a multi-exposure stack file), the two
// exposures' single stacks as a stack list, a single stack in mode 2, and the single and the two-exposure state as
// another sensor's. Loaded one after another on the online connection and on an offline one: single -> multi ->
// single, mode 1 -> mode 2 -> mode 1, state -> stack file -> state, own -> another sensor's -> own. After each load
// the cloud of what it brought equals the measurement it came from, and so does the state saved right after it,
// reprocessed at the end; online the trigger after each state load measures as the state was measured. Another
// sensor's stack is refused (-106), never a trigger's after it, and so is a state saved right after it; a load that
// switched multi-exposure off leaves no multi-exposure stack, and multi-exposure switched off behind a multi-exposure
// load, or a list that names no stack, leaves no single stack of an earlier load either.
TEST_P(LoadSeriesOnlineTest, EachLoadOfASeriesBringsItsWholeMeasurement) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetGain=0");
    // The two exposures of the stack list, each a single stack.
    for (const std::string& n : {std::string("1"), std::string("2")}) {
        expectOk("SetExposureTime=" + kRoadTimes[n == "1" ? 0 : 2]);
        liveCloud();
        expectOk("SetSaveImageStack=list" + n + ".stack");
    }
    {
        const std::string list =
            "nrStacks=2\n" + kRoadTimes[0] + "\nlist1.stack\n" + kRoadTimes[2] + "\nlist2.stack\n";
        iqs::test::writeFile("list.txt", iqs::test::Bytes(list.begin(), list.end()));
    }
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    const std::vector<double> single = liveCloud();
    expectOk("SetSaveAcquisitionState=single");
    expectOk("SetSaveImageStack=single.stack");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetMultiExposureNumber=2");
    for (const std::string& n : {std::string("1"), std::string("2")}) {
        expectOk("SetMultiExposureTime" + n + "=" + kRoadTimes[n == "1" ? 0 : 2]);
        expectOk("SetMultiExposureGain" + n + "=" + kRoadGains[n == "1" ? 0 : 1]);
    }
    const std::vector<double> multi = liveCloud();
    expectOk("SetSaveAcquisitionState=multi");
    expectOk("SetSaveHDRImageStack=multi");
    // The stack list's exposures: its gains are 0.
    expectOk("SetMultiExposureGain2=" + kRoadGains[0]);
    const std::vector<double> listed = liveCloud();
    expectOk("SetMultiExposureEnabled=0");
    expectOk("SetStackAcquisitionMode=2");
    // The multi-exposure trigger left the camera at its last pair.
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    expectOk("SetGain=0");
    const std::vector<double> modeTwo = liveCloud();
    expectOk("SetSaveAcquisitionState=modetwo");
    expectOk("SetSaveImageStack=modetwo.stack");
    expectOk("SetStackAcquisitionMode=1");
    iqs::test::writeFile("othersingle.sta", anotherSensorsState(iqs::test::readFile("single.sta"), 91, "91"));
    // Another sensor's multi-exposure state whose merged stack records no camera serial number, as states of earlier
    // versions do, where the state names its sensor.
    iqs::test::Bytes otherMulti = anotherSensorsState(iqs::test::readFile("multi.sta"), 91, "91");
    if (sensor_->carriesSettings()) otherMulti = withStateCameraSerial(otherMulti, 0);
    iqs::test::writeFile("othermulti.sta", otherMulti);
    iqs::test::writeFile("empty.txt", iqs::test::Bytes{'n', 'r', 'S', 't', 'a', 'c', 'k', 's', '=', '0', '\n'});
    iqs::test::writeFile("othersingle.stack", anotherCamerasStack(iqs::test::readFile("single.stack"), 91));

    struct Load {
        const char* command;
        const std::vector<double>* cloud;  ///< null: the loaded stack is another sensor's
        const char* multiExposure;         ///< GetMultiExposureEnabled after the load
        bool stackFile;
    };
    const Load series[] = {
        {"SetLoadAcquisitionState=single.sta", &single, "0", false},
        {"SetLoadHDRImageStack=multi.hdrstack", &multi, "1", true},
        {"SetLoadAcquisitionState=multi.sta", &multi, "1", false},
        {"SetLoadImageStack=modetwo.stack", &modeTwo, "0", true},
        {"SetLoadAcquisitionState=single.sta", &single, "0", false},
        {"SetLoadHDRFromStackList=list.txt", &listed, "1", true},
        {"SetLoadAcquisitionState=modetwo.sta", &modeTwo, "0", false},
        {"SetLoadHDRImageStack=multi.hdrstack", &multi, "1", true},
        {"SetLoadAcquisitionState=single.sta", &single, "0", false},
        {"SetLoadAcquisitionState=othermulti.sta", nullptr, "1", false},
        {"SetLoadAcquisitionState=multi.sta", &multi, "1", false},
        {"SetLoadAcquisitionState=othersingle.sta", nullptr, "0", false},
        {"SetLoadImageStack=othersingle.stack", nullptr, "0", true},
        {"SetLoadAcquisitionState=single.sta", &single, "0", false},
        {"SetLoadImageStack=modetwo.stack", &modeTwo, "0", true},
        {"SetLoadImageStack=single.stack", &single, "0", true},
    };
    /// A state saved right after a load, with the measurement it must reprocess into.
    struct Saved {
        std::string file;
        const Load* load;
    };
    std::vector<Saved> saved;
    // Each load's own stack is the next cloud, and what a save right after it writes, with the identity it came with:
    // another sensor's state saved again is refused as it was.
    const auto loadedCloud = [&](const Load& load, void* handle, const std::string& save) {
        if (load.cloud == nullptr)
            EXPECT_EQ(cloudAnswer(handle), CommandApiResult_SensorDatabaseInvalid);
        else
            EXPECT_EQ(cloud(handle), *load.cloud);
        expectOk("SetSaveAcquisitionState=" + save, handle);
        saved.push_back({save + ".sta", &load});
        if (load.cloud != nullptr) return;
        expectOk("SetLoadAcquisitionState=" + save + ".sta", handle);
        EXPECT_EQ(cloudAnswer(handle), CommandApiResult_SensorDatabaseInvalid) << "saved right after the load";
    };
    // A list that names no stack brings no measurement: after a single stack, the cloud and the save find none.
    const auto emptyListAfterSingle = [&](void* handle) {
        expectOk("SetLoadAcquisitionState=single.sta", handle);
        expectOk("SetLoadHDRFromStackList=empty.txt", handle);
        EXPECT_EQ(read("GetMultiExposureEnabled", handle), "0");
        EXPECT_EQ(cloudAnswer(handle), CommandApiResult_NoData);
        EXPECT_EQ(writeData(handle, "SetSaveAcquisitionState=empty"), CommandApiResult_NoImageStack);
    };
    // Online: the loaded stack's cloud, then the trigger after each state load measures as the state was measured.
    // A FlyCapture2 state carries no exposure time and gain: the user sets them as they were.
    for (const Load& load : series) {
        SCOPED_TRACE(std::string("online ") + load.command);
        expectOk(load.command);
        EXPECT_EQ(read("GetMultiExposureEnabled"), load.multiExposure);
        expectOk("SetCameraMode=1");
        loadedCloud(load, handle_, "online" + std::to_string(&load - series));
        if (load.stackFile) continue;
        if (!sensor_->carriesSettings() && std::string(load.multiExposure) == "0") {
            expectOk(std::string("SetExposureTime=") + kSeriesExposure);
            expectOk("SetGain=0");
        }
        const std::vector<double>& expected =
            load.cloud != nullptr ? *load.cloud : (std::string(load.multiExposure) == "1" ? multi : single);
        EXPECT_EQ(liveCloud(), expected);
        if (std::string(load.multiExposure) == "0") {
            // Switched on again without a trigger, multi-exposure has no stack to compute from.
            expectOk("SetMultiExposureEnabled=1");
            EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData);
            expectOk("SetMultiExposureEnabled=0");
        }
    }
    emptyListAfterSingle(handle_);

    // Offline: each load is reprocessed into the cloud its measurement gave.
    offline_ = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline_, nullptr);
    expectOk("SetLoadSdbExpert=" + sensor_->database(), offline_);
    expectOk("SetCameraMode=1", offline_);
    for (const Load& load : series) {
        SCOPED_TRACE(std::string("offline ") + load.command);
        expectOk(load.command, offline_);
        EXPECT_EQ(read("GetMultiExposureEnabled", offline_), load.multiExposure);
        loadedCloud(load, offline_, "offline" + std::to_string(&load - series));
        if (load.cloud != nullptr && std::string(load.multiExposure) == "0") {
            expectOk("SetMultiExposureEnabled=1", offline_);
            EXPECT_EQ(cloudAnswer(offline_), CommandApiResult_NoData);
            expectOk("SetMultiExposureEnabled=0", offline_);
        }
        // The Z map is of the loaded measurement. Switched off behind a multi-exposure load, nothing is measured: no
        // single stack of an earlier load returns.
        if (load.cloud != nullptr && std::string(load.multiExposure) == "1") {
            expectOk("SaveZMap=zmap.png", offline_);
            EXPECT_TRUE(std::filesystem::exists("zmap.png"));
            std::filesystem::remove("zmap.png");
            expectOk("SetMultiExposureEnabled=0", offline_);
            EXPECT_EQ(cloudAnswer(offline_), CommandApiResult_NoData);
            EXPECT_EQ(writeData(offline_, "SetSaveAcquisitionState=off"), CommandApiResult_NoImageStack);
            expectOk("SetMultiExposureEnabled=1", offline_);
        }
    }
    emptyListAfterSingle(offline_);

    // Every state saved after a load, reprocessed one after another: the measurement its load brought.
    void* reprocess = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(reprocess, nullptr);
    expectOk("SetLoadSdbExpert=" + sensor_->database(), reprocess);
    expectOk("SetCameraMode=1", reprocess);
    for (const Saved& state : saved) {
        SCOPED_TRACE("reprocessed " + state.file + " saved after " + state.load->command);
        expectOk("SetLoadAcquisitionState=" + state.file, reprocess);
        EXPECT_EQ(read("GetMultiExposureEnabled", reprocess), state.load->multiExposure);
        if (state.load->cloud == nullptr)
            EXPECT_EQ(cloudAnswer(reprocess), CommandApiResult_SensorDatabaseInvalid);
        else
            EXPECT_EQ(cloud(reprocess), *state.load->cloud);
    }
    EXPECT_EQ(Corvane_Disconnect(reprocess), CommandApiResult_Ok);
}

// Every road into stack mode 2 from mode 1 with multi-exposure lists of 20000 and 4000 us and an exposure time of
// 15000 us: the exposure time (where the file names none) and every list time come down to mode 2's maximum, and a
// multi-exposure measurement follows. An exposure time that a load lowered for its stack comes back with the next
// load of mode 1 that names none; the mode command's own stays lowered.
TEST_P(LoadSeriesOnlineTest, EveryRoadIntoTheLowerModeLowersExposureAndLists) {
    const bool spinnaker = sensor_->carriesSettings();
    expectOk("SetCameraMode=1");
    expectOk("SetGain=0");
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    liveCloud();
    expectOk("SetSaveAcquisitionState=single");
    expectOk("SetSaveSettings=single");
    expectOk("SetSaveImageStack=single.stack");
    expectOk("SetStackAcquisitionMode=2");
    liveCloud();
    expectOk("SetSaveAcquisitionState=modetwo");
    expectOk("SetSaveSettings=modetwo");
    expectOk("SetSaveImageStack=modetwo.stack");

    const std::string lowered = std::to_string(kModeTwoMax);
    struct Road {
        const char* into;        ///< the road into mode 2
        const char* exposure;    ///< GetExposureTime after it
        const char* back;        ///< a road back into mode 1
        const char* exposureBack;  ///< GetExposureTime after that
    };
    // A Spinnaker sensor's files name their exposure time; a FlyCapture2 state names none, and its stack chooses the
    // mode, as a stack file's does.
    const std::vector<Road> roads =
        spinnaker ? std::vector<Road>{{"SetLoadAcquisitionState=modetwo.sta", kSeriesExposure,
                                       "SetLoadAcquisitionState=single.sta", kSeriesExposure},
                                      {"SetLoadSettings=modetwo.set", kSeriesExposure, "SetLoadSettings=single.set",
                                       kSeriesExposure},
                                      {"SetStackAcquisitionMode=2", lowered.c_str(), "SetStackAcquisitionMode=1",
                                       lowered.c_str()},
                                      {"SetLoadImageStack=modetwo.stack", lowered.c_str(),
                                       "SetLoadImageStack=single.stack", "15000"}}
                  : std::vector<Road>{{"SetLoadAcquisitionState=modetwo.sta", lowered.c_str(),
                                       "SetLoadAcquisitionState=single.sta", "15000"},
                                      {"SetStackAcquisitionMode=2", lowered.c_str(), "SetStackAcquisitionMode=1",
                                       lowered.c_str()},
                                      {"SetLoadImageStack=modetwo.stack", lowered.c_str(),
                                       "SetLoadImageStack=single.stack", "15000"}};
    const auto fromModeOne = [&] {
        expectOk("SetMultiExposureEnabled=0");
        expectOk("SetStackAcquisitionMode=1");
        expectOk("SetExposureTime=15000");
        expectOk("SetGain=0");
        expectOk("SetMultiExposureTime1=" + std::to_string(kModeOneMax));
        expectOk("SetMultiExposureTime2=4000");
        expectOk("SetMultiExposureGain1=0");
        expectOk("SetMultiExposureGain2=0");
        expectOk("SetMultiExposureNumber=2");
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.into);
        fromModeOne();
        ASSERT_TRUE(Logger::Get().OpenFile("road.log"));
        expectOk(road.into);
        Logger::Get().CloseFile();
        // The log says what the road changed beyond the values it names.
        const iqs::test::Bytes logBytes = iqs::test::readFile("road.log");
        const std::string log(logBytes.begin(), logBytes.end());
        std::filesystem::remove("road.log");
        const std::string command = std::string(road.into).substr(0, std::string(road.into).find('='));
        EXPECT_NE(log.find(command + ": multi-exposure times above " + lowered + " us lowered"), std::string::npos)
            << log;
        if (road.exposure == lowered) {
            EXPECT_NE(log.find(command + ": exposure time lowered from 15000 to " + lowered + " us"), std::string::npos)
                << log;
        }
        EXPECT_EQ(read("GetStackAcquisitionMode"), "2");
        EXPECT_EQ(read("GetExposureTime"), road.exposure);
        EXPECT_EQ(read("GetMultiExposureTime1"), lowered);
        EXPECT_EQ(read("GetMultiExposureTime2"), "4000");
        expectOk("SetMultiExposureEnabled=1");
        expectOk("SetMultiExposureNumber=2");
        expectOk("SetAcquisitionStart=1");
        expectOk("SetTriggerSoftware");
        cloud(handle_);
        expectOk("SetAcquisitionStart=0");
        EXPECT_NEAR(sensor_->camera().settings().exposureMs, 4.0, 1e-6);

        fromModeOne();
        expectOk(road.into);
        expectOk(road.back);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
        EXPECT_EQ(read("GetExposureTime"), road.exposureBack);
    }
}

// Whatever comes last, a load or a trigger, is the measurement: a multi-exposure load or trigger leaves no single
// stack but the one a trigger still queues, which gives its one cloud once multi-exposure is off, and a trigger,
// multi-exposure or single, drops the single stack a load set aside. An exposure time written after a load lowered it
// is kept by the next load.
TEST_P(LoadSeriesOnlineTest, NoStackOlderThanTheLastLoadOrTriggerReachesTheCloud) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetExposureTime=" + std::string(kSeriesExposure));
    expectOk("SetMultiExposureNumber=2");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetAcquisitionStart=1");
    expectOk("SetTriggerSoftware");
    expectOk("SetSaveHDRImageStack=two");
    expectOk("SetMultiExposureEnabled=0");
    expectOk("SetTriggerSoftware");
    expectOk("SetLoadHDRImageStack=two.hdrstack");
    EXPECT_EQ(connection_->QueuedStacks(), 1u);
    expectOk("SetMultiExposureEnabled=0");
    cloud(handle_);  // the queued trigger's
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "the multi-exposure load, switched off";
    expectOk("SetTriggerSoftware");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetTriggerSoftware");
    EXPECT_EQ(connection_->QueuedStacks(), 1u);
    expectOk("SetMultiExposureEnabled=0");
    cloud(handle_);  // the queued trigger's
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "the multi-exposure trigger, switched off";

    expectOk("SetTriggerSoftware");
    cloud(handle_);
    expectOk("SetSaveImageStack=one.stack");
    expectOk("SetLoadImageStack=one.stack");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetTriggerSoftware");
    // The result files are of that measurement.
    cloud(handle_);
    expectOk("SaveZMap=multi.png");
    EXPECT_TRUE(std::filesystem::exists("multi.png"));
    expectOk("SetMultiExposureEnabled=0");
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "the loaded stack, older than the trigger";
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=older"), CommandApiResult_NoImageStack);
    expectOk("SetLoadImageStack=one.stack");
    expectOk("SetTriggerSoftware");
    cloud(handle_);
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "the loaded stack, older than the single trigger";
    expectOk("SetAcquisitionStart=0");

    // Mode 1 at 15000 us; a mode-2 stack lowers it to 12000, which the user then writes as theirs.
    expectOk("SetStackAcquisitionMode=2");
    expectOk("SetAcquisitionStart=1");
    expectOk("SetTriggerSoftware");
    cloud(handle_);
    expectOk("SetAcquisitionStart=0");
    expectOk("SetSaveImageStack=mode2.stack");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetExposureTime=15000");
    expectOk("SetLoadImageStack=mode2.stack");
    EXPECT_EQ(read("GetExposureTime"), std::to_string(kModeTwoMax));
    expectOk("SetExposureTime=" + std::to_string(kModeTwoMax));
    expectOk("SetLoadImageStack=one.stack");
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(read("GetExposureTime"), std::to_string(kModeTwoMax)) << "the exposure the user wrote";
}

/// A point cloud as Corvane_GetPointCloud delivers it: coordinates and intensity (which follows the exposure time).
struct DeliveredCloud {
    std::vector<double> xyz;
    std::vector<uint16_t> intensity;
    bool operator==(const DeliveredCloud&) const = default;
};

/// The cloud of \p handle with its intensity, its answer 0.
DeliveredCloud deliveredCloud(void* handle) {
    DeliveredCloud cloud{std::vector<double>(3 * static_cast<size_t>(kRoadPoints), 7.0),
                         std::vector<uint16_t>(static_cast<size_t>(kRoadPoints), 7)};
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle, &buffers, 26 * kRoadPoints, nullptr, 20000), CommandApiResult_Ok);
    return cloud;
}

// A trigger answered 0 gives its cloud whatever load or trigger follows. Two stacks queued by triggers at 4000 and
// 6000 us, then a load of each kind during the acquisition: the next clouds are the two triggers', oldest first, each
// once, then the loaded measurement's. A multi-exposure load switches multi-exposure on, whose cloud is the
// multi-exposure stack's and leaves the queue as it is: its cloud comes first, the triggers' once it is switched off.
// Likewise a single stack queued before a multi-exposure trigger gives its cloud once multi-exposure is off again.
// Each stack's reference is its cloud computed alone, from the file saved right after its trigger or from the load.
TEST_P(LoadSeriesOnlineTest, QueuedTriggersGiveTheirCloudsWhateverFollows) {
    saveSingleAndMulti();

    const char* const queued[] = {"4000", "6000"};
    // One trigger per exposure time during the running acquisition, its stack saved as queued<time>.stack.
    const auto trigger = [&](const char* exposure) {
        expectOk(std::string("SetExposureTime=") + exposure);
        expectOk("SetTriggerSoftware");
        expectOk(std::string("SetSaveImageStack=queued") + exposure + ".stack");
    };
    // The cloud of \p load alone, with nothing queued and no acquisition running.
    const auto aloneCloud = [&](const std::string& load) {
        expectOk(load);
        return deliveredCloud(handle_);
    };
    struct Load {
        const char* command;
        bool multiExposure;
    };
    const Load loads[] = {{"SetLoadAcquisitionState=single.sta", false},
                          {"SetLoadImageStack=single.stack", false},
                          {"SetLoadAcquisitionState=multi.sta", true},
                          {"SetLoadHDRImageStack=multi.hdrstack", true},
                          {"SetLoadHDRFromStackList=list.txt", true}};
    for (const Load& load : loads) {
        SCOPED_TRACE(load.command);
        expectOk("SetAcquisitionStart=1");
        for (const char* exposure : queued) trigger(exposure);
        ASSERT_EQ(connection_->QueuedStacks(), 2u);
        expectOk(load.command);
        EXPECT_EQ(read("GetMultiExposureEnabled"), load.multiExposure ? "1" : "0");
        std::vector<DeliveredCloud> clouds;
        DeliveredCloud loaded;
        if (load.multiExposure) {
            loaded = deliveredCloud(handle_);
            EXPECT_EQ(connection_->QueuedStacks(), 2u);
            expectOk("SetMultiExposureEnabled=0");
        }
        for (size_t i = 0; i < std::size(queued); ++i) clouds.push_back(deliveredCloud(handle_));
        if (!load.multiExposure) loaded = deliveredCloud(handle_);
        EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "every stack gave its one cloud";
        expectOk("SetAcquisitionStart=0");

        const DeliveredCloud first = aloneCloud("SetLoadImageStack=queued4000.stack");
        const DeliveredCloud second = aloneCloud("SetLoadImageStack=queued6000.stack");
        const DeliveredCloud measured = aloneCloud(load.command);
        ASSERT_FALSE(first == second);
        ASSERT_FALSE(measured == first);
        ASSERT_FALSE(measured == second);
        EXPECT_TRUE(clouds[0] == first) << "the first trigger's";
        EXPECT_TRUE(clouds[1] == second) << "the second trigger's";
        EXPECT_TRUE(loaded == measured) << "the loaded measurement's";
        expectOk("SetMultiExposureEnabled=0");
    }

    expectOk("SetAcquisitionStart=1");
    trigger(queued[0]);
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetTriggerSoftware");
    deliveredCloud(handle_);
    EXPECT_EQ(connection_->QueuedStacks(), 1u);
    expectOk("SetMultiExposureEnabled=0");
    const DeliveredCloud single = deliveredCloud(handle_);
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData) << "the multi-exposure trigger, switched off";
    expectOk("SetAcquisitionStart=0");
    EXPECT_TRUE(single == aloneCloud("SetLoadImageStack=queued4000.stack")) << "the single trigger's";
}

// A state records the multi-exposure measurement it holds: the number of exposures, the times and the gains that
// measured its stack (online, a trigger) or brought it (offline, a state load), whatever the multi-exposure commands
// changed after the measurement. Loaded into a fresh connection, online and offline, it gives those values and the
// measured cloud, as the state saved before the change does.
TEST_P(LoadSeriesOnlineTest, AStateRecordsTheExposuresItsStackWasMeasuredWith) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetGain=0");
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetMultiExposureNumber=2");
    expectOk("SetMultiExposureTime1=4000");
    expectOk("SetMultiExposureTime2=6000");
    expectOk("SetMultiExposureGain1=0");
    expectOk("SetMultiExposureGain2=1");
    const std::vector<double> measured = liveCloud();
    expectOk("SetSaveAcquisitionState=before");
    const auto change = [&](void* handle) {
        expectOk("SetMultiExposureNumber=3", handle);
        for (const char* k : {"1", "2", "3"}) {
            expectOk(std::string("SetMultiExposureTime") + k + "=" + std::to_string(4500 + 1000 * std::stoi(k)), handle);
            expectOk(std::string("SetMultiExposureGain") + k + "=2", handle);
        }
    };
    change(handle_);
    expectOk("SetSaveAcquisitionState=online");
    void* offline = newOfflineConnection();
    expectOk("SetLoadAcquisitionState=before.sta", offline);
    change(offline);
    expectOk("SetSaveAcquisitionState=offline", offline);
    EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);

    const std::vector<std::string> values{"GetMultiExposureEnabled=1",          "GetMultiExposureNumber=2",
                                          "GetMultiExposureTime1=4000",         "GetMultiExposureTime2=6000",
                                          "GetMultiExposureGain1=0.000000",     "GetMultiExposureGain2=1.000000"};
    const auto loaded = [&](void* handle) {
        std::vector<std::string> answers;
        for (const std::string& value : values) {
            const std::string query = value.substr(0, value.find('='));
            answers.push_back(query + "=" + read(query, handle));
        }
        return answers;
    };
    for (const char* file : {"before.sta", "online.sta", "offline.sta"}) {
        SCOPED_TRACE(file);
        void* fresh = newOfflineConnection();
        expectOk(std::string("SetLoadAcquisitionState=") + file, fresh);
        EXPECT_EQ(loaded(fresh), values);
        EXPECT_EQ(cloud(fresh), measured);
        EXPECT_EQ(Corvane_Disconnect(fresh), CommandApiResult_Ok);
        change(handle_);
        expectOk(std::string("SetLoadAcquisitionState=") + file);
        EXPECT_EQ(loaded(handle_), values);
        EXPECT_EQ(cloud(handle_), measured);
    }
}

// A stack list's times are checked against the maximum of the mode its stacks take, not the mode before the load:
// mode-1 stacks at 15000 and 16000 us load in mode 2 and switch to mode 1 with those times; mode-2 stacks at those
// times are refused in mode 1, nothing changed.
TEST_P(LoadSeriesOnlineTest, AStackListsTimesAreCheckedInTheModeItsStacksTake) {
    expectOk("SetCameraMode=1");
    for (const std::string mode : {"1", "2"}) {
        expectOk("SetStackAcquisitionMode=" + mode);
        expectOk(std::string("SetExposureTime=") + kSeriesExposure);
        liveCloud();
        expectOk("SetSaveImageStack=mode" + mode + ".stack");
        const std::string list = "nrStacks=2\n15000\nmode" + mode + ".stack\n16000\nmode" + mode + ".stack\n";
        iqs::test::writeFile("list" + mode + ".txt", iqs::test::Bytes(list.begin(), list.end()));
    }
    expectOk("SetLoadHDRFromStackList=list1.txt");
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(read("GetMultiExposureEnabled"), "1");
    EXPECT_EQ(read("GetMultiExposureTime1"), "15000");
    EXPECT_EQ(read("GetMultiExposureTime2"), "16000");

    expectOk("SetMultiExposureEnabled=0");
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list2.txt"), CommandApiResult_InvalidValue);
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(read("GetMultiExposureEnabled"), "0");
    EXPECT_EQ(read("GetExposureTime"), kSeriesExposure);

    // A list that names no stack brings no measurement: the cloud has no data.
    iqs::test::writeFile("empty.txt", iqs::test::Bytes{'n', 'r', 'S', 't', 'a', 'c', 'k', 's', '=', '0', '\n'});
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetLoadHDRFromStackList=empty.txt");
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_NoData);
}

/// \p state (a ".sta" file of two exposures, the first at kModeOneMax) with that first time beyond mode 1's maximum.
iqs::test::Bytes withTimeBeyondModeOne(iqs::test::Bytes state) {
    const size_t timeAt = 4 + iqs::test::stateSettings(state).size() + 1;
    EXPECT_EQ(state.at(timeAt + 1), static_cast<uint8_t>(kModeOneMax >> 8));
    const uint32_t beyond = kModeOneMax + 5000;
    for (size_t i = 0; i < 4; ++i) state.at(timeAt + i) = static_cast<uint8_t>(beyond >> (8 * i));
    return state;
}

/// \p text (a settings file of a sensor in stack mode 1 at 15000 us) naming stack mode 2.
std::string namingModeTwo(const iqs::test::Bytes& text) {
    return iqs::test::withLeaf(std::string(text.begin(), text.end()), "settings:stackacquisitionmode", "current", "2");
}

// The states the API saves in stack mode 1, a single stack at 15000 us and two exposures of 20000 and 4000 us, load in
// mode 2 (whose maximum is 12000 us) online and offline: the load enters mode 1, which its stack takes, keeps the
// list's times and gives the measured cloud. So do the states saved after the mode command left the mode of their
// measurement: they name the mode that measured them. A time beyond the maximum of the mode the stack takes, or a
// settings file's exposure time beyond that of the mode it names, is refused naming that mode, with nothing changed.
// Each road on both vendors: states whose settings name the mode (a Spinnaker sensor's; on both, those an offline
// connection saves) and states without settings, whose stack chooses the mode (a FlyCapture2 sensor's; the Spinnaker
// sensor's with their settings text left out).
TEST_P(LoadSeriesOnlineTest, AStateSavedInOneModeLoadsInTheOther) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetGain=0");
    expectOk("SetExposureTime=15000");
    const std::vector<double> single = liveCloud();
    expectOk("SetSaveAcquisitionState=single");
    if (sensor_->carriesSettings()) {
        expectOk("SetSaveSettings=single");
        const std::string modeTwo = namingModeTwo(iqs::test::readFile("single.set"));
        iqs::test::writeFile("modetwo.set", iqs::test::Bytes(modeTwo.begin(), modeTwo.end()));
    }
    expectOk("SetStackAcquisitionMode=2");
    expectOk("SetSaveAcquisitionState=singlelater");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetMultiExposureNumber=2");
    expectOk("SetMultiExposureTime1=" + std::to_string(kModeOneMax));
    expectOk("SetMultiExposureTime2=4000");
    expectOk("SetMultiExposureGain1=0");
    expectOk("SetMultiExposureGain2=0");
    const std::vector<double> multi = liveCloud();
    expectOk("SetSaveAcquisitionState=multi");
    expectOk("SetStackAcquisitionMode=2");
    expectOk("SetSaveAcquisitionState=multilater");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetMultiExposureEnabled=0");
    iqs::test::writeFile("beyond.sta", withTimeBeyondModeOne(iqs::test::readFile("multi.sta")));
    const char* const states[] = {"single", "singlelater", "multi", "multilater", "beyond"};
    if (sensor_->carriesSettings())
        for (const std::string state : states)
            iqs::test::writeFile("bare" + state + ".sta",
                                 iqs::test::withStateSettings(iqs::test::readFile(state + ".sta"), ""));

    // The same measurements saved again by an offline connection, whose settings name their mode.
    void* offline = connectOffline();
    expectOk("SetLoadAcquisitionState=single.sta", offline);
    expectOk("SetExposureTime=15000", offline);  // what a FlyCapture2 sensor's state does not name
    expectOk("SetSaveAcquisitionState=offsingle", offline);
    expectOk("SetSaveSettings=offsingle", offline);
    expectOk("SetStackAcquisitionMode=2", offline);
    expectOk("SetSaveAcquisitionState=offsinglelater", offline);
    expectOk("SetLoadAcquisitionState=multi.sta", offline);
    expectOk("SetSaveAcquisitionState=offmulti", offline);
    expectOk("SetStackAcquisitionMode=2", offline);
    expectOk("SetSaveAcquisitionState=offmultilater", offline);
    expectOk("SetMultiExposureEnabled=0", offline);
    iqs::test::writeFile("offbeyond.sta", withTimeBeyondModeOne(iqs::test::readFile("offmulti.sta")));
    const std::string offModeTwo = namingModeTwo(iqs::test::readFile("offsingle.set"));
    iqs::test::writeFile("offmodetwo.set", iqs::test::Bytes(offModeTwo.begin(), offModeTwo.end()));
    for (const std::string state : states)
        ASSERT_NE(iqs::test::leafOf(iqs::test::stateSettings(iqs::test::readFile("off" + state + ".sta")),
                                    "settings:stackacquisitionmode", "current"),
                  "")
            << state;

    // Each kind of file on a connection: \p prefix names it. A settings file that names mode 2 is checked where the
    // kind has one.
    const auto loadsInTheOtherMode = [&](void* handle, const std::string& prefix, bool settingsFile) {
        SCOPED_TRACE((handle == handle_ ? "online " : "offline ") + prefix);
        expectOk("SetStackAcquisitionMode=2", handle);
        expectOk("SetLoadAcquisitionState=" + prefix + "multi.sta", handle);
        EXPECT_EQ(read("GetStackAcquisitionMode", handle), "1");
        EXPECT_EQ(read("GetMultiExposureTime1", handle), std::to_string(kModeOneMax));
        EXPECT_EQ(read("GetMultiExposureTime2", handle), "4000");
        EXPECT_EQ(cloud(handle), multi);
        for (const auto& [file, measured] :
             {std::pair{"singlelater.sta", &single}, std::pair{"multilater.sta", &multi}}) {
            expectOk("SetStackAcquisitionMode=2", handle);
            expectOk("SetLoadAcquisitionState=" + prefix + file, handle);
            EXPECT_EQ(read("GetStackAcquisitionMode", handle), "1") << file;
            EXPECT_EQ(cloud(handle), *measured) << file;
        }

        expectOk("SetStackAcquisitionMode=2", handle);
        expectOk("SetLoadAcquisitionState=" + prefix + "single.sta", handle);
        EXPECT_EQ(read("GetStackAcquisitionMode", handle), "1");
        EXPECT_EQ(cloud(handle), single);

        expectOk("SetStackAcquisitionMode=2", handle);
        std::string log;
        EXPECT_EQ(loggedAnswer(handle, "SetLoadAcquisitionState=" + prefix + "beyond.sta", log),
                  CommandApiResult_InvalidValue);
        EXPECT_NE(log.find("SetLoadAcquisitionState: multi-exposure time value \"" + std::to_string(kModeOneMax + 5000) +
                           "\" is refused in stack acquisition mode 1"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read("GetStackAcquisitionMode", handle), "2");
        EXPECT_EQ(read("GetMultiExposureEnabled", handle), "0");
        if (!settingsFile) return;
        // In mode 1, which allows 15000 us: the mode the file names refuses it.
        expectOk("SetStackAcquisitionMode=1", handle);
        EXPECT_EQ(loggedAnswer(handle, "SetLoadSettings=" + prefix + "modetwo.set", log), CommandApiResult_InvalidValue);
        EXPECT_NE(log.find("SetLoadSettings: settings:exposuretime value \"15000\" is refused in stack acquisition "
                           "mode 2, whose maximum is " + std::to_string(kModeTwoMax) + " us"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read("GetStackAcquisitionMode", handle), "1");
    };
    for (void* handle : {handle_, offline}) {
        loadsInTheOtherMode(handle, "", sensor_->carriesSettings());
        if (sensor_->carriesSettings()) loadsInTheOtherMode(handle, "bare", false);
    }
    // Online a FlyCapture2 sensor names no sensor of its own: the offline connection's files name the database's.
    loadsInTheOtherMode(offline, "off", true);
}

// After a single stack (a state or a stack file) and a multi-exposure load (a state, a multi-exposure stack file, a
// stack list, or a list that names no stack), multi-exposure switched off leaves no measurement, online and offline:
// the cloud answers no data and the save has nothing to save, until a trigger (online) or a load brings a single
// stack. The other way round, multi-exposure switched on again after a single stack loaded behind a multi-exposure
// load finds no multi-exposure stack.
TEST_P(LoadSeriesOnlineTest, MultiExposureSwitchedOffBehindAMultiExposureLoadLeavesNoMeasurement) {
    const std::vector<double> single = saveSingleAndMulti();
    iqs::test::writeFile("empty.txt", iqs::test::Bytes{'n', 'r', 'S', 't', 'a', 'c', 'k', 's', '=', '0', '\n'});

    for (void* handle : {handle_, connectOffline()}) {
        for (const char* first : {"SetLoadAcquisitionState=single.sta", "SetLoadImageStack=single.stack"}) {
            for (const char* multiLoad : {"SetLoadAcquisitionState=multi.sta", "SetLoadHDRImageStack=multi.hdrstack",
                                          "SetLoadHDRFromStackList=list.txt", "SetLoadHDRFromStackList=empty.txt"}) {
                SCOPED_TRACE(std::string(handle == handle_ ? "online " : "offline ") + first + ", " + multiLoad);
                expectOk(first, handle);
                expectOk(multiLoad, handle);
                expectOk("SetMultiExposureEnabled=0", handle);
                EXPECT_EQ(cloudAnswer(handle), CommandApiResult_NoData);
                EXPECT_EQ(writeData(handle, "SetSaveAcquisitionState=off"), CommandApiResult_NoImageStack);

                expectOk(multiLoad, handle);
                expectOk(first, handle);
                expectOk("SetMultiExposureEnabled=1", handle);
                EXPECT_EQ(cloudAnswer(handle), CommandApiResult_NoData) << "switched on again";
                EXPECT_EQ(writeData(handle, "SetSaveHDRImageStack=on"), CommandApiResult_NoImageStack);
                expectOk("SetMultiExposureEnabled=0", handle);
            }
        }
        // With multi-exposure on, a list that names no stack leaves nothing to compute or save either.
        expectOk("SetLoadAcquisitionState=multi.sta", handle);
        expectOk("SetLoadHDRFromStackList=empty.txt", handle);
        EXPECT_EQ(read("GetMultiExposureEnabled", handle), "1");
        EXPECT_EQ(cloudAnswer(handle), CommandApiResult_NoData);
        EXPECT_EQ(writeData(handle, "SetSaveAcquisitionState=empty"), CommandApiResult_NoImageStack);
        expectOk("SetMultiExposureEnabled=0", handle);
        if (handle == handle_) {
            expectOk("SetAcquisitionStart=1");
            expectOk("SetTriggerSoftware");
            cloud(handle_);
            expectOk("SetAcquisitionStart=0");
        } else {
            expectOk("SetLoadImageStack=single.stack", handle);
            EXPECT_EQ(cloud(handle), single);
        }
        expectOk("SetSaveAcquisitionState=brought", handle);
    }
}

// A load that would change the stack acquisition mode while a 3D acquisition runs is refused as the mode command is
// (-30), with nothing changed, whether the file names the mode (a Spinnaker sensor's state) or its stack chooses it (a
// FlyCapture2 sensor's state, a stack file); the acquisition measures on, and once it has stopped both load.
TEST_P(LoadSeriesOnlineTest, ALoadThatWouldChangeTheModeDuringA3DAcquisitionIsRefused) {
    saveModeTwo();
    expectOk("SetAcquisitionStart=1");
    for (const char* load : {"SetLoadAcquisitionState=modetwo.sta", "SetLoadImageStack=modetwo.stack"}) {
        SCOPED_TRACE(load);
        EXPECT_EQ(writeData(handle_, load), CommandApiResult_AcquisitionRunning);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
        EXPECT_EQ(connection_->Settings()->Get("StackAcquisition:Mode"), "Regular_28");
        expectOk("SetTriggerSoftware");
        cloud(handle_);
    }
    expectOk("SetAcquisitionStart=0");
    for (const char* load : {"SetLoadAcquisitionState=modetwo.sta", "SetLoadImageStack=modetwo.stack"}) {
        expectOk("SetStackAcquisitionMode=1");
        expectOk(load);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "2") << load;
    }
}

// Stacks that triggers queued are of the mode they were grabbed in, which no other mode computes: with the camera
// switched to 2D during the acquisition, every road into another mode is refused while they wait (-30, the mode and
// the queue as they were), and each gives its cloud back in 3D; a road into the mode they have is taken. Once they
// have given their clouds, the same roads are taken.
TEST_P(LoadSeriesOnlineTest, AModeChangeIsRefusedWhileTriggersStacksWait) {
    saveModeTwo();
    const std::string list = "nrStacks=2\n4000\nmodetwo.stack\n6000\nmodetwo.stack\n";
    iqs::test::writeFile("modetwo.txt", iqs::test::Bytes(list.begin(), list.end()));
    std::vector<std::string> roads{"SetStackAcquisitionMode=2", "SetLoadImageStack=modetwo.stack",
                                   "SetLoadAcquisitionState=modetwo.sta", "SetLoadHDRFromStackList=modetwo.txt"};
    // A FlyCapture2 sensor's settings file names no mode.
    if (sensor_->carriesSettings()) roads.push_back("SetLoadSettings=modetwo.set");
    for (const std::string& road : roads) {
        SCOPED_TRACE(road);
        expectOk("SetMultiExposureEnabled=0");
        expectOk("SetCameraMode=1");
        expectOk("SetStackAcquisitionMode=1");
        expectOk("SetAcquisitionStart=1");
        expectOk("SetTriggerSoftware");
        expectOk("SetTriggerSoftware");
        expectOk("SetCameraMode=0");
        std::string log;
        EXPECT_EQ(loggedAnswer(handle_, road, log), CommandApiResult_AcquisitionRunning);
        EXPECT_NE(log.find("cannot replace mode 1 while 2 stacks that triggers queued wait for their clouds"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
        EXPECT_EQ(connection_->QueuedStacks(), 2u);
        expectOk("SetStackAcquisitionMode=1");
        expectOk("SetCameraMode=1");
        for (int i = 0; i < 2; ++i) EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_Ok) << "queued stack " << i;
        expectOk("SetCameraMode=0");
        expectOk(road);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "2");
        expectOk("SetAcquisitionStart=0");
    }
}

// "SetSettingsDefault" brings the default stack acquisition mode (1) as the mode command would: refused while a 3D
// acquisition in mode 2 runs (-30, the mode as it was, the acquisition measures on), and taken once it stopped, with
// the mode's sequence.
TEST_P(LoadSeriesOnlineTest, DefaultSettingsChangeTheModeAsTheModeCommandDoes) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=2");
    expectOk("SetAcquisitionStart=1");
    std::string log;
    EXPECT_EQ(loggedAnswer(handle_, "SetSettingsDefault", log), CommandApiResult_AcquisitionRunning);
    EXPECT_NE(log.find("cannot replace mode 2 while a 3D acquisition runs"), std::string::npos) << log;
    EXPECT_EQ(read("GetStackAcquisitionMode"), "2");
    expectOk("SetTriggerSoftware");
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_Ok);
    expectOk("SetAcquisitionStart=0");
    expectOk("SetSettingsDefault");
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(connection_->Settings()->Get("StackAcquisition:Mode"), "Regular_28");
    expectOk("SetAcquisitionStart=1");
    expectOk("SetTriggerSoftware");
    EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_Ok);
    expectOk("SetAcquisitionStart=0");
}

// Stacks that triggers queued in mode 2 hold "SetSettingsDefault" off while they wait, also with the camera in 2D
// (-30, the mode and the queue as they were); stacks queued in the default mode do not (the queue is kept).
TEST_P(LoadSeriesOnlineTest, DefaultSettingsKeepTheStacksTriggersQueued) {
    for (const char* mode : {"2", "1"}) {
        SCOPED_TRACE(mode);
        expectOk("SetCameraMode=1");
        expectOk(std::string("SetStackAcquisitionMode=") + mode);
        expectOk("SetAcquisitionStart=1");
        expectOk("SetTriggerSoftware");
        expectOk("SetTriggerSoftware");
        expectOk("SetCameraMode=0");
        std::string log;
        const bool other = std::string(mode) != "1";
        EXPECT_EQ(loggedAnswer(handle_, "SetSettingsDefault", log),
                  other ? CommandApiResult_AcquisitionRunning : CommandApiResult_Ok);
        if (other) {
            EXPECT_NE(log.find("cannot replace mode 2 while 2 stacks that triggers queued wait for their clouds"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(read("GetStackAcquisitionMode"), mode);
        EXPECT_EQ(connection_->QueuedStacks(), 2u);
        expectOk("SetCameraMode=1");
        for (int i = 0; i < 2; ++i) EXPECT_EQ(cloudAnswer(handle_), CommandApiResult_Ok) << "queued stack " << i;
        expectOk("SetAcquisitionStart=0");
        expectOk("SetSettingsDefault");
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    }
}

// An exposure time a load lowered for its stack's mode is remembered, for a later load into a mode that allows it
// again. The user's decision ends that: the mode command back into mode 1 (the user then measures at the lowered
// time), or a file that names its own exposure time; a later load from mode 2 into mode 1 keeps the time the user
// has.
TEST_P(LoadSeriesOnlineTest, TheUsersDecisionEndsTheExposureALoadLowered) {
    const std::string lowered = std::to_string(kModeTwoMax);
    expectOk("SetCameraMode=1");
    expectOk("SetGain=0");
    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetExposureTime=15000");
    liveCloud();
    expectOk("SetSaveImageStack=modeone.stack");
    expectOk("SetStackAcquisitionMode=2");
    liveCloud();
    expectOk("SetSaveImageStack=modetwo.stack");

    expectOk("SetStackAcquisitionMode=1");
    expectOk("SetExposureTime=15000");
    expectOk("SetLoadImageStack=modetwo.stack");
    ASSERT_EQ(read("GetExposureTime"), lowered);
    expectOk("SetStackAcquisitionMode=1");
    EXPECT_EQ(read("GetExposureTime"), lowered);
    liveCloud();
    EXPECT_NEAR(sensor_->camera().settings().exposureMs, kModeTwoMax / 1000.0, 1e-6);
    expectOk("SetLoadImageStack=modetwo.stack");
    expectOk("SetLoadImageStack=modeone.stack");
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(read("GetExposureTime"), lowered) << "after the mode command";

    // A FlyCapture2 sensor's files name no exposure time.
    if (!sensor_->carriesSettings()) return;
    expectOk("SetExposureTime=15000");
    expectOk("SetLoadImageStack=modetwo.stack");
    ASSERT_EQ(read("GetExposureTime"), lowered);
    expectOk("SetSaveSettings=modetwo");
    expectOk("SetLoadSettings=modetwo.set");
    expectOk("SetLoadImageStack=modeone.stack");
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
    EXPECT_EQ(read("GetExposureTime"), lowered) << "after a file that names its exposure time";
}

// A file that is no device settings document, such as the settings file of the C++ API (ISettings::Save), is refused
// by SetLoadSettings as a refused value, naming the file and the document it takes, with nothing changed.
TEST_P(LoadSeriesOnlineTest, AFileThatIsNoDeviceSettingsDocumentIsRefusedNamingIt) {
    expectOk("SetCameraMode=1");
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    connection_->Settings()->Save("settings.xml");
    for (void* handle : {handle_, connectOffline()}) {
        SCOPED_TRACE(handle == handle_ ? "online" : "offline");
        const std::string exposure = read("GetExposureTime", handle);
        std::string log;
        EXPECT_EQ(loggedAnswer(handle, "SetLoadSettings=settings.xml", log), CommandApiResult_InvalidValue);
        EXPECT_NE(log.find("SetLoadSettings: settings.xml is no \"device\" settings document"), std::string::npos)
            << log;
        EXPECT_EQ(read("GetExposureTime", handle), exposure);
    }
    liveCloud();
}

/// \p stack (a ".hdrstack" file) as another sensor's camera records it: its header's serial number, after the two
/// counts and the image size and depth, is \p cameraSerial.
iqs::test::Bytes anotherCamerasHdrStack(iqs::test::Bytes stack, uint32_t cameraSerial) {
    for (size_t i = 0; i < 4; ++i) stack.at(14 + i) = static_cast<uint8_t>(cameraSerial >> (8 * i));
    return stack;
}

// Online and offline, on a new connection and on one that has just computed the cloud of the sensor's own state, the
// Z map is of the current measurement: it is refused where Corvane_GetPointCloud refuses that measurement's cloud,
// leaving no file and the kept cloud as it was, and never maps the older cloud. Refused: another sensor's state,
// single or multi-exposure, whose stack records no camera serial number where the state names its sensor (-106),
// another camera's stack file or multi-exposure stack file (-106), and a stack that the stack acquisition mode does
// not take (-120), also where the mode alone changed after the cloud of that stack was kept. A stack file saved from another sensor's state is refused (-106) where the file could not name
// that sensor; one that names it by its camera keeps the cloud refused.
TEST_P(LoadSeriesOnlineTest, AZMapIsRefusedWhereTheCloudIs) {
    expectOk("SetCameraMode=1");
    expectOk("SetStackAcquisitionMode=1");
    expectOk(std::string("SetExposureTime=") + kSeriesExposure);
    liveCloud();
    expectOk("SetSaveAcquisitionState=single");
    expectOk("SetSaveImageStack=own.stack");
    expectOk("SetMultiExposureEnabled=1");
    expectOk("SetMultiExposureNumber=2");
    liveCloud();
    expectOk("SetSaveAcquisitionState=multi");
    expectOk("SetSaveHDRImageStack=own");
    for (const char* state : {"single", "multi"}) {
        iqs::test::Bytes other = anotherSensorsState(iqs::test::readFile(std::string(state) + ".sta"), 91, "91");
        if (sensor_->carriesSettings()) other = withStateCameraSerial(other, 0);
        iqs::test::writeFile(std::string("other") + state + ".sta", other);
    }
    iqs::test::writeFile("othercamera.stack", anotherCamerasStack(iqs::test::readFile("own.stack"), 91));
    iqs::test::writeFile("othercamera.hdrstack", anotherCamerasHdrStack(iqs::test::readFile("own.hdrstack"), 91));
    struct Row {
        const char* load;
        const char* modeAfterTheLoad;  ///< a stack acquisition mode set after the load, or null
        int expected;
        const char* saveAgain;  ///< another sensor's state: the stack file command that saves its stack, or null
        const char* loadAgain;
    };
    const Row rows[] = {
        {"SetLoadAcquisitionState=othersingle.sta", nullptr, CommandApiResult_SensorDatabaseInvalid,
         "SetSaveImageStack=other.stack", "SetLoadImageStack=other.stack"},
        {"SetLoadAcquisitionState=othermulti.sta", nullptr, CommandApiResult_SensorDatabaseInvalid,
         "SetSaveHDRImageStack=other", "SetLoadHDRImageStack=other.hdrstack"},
        {"SetLoadImageStack=othercamera.stack", nullptr, CommandApiResult_SensorDatabaseInvalid, nullptr, nullptr},
        {"SetLoadHDRImageStack=othercamera.hdrstack", nullptr, CommandApiResult_SensorDatabaseInvalid, nullptr,
         nullptr},
        {"SetLoadAcquisitionState=single.sta", "2", CommandApiResult_InvalidImageCount, nullptr, nullptr},
        // No load: the mode alone stops taking the stack whose cloud is kept.
        {nullptr, "2", CommandApiResult_InvalidImageCount, nullptr, nullptr}};
    // A new connection holds no point cloud.
    connectSensor(ownCamera());
    for (void* handle : {handle_, connectOffline()}) {
        const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle);
        ASSERT_TRUE(connection);
        for (const bool withCloud : {false, true}) {
            for (const Row& row : rows) {
                if (row.load == nullptr && !withCloud) continue;
                SCOPED_TRACE(std::string(handle == handle_ ? "online " : "offline ") +
                             (withCloud ? "after a cloud " : "") + (row.load != nullptr ? row.load : "no load"));
                if (withCloud) {
                    expectOk("SetLoadAcquisitionState=single.sta", handle);
                    expectOk("SetCameraMode=1", handle);
                    ASSERT_EQ(cloudAnswer(handle), CommandApiResult_Ok);
                }
                const std::shared_ptr<iqs::IPointCloud> kept = connection->LastPointCloud();
                EXPECT_EQ(kept != nullptr, withCloud);
                if (row.load != nullptr) expectOk(row.load, handle);
                if (row.modeAfterTheLoad != nullptr)
                    expectOk(std::string("SetStackAcquisitionMode=") + row.modeAfterTheLoad, handle);
                expectOk("SetCameraMode=1", handle);
                EXPECT_EQ(writeData(handle, "SaveZMap=zmap.png"), row.expected);
                EXPECT_FALSE(std::filesystem::exists("zmap.png"));
                EXPECT_EQ(connection->LastPointCloud(), kept);
                // Online the kept cloud took the loaded stack: without a load no stack is left for a cloud.
                EXPECT_EQ(cloudAnswer(handle),
                          row.load == nullptr && handle == handle_ ? CommandApiResult_NoData : row.expected);
                if (!withCloud) {
                    EXPECT_EQ(writeData(handle, "SavePointCloud=cloud.txt"), CommandApiResult_NoImageStack);
                }
                if (withCloud || row.saveAgain == nullptr) continue;

                const int saved = writeData(handle, row.saveAgain);
                EXPECT_EQ(saved,
                          sensor_->carriesSettings() ? CommandApiResult_SensorDatabaseInvalid : CommandApiResult_Ok);
                if (saved != CommandApiResult_Ok) continue;
                expectOk(row.loadAgain, handle);
                EXPECT_EQ(cloudAnswer(handle), CommandApiResult_SensorDatabaseInvalid);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, LoadSeriesOnlineTest,
                         ::testing::Combine(::testing::Values(RoadVendor::Spinnaker, RoadVendor::FlyCapture2),
                                            ::testing::Values(kSeriesRow)),
                         roadName);

}  // namespace

namespace {

/// A sphere resting on a plane, seen by the road's sensor: the sphere's rim, its shadow on the plane and the image's
/// border leave points unmeasured; the measurement spans 474 .. 480 mm.
class ZMapOnlineTest : public LoadSeriesOnlineTest {
protected:
    static constexpr double kPlane = 480.0;
    static constexpr double kRadius = 3.0;

    ZMapOnlineTest() { scene_ = sim::Scene::sphereOnPlane(kPlane, kRadius); }

    /// "SaveZMap" on \p handle (answer 0), judged against the cloud the connection keeps, on the grid of \p factor.
    iqs::test::ZMapJudgement saveAndJudge(void* handle, unsigned factor) {
        expectOk("SaveZMap=z.tif", handle);
        const cv::Mat map = cv::imread("z.tif", cv::IMREAD_UNCHANGED);
        std::filesystem::remove("z.tif");
        const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle);
        const std::shared_ptr<iqs::IPointCloud> cloud = connection ? connection->LastPointCloud() : nullptr;
        if (!cloud) return {0, 0, 0, 0.0, {"no point cloud kept"}};
        // A factor reads the images a pixel apart from where the triangulation places the point: on this sensor
        // that is less than half a millimetre of depth.
        const double tolerance = factor == 1 ? 1.0 : 1.5;
        return iqs::test::JudgeZMap(map, *cloud, factor, connection->CameraMatrix(),
                                    connection->DistortionCoefficients(), cv::Size(kRoadWidth, kRoadHeight),
                                    sim::SimSensor::small(kRoadWidth, kRoadHeight), scene_, kPlane - 2 * kRadius - 1.0,
                                    kPlane + 1.0, tolerance);
    }
    /// Both maps of the current measurement on \p handle: before a cloud (the map computes and keeps one) and after
    /// Corvane_GetPointCloud.
    void expectMapsOfTheMeasurement(void* handle, unsigned factor) {
        for (const bool fetched : {false, true}) {
            SCOPED_TRACE(std::string(fetched ? "after a cloud" : "before a cloud") + ", resize factor " +
                         std::to_string(factor));
            if (fetched) {
                std::vector<double> xyz(3 * static_cast<size_t>(kRoadPoints));
                PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
                EXPECT_EQ(Corvane_GetPointCloud(handle, &buffers, 24 * kRoadPoints, nullptr, 20000),
                          CommandApiResult_Ok);
            }
            const iqs::test::ZMapJudgement judged = saveAndJudge(handle, factor);
            for (const std::string& fault : judged.faults) ADD_FAILURE() << fault;
            const int pixels = (kRoadWidth / int(factor)) * (kRoadHeight / int(factor));
            EXPECT_GT(judged.valued, pixels / 2);
            EXPECT_GT(judged.empty, pixels / 50);
            EXPECT_GT(judged.compared, pixels / 3);
        }
    }
};

// Online and offline, before a cloud and after one, with the resize factors 1 and 2: the map lies on the grid of the
// cloud (the image divided by the factor, the camera matrix scaled to it), every value is the depth of measured
// points next to its source and close to the scene there, and pixels whose source has no measured point hold 0.
TEST_P(ZMapOnlineTest, TheMapHoldsTheMeasuredDepthsOnTheGridOfTheCloud) {
    expectOk("SetCameraMode=1");
    expectOk("SetAcquisitionStart=1");
    for (const unsigned factor : {1u, 2u}) {
        expectOk("SetSDKResizeFactorValue=" + std::to_string(factor));
        expectOk("SetTriggerSoftware");
        expectMapsOfTheMeasurement(handle_, factor);
    }
    expectOk("SetAcquisitionStart=0");
    expectOk("SetSaveAcquisitionState=sphere");
    expectOk("SaveZMap=online.tif");

    void* offline = connectOffline();
    for (const unsigned factor : {1u, 2u}) {
        // The load brings a new measurement, without a cloud.
        expectOk("SetLoadAcquisitionState=sphere.sta", offline);
        expectOk("SetCameraMode=1", offline);
        expectOk("SetSDKResizeFactorValue=" + std::to_string(factor), offline);
        expectMapsOfTheMeasurement(offline, factor);
    }
    // Offline the saved measurement maps as it did online.
    expectOk("SaveZMap=offline.tif", offline);
    const cv::Mat online = cv::imread("online.tif", cv::IMREAD_UNCHANGED);
    const cv::Mat reprocessed = cv::imread("offline.tif", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(online.size(), cv::Size(kRoadWidth / 2, kRoadHeight / 2));
    ASSERT_EQ(reprocessed.size(), online.size());
    EXPECT_EQ(cv::countNonZero(online != reprocessed), 0);
}

constexpr RoadRow kZMapRow{"ZMap", 0, false, false};

INSTANTIATE_TEST_SUITE_P(Vendors, ZMapOnlineTest,
                         ::testing::Combine(::testing::Values(RoadVendor::Spinnaker, RoadVendor::FlyCapture2),
                                            ::testing::Values(kZMapRow)),
                         roadName);

/// The sensor-database folder of a connection, on both vendors.
class DatabaseFolderOnlineTest : public LoadRoadOnlineTest {};

// "SetSdbPath" names a folder with or without its trailing separator, also one inside another: "SetLoadSdbFromSensor"
// downloads the sensor's database into that folder (a Spinnaker sensor's; a FlyCapture2 sensor has none to give, its
// file is put there by hand) and loads it from there, and nothing lands in the folder's parent. An empty folder
// answers -105.
TEST_P(DatabaseFolderOnlineTest, AFolderIsAFolderWithOrWithoutItsSeparator) {
    const std::shared_ptr<iqs::ISettings> settings = connection_->Settings();
    const std::string name = "SDB_" + settings->GetUserSetting("general", "ordernumber", true) + "_" +
                             settings->GetUserSetting("general", "serialnumber", true) + ".bin";
    const iqs::test::Bytes database = iqs::test::readFile(sensor_->database());
    ASSERT_FALSE(database.empty());
    for (const char* folder : {"sdb/", "sdb", "up/sdb"}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove_all("sdb");
        std::filesystem::remove_all("up");
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = std::filesystem::path(folder) / name;
        const std::filesystem::path parent = file.parent_path().parent_path();
        const auto entries = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(parent.empty() ? "." : parent))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> before = entries();
        expectOk(std::string("SetSdbPath=") + folder);
        EXPECT_EQ(read("GetSdbPath"), folder);
        testing::internal::CaptureStdout();
        if (!sensor_->carriesSettings()) {
            EXPECT_EQ(writeData(handle_, "SetLoadSdbFromSensor"), CommandApiResult_SensorDatabaseError);
            iqs::test::writeFile(file.string(), database);
        }
        const int answer = writeData(handle_, "SetLoadSdbFromSensor");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, CommandApiResult_Ok);
        EXPECT_EQ(iqs::test::readFile(file.string()), database);
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(read("GetSdbLoaded"), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, DatabaseFolderOnlineTest,
                         ::testing::Combine(::testing::Values(RoadVendor::Spinnaker, RoadVendor::FlyCapture2),
                                            ::testing::Values(kSeriesRow)),
                         roadName);

}  // namespace

