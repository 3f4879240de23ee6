// An offline connection that reprocesses one rendered measurement of a scene (a plane unless a suite names another),
// made once per suite, with its database and processing settings loaded as a host loads them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "reconstruction/ReconstructionTestSupport.h"

namespace iqs::test {

/// The measurement's files in the working directory are named after the running suite. A suite of another scene
/// measures it in its own SetUpTestSuite with MeasureScene.
class ReprocessedPlaneTest : public OfflineConnectionTest {
public:
    // Coarser sensors lose the finest Gray-code stripes.
    static constexpr int kColumns = 306;
    static constexpr int kRows = 256;
    static constexpr int kPoints = kColumns * kRows;
    static constexpr double kPlaneDistance = 450.0;

    /// The sensor every suite measures with: the whole field of the standard sensor, coarser.
    static sim::SimSensor Sensor() { return sim::SimSensor::standard().resampled(kColumns, kRows); }

protected:
    static std::string file(const char* extension) {
        std::string suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
        std::replace(suite.begin(), suite.end(), '/', '_');  // parameterised suites carry their prefix
        return (std::filesystem::current_path() / (suite + extension)).string();
    }
    static void SetUpTestSuite() { MeasureScene(sim::Scene::plane(kPlaneDistance)); }
    static void MeasureScene(const sim::Scene& scene) {
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = file(".sdb");
        options.renderThreads = 2;
        scene_ = scene;
        measurement_ =
            std::make_unique<corvane_sim::OfflineMeasurement>(recontest::MeasureCloud(Sensor(), scene, options));
    }
    static void TearDownTestSuite() {
        if (measurement_) std::filesystem::remove(measurement_->databasePath);
        measurement_.reset();
        scene_.reset();
    }
    void SetUp() override {
        OfflineConnectionTest::SetUp();
        connection_ = commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
        ASSERT_EQ(connection_->LoadSensorDatabase(measurement_->databasePath), CommandApiResult_Ok);
        // The processing settings the measurement was made for, as a host loads them from a settings file.
        const std::string settingsPath = file(".xml");
        measurement_->settings->Save(settingsPath);
        connection_->Settings()->Load(settingsPath);
        std::filesystem::remove(settingsPath);
    }
    void TearDown() override {
        connection_.reset();
        OfflineConnectionTest::TearDown();
    }
    /// Camera mode 3D with the rendered stack loaded.
    void loadStack() {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        connection_->SetLastImageStack(measurement_->stack);
    }

    static inline std::unique_ptr<corvane_sim::OfflineMeasurement> measurement_;
    static inline std::optional<sim::Scene> scene_;
    std::shared_ptr<commandapi::DeviceInterface> connection_;
};

/// The demo's scene, a sphere resting on a plane, whose measurement spans 359 .. 481 mm, loaded in 3D camera mode.
/// The sphere's shadow and the image's border leave points unmeasured.
class ReprocessedSphereTest : public ReprocessedPlaneTest {
public:
    static constexpr double kNearest = 359.0;
    static constexpr double kFarthest = 481.0;

protected:
    static void SetUpTestSuite() { MeasureScene(sim::Scene::sphereOnPlane(480.0, 60.0)); }
    void SetUp() override {
        ReprocessedPlaneTest::SetUp();
        loadStack();
    }
};

}  // namespace iqs::test
