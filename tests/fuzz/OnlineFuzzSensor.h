// The measuring simulated sensor of the online fuzz target and of the corpus writer that saves its corpus files: a
// small Spinnaker camera looking at a plane, its LIMA board on 127.0.0.1, factory modes sized to the camera, and the
// sensor's database, served by the board and kept in the working directory, so that a connection computes clouds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "acquisition/KernelImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSensor.h"

namespace corvane_fuzz {

class OnlineFuzzSensor {
public:
    /// Camera size: small, so that a stack and its files stay small (width a multiple of 16, height of 4).
    static constexpr int kWidth = 32;
    static constexpr int kHeight = 16;
    static constexpr int kPoints = kWidth * kHeight;
    static constexpr std::uint32_t kCameraSerial = 17009001;
    /// The Gray-code offset the sensor's settings give the processor; the rendered patterns carry it.
    static constexpr int kGcOffset = 52;

    /// Camera, board and documents; the database is written to the working directory.
    OnlineFuzzSensor() : sensor_(sim::SimSensor::small(kWidth, kHeight)) {
        sim::SimCameraConfig config;
        config.sdk = sim::SimSdk::Spinnaker;
        config.model = "Oryx ORX-10G-51S5M";
        config.serial = kCameraSerial;
        config.interface = sim::SimInterface::GigE;
        config.sensorWidth = kWidth;
        config.sensorHeight = kHeight;
        sim::SimSceneSource source;
        source.sensor = sensor_;
        source.scene = sim::Scene::plane(450.0);
        source.renderThreads = 1;
        source.gcOffset = kGcOffset;
        config.source = source;
        camera_ = sim::SimCameraRegistry::instance().add(config);

        board_ = std::make_unique<corvane_sim::SimProjectorBoard>();
        board_->SetFactorySettings(factoryDocument());
        // LED power at the board's nominal power: the patterns are lit as rendered.
        board_->SetUserSettings(
            "<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current></ledpower><gain><current>0"
            "</current></gain><exposuretime><current>5000</current></exposuretime></settings></device>");
        const auto database = corvane_sim::SensorDatabaseWriter::WriteFile(
            corvane_sim::DatabaseContent(sensor_, true, kCameraSerial), DatabaseFile());
        board_->SetSensorDatabase(database.bytes);
        board_->AttachCamera(camera_);
    }
    ~OnlineFuzzSensor() {
        board_.reset();
        sim::SimCameraRegistry::instance().remove(kCameraSerial);
    }
    OnlineFuzzSensor(const OnlineFuzzSensor&) = delete;
    OnlineFuzzSensor& operator=(const OnlineFuzzSensor&) = delete;

    corvane_sim::SimProjectorBoard& Board() { return *board_; }
    std::string OrderNumber() const { return "SIM" + std::to_string(sensor_.identity().sensorModel); }
    std::string SerialNumber() const { return std::to_string(sensor_.identity().serialNumber); }
    /// Where a connect finds the database it checks against the board's checksum.
    std::string DatabaseFile() const { return "SDB_" + OrderNumber() + "_" + SerialNumber() + ".bin"; }

    /// \brief Link options on loopback for this board, with waits long enough for a loaded machine (a late answer
    /// would read as a broken link); the caller may change the watchdog's.
    iqs::SerialPortSpinOptions LinkOptions() const {
        using namespace std::chrono_literals;
        iqs::SerialPortSpinOptions options;
        options.defaultTimeout = 2000ms;
        options.extraTimeout = 4000ms;
        options.findDeviceTimeout = 100ms;
        options.watchdogIdle = 60000ms;
        options.watchdogPeriod = 20ms;
        options.stopGrace = 100ms;
        options.localAddresses = {"127.0.0.1"};
        options.broadcastAddress = "127.0.0.1";
        options.devicePort = board_->UdpPort();
        options.hostPort = 0;
        options.defaultBoardAddress = "127.0.0.1";
        options.defaultBoardPort = std::to_string(board_->TcpPort());
        return options;
    }

    /// \brief Corvane_Connect with \p options. \return the handle, null when the connect failed.
    void* Connect(const iqs::SerialPortSpinOptions& options) {
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
        return Corvane_Connect("127.0.0.1", std::to_string(board_->TcpPort()).c_str(), 5000);
    }

    /// \brief Ends \p connection and the library's threads, before the board goes.
    static void Disconnect(void* connection) {
        if (connection != nullptr) Corvane_Disconnect(connection);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
    }

private:
    /// Identity and measuring volume as the database's settings name them (a sensor's board and database hold one
    /// document), every stack mode and both live modes reading the whole camera.
    std::string factoryDocument() const {
        const auto element = [](const std::string& name, const std::string& value) {
            return "<" + name + ">" + value + "</" + name + ">";
        };
        const std::string size = element("width", std::to_string(kWidth)) + element("height", std::to_string(kHeight));
        std::string modes;
        for (int mode = 1; mode <= 6; ++mode) modes += element("mode" + std::to_string(mode), size);
        return "<?xml version=\"1.0\"?>\n<device><factory><camera>" +
               element("serialnumber", std::to_string(kCameraSerial)) + element("mode1", size) +
               element("mode2", size) + "</camera>" + element("stackacquisitionmode", modes) + "</factory><general>" +
               databaseGeneral() + "<hardwareversion>" + element("general", "3.5.3") +
               "</hardwareversion></general></device>";
    }
    /// The content of the "general" section of the database's settings: order and serial number, measuring volume.
    std::string databaseGeneral() const {
        const std::string document = corvane_sim::SettingsDocument(sensor_);
        const size_t start = document.find("<general>") + std::string("<general>").size();
        return document.substr(start, document.find("</general>") - start);
    }

    sim::SimSensor sensor_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
};

}  // namespace corvane_fuzz
