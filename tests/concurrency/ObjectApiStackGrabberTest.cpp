// Image-stack grabs through the object API beside other host threads, on the simulated sensor of either vendor: two
// grabbers of one device grabbing at once take turns, a Stop ends a grab that waits for its turn, and Terminate ends
// a waiting grab so that a new connection grabs whole stacks.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/IDevice.h"
#include "corvane/ObjectApi.h"
#include "devices/DeviceImpl.h"
#include "objectapi/ObjectApiTestSupport.h"
#include "objectapi/SimulatedSensor.h"
#include "sim/SimCameraModel.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::eventually;
using objapitest::lastError;

enum class Vendor { FlyCapture, Spinnaker };

constexpr uint32_t kStackFrames = 28;
/// How long a test waits for a grab to end that nothing holds back any more.
constexpr auto kEnd = 20s;

class ObjectApiStackGrabberTest : public objapitest::ObjectApiTest, public ::testing::WithParamInterface<Vendor> {
protected:
    void SetUp() override {
        ObjectApiTest::SetUp();
        if (GetParam() == Vendor::FlyCapture)
            flyCapture_ = std::make_unique<objapitest::SimulatedSensor>();
        else
            spinnaker_ = std::make_unique<objapitest::SimulatedSpinnakerSensor>();
        connect();
        camera_ = sim::SimCameraRegistry::instance().cameras().front();
    }
    void TearDown() override {
        if (camera_) camera_->releaseDelivery();
        ObjectApiTest::TearDown();
        flyCapture_.reset();
        spinnaker_.reset();
    }

    /// Lists the sensor's one device and connects it (a device listed anew gets the stack modes of the sensor).
    void connect() {
        void** devices = nullptr;
        int count = 0;
        ASSERT_EQ(GetDeviceList(&devices, &count), -1) << lastError();
        ASSERT_EQ(count, 1);
        device_ = devices[0];
        if (spinnaker_) {
            spinnaker_->connect(device_);
        } else {
            void* settings = nullptr;
            ASSERT_EQ(DeviceGetSettings(device_, &settings), -1) << lastError();
            for (const char* mode : {"Regular_28", "Regular8", "HS1", "HS2"})
                static_cast<iqs::IDevice*>(device_)->SetCamSettings(mode, {0, 0, objapitest::kWidth, objapitest::kHeight});
            ASSERT_EQ(DeviceConnect(device_), -1) << lastError();
        }
        bool connected = false;
        ASSERT_EQ(DeviceConnected(device_, &connected), -1) << lastError();
        ASSERT_TRUE(connected);
    }
    void* startedGrabber() {
        void* grabber = make(CreateImageStackGrabber);
        EXPECT_EQ(ImageStackGrabberCaptureDevice(grabber, device_), -1) << lastError();
        EXPECT_EQ(ImageStackGrabberStart(grabber), -1) << lastError();
        return grabber;
    }
    /// The pixels of each frame of \p stack, in order.
    static std::vector<std::vector<uint8_t>> images(void* stack) {
        std::vector<std::vector<uint8_t>> result;
        ImageStackParams params{};
        uint32_t size = sizeof params;
        EXPECT_EQ(ImageStackGetParams(stack, &params, &size), -1) << lastError();
        for (uint32_t k = 0; k < params.frameCount; ++k) {
            void* frame = nullptr;
            EXPECT_EQ(ImageStackFrame(stack, k, &frame), -1) << lastError();
            FrameParams frameParams{};
            uint32_t frameSize = sizeof frameParams;
            EXPECT_EQ(FrameGetParams(frame, &frameParams, &frameSize), -1) << lastError();
            const auto* data = static_cast<const uint8_t*>(frameParams.data);
            result.emplace_back(data, data + frameParams.dataSize);
            EXPECT_EQ(FrameDestroy(frame), -1) << lastError();
        }
        return result;
    }
    /// The images of a stack that \p grabber grabs alone: what every whole stack of its own shows, in order.
    std::vector<std::vector<uint8_t>> grabAlone(void* grabber) {
        void* stack = nullptr;
        EXPECT_EQ(ImageStackGrabberGrab(grabber, &stack), -1) << lastError();
        if (stack == nullptr) return {};
        auto result = images(stack);
        EXPECT_EQ(result.size(), kStackFrames);
        return result;
    }
    /// Holds the camera's delivery after 7 more frames, so that a grab waits until releaseDelivery.
    void holdTheNextSequence() { camera_->holdDelivery(camera_->stats().framesDelivered + 7); }

    std::unique_ptr<objapitest::SimulatedSensor> flyCapture_;
    std::unique_ptr<objapitest::SimulatedSpinnakerSensor> spinnaker_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    void* device_ = nullptr;
};

TEST_P(ObjectApiStackGrabberTest, TwoGrabbersOfOneDeviceTakeTurns) {
    void* one = startedGrabber();
    void* two = startedGrabber();
    const auto expected = grabAlone(one);
    ASSERT_EQ(expected.size(), kStackFrames);

    void* first = nullptr;
    void* second = nullptr;
    auto grabOne = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(one, &first); });
    auto grabTwo = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(two, &second); });
    ASSERT_EQ(grabOne.get(), -1) << lastError();
    ASSERT_EQ(grabTwo.get(), -1) << lastError();
    EXPECT_TRUE(images(first) == expected) << "the first grabber's stack is not its own sequence, whole";
    EXPECT_TRUE(images(second) == expected) << "the second grabber's stack is not its own sequence, whole";
}

TEST_P(ObjectApiStackGrabberTest, StopEndsAGrabWaitingForItsTurn) {
    void* one = startedGrabber();
    void* two = startedGrabber();
    const auto expected = grabAlone(one);
    ASSERT_EQ(expected.size(), kStackFrames);

    holdTheNextSequence();
    void* first = nullptr;
    auto grabOne = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(one, &first); });
    ASSERT_TRUE(camera_->waitHeld(kEnd));
    void* second = nullptr;
    auto grabTwo = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(two, &second); });
    const auto& turn = dynamic_cast<iqs::DeviceImpl*>(static_cast<iqs::IDevice*>(device_))->Turn();
    ASSERT_TRUE(eventually([&] { return turn.Waiting() == 1; })) << "the second grab does not wait for its turn";
    EXPECT_EQ(ImageStackGrabberStop(two), -1) << lastError();
    ASSERT_EQ(grabTwo.wait_for(kEnd), std::future_status::ready) << "the Stop did not end the waiting grab";
    EXPECT_EQ(grabTwo.get(), 101);
    EXPECT_EQ(second, nullptr);

    // The grab that had the turn goes on with its own sequence, lit as before.
    camera_->releaseDelivery();
    ASSERT_EQ(grabOne.get(), -1) << lastError();
    EXPECT_TRUE(images(first) == expected) << "the stack of the grab that had the turn is not whole";
}

TEST_P(ObjectApiStackGrabberTest, TerminateEndsAWaitingGrabAndANewConnectionGrabsWhole) {
    void* grabber = startedGrabber();
    const auto expected = grabAlone(grabber);
    ASSERT_EQ(expected.size(), kStackFrames);

    holdTheNextSequence();
    void* none = nullptr;
    auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(grabber, &none); });
    ASSERT_TRUE(camera_->waitHeld(kEnd));
    ASSERT_EQ(Terminate(), -1) << lastError();
    // The rest of the sequence comes now: a grab that Terminate stopped does not take it.
    camera_->releaseDelivery();
    ASSERT_EQ(grab.wait_for(kEnd), std::future_status::ready);
    EXPECT_EQ(grab.get(), 101);
    EXPECT_EQ(none, nullptr);

    // A new listing and connection starts, and its grabs are whole.
    connect();
    if (HasFatalFailure()) return;
    void* again = startedGrabber();
    void* stack = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(again, &stack), -1) << lastError();
    EXPECT_TRUE(images(stack) == expected) << "the grab after Terminate and a new connection is not whole";
    ASSERT_EQ(ImageStackGrabberGrab(again, &stack), -1) << lastError();
    EXPECT_TRUE(images(stack) == expected);
}

INSTANTIATE_TEST_SUITE_P(Vendors, ObjectApiStackGrabberTest, ::testing::Values(Vendor::FlyCapture, Vendor::Spinnaker),
                         [](const ::testing::TestParamInfo<Vendor>& info) {
                             return info.param == Vendor::Spinnaker ? "Spinnaker" : "FlyCapture2";
                         });

}  // namespace
