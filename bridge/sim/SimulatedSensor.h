// A simulated Lumetra sensor inside this process: a simulated Spinnaker camera and the simulated LIMA board that
// serves its settings documents and sensor database and fires the camera on each software trigger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/SimCameraModel.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"

namespace pellwick {

/// \brief Attaches one simulated camera to this process and serves the board protocol for it on a loopback port.
/// The camera registry is per process, so the bridge meets this sensor only when it runs in the same process.
/// Thread safety: construct and destroy on one thread; the board serves on its own thread.
class SimulatedSensor {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t boardPort = 32001;  ///< the port Corvane_Connect is given by the bridge; 0 picks a free one
        int width = 640;                  ///< camera image size over the whole field of view (width a multiple of 16, height of 4)
        int height = 512;
        std::uint32_t cameraSerial = 17001234;
        int framesPerTrigger = 28;
    };

    /// Throws when the board cannot bind its port or the camera cannot be attached.
    explicit SimulatedSensor(Options options);
    ~SimulatedSensor();
    SimulatedSensor(const SimulatedSensor&) = delete;
    SimulatedSensor& operator=(const SimulatedSensor&) = delete;

    corvane_sim::SimProjectorBoard& board() { return *board_; }
    const sim::SimCameraModel& camera() const { return *camera_; }
    const Options& options() const { return options_; }
    /// The documents the board serves.
    const std::string& factoryDocument() const { return factory_; }
    const std::string& userDocument() const { return user_; }
    /// Renders the camera's frames for its settings now and the board's LED power, as a stack trigger and the
    /// live picture show them, so that the first acquisition takes them from the camera's cache. Call once the
    /// sensor connection has set the camera up.
    void prepareFirstAcquisition();

private:
    Options options_;
    sim::SimCameraRegistryScope scope_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
    std::string factory_;
    std::string user_;
};

}  // namespace pellwick
