// The simulation's saved measurement (stack file, sensor database, internal settings file) gives the scene by every
// road a host takes: the command API offline with the stack and the database in either order, and the C++ API with
// the settings file loaded before or after the database, or with the database alone and default settings.
#include "sim/OfflineMeasurement.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "corvane/CorvaneApi.h"
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace {

constexpr double kPlane = 480.0;  // mm
constexpr double kRadius = 60.0;  // mm, the sphere rests on the plane
constexpr const char* kStack = "measurement.stack";
constexpr const char* kDatabase = "SimulatedSensor.sdb";
constexpr const char* kSettings = "settings.xml";

struct Cloud {
    int points = 0;                    // width x height
    std::vector<cv::Vec3d> measured;  // the points with a measurement
};

// The distance of \p p to the scene's surface: the plane or the sphere on it.
double sceneDistance(const cv::Vec3d& p) {
    const cv::Vec3d centre(0.0, 0.0, kPlane - kRadius);
    return std::min(std::abs(p[2] - kPlane), std::abs(cv::norm(p - centre) - kRadius));
}

Cloud fromCloud(const iqs::IPointCloud& cloud) {
    Cloud out;
    out.points = static_cast<int>(cloud.GetWidth() * cloud.GetHeight());
    for (int i = 0; i < out.points; ++i) {
        const iqs::Point3d p = cloud.GetPoint(i);
        if (p.z >= 0.0f) out.measured.emplace_back(p.x, p.y, p.z);
    }
    return out;
}

// The C++ API: a stack file, settings with the database loaded, a processor.
Cloud process(const std::shared_ptr<iqs::ISettings>& settings) {
    const std::shared_ptr<iqs::IImageStack> stack = iqs::Kernel().CreateImageStack();
    stack->Load(kStack);
    const std::shared_ptr<iqs::IPointCloud> cloud =
        iqs::Kernel().CreatePointCloudProcessor()->Process(stack, settings);
    EXPECT_TRUE(cloud);
    return cloud ? fromCloud(*cloud) : Cloud{};
}

Cloud cppSettingsBeforeDatabase() {
    const std::shared_ptr<iqs::ISettings> settings = iqs::Kernel().CreateSensorSettings();
    settings->Load(kSettings);
    EXPECT_EQ(settings->SensorDatabase()->Load(kDatabase, true), 0);
    return process(settings);
}

Cloud cppSettingsAfterDatabase() {
    const std::shared_ptr<iqs::ISettings> settings = iqs::Kernel().CreateSensorSettings();
    EXPECT_EQ(settings->SensorDatabase()->Load(kDatabase, true), 0);
    settings->Load(kSettings);
    return process(settings);
}

// The calibration alone, without the database's settings document: the settings stay the defaults.
Cloud cppDatabaseWithDefaultSettings() {
    const std::shared_ptr<iqs::ISettings> settings = iqs::Kernel().CreateSensorSettings();
    settings->SensorDatabase()->setCheckCRC(false);
    EXPECT_EQ(settings->SensorDatabase()->Load(kDatabase, false), 0);
    return process(settings);
}

int writeData(void* handle, const std::string& text) { return Corvane_WriteData(handle, text.c_str()); }

Cloud commandApi(const std::vector<std::string>& loads, int points) {
    Cloud out;
    void* handle = Corvane_Connect("OfflineMode", "", 0);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return out;
    for (const std::string& load : loads) EXPECT_EQ(writeData(handle, load), CommandApiResult_Ok) << load;
    EXPECT_EQ(writeData(handle, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<double> xyz(3 * static_cast<size_t>(points), 7.0);
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle, &buffers, 24 * points, nullptr, 0), CommandApiResult_Ok);
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
    out.points = points;
    for (int i = 0; i < points; ++i)
        if (xyz[3 * i + 2] >= 0.0) out.measured.emplace_back(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    return out;
}

// Writes the measurement as the reconstruction example saves it. \return its number of pixels.
int saveMeasurement() {
    // The standard sensor's whole view, binned, sees the sphere and the plane around it.
    const sim::SimSensor sensor = sim::SimSensor::standard().resampled(306, 256);
    corvane_sim::OfflineMeasurementOptions options;
    options.databasePath = kDatabase;
    options.renderThreads = 2;
    const corvane_sim::OfflineMeasurement measurement =
        corvane_sim::MakeOfflineMeasurement(sensor, sim::Scene::sphereOnPlane(kPlane, kRadius), options);
    corvane_sim::SaveOfflineMeasurement(measurement, kStack, kSettings);
    return sensor.camera().width() * sensor.camera().height();
}

TEST(SavedMeasurementTest, EveryRoadGivesTheScene) {
    const int points = saveMeasurement();
    const std::string loadStack = std::string("SetLoadImageStack=") + kStack;
    const std::string loadDatabase = std::string("SetLoadSdb=") + kDatabase;
    const struct {
        const char* name;
        std::function<Cloud()> road;
    } roads[] = {
        {"command API, database then stack", [&] { return commandApi({loadDatabase, loadStack}, points); }},
        {"command API, stack then database", [&] { return commandApi({loadStack, loadDatabase}, points); }},
        {"C++ API, settings file before the database", &cppSettingsBeforeDatabase},
        {"C++ API, settings file after the database", &cppSettingsAfterDatabase},
        {"C++ API, the database without its settings", &cppDatabaseWithDefaultSettings},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const Cloud cloud = road.road();
        ASSERT_EQ(cloud.points, points);
        // The plane fills the view: nearly every pixel measures.
        EXPECT_GT(cloud.measured.size(), static_cast<size_t>(points) * 9 / 10);
        size_t onScene = 0;
        double nearest = kPlane;
        for (const cv::Vec3d& p : cloud.measured) {
            if (sceneDistance(p) < 0.5) ++onScene;
            nearest = std::min(nearest, p[2]);
        }
        // All but the pixels on the sphere's silhouette lie on the scene; the sphere's top is 120 mm before the
        // plane.
        EXPECT_GT(onScene, cloud.measured.size() * 97 / 100);
        EXPECT_NEAR(nearest, kPlane - 2 * kRadius, 2.0);
    }
}

}  // namespace
