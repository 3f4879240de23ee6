// A test-only shared library that lets a Python host attach the end-to-end hosts' simulated sensor to the simulated
// camera SDKs: load it with RTLD_GLOBAL before the SDK's own calls, so that the SDK and this library share one
// registry of simulated cameras. Not part of the SDK.
#include <exception>
#include <memory>

#include "../SimulatedSensor.h"

namespace {
std::unique_ptr<objapitest::SimulatedSensor> attached;
}  // namespace

/// Attaches the simulated sensor (its database written to "sensor.sdb" in the working directory); 0 on success,
/// 1 when it could not be made.
extern "C" __attribute__((visibility("default"))) int SimulatedSensorAttach() {
    try {
        attached.reset();
        attached = std::make_unique<objapitest::SimulatedSensor>();
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

/// Removes the simulated sensor's camera and board.
extern "C" __attribute__((visibility("default"))) void SimulatedSensorDetach() { attached.reset(); }
