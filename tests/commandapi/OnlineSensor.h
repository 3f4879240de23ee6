// A measuring simulated sensor for the command API tests: a small Spinnaker camera that renders a known scene, the
// LIMA board that drives it, factory modes sized to the camera, and the sensor database of that same sensor served
// by the board and kept in the working directory, so that a connection computes the scene's points.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "devices/DeviceTestSupport.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSensor.h"

namespace iqs::test {

/// A FlyCapture2 camera looking at \p scene, for a board on its serial line.
inline sim::SimCameraConfig flyCaptureCamera(const sim::SimSensor& sensor, std::uint32_t serial,
                                             const sim::Scene& scene, int gcOffset) {
    sim::SimCameraConfig config;
    config.sdk = sim::SimSdk::FlyCapture2;
    config.model = "Grasshopper3 GS3-U3-23S6M";
    config.serial = serial;
    config.interface = sim::SimInterface::Usb3;
    config.sensorWidth = sensor.camera().width();
    config.sensorHeight = sensor.camera().height();
    sim::SimSceneSource source;
    source.sensor = sensor;
    source.scene = scene;
    source.renderThreads = 1;
    source.gcOffset = gcOffset;
    config.source = source;
    return config;
}

/// A FlyCapture2 camera looking at a plane \p planeZ mm away, for a board on its serial line.
inline sim::SimCameraConfig flyCapturePlaneCamera(const sim::SimSensor& sensor, std::uint32_t serial, double planeZ,
                                                  int gcOffset) {
    return flyCaptureCamera(sensor, serial, sim::Scene::plane(planeZ), gcOffset);
}

/// What the measuring sensor looks like.
struct OnlineSensorOptions {
    int width = 64;  ///< camera sensor (width a multiple of 16, height of 4)
    int height = 48;
    sim::Scene scene = sim::Scene::plane(450.0);
    std::uint32_t cameraSerial = 17007001;
    /// Between two streamed frames of the live picture.
    std::chrono::milliseconds streamPeriod{20};
    /// Between two frames of a triggered stack (0: as fast as the camera renders).
    std::chrono::microseconds frameInterval{0};
    /// OpenMP threads of the camera's renderer (1 keeps sanitizer runs light).
    int renderThreads = 1;
    /// Maximum exposure (microseconds) of the factory stack modes 1, 2, ...; modes beyond the list keep the default.
    std::vector<int> modeMaxExposure;
    /// false: the database is only on the sensor, as for a host that has never loaded it (no file to find).
    bool databaseInWorkingFolder = true;
};

/// \brief One simulated sensor in this process: camera, board, documents, and its database as
/// "SDB_<ordernumber>_<serialnumber>.bin" in the working directory (what a connect loads, checked against the
/// board's checksum of the same bytes) unless databaseInWorkingFolder is false.
class OnlineSensor {
public:
    /// The Gray-code offset a sensor's settings give the processor ("gc_offset"); the patterns carry it.
    static constexpr int kGcOffset = 52;
    static constexpr const char* kModel = "Oryx ORX-10G-51S5M";

    explicit OnlineSensor(OnlineSensorOptions options = {})
        : options_(std::move(options)), sensor_(sim::SimSensor::small(options_.width, options_.height)) {
        corvane_sim::SimProjectorBoard::Options boardOptions;
        boardOptions.streamPeriod = options_.streamPeriod;
        boardOptions.frameInterval = options_.frameInterval;
        board_ = std::make_unique<corvane_sim::SimProjectorBoard>(boardOptions);

        sim::SimCameraConfig config;
        config.sdk = sim::SimSdk::Spinnaker;
        config.model = kModel;
        config.serial = options_.cameraSerial;
        config.interface = sim::SimInterface::GigE;
        config.sensorWidth = options_.width;
        config.sensorHeight = options_.height;
        sim::SimSceneSource source;
        source.sensor = sensor_;
        source.scene = options_.scene;
        source.renderThreads = options_.renderThreads;
        source.gcOffset = kGcOffset;
        config.source = source;
        camera_ = sim::SimCameraRegistry::instance().add(config);

        const auto database = corvane_sim::SensorDatabaseWriter::Write(DatabaseContent());
        board_->SetFactorySettings(FactoryXml());
        // LED power at the board's nominal power: the patterns are lit as rendered.
        board_->SetUserSettings(
            "<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current></ledpower><gain><current>0"
            "</current></gain><exposuretime><current>5000</current></exposuretime></settings></device>");
        board_->SetSensorDatabase(database.bytes);
        if (options_.databaseInWorkingFolder) WriteDatabase(DatabaseFile());
        board_->AttachCamera(camera_);
    }
    ~OnlineSensor() {
        board_.reset();
        camera_.reset();
        std::remove(DatabaseFile().c_str());
    }
    OnlineSensor(const OnlineSensor&) = delete;
    OnlineSensor& operator=(const OnlineSensor&) = delete;

    /// Writes the database the board serves to \p path.
    void WriteDatabase(const std::string& path) const {
        const std::vector<uint8_t> bytes = board_->SensorDatabase();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) throw std::runtime_error("cannot write " + path);
        const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        if (written != bytes.size()) throw std::runtime_error("cannot write " + path);
    }

    const OnlineSensorOptions& Options() const { return options_; }
    const sim::SimSensor& Sensor() const { return sensor_; }
    corvane_sim::SimProjectorBoard& Board() { return *board_; }
    sim::SimCameraModel& Camera() { return *camera_; }
    std::string Port() const { return std::to_string(board_->TcpPort()); }
    std::string OrderNumber() const { return "SIM" + std::to_string(sensor_.identity().sensorModel); }
    std::string SerialNumber() const { return std::to_string(sensor_.identity().serialNumber); }
    std::string DatabaseFile() const { return "SDB_" + OrderNumber() + "_" + SerialNumber() + ".bin"; }

    /// \brief What the sensor's database holds: as a sensor's, its header names the sensor's camera by its serial
    /// number, its settings document the sensor's own order and serial number.
    corvane_sim::SensorDatabaseContent DatabaseContent() const {
        return corvane_sim::DatabaseContent(sensor_, true, options_.cameraSerial);
    }

    /// \brief The factory document: identity, every stack mode and both live modes reading the whole sensor.
    std::string FactoryXml() const {
        const auto element = [](const std::string& name, const std::string& value) {
            return "<" + name + ">" + value + "</" + name + ">";
        };
        const std::string size =
            element("width", std::to_string(options_.width)) + element("height", std::to_string(options_.height));
        std::string modes;
        for (int mode = 1; mode <= 6; ++mode) {
            const size_t index = static_cast<size_t>(mode - 1);
            const std::string max = index < options_.modeMaxExposure.size()
                                        ? element("maxexposuretime", std::to_string(options_.modeMaxExposure[index]))
                                        : std::string();
            modes += element("mode" + std::to_string(mode), size + max);
        }
        return "<?xml version=\"1.0\"?>\n<device><factory><camera>" +
               element("serialnumber", std::to_string(options_.cameraSerial)) + element("mode1", size) +
               element("mode2", size) + "</camera>" + element("stackacquisitionmode", modes) + "</factory><general>" +
               element("ordernumber", OrderNumber()) + element("serialnumber", SerialNumber()) +
               "<hardwareversion>" + element("general", "3.5.3") + "</hardwareversion></general></device>";
    }

private:
    OnlineSensorOptions options_;
    sim::SimSensor sensor_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
};

/// \brief An OnlineSensor connected through Corvane_Connect, with short link waits; disconnected at the end.
/// Derived fixtures may change sensorOptions_ before OnlineSensorTest::SetUp runs.
class OnlineSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedWait_ = commandapi::DeviceInterface::CameraImageWait();
        commandapi::DeviceInterface::CameraImageWait() = std::chrono::milliseconds(2000);
        sensor_ = std::make_unique<OnlineSensor>(sensorOptions_);
        SerialPortSpinOptions options = loopbackLinkOptions(sensor_->Board());
        options.watchdogIdle = std::chrono::milliseconds(60000);
        options.watchdogPeriod = std::chrono::milliseconds(20);
        options.defaultTimeout = std::chrono::milliseconds(1000);
        Terminate();
        KernelImpl::SetDeviceMgrOptions(options, {});
        handle_ = Corvane_Connect("127.0.0.1", sensor_->Port().c_str(), 1000);
        ASSERT_NE(handle_, nullptr);
        connection_ = commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        connection_.reset();
        if (handle_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        }
        handle_ = nullptr;
        Terminate();
        KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
        commandapi::DeviceInterface::CameraImageWait() = savedWait_;
    }

    /// Points of one cloud of the whole sensor.
    int points() const { return sensor_->Options().width * sensor_->Options().height; }

    sim::SimCameraRegistryScope scope_;
    SwitchFolderScope folder_;
    OnlineSensorOptions sensorOptions_;
    std::chrono::milliseconds savedWait_{};
    std::unique_ptr<OnlineSensor> sensor_;
    void* handle_ = nullptr;
    std::shared_ptr<commandapi::DeviceInterface> connection_;
};

}  // namespace iqs::test
