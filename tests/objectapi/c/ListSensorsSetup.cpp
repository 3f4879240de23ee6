// Attaches the simulated cameras of the C host ListSensors before its main runs: a Spinnaker camera, and a
// FlyCapture2 camera with the simulated projector board on its serial line.
#include <memory>

#include "TempWorkingDirectory.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimSerialBoard.h"

extern "C" {
unsigned SimulatedSpinnakerSerial(void) { return 31001; }
unsigned SimulatedFlyCaptureSerial(void) { return 31002; }
}

namespace {

sim::SimCameraConfig config(sim::SimSdk sdk, const char* model, unsigned serial, sim::SimInterface interface) {
    sim::SimCameraConfig camera;
    camera.sdk = sdk;
    camera.model = model;
    camera.serial = serial;
    camera.interface = interface;
    sim::SimSceneSource source;
    source.renderThreads = 1;
    camera.source = source;
    return camera;
}

struct SimulatedSensors {
    SimulatedSensors() {
        sim::SimCameraRegistry::instance().clear();
        sim::SimCameraRegistry::instance().add(config(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M",
                                                      SimulatedSpinnakerSerial(), sim::SimInterface::GigE));
        board = std::make_unique<sim::SimSerialBoard>();
        board->addCamera(config(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-51S5M", SimulatedFlyCaptureSerial(),
                                sim::SimInterface::Usb3));
    }
    ~SimulatedSensors() { sim::SimCameraRegistry::instance().clear(); }

    objapitest::TempWorkingDirectory directory;
    std::unique_ptr<sim::SimSerialBoard> board;
};

const SimulatedSensors sensors;

}  // namespace
