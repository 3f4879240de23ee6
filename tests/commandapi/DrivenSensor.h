// A simulated sensor whose LIMA board drives its Spinnaker camera (trigger, streaming, LED power), with modes sized
// to the camera's small sensor, for the command API tests that take frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"

namespace iqs::test {

struct DrivenSensor {
    static constexpr uint32_t kCameraSerial = 17001234;

    /// What may differ from the standard driven sensor.
    struct Options {
        /// The camera's LED fading profile (SimCameraConfig::ledFadingProfile); empty: no fading.
        std::vector<double> ledFading;
        /// The board's hardware version in its factory document.
        std::string hardwareVersion = FactoryDocument{}.hardwareVersion;
        /// Images the camera shows in place of the rendered scene.
        std::optional<sim::SimFixedStack> fixedStack;
    };

    DrivenSensor() : DrivenSensor(Options{}) {}
    explicit DrivenSensor(Options sensorOptions) {
        corvane_sim::SimProjectorBoard::Options options;
        options.streamPeriod = std::chrono::milliseconds(20);
        board = std::make_unique<corvane_sim::SimProjectorBoard>(options);
        FactoryDocument factory;
        factory.cameraSerial = "1";  // another camera's: the modes are sized to this camera's sensor
        factory.hardwareVersion = sensorOptions.hardwareVersion;
        UserDocument user;
        user.ledPower = "16";
        board->SetFactorySettings(factory.xml());
        board->SetUserSettings(user.xml());
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", kCameraSerial,
                                            sim::SimInterface::GigE);
        std::get<sim::SimSceneSource>(config.source).renderThreads = 1;
        if (sensorOptions.fixedStack) config.source = *sensorOptions.fixedStack;
        config.ledFadingProfile = std::move(sensorOptions.ledFading);
        camera = sim::SimCameraRegistry::instance().add(config);
        board->AttachCamera(camera);
    }
    std::string port() const { return std::to_string(board->TcpPort()); }

    std::unique_ptr<corvane_sim::SimProjectorBoard> board;
    std::shared_ptr<sim::SimCameraModel> camera;
};

}  // namespace iqs::test
