// A simulated sensor whose LIMA board drives its Spinnaker camera (trigger, streaming, LED power), with modes sized
// to the camera's small sensor, for the command API tests that take frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"

namespace iqs::test {

struct DrivenSensor {
    static constexpr uint32_t kCameraSerial = 17001234;

    /// \param ledFading the camera's LED fading profile (SimCameraConfig::ledFadingProfile); empty: no fading.
    explicit DrivenSensor(std::vector<double> ledFading = {}) {
        corvane_sim::SimProjectorBoard::Options options;
        options.streamPeriod = std::chrono::milliseconds(20);
        board = std::make_unique<corvane_sim::SimProjectorBoard>(options);
        FactoryDocument factory;
        factory.cameraSerial = "1";  // another camera's: the modes are sized to this camera's sensor
        UserDocument user;
        user.ledPower = "16";
        board->SetFactorySettings(factory.xml());
        board->SetUserSettings(user.xml());
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", kCameraSerial,
                                            sim::SimInterface::GigE);
        std::get<sim::SimSceneSource>(config.source).renderThreads = 1;
        config.ledFadingProfile = std::move(ledFading);
        camera = sim::SimCameraRegistry::instance().add(config);
        board->AttachCamera(camera);
    }
    std::string port() const { return std::to_string(board->TcpPort()); }

    std::unique_ptr<corvane_sim::SimProjectorBoard> board;
    std::shared_ptr<sim::SimCameraModel> camera;
};

}  // namespace iqs::test
