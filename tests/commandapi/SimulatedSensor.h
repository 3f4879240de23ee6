// A simulated sensor for the command API tests: a Spinnaker camera and its LIMA board on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"

namespace iqs::test {

/// One simulated sensor: a Spinnaker camera and its board, whose factory document names the camera.
struct SimulatedSensor {
    SimulatedSensor(uint32_t cameraSerial, const std::string& sensorSerial) {
        board = std::make_unique<corvane_sim::SimProjectorBoard>();
        FactoryDocument factory;
        factory.cameraSerial = std::to_string(cameraSerial);
        factory.sensorSerial = sensorSerial;
        board->SetFactorySettings(factory.xml());
        board->SetUserSettings(UserDocument{}.xml());
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", cameraSerial,
                                            sim::SimInterface::GigE);
        std::get<sim::SimSceneSource>(config.source).renderThreads = 1;
        camera = sim::SimCameraRegistry::instance().add(config);
    }
    std::string port() const { return std::to_string(board->TcpPort()); }
    /// Command lines the board received, without the watchdog's temperature polls.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        for (const auto& line : board->ReceivedCommands())
            if (line != "GetTemperature") lines.push_back(line);
        return lines;
    }

    std::unique_ptr<corvane_sim::SimProjectorBoard> board;
    std::shared_ptr<sim::SimCameraModel> camera;
};

}  // namespace iqs::test
