// Writes a rendered measurement into the working directory for the Python host: a plane at 450 mm seen by the
// standard simulated sensor binned to 306 x 256, as "plane.stack", "plane.sdb" and "plane.xml".
#include <exception>
#include <iostream>
#include <string>

#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

int main() {
    try {
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = "plane.sdb";
        options.renderThreads = 2;
        for (const char* name : {"Median", "PMedian", "Mean", "FOutliers", "SOR", "MSAL", "MSAL2"})
            options.settings.push_back({std::string("Processing/") + name + ":Enabled", "off"});
        const auto measurement = corvane_sim::MakeOfflineMeasurement(sim::SimSensor::standard().resampled(306, 256),
                                                                     sim::Scene::plane(450.0), options);
        corvane_sim::SaveOfflineMeasurement(measurement, "plane.stack", "plane.xml");
    } catch (const std::exception& error) {
        std::cerr << "render failed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
