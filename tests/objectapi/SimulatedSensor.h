// The simulated sensor of the end-to-end hosts: a simulated FlyCapture2 camera of 64 x 48 pixels looking at a plane
// at 450 mm, the simulated projector board on its serial line, the stack modes sized to the sensor, and the sensor
// database of that simulated sensor written to "sensor.sdb" in the working directory.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSensor.h"
#include "sim/SimSerialBoard.h"

namespace objapitest {

inline constexpr int kWidth = 64;
inline constexpr int kHeight = 48;

/// Lives while the sensor is attached; the last one removes every simulated camera.
struct SimulatedSensor {
    SimulatedSensor() {
        const sim::SimSensor sensor = sim::SimSensor::small(kWidth, kHeight);
        const sim::Scene scene = sim::Scene::plane(450.0);
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = "sensor.sdb";
        options.renderThreads = 1;
        corvane_sim::MakeOfflineMeasurement(sensor, scene, options);

        sim::SimCameraRegistry::instance().clear();
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.streamPeriod = std::chrono::milliseconds(10);
        board = std::make_unique<sim::SimSerialBoard>(boardOptions);
        sim::SimCameraConfig camera;
        camera.sdk = sim::SimSdk::FlyCapture2;
        camera.model = kModel;
        camera.serial = 5201;
        camera.interface = sim::SimInterface::Usb3;
        camera.sensorWidth = kWidth;
        camera.sensorHeight = kHeight;
        sim::SimSceneSource source;
        source.sensor = sensor;
        source.scene = scene;
        source.renderThreads = 1;
        // The projector's patterns carry the Gray-code offset that the device's settings give the processor.
        source.gcOffset = kGcOffset;
        camera.source = source;
        board->addCamera(camera);

        // The device keeps its settings across listings: bind them now and size the stack modes to the sensor.
        std::vector<std::shared_ptr<iqs::IDevice>> devices;
        iqs::Kernel().GetDeviceMgr()->GetDeviceList(devices);
        for (const auto& device : devices) {
            device->GetSettings();
            for (const char* mode : {"Regular_28", "Regular8", "HS1", "HS2"})
                device->SetCamSettings(mode, {0, 0, kWidth, kHeight});
        }
    }
    ~SimulatedSensor() { sim::SimCameraRegistry::instance().clear(); }

    static constexpr int kGcOffset = 52;  // the user setting "gc_offset" a device gets by default
    static constexpr const char* kModel = "Grasshopper3 GS3-U3-23S6M";
    std::unique_ptr<sim::SimSerialBoard> board;
};

/// The same sensor with a Spinnaker camera and its LIMA board on 127.0.0.1 (the database file is not written). A
/// listed device of it is connected with connect().
struct SimulatedSpinnakerSensor {
    SimulatedSpinnakerSensor() {
        sim::SimCameraRegistry::instance().clear();
        corvane_sim::SimProjectorBoard::Options boardOptions;
        boardOptions.streamPeriod = std::chrono::milliseconds(10);
        board = std::make_unique<corvane_sim::SimProjectorBoard>(boardOptions);
        // The board serves the documents a connect reads; another camera's serial sizes the modes to this camera.
        board->SetFactorySettings(
            "<?xml version=\"1.0\"?>\n<device><factory><camera><serialnumber>1</serialnumber></camera>"
            "<stackacquisitionmode><mode1><maxexposuretime>15000</maxexposuretime></mode1></stackacquisitionmode>"
            "</factory><general><ordernumber>QZVR410</ordernumber><serialnumber>4321</serialnumber>"
            "<measuringrange_x>5000</measuringrange_x><measuringrange_y>4000</measuringrange_y><hardwareversion>"
            "<general>3.5.3</general></hardwareversion></general></device>");
        board->SetUserSettings("<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current>"
                               "</ledpower><gain><current>2</current></gain><exposuretime><current>4000</current>"
                               "</exposuretime></settings></device>");
        sim::SimCameraConfig camera;
        camera.sdk = sim::SimSdk::Spinnaker;
        camera.model = kModel;
        camera.serial = 17005201;
        camera.interface = sim::SimInterface::GigE;
        camera.sensorWidth = kWidth;
        camera.sensorHeight = kHeight;
        sim::SimSceneSource source;
        source.sensor = sim::SimSensor::small(kWidth, kHeight);
        source.scene = sim::Scene::plane(450.0);
        source.renderThreads = 1;
        camera.source = source;
        board->AttachCamera(sim::SimCameraRegistry::instance().add(camera));
    }
    ~SimulatedSpinnakerSensor() { sim::SimCameraRegistry::instance().clear(); }

    /// Board check and connect of a listed device handle, as the command API does them.
    void connect(void* handle) const {
        auto* device = static_cast<iqs::IDevice*>(handle);
        const std::string port = std::to_string(board->TcpPort());
        int serial = 0;
        // Long enough for a loaded machine; the board's answer ends the wait.
        if (!device->CheckBoardAddress("127.0.0.1", port, serial, 10000))
            throw std::runtime_error("the simulated board does not answer");
        device->Connect("127.0.0.1", port.c_str());
    }

    static constexpr const char* kModel = "Oryx ORX-10G-51S5M";
    std::unique_ptr<corvane_sim::SimProjectorBoard> board;
};

}  // namespace objapitest
