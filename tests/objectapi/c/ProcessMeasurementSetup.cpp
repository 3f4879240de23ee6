// Renders the measurement of the C host ProcessMeasurement before its main runs: a plane at 450 mm seen by the
// standard simulated sensor binned to 306 x 256, written as stack, sensor database and settings files.
#include <string>
#include <vector>

#include "TempWorkingDirectory.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

extern "C" {
double SimulatedPlaneDistance(void) { return 450.0; }
}

namespace {

struct RenderedMeasurement {
    RenderedMeasurement() {
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = "plane.sdb";
        options.renderThreads = 2;
        // The point filters are off, so every point is the triangulation's own.
        for (const char* name : {"Median", "PMedian", "Mean", "FOutliers", "SOR", "MSAL", "MSAL2"})
            options.settings.push_back({std::string("Processing/") + name + ":Enabled", "off"});
        const auto measurement = corvane_sim::MakeOfflineMeasurement(
            sim::SimSensor::standard().resampled(306, 256), sim::Scene::plane(SimulatedPlaneDistance()), options);
        corvane_sim::SaveOfflineMeasurement(measurement, "plane.stack", "plane.xml");
    }
    objapitest::TempWorkingDirectory directory;
};

const RenderedMeasurement measurement;

}  // namespace
