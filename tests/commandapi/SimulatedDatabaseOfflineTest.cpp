// The simulation's sensor database as a host meets it offline: its header names the camera whose stacks it
// calibrates, so a single stack that camera recorded reprocesses with it, from a stack file or a state.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "corvane/CorvaneApi.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimSensor.h"

namespace {

using iqs::test::writeData;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kPoints = kWidth * kHeight;
constexpr double kPlane = 450.0;
// A camera serial number other than the sensor's, as an online simulated sensor's camera has.
constexpr std::uint32_t kCameraSerial = 17009001;
// The Gray-code offset the default settings give the processor.
constexpr int kGcOffset = 52;

class SimulatedDatabaseOfflineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const sim::SimSensor sensor = sim::SimSensor::small(kWidth, kHeight);
        ASSERT_NE(sensor.identity().serialNumber, kCameraSerial);
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = kDatabase;
        options.renderThreads = 2;
        options.gcOffset = kGcOffset;
        const corvane_sim::OfflineMeasurement measurement =
            corvane_sim::MakeOfflineMeasurement(sensor, sim::Scene::plane(kPlane), options);
        // The stack as the sensor's camera records it, the database as the simulation writes it for that camera.
        measurement.stack->SetSerial(kCameraSerial);
        measurement.stack->Save(kStack);
        corvane_sim::SensorDatabaseWriter::WriteFile(corvane_sim::DatabaseContent(sensor, true, kCameraSerial),
                                                     kDatabase);
        // The state of the same stack, saved as a connection saves it.
        void* saving = connect();
        ASSERT_NE(saving, nullptr);
        ASSERT_EQ(writeData(saving, std::string("SetLoadImageStack=") + kStack), CommandApiResult_Ok);
        ASSERT_EQ(writeData(saving, "SetSaveAcquisitionState=simulated"), CommandApiResult_Ok);
        EXPECT_EQ(Corvane_Disconnect(saving), CommandApiResult_Ok);
    }
    void TearDown() override {
        for (const char* file : {kDatabase, kStack, "simulated.sta"}) std::filesystem::remove(file);
    }
    /// \return an offline connection with the database loaded, in 3D mode.
    static void* connect() {
        void* handle = Corvane_Connect("OfflineMode", "", 0);
        if (handle == nullptr) return nullptr;
        EXPECT_EQ(writeData(handle, std::string("SetLoadSdb=") + kDatabase), CommandApiResult_Ok);
        EXPECT_EQ(writeData(handle, "SetCameraMode=1"), CommandApiResult_Ok);
        return handle;
    }

    static constexpr const char* kDatabase = "simulated.sdb";
    static constexpr const char* kStack = "simulated.stack";
    iqs::test::SwitchFolderScope folder_;
};

TEST_F(SimulatedDatabaseOfflineTest, SingleStackOfTheSensorsCameraReprocessesWithTheDatabase) {
    const char* const loads[] = {"SetLoadImageStack=simulated.stack", "SetLoadAcquisitionState=simulated.sta"};
    for (const char* load : loads) {
        SCOPED_TRACE(load);
        void* offline = connect();
        ASSERT_NE(offline, nullptr);
        ASSERT_EQ(writeData(offline, load), CommandApiResult_Ok);
        std::vector<double> xyz(3 * static_cast<size_t>(kPoints), 7.0);
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        EXPECT_EQ(Corvane_GetPointCloud(offline, &buffers, 24 * kPoints, nullptr, 20000), CommandApiResult_Ok);
        int onPlane = 0;
        for (int i = 0; i < kPoints; ++i)
            if (xyz[3 * i + 2] != -1.0 && std::abs(xyz[3 * i + 2] - kPlane) < 0.05) ++onPlane;
        EXPECT_GT(onPlane, kPoints * 9 / 10);
        EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);
    }
}

}  // namespace
