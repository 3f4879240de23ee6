// Prepares the C host MeasureEndToEnd before its main runs: a temporary working directory holding the simulated
// sensor's database, and the simulated sensor itself.
#include "../SimulatedSensor.h"
#include "TempWorkingDirectory.h"

namespace {

struct Setup {
    objapitest::TempWorkingDirectory directory;
    objapitest::SimulatedSensor sensor;
};

const Setup setup;

}  // namespace
