// The simulated sensor of the end-to-end hosts: a simulated FlyCapture2 camera of 64 x 48 pixels looking at a plane
// at 450 mm, the simulated projector board on its serial line, the stack modes sized to the sensor, and the sensor
// database of that simulated sensor written to "sensor.sdb" in the working directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimCameraRegistry.h"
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

}  // namespace objapitest
