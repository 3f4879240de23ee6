// Point-cloud-processor exports on a rendered measurement loaded through the API.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace {

using objapitest::lastError;

// The distance of the rendered plane; every valid z is expected within 0.02 of it.
constexpr double kPlaneDistance = 450.0;

class ObjectApiProcessorTest : public objapitest::ObjectApiTest {
protected:
    // Runs once before all cases. It renders the plane measurement and writes the database, stack
    // and settings files.
    static void SetUpTestSuite() {
        // Records the set-up's directory before any case moves to its own, so the paths below keep
        // pointing at the written files.
        folder() = std::filesystem::current_path();
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = databasePath();
        options.renderThreads = 2;
        // Each named filter is switched off in the settings saved with the measurement.
        for (const char* name : {"Median", "PMedian", "Mean", "FOutliers", "SOR", "MSAL", "MSAL2"})
            options.settings.push_back({std::string("Processing/") + name + ":Enabled", "off"});
        // The sensor is resampled to 306 columns by 256 rows, the size the cloud and the phase
        // image are checked against.
        const auto m = corvane_sim::MakeOfflineMeasurement(sim::SimSensor::standard().resampled(kColumns, kRows),
                                                           sim::Scene::plane(kPlaneDistance), options);
        corvane_sim::SaveOfflineMeasurement(m, stackPath(), settingsPath());
    }
    // Made once for the suite, in the working directory of its set-up (each case runs in a directory of its own).
    static std::filesystem::path& folder() {
        // A function-local static, so the static set-up and each case's SetUp share one path.
        static std::filesystem::path path;
        return path;
    }
    static std::string databasePath() { return (folder() / "plane.sdb").string(); }
    static std::string stackPath() { return (folder() / "plane.stack").string(); }
    static std::string settingsPath() { return (folder() / "plane.xml").string(); }

    // For each case, loads the stack, then the database through the settings' own database handle,
    // then the settings file, and creates a processor.
    void SetUp() override {
        ObjectApiTest::SetUp();
        stack_ = make(CreateImageStack);
        ASSERT_EQ(ImageStackLoad(stack_, stackPath().c_str()), -1) << lastError();
        settings_ = make(CreateSensorSettings);
        void* database = nullptr;
        ASSERT_EQ(SettingsSensorDatabase(settings_, &database), -1);
        ASSERT_EQ(SensorDBLoadPath(database, databasePath().c_str()), -1) << lastError();
        ASSERT_EQ(SettingsLoadPath(settings_, settingsPath().c_str()), -1) << lastError();
        processor_ = make(CreatePointCloudProcessor);
    }

    static constexpr int kColumns = 306;
    static constexpr int kRows = 256;
    void* stack_ = nullptr;
    void* settings_ = nullptr;
    void* processor_ = nullptr;
};

TEST_F(ObjectApiProcessorTest, ProcessGivesThePlaneOfTheScene) {
    void* cloud = nullptr;
    ASSERT_EQ(PointCloudProcessorProcess(processor_, stack_, settings_, &cloud), -1) << lastError();
    PointCloudParams params{};
    unsigned size = sizeof params;
    ASSERT_EQ(PointCloudGetParams(cloud, &params, &size), -1);
    ASSERT_EQ(params.width, unsigned(kColumns));
    ASSERT_EQ(params.height, unsigned(kRows));
    // More than half of 306 * 256 = 78336, that is more than 39168 points.
    EXPECT_GT(params.validPointCount, kColumns * kRows / 2);
    std::vector<float> records(size_t(kColumns) * kRows * 4);
    ASSERT_EQ(PointCloudGetDataBufferCopy(cloud, records.data()), -1);
    long long valid = 0;
    double worst = 0.0;
    // Four floats per point with z at offset 2; a z of -1 marks an invalid point, as in the
    // point-cloud tests.
    for (size_t i = 0; i < records.size(); i += 4) {
        if (records[i + 2] == -1.0f) continue;
        ++valid;
        worst = std::max(worst, std::abs(records[i + 2] - kPlaneDistance));
    }
    // The points counted here must agree with the count the params report.
    EXPECT_EQ(valid, params.validPointCount);
    EXPECT_LT(worst, 0.02);
}

TEST_F(ObjectApiProcessorTest, ImagesAreNewFramesOnEveryCall) {
    void* cloud = nullptr;
    ASSERT_EQ(PointCloudProcessorProcess(processor_, stack_, settings_, &cloud), -1) << lastError();
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(PointCloudProcessorGetGCImage(processor_, &first), -1) << lastError();
    ASSERT_EQ(PointCloudProcessorGetGCImage(processor_, &second), -1);
    // Each call hands back a new frame handle, even with no processing in between.
    EXPECT_NE(first, second);
    void* mask = nullptr;
    void* phase = nullptr;
    ASSERT_EQ(PointCloudProcessorGetMaskImage(processor_, &mask), -1) << lastError();
    ASSERT_EQ(PointCloudProcessorGetPhaseImage(processor_, &phase), -1) << lastError();
    FrameParams params{};
    uint32_t size = 32;
    ASSERT_EQ(FrameGetParams(phase, &params, &size), -1);
    EXPECT_EQ(params.width, unsigned(kColumns));
    // The phase image is 16-bit and as wide as the cloud.
    EXPECT_EQ(params.bitsPerPixel, 16u);
}

TEST_F(ObjectApiProcessorTest, MaskAndHandleFailures) {
    void* cloud = nullptr;
    // A null mask answers 102, the same code as an unknown handle.
    EXPECT_EQ(PointCloudProcessorProcessWithMask(processor_, stack_, settings_, nullptr, &cloud), 102);
    int unknown = 0;
    // The address of an int is not a registered settings handle, so the call answers 102 and cloud
    // stays null.
    EXPECT_EQ(PointCloudProcessorProcess(processor_, stack_, &unknown, &cloud), 102);
    EXPECT_EQ(cloud, nullptr);
    // A mask of another size is refused by the processing.
    void* smallMask = make(CreateFrame);
    EXPECT_EQ(PointCloudProcessorProcessWithMask(processor_, stack_, settings_, smallMask, &cloud), 3);
    EXPECT_EQ(cloud, nullptr);
    // An empty stack is refused too.
    void* empty = make(CreateImageStack);
    EXPECT_EQ(PointCloudProcessorProcess(processor_, empty, settings_, &cloud), 3);
    EXPECT_EQ(cloud, nullptr);
}

}  // namespace
