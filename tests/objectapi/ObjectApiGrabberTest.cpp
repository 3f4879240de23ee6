// The grabber exports against the simulated sensor (a FlyCapture2 camera looking at a plane): a measurement taken
// while a live stream runs.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "SimulatedSensor.h"

namespace {

using namespace std::chrono_literals;
using objapitest::lastError;

class ObjectApiGrabberTest : public objapitest::ObjectApiTest {
protected:
    void SetUp() override {
        ObjectApiTest::SetUp();
        sensor_ = std::make_unique<objapitest::SimulatedSensor>();
        void** devices = nullptr;
        int count = 0;
        ASSERT_EQ(GetDeviceList(&devices, &count), -1) << lastError();
        ASSERT_EQ(count, 1);
        device_ = devices[0];
        ASSERT_EQ(DeviceConnect(device_), -1) << lastError();
    }
    void TearDown() override {
        ObjectApiTest::TearDown();
        sensor_.reset();
    }

    bool grabbing(void* grabber) {
        bool value = true;
        EXPECT_EQ(ContinuousFrameGrabberGrabbing(grabber, &value), -1) << lastError();
        return value;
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

    std::unique_ptr<objapitest::SimulatedSensor> sensor_;
    void* device_ = nullptr;
};

TEST_F(ObjectApiGrabberTest, MeasurementDuringALiveStreamEndsTheStreamAndMeasuresTheScene) {
    void* live = make(CreateContinuousFrameGrabber);
    ASSERT_EQ(ContinuousFrameGrabberCaptureDevice(live, device_), -1) << lastError();
    ASSERT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
    EXPECT_TRUE(grabbing(live));
    ASSERT_TRUE(sensor_->board->waitIdle(5s));
    EXPECT_TRUE(sensor_->board->acquisitionRunning());

    void* stacks = make(CreateImageStackGrabber);
    ASSERT_EQ(ImageStackGrabberCaptureDevice(stacks, device_), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(stacks), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
    ASSERT_TRUE(sensor_->board->waitIdle(5s));
    EXPECT_FALSE(sensor_->board->acquisitionRunning());

    void* stack = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(stacks, &stack), -1) << lastError();
    ImageStackParams params{};
    uint32_t size = sizeof params;
    ASSERT_EQ(ImageStackGetParams(stack, &params, &size), -1) << lastError();
    EXPECT_EQ(params.frameCount, 28u);
    EXPECT_GT(validPoints(stack), int64_t{objapitest::kWidth} * objapitest::kHeight / 2);

    // Stopping the live grabber leaves the device to the stack grabber.
    EXPECT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    EXPECT_FALSE(grabbing(live));
    void* again = nullptr;
    EXPECT_EQ(ImageStackGrabberGrab(stacks, &again), -1) << lastError();
    EXPECT_EQ(ImageStackGrabberStop(stacks), -1) << lastError();
}

}  // namespace
