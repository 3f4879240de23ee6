// The grabber exports against the simulated sensor of either vendor (a camera looking at a plane): a measurement
// taken while a live stream runs, and a live stream that outlives the stack grabber's stop and destruction.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "SimulatedSensor.h"
#include "sim/SimCameraModel.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::eventually;
using objapitest::lastError;

enum class Vendor { FlyCapture, Spinnaker };

// Frames the live listener received (a frame callback has no context of its own).
std::atomic<int> gLiveFrames{0};
void countLiveFrame(void*) { ++gLiveFrames; }

class ObjectApiGrabberTest : public objapitest::ObjectApiTest, public ::testing::WithParamInterface<Vendor> {
protected:
    void SetUp() override {
        ObjectApiTest::SetUp();
        if (GetParam() == Vendor::FlyCapture)
            flyCapture_ = std::make_unique<objapitest::SimulatedSensor>();
        else
            spinnaker_ = std::make_unique<objapitest::SimulatedSpinnakerSensor>();
        void** devices = nullptr;
        int count = 0;
        ASSERT_EQ(GetDeviceList(&devices, &count), -1) << lastError();
        ASSERT_EQ(count, 1);
        device_ = devices[0];
        if (spinnaker_)
            spinnaker_->connect(device_);
        else
            ASSERT_EQ(DeviceConnect(device_), -1) << lastError();
        bool connected = false;
        ASSERT_EQ(DeviceConnected(device_, &connected), -1) << lastError();
        ASSERT_TRUE(connected);
        gLiveFrames = 0;
    }
    void TearDown() override {
        ObjectApiTest::TearDown();
        flyCapture_.reset();
        spinnaker_.reset();
    }

    bool grabbing(void* grabber) {
        bool value = true;
        EXPECT_EQ(ContinuousFrameGrabberGrabbing(grabber, &value), -1) << lastError();
        return value;
    }
    /// Waits until the board runs (or no longer runs) its stream of single-frame triggers.
    bool boardStreamingBecomes(bool running) {
        return eventually([&] {
            if (flyCapture_) {
                flyCapture_->board->waitIdle(5s);
                return flyCapture_->board->acquisitionRunning() == running;
            }
            return spinnaker_->board->Streaming() == running;
        });
    }
    /// The live stream goes on: more frames reach its listener, and its grabber says so.
    void expectLiveStream(void* live) {
        const int seen = gLiveFrames.load();
        EXPECT_TRUE(eventually([&] { return gLiveFrames.load() >= seen + 3; })) << "no live frames after " << seen;
        EXPECT_TRUE(grabbing(live));
        EXPECT_TRUE(boardStreamingBecomes(true));
    }
    /// Valid points of the cloud the sensor's database makes of \p stack.
    int64_t validPoints(void* stack) {
        void* settings = nullptr;
        void* database = nullptr;
        void* cloud = nullptr;
        EXPECT_EQ(DeviceGetSettings(device_, &settings), -1) << lastError();
        EXPECT_EQ(SettingsSensorDatabase(settings, &database), -1) << lastError();
        EXPECT_EQ(SensorDBLoadPath(database, "sensor.sdb"), -1) << lastError();
        void* processor = make(CreatePointCloudProcessor);
        if (PointCloudProcessorProcess(processor, stack, settings, &cloud) != -1) return -1;
        PointCloudParams params{};
        unsigned size = sizeof params;
        EXPECT_EQ(PointCloudGetParams(cloud, &params, &size), -1) << lastError();
        return params.validPointCount;
    }
    static uint32_t frameCount(void* stack) {
        ImageStackParams params{};
        uint32_t size = sizeof params;
        EXPECT_EQ(ImageStackGetParams(stack, &params, &size), -1) << lastError();
        return params.frameCount;
    }

    std::unique_ptr<objapitest::SimulatedSensor> flyCapture_;
    std::unique_ptr<objapitest::SimulatedSpinnakerSensor> spinnaker_;
    void* device_ = nullptr;
};

TEST_P(ObjectApiGrabberTest, MeasurementDuringALiveStreamEndsTheStreamAndMeasuresTheScene) {
    void* live = make(CreateContinuousFrameGrabber);
    void* listener = nullptr;
    ASSERT_EQ(CreateFrameListener(&listener, countLiveFrame), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberCaptureDevice(live, device_), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(live, listener), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
    EXPECT_TRUE(grabbing(live));
    EXPECT_TRUE(boardStreamingBecomes(true));

    void* stacks = make(CreateImageStackGrabber);
    ASSERT_EQ(ImageStackGrabberCaptureDevice(stacks, device_), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(stacks), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
    EXPECT_TRUE(boardStreamingBecomes(false));

    void* stack = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(stacks, &stack), -1) << lastError();
    EXPECT_EQ(frameCount(stack), 28u);
    // The database is that of the FlyCapture2 sensor's scene and settings.
    if (flyCapture_) {
        EXPECT_GT(validPoints(stack), int64_t{objapitest::kWidth} * objapitest::kHeight / 2);
    }

    // Stopping the live grabber leaves the device to the stack grabber.
    EXPECT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
    void* again = nullptr;
    EXPECT_EQ(ImageStackGrabberGrab(stacks, &again), -1) << lastError();

    // The live grabber started again keeps streaming through the stack grabber's stop.
    ASSERT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
    expectLiveStream(live);
    EXPECT_EQ(ImageStackGrabberStop(stacks), -1) << lastError();
    expectLiveStream(live);

    // And through the destruction of a started stack grabber that measured meanwhile.
    ASSERT_EQ(ImageStackGrabberStart(stacks), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
    void* third = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(stacks, &third), -1) << lastError();
    EXPECT_EQ(frameCount(third), 28u);
    ASSERT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
    expectLiveStream(live);
    EXPECT_EQ(ImageStackGrabberDestroy(stacks), -1) << lastError();
    expectLiveStream(live);

    EXPECT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
}

TEST_P(ObjectApiGrabberTest, GrabTakesTheDeviceBackFromALiveStreamStartedSinceStart) {
    void* stacks = make(CreateImageStackGrabber);
    ASSERT_EQ(ImageStackGrabberCaptureDevice(stacks, device_), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(stacks), -1) << lastError();

    void* live = make(CreateContinuousFrameGrabber);
    void* listener = nullptr;
    ASSERT_EQ(CreateFrameListener(&listener, countLiveFrame), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberCaptureDevice(live, device_), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(live, listener), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
    expectLiveStream(live);

    // Without the device's frames this grab would wait out its 10 s and answer 101.
    void* stack = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(stacks, &stack), -1) << lastError();
    EXPECT_EQ(frameCount(stack), 28u);
    EXPECT_FALSE(grabbing(live));
    EXPECT_TRUE(boardStreamingBecomes(false));
    EXPECT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    EXPECT_EQ(ImageStackGrabberStop(stacks), -1) << lastError();
}

TEST_P(ObjectApiGrabberTest, GrabWaitsWithoutHoldingOtherCallsBack) {
    // The camera holds back the sequence after 7 frames, so each grab below waits until the test lets it go on.
    const auto camera = sim::SimCameraRegistry::instance().cameras().front();
    void* stacks = make(CreateImageStackGrabber);
    ASSERT_EQ(ImageStackGrabberCaptureDevice(stacks, device_), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(stacks), -1) << lastError();

    // Other calls, the destruction of the waiting grabber's own handle among them, answer while the grab waits;
    // the grabber lives on until its grab has ended.
    camera->holdDelivery(camera->stats().framesDelivered + 7);
    void* stack = nullptr;
    auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(stacks, &stack); });
    ASSERT_TRUE(camera->waitHeld(20s));
    StackGrabbingStatistics statistics{};
    EXPECT_EQ(ImageStackGrabberGetGrabbingStatistics(stacks, &statistics), -1) << lastError();
    void* other = make(CreateImageStackGrabber);
    EXPECT_EQ(ImageStackGrabberDestroy(stacks), -1) << lastError();
    EXPECT_EQ(grab.wait_for(0ms), std::future_status::timeout);  // still waiting: the calls did not wait for it
    camera->releaseDelivery();
    ASSERT_EQ(grab.get(), -1) << lastError();
    EXPECT_EQ(frameCount(stack), 28u);

    // A Stop through the API ends a waiting grab.
    ASSERT_EQ(ImageStackGrabberCaptureDevice(other, device_), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(other), -1) << lastError();
    camera->holdDelivery(camera->stats().framesDelivered + 7);
    void* none = nullptr;
    auto stopped = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(other, &none); });
    ASSERT_TRUE(camera->waitHeld(20s));
    EXPECT_EQ(ImageStackGrabberStop(other), -1) << lastError();
    EXPECT_EQ(stopped.get(), 101);
    EXPECT_EQ(none, nullptr);
    camera->releaseDelivery();
}

INSTANTIATE_TEST_SUITE_P(Vendors, ObjectApiGrabberTest, ::testing::Values(Vendor::FlyCapture, Vendor::Spinnaker),
                         [](const ::testing::TestParamInfo<Vendor>& info) {
                             return info.param == Vendor::Spinnaker ? "Spinnaker" : "FlyCapture2";
                         });

}  // namespace
