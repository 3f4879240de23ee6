// The single-frame grabber against the simulated sensor of both vendors: frames on demand while the board streams,
// the 10 s bound on the test clock, and the refused states.
#include "acquisition/SingleFrameGrabberImpl.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "AcquisitionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using iqs::ErrorType;
using iqs::SingleFrameGrabberImpl;
using iqs::test::expectError;
using iqs::test::SensorRig;
using iqs::test::TestClock;
using iqs::test::Vendor;

// Each test below runs once per vendor listed in the instantiation further down, with GetParam()
// choosing the simulated sensor.
class SingleFrameGrabberTest : public ::testing::TestWithParam<Vendor> {};

TEST_P(SingleFrameGrabberTest, FramesOnDemandWhileTheBoardStreams) {
    SensorRig rig(GetParam());
    SingleFrameGrabberImpl grabber;
    grabber.CaptureDevice(rig.device());
    // Capturing the device alone installs no frame listener on it.
    EXPECT_EQ(rig.device()->GetFrameListener(), nullptr);
    grabber.Start();
    const auto first = grabber.Grab();
    const auto second = grabber.Grab();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetWidth(), static_cast<unsigned>(camtest::kSensorWidth));
    EXPECT_EQ(first->GetHeight(), static_cast<unsigned>(camtest::kSensorHeight));
    // A strictly later timestamp shows the second grab returned a new frame rather than the first
    // one again.
    EXPECT_LT(first->GetTimeStamp(), second->GetTimeStamp());
    grabber.Stop();
    // The command log is read once the rig has settled on the stop; it must hold a start somewhere
    // and end with the stop.
    EXPECT_TRUE(rig.settleOn("SetAcquisitionStop"));
    const auto commands = rig.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SetAcquisitionStart"), commands.end());
    EXPECT_EQ(commands.back(), "SetAcquisitionStop");
}

TEST_P(SingleFrameGrabberTest, GrabGivesUpAfterTenSeconds) {
    SensorRig rig(GetParam());
    auto clock = std::make_shared<TestClock>();
    SingleFrameGrabberImpl grabber(clock);
    grabber.CaptureDevice(rig.device());
    rig.device()->SetTrigger();
    rig.device()->StartCapture();  // capture without the board's streaming: no frame comes
    auto grab = std::async(std::launch::async, [&] { return grabber.Grab(); });
    // Waits up to about 2 s of real time until the grab thread has read the test clock at least
    // twice, so the advances below land while Grab is waiting.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2000 && clock->tickReads() < 2; ++i) std::this_thread::sleep_for(1ms);
        return clock->tickReads() >= 2;
    }());
    // 9000 ms on the test clock is short of the bound, so the grab is still pending after 300 ms
    // of real time; the next 1000 ms brings the clock to 10000 ms and Grab returns nullptr.
    clock->advance(9000ms);
    EXPECT_EQ(grab.wait_for(300ms), std::future_status::timeout);
    clock->advance(1000ms);
    ASSERT_EQ(grab.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    // A frame that comes is taken at once.
    rig.camera()->trigger(sim::SimTrigger(1));
    EXPECT_NE(grabber.Grab(), nullptr);
    rig.device()->StopCapture();
}

INSTANTIATE_TEST_SUITE_P(Vendors, SingleFrameGrabberTest, ::testing::Values(Vendor::Spinnaker, Vendor::FlyCapture),
                         iqs::test::vendorName);

// Every call needs a captured device: with none, each of Start, Grab and Stop throws DeviceIsNull;
// with a device built unconnected, Start and Grab throw DeviceNotConnected.
TEST(SingleFrameGrabberStatesTest, RefusedWithoutACapturedConnectedDevice) {
    SingleFrameGrabberImpl grabber;
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Start(); });
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Grab(); });
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Stop(); });
    auto device = std::make_shared<iqs::test::BaseDevice>(iqs::SerialPort::Spinnaker, false);
    grabber.CaptureDevice(device);
    expectError(ErrorType::DeviceNotConnected, "Device is not connected", [&] { grabber.Start(); });
    expectError(ErrorType::DeviceNotConnected, "Device is not connected", [&] { grabber.Grab(); });
}

}  // namespace
