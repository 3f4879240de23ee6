// Grabbers, devices and the factory under threads: grabs racing Stop and destruction, a host StopCapture while the
// listener's own stop is still in its frame call, and Terminate racing the factory's creations.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/AcquisitionTestSupport.h"
#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "acquisition/KernelImpl.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::RigOptions;
using iqs::test::SensorRig;
using iqs::test::TestClock;
using iqs::test::Vendor;

RigOptions OneRenderThread() {
    RigOptions options;
    options.renderThreads = 1;
    return options;
}

/// Stops capture from inside its frame call, then stays in the call a while.
class SlowStoppingListener : public iqs::IFrameReadyEventListener {
public:
    explicit SlowStoppingListener(iqs::IDevice& device) : device_(device) {}
    void OnFrameReady(std::shared_ptr<iqs::IFrame>) override {
        if (entered_.exchange(true)) return;
        device_.StopCapture();
        std::this_thread::sleep_for(200ms);
        left_ = true;
    }
    std::atomic<bool> entered_{false};
    std::atomic<bool> left_{false};

private:
    iqs::IDevice& device_;
};

class GrabberConcurrencyTest : public ::testing::TestWithParam<Vendor> {};

TEST_P(GrabberConcurrencyTest, HostStopCaptureWaitsForTheFrameCallInFlight) {
    SensorRig rig(GetParam(), OneRenderThread());
    SlowStoppingListener listener(*rig.device());
    rig.device()->SetTrigger();
    rig.device()->SetFrameListener(&listener);
    rig.device()->StartCapture();
    rig.camera()->trigger(sim::SimTrigger(2));
    while (!listener.entered_) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // the call has stopped capture by now and is still running
    rig.device()->StopCapture();
    EXPECT_TRUE(listener.left_);
    EXPECT_TRUE(rig.device()->ClearFrameListener(&listener));
}

TEST_P(GrabberConcurrencyTest, GrabsRacingStop) {
    SensorRig rig(GetParam(), OneRenderThread());
    for (int round = 0; round < 3; ++round) {
        auto grabber = std::make_shared<iqs::ImageStackGrabberImpl>(0, std::make_shared<TestClock>());
        grabber->CaptureDevice(rig.device());
        grabber->Start();
        auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        grabber->Stop();
        ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
        const auto stack = grab.get();
        if (stack) {
            EXPECT_EQ(stack->Size(), 28u);
        }
        EXPECT_EQ(rig.device()->GetFrameListener(), nullptr);
        ASSERT_TRUE(rig.camera()->waitIdle(camtest::kWait));
    }
}

TEST_P(GrabberConcurrencyTest, DestructionRacingFrames) {
    SensorRig rig(GetParam(), OneRenderThread());
    for (int round = 0; round < 3; ++round) {
        auto grabber = std::make_shared<iqs::ImageStackGrabberImpl>(0, std::make_shared<TestClock>());
        grabber->CaptureDevice(rig.device());
        grabber->Start();
        sim::SimTrigger many(60);
        many.frameInterval = 100us;
        rig.camera()->trigger(many);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
        grabber.reset();
        EXPECT_EQ(rig.device()->GetFrameListener(), nullptr);
        ASSERT_TRUE(rig.camera()->waitIdle(camtest::kWait));
    }
    auto continuous = std::make_unique<iqs::ContinuousFrameGrabberImpl>();
    continuous->CaptureDevice(rig.device());
    continuous->Start();
    std::this_thread::sleep_for(120ms);
    continuous.reset();
    EXPECT_EQ(rig.device()->GetFrameListener(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Vendors, GrabberConcurrencyTest, ::testing::Values(Vendor::Spinnaker, Vendor::FlyCapture),
                         iqs::test::vendorName);

TEST(KernelConcurrencyTest, TerminateRacingCreations) {
    iqs::Terminate();
    std::atomic<bool> stop{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 3; ++t) {
        makers.emplace_back([&] {
            while (!stop) {
                const auto stack = iqs::Kernel().CreateImageStack();
                const auto frame = iqs::Kernel().CreateFrame();
                EXPECT_NE(stack, nullptr);
                EXPECT_NE(frame, nullptr);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        iqs::Terminate();
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (auto& thread : makers) thread.join();
    iqs::Terminate();
}

}  // namespace
