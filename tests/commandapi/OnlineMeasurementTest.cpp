// The measurement road through Corvane_* against the simulated Spinnaker sensor: software triggers queue image
// stacks, Corvane_GetPointCloud turns them into the scene's points oldest first, and the live picture arrives through
// Corvane_GetCameraImage.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "commandapi/OnlineSensor.h"
#include "commandapi/ParameterSnapshot.h"
#include "commandapi/SensorStatus.h"
#include "corvane/IPointCloud.h"
#include "corvane/ISettings.h"
#include "sim/FaultPlan.h"
#include "sim/PixelPacking.h"

namespace {

using namespace std::chrono_literals;
using iqs::commandapi::SensorStatus;
using iqs::test::readData;
using iqs::test::writeData;

/// One cloud as the caller's columns.
struct Cloud {
    explicit Cloud(int points) : xyz(3 * static_cast<size_t>(points)), intensity(static_cast<size_t>(points)) {}
    std::vector<double> xyz;
    std::vector<uint16_t> intensity;
};

/// How far the measured points lie from the scene's surfaces.
struct Deviation {
    int measured = 0;
    double largest = 0.0;
    cv::Vec3d worst;  ///< the point farthest from the scene
};

class OnlineMeasurementTest : public iqs::test::OnlineSensorTest {
protected:
    void startMeasuring() {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    }
    int getCloud(Cloud& cloud) {
        PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
        return Corvane_GetPointCloud(handle_, &buffers, 26 * points(), nullptr, 20000);
    }
    /// Distance of every measured point to the nearest surface of the scene (planes and spheres).
    Deviation deviation(const Cloud& cloud) const {
        Deviation d;
        for (int i = 0; i < points(); ++i) {
            const cv::Vec3d p(cloud.xyz[3 * i], cloud.xyz[3 * i + 1], cloud.xyz[3 * i + 2]);
            if (p[2] == -1.0) continue;  // no measurement (filters keep x and y of the points they drop)
            double nearest = 1e9;
            for (const sim::Surface& surface : sensor_->Options().scene.surfaces()) {
                if (surface.kind == sim::SurfaceKind::Plane)
                    nearest = std::min(nearest, std::abs((p - surface.a).dot(surface.b)));
                else if (surface.kind == sim::SurfaceKind::Sphere)
                    nearest = std::min(nearest, std::abs(cv::norm(p - surface.a) - surface.radius));
            }
            if (nearest > d.largest) {
                d.largest = nearest;
                d.worst = p;
            }
            ++d.measured;
        }
        return d;
    }
    static double meanIntensity(const Cloud& cloud) {
        return std::accumulate(cloud.intensity.begin(), cloud.intensity.end(), 0.0) /
               static_cast<double>(cloud.intensity.size());
    }
};

TEST_F(OnlineMeasurementTest, ConnectLoadsTheSensorsOwnDatabase) {
    EXPECT_EQ(iqs::test::status(handle_) & SensorStatus::SensorDatabaseLoaded, SensorStatus::SensorDatabaseLoaded);
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
}

TEST_F(OnlineMeasurementTest, TriggeredStackBecomesTheScenesPlane) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 1u);
    Cloud cloud(points());
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
    const Deviation d = deviation(cloud);
    EXPECT_GT(d.measured, points() * 9 / 10);
    EXPECT_LT(d.largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(OnlineMeasurementTest, SixthQueuedStackIsRefusedAndCloudsComeOldestFirst) {
    startMeasuring();
    // Each stack is lit more brightly than the one before, so its cloud's (unnormalised) intensity tells which
    // stack it came from.
    const std::vector<std::string> brightness = {"6", "8", "10", "12", "14"};
    for (const std::string& light : brightness) {
        ASSERT_EQ(writeData(handle_, "SetLEDPower=" + light), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok) << light;
    }
    const auto fifth = connection_->LastImageStack();
    const size_t triggersSent = sensor_->Board().TriggerCount();
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_StackQueueFull);
    EXPECT_EQ(connection_->QueuedStacks(), iqs::commandapi::DeviceInterface::kMaxQueuedStacks);
    EXPECT_EQ(connection_->LastImageStack(), fifth);
    EXPECT_EQ(sensor_->Board().TriggerCount(), triggersSent);  // nothing was grabbed
    EXPECT_EQ(iqs::test::status(handle_) & SensorStatus::TriggerInProgress, 0);

    // After the LED commands, whose settings refresh would switch it on again.
    connection_->Settings()->Set("Processing:NormalizeTexture", "off");
    double previous = 0.0;
    for (const std::string& light : brightness) {
        Cloud cloud(points());
        ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok) << light;
        const Deviation d = deviation(cloud);
        EXPECT_GT(d.measured, points() * 9 / 10) << light;
        EXPECT_LT(d.largest, 0.02) << light;
        const double mean = meanIntensity(cloud);
        EXPECT_GT(mean, previous * 1.1) << light;
        previous = mean;
    }
    Cloud none(points());
    EXPECT_EQ(getCloud(none), CommandApiResult_NoData);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(OnlineMeasurementTest, StopEmptiesTheQueue) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 2u);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
    Cloud cloud(points());
    EXPECT_EQ(getCloud(cloud), CommandApiResult_NoData);
    // A new start measures again.
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    EXPECT_LT(deviation(cloud).largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStop"), CommandApiResult_Ok);
}

TEST_F(OnlineMeasurementTest, FailedStartLeavesNoRunningAcquisition) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    const std::string mode = connection_->Settings()->Get("StackAcquisition:Mode");
    connection_->Settings()->Set("StackAcquisition:Mode", "NoSuchMode");
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Exception);
    EXPECT_FALSE(connection_->AcquisitionRunning());
    EXPECT_EQ(iqs::test::status(handle_) & SensorStatus::AcquisitionRunning, 0);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_AcquisitionNotRunning);

    connection_->Settings()->Set("StackAcquisition:Mode", mode);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::status(handle_) & SensorStatus::AcquisitionRunning, SensorStatus::AcquisitionRunning);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    Cloud cloud(points());
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    EXPECT_LT(deviation(cloud).largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(OnlineMeasurementTest, StopEndsTheStartedModesGrabberAfterAModeSwitch) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
    EXPECT_FALSE(sensor_->Camera().acquiring());
    // The live picture starts from a stopped camera.
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    std::vector<unsigned char> image(static_cast<size_t>(points()));
    EXPECT_EQ(Corvane_GetCameraImage(handle_, image.data(), points(), nullptr, 20000), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    EXPECT_FALSE(sensor_->Camera().acquiring());
}

// "SetAcquisitionStart=0" runs beside a "SetTriggerSoftware" whose stack is still arriving: that trigger gets no
// stack. The frames its sequence still owed are uncertain after the capture stop; after the next start the first
// trigger waits for them only as long as the board needs for them, then gets a whole stack of its own.
TEST_F(OnlineMeasurementTest, CancelBesideATriggerCostsOnlyThatTrigger) {
    startMeasuring();
    sim::SimCameraModel& camera = sensor_->Camera();
    camera.holdDelivery(camera.stats().framesDelivered + 7);
    std::future<int> trigger =
        std::async(std::launch::async, [&] { return writeData(handle_, "SetTriggerSoftware"); });
    const bool held = camera.waitHeld(20s);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    ASSERT_TRUE(held);
    EXPECT_EQ(trigger.get(), CommandApiResult_NoImageStack);
    camera.releaseDelivery();

    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    Cloud cloud(points());
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    const Deviation d = deviation(cloud);
    EXPECT_GT(d.measured, points() * 9 / 10);
    EXPECT_LT(d.largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

// The image-stack dump would take the camera's frames and stop its capture: while the connection acquires it is
// refused and the acquisition goes on; stopped, the dump grabs and the connection measures again afterwards.
TEST_F(OnlineMeasurementTest, ImageStackDumpLeavesTheConnectionsAcquisitionRunning) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    std::vector<short> dump(28 * static_cast<size_t>(points()));
    EXPECT_EQ(Corvane_GetImageStack(handle_, dump.data(), 28), CommandApiResult_AcquisitionRunning);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    for (int i = 0; i < 2; ++i) {
        Cloud cloud(points());
        ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok) << i;
        EXPECT_LT(deviation(cloud).largest, 0.02) << i;
    }
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);

    const int dumped = Corvane_GetImageStack(handle_, dump.data(), 28);
    EXPECT_TRUE(dumped == CommandApiResult_Ok || dumped == CommandApiResult_NoData) << dumped;  // it grabbed
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    Cloud cloud(points());
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    EXPECT_LT(deviation(cloud).largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

// While the dump drives the device the connection cannot start: its start would take the dump's frames.
TEST_F(OnlineMeasurementTest, NoStartWhileTheDeviceIsLentToTheDump) {
    ASSERT_TRUE(connection_->LendDevice());
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_AcquisitionRunning);
    EXPECT_FALSE(connection_->AcquisitionRunning());
    connection_->ReturnDevice();
    startMeasuring();
    EXPECT_FALSE(connection_->LendDevice());
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

// Auto exposure while the dump drives the device would take the dump's frames and light its LED: it is refused at
// once, and the LED, exposure, gain, camera mode and acquisition stay as they were.
TEST_F(OnlineMeasurementTest, AutoExposureDuringTheImageStackDumpTouchesNothing) {
    ASSERT_EQ(writeData(handle_, "SetGain=1"), CommandApiResult_Ok);
    const std::vector<std::string> before = iqs::test::parameterSnapshot(*connection_);
    // The board answers the dump's trigger late (within the link's 1 s wait), so the dump holds the device meanwhile.
    corvane_sim::FaultPlan slowTrigger;
    slowTrigger.commandDelay["SetTriggerSoftware"] = 600ms;
    sensor_->Board().SetFaultPlan(slowTrigger);
    const size_t seen = sensor_->Board().ReceivedCommands().size();
    const auto triggered = [&] {
        const std::vector<std::string> lines = sensor_->Board().ReceivedCommands();
        return std::find(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), "SetTriggerSoftware") !=
               lines.end();
    };
    std::vector<short> dump(28 * static_cast<size_t>(points()));
    // The dump's own result is not looked at: whether its late answer beats the link's wait depends on the load.
    std::thread dumper([&] { Corvane_GetImageStack(handle_, dump.data(), 28); });
    while (!triggered() &&
           sensor_->Board().WaitForCommands(sensor_->Board().ReceivedCommands().size() + 1, 10s)) {
    }
    EXPECT_TRUE(triggered());
    EXPECT_TRUE(connection_->DeviceLent());
    EXPECT_EQ(writeData(handle_, "SetAutoExposure"), CommandApiResult_AcquisitionRunning);
    const std::vector<std::string> during = sensor_->Board().ReceivedCommands();
    const std::vector<std::string> after = iqs::test::parameterSnapshot(*connection_);
    dumper.join();
    EXPECT_EQ(std::count(during.begin() + static_cast<std::ptrdiff_t>(seen), during.end(), "SetLED=1"), 0);
    EXPECT_EQ(after, before);  // exposure, gain and every other parameter
    EXPECT_EQ(connection_->CameraMode(), 0);
    EXPECT_FALSE(connection_->AcquisitionRunning());
}

// "SaveImageStackPNG" after a trigger writes the camera's packed 12-bit images as 16-bit PNGs in the sequence's order,
// each value shifted up by four bits.
TEST_F(OnlineMeasurementTest, SavedStackPngsHoldTheCamerasTwelveBitImagesShiftedUpByFour) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SaveImageStackPNG=grabbed"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    sim::SimCameraModel& camera = sensor_->Camera();
    const sim::SimCameraSettings settings = camera.settings();
    ASSERT_EQ(settings.pixelFormat, sim::SimPixelFormat::Mono12Packed);
    camera.setLedBrightness(1.0);  // the sequence's: the board's LED power is the nominal one
    for (int i = 0; i < 28; ++i) {
        const cv::Mat png = cv::imread("grabbed_" + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(png.type(), CV_16UC1) << i;
        const cv::Mat expected =
            sim::unpackRaw12(camera.frameBytes(settings, 28, i), settings.region.height, settings.region.width, true);
        EXPECT_EQ(cv::norm(png, expected, cv::NORM_INF), 0.0) << i;
    }
    EXPECT_FALSE(std::filesystem::exists("grabbed_28.png"));
}

/// The command reference's "Measuring" recipe on a sensor whose database file is not in the working folder, as for a
/// host that has never loaded it: the connect finds no database, a cloud answers -105 until one is loaded, and each
/// of the recipe's two loads (from the sensor, or from a file the host keeps elsewhere) makes the clouds the scene's.
struct DatabaseLoad {
    const char* name;
    bool fromFile;  ///< "SetLoadSdb=<file>"; otherwise "SetLoadSdbFromSensor"
};

class MeasuringRecipeTest : public OnlineMeasurementTest, public ::testing::WithParamInterface<DatabaseLoad> {
protected:
    void SetUp() override {
        sensorOptions_.databaseInWorkingFolder = false;
        OnlineMeasurementTest::SetUp();
    }
};

TEST_P(MeasuringRecipeTest, CloudsNeedTheDatabaseLoadedFirst) {
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    Cloud cloud(points());
    EXPECT_EQ(getCloud(cloud), CommandApiResult_SensorDatabaseError);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);

    std::string load = "SetLoadSdbFromSensor";
    if (GetParam().fromFile) {
        std::filesystem::create_directory("calibration");
        const std::string file = "calibration/" + sensor_->DatabaseFile();
        sensor_->WriteDatabase(file);
        load = "SetLoadSdb=" + file;
    }
    testing::internal::CaptureStdout();  // the download's progress
    const int loaded = writeData(handle_, load);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, CommandApiResult_Ok) << load;
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    const Deviation d = deviation(cloud);
    EXPECT_GT(d.measured, points() * 9 / 10);
    EXPECT_LT(d.largest, 0.02);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

const DatabaseLoad kDatabaseLoads[] = {{"FromTheSensor", false}, {"FromAFile", true}};
INSTANTIATE_TEST_SUITE_P(Loads, MeasuringRecipeTest, ::testing::ValuesIn(kDatabaseLoads),
                         [](const ::testing::TestParamInfo<DatabaseLoad>& info) { return info.param.name; });

/// A sphere resting on the plane, seen by a larger camera.
class OnlineSphereTest : public OnlineMeasurementTest {
protected:
    void SetUp() override {
        sensorOptions_.width = 128;
        sensorOptions_.height = 96;
        sensorOptions_.scene = sim::Scene::sphereOnPlane(480.0, 5.0);
        OnlineMeasurementTest::SetUp();
    }
};

TEST_F(OnlineSphereTest, CloudLiesOnTheSphereAndThePlane) {
    startMeasuring();
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    Cloud cloud(points());
    ASSERT_EQ(getCloud(cloud), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);

    // Pixels on the sphere's outline see both surfaces; away from it each point lies on its own surface.
    const sim::Surface& sphere = sensor_->Options().scene.surfaces().at(1);
    ASSERT_EQ(sphere.kind, sim::SurfaceKind::Sphere);
    constexpr double kOutline = 0.5;  // mm either side of the outline, across the optical axis
    std::vector<double> all;
    double planeLargest = 0.0;
    double sphereLargest = 0.0;
    int onPlane = 0;
    int onSphere = 0;
    for (int i = 0; i < points(); ++i) {
        const cv::Vec3d p(cloud.xyz[3 * i], cloud.xyz[3 * i + 1], cloud.xyz[3 * i + 2]);
        if (p[2] == -1.0) continue;
        const double fromPlane = std::abs(p[2] - 480.0);
        const double fromSphere = std::abs(cv::norm(p - sphere.a) - sphere.radius);
        all.push_back(std::min(fromPlane, fromSphere));
        const double axial = std::hypot(p[0], p[1]);
        if (axial > sphere.radius + kOutline) {
            planeLargest = std::max(planeLargest, fromPlane);
            ++onPlane;
        } else if (axial < sphere.radius - kOutline) {
            sphereLargest = std::max(sphereLargest, fromSphere);
            ++onSphere;
        }
    }
    ASSERT_GT(all.size(), static_cast<size_t>(points() / 2));
    EXPECT_GT(onPlane, points() / 10);
    EXPECT_GT(onSphere, points() / 10);
    EXPECT_LT(planeLargest, 0.02);
    EXPECT_LT(sphereLargest, 0.15);
    std::sort(all.begin(), all.end());
    // Most points lie on their surface to within a micrometre; the steep rim of the sphere is measured worse.
    EXPECT_LT(all[all.size() / 2], 0.005);
    EXPECT_LT(all[all.size() * 9 / 10], 0.1);
}

/// The live picture: 2D camera mode, frames streamed by the board.
class OnlineCameraImageTest : public iqs::test::OnlineSensorTest {
protected:
    /// The frame the camera delivers while streaming (image 0 of the pattern sequence), in 8 bits.
    cv::Mat renderedImage() {
        sim::SimCameraModel& camera = sensor_->Camera();
        const sim::SimCameraSettings settings = camera.settings();
        const std::vector<uint8_t> bytes = camera.frameBytes(settings, 28, 0);
        const int rows = settings.region.height;
        const int columns = settings.region.width;
        cv::Mat image;
        switch (settings.pixelFormat) {
            case sim::SimPixelFormat::Mono8: image = cv::Mat(rows, columns, CV_8U, const_cast<uint8_t*>(bytes.data())).clone(); break;
            case sim::SimPixelFormat::Mono12Packed:
                sim::unpackRaw12(bytes, rows, columns, true).convertTo(image, CV_8U, 1.0 / 256.0);
                break;
            case sim::SimPixelFormat::Mono16:
                cv::Mat(rows, columns, CV_16U, const_cast<uint8_t*>(bytes.data())).convertTo(image, CV_8U, 1.0 / 256.0);
                break;
        }
        return image;
    }
    int getImage(std::vector<unsigned char>& buffer) {
        return Corvane_GetCameraImage(handle_, buffer.data(), static_cast<int>(buffer.size()), nullptr, 20000);
    }
};

TEST_F(OnlineCameraImageTest, LivePictureIsTheCamerasFrame) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    std::vector<unsigned char> buffer(static_cast<size_t>(points()) + 1, 7);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(getImage(buffer), CommandApiResult_Ok) << i;
        const cv::Mat expected = renderedImage();
        ASSERT_EQ(static_cast<int>(expected.total()), points());
        const cv::Mat received(expected.rows, expected.cols, CV_8U, buffer.data());
        EXPECT_LE(cv::norm(received, expected, cv::NORM_INF), 1.0) << i;
        EXPECT_GT(cv::mean(received)[0], 10.0) << i;  // a lit picture, not a dark one
        EXPECT_EQ(buffer.back(), 7) << i;
    }
    const cv::Mat last = connection_->LastCameraImage();
    ASSERT_EQ(last.total(), static_cast<size_t>(points()));
    EXPECT_TRUE(std::equal(last.data, last.data + last.total(), buffer.begin()));
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(OnlineCameraImageTest, UndistortedPictureFollowsTheDistortionCommand) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraImageDistortion=undistorted"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    std::vector<unsigned char> buffer(static_cast<size_t>(points()));
    ASSERT_EQ(getImage(buffer), CommandApiResult_Ok);
    const cv::Mat rendered = renderedImage();
    cv::Mat expected;
    cv::undistort(rendered, expected, connection_->CameraMatrix(), connection_->DistortionCoefficients());
    const cv::Mat received(rendered.rows, rendered.cols, CV_8U, buffer.data());
    EXPECT_EQ(connection_->CameraImageMode(), 1);
    EXPECT_LE(cv::norm(received, expected, cv::NORM_INF), 1.0);

    ASSERT_EQ(writeData(handle_, "SetCameraImageDistortion=normal"), CommandApiResult_Ok);
    ASSERT_EQ(getImage(buffer), CommandApiResult_Ok);
    EXPECT_LE(cv::norm(received, renderedImage(), cv::NORM_INF), 1.0);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(OnlineCameraImageTest, StopLeavesNoPictureToTake) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    std::vector<unsigned char> buffer(static_cast<size_t>(points()));
    ASSERT_EQ(getImage(buffer), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    iqs::commandapi::DeviceInterface::CameraImageWait() = 100ms;
    EXPECT_EQ(getImage(buffer), CommandApiResult_Timeout);
    EXPECT_EQ(Corvane_GetCameraImage(handle_, buffer.data(), points() - 1, nullptr, 20000),
              CommandApiResult_Timeout);
}

TEST_F(OnlineCameraImageTest, ThreeDimensionalModeTakesNoPicture) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    std::vector<unsigned char> buffer(static_cast<size_t>(points()));
    EXPECT_EQ(getImage(buffer), CommandApiResult_WrongCameraMode);
}

}  // namespace
