// The continuous frame grabber against the simulated sensor of both vendors: streaming through the board, the
// forward listener, the statistics windows on the test clock and at the board's real frame rate, restart and stop.
#include "acquisition/ContinuousFrameGrabberImpl.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AcquisitionTestSupport.h"
#include "core/FrameCVImpl.h"

namespace {

using namespace std::chrono_literals;
using iqs::ContinuousFrameGrabberImpl;
using iqs::ErrorType;
using iqs::test::expectError;
using iqs::test::FrameCollector;
using iqs::test::RigOptions;
using iqs::test::SensorRig;
using iqs::test::TestClock;
using iqs::test::Vendor;

// Each TEST_P below runs once per vendor given at the instantiation further down, on that vendor's
// simulated sensor.
class ContinuousFrameGrabberTest : public ::testing::TestWithParam<Vendor> {};

TEST_P(ContinuousFrameGrabberTest, StreamsThroughTheBoardToTheListener) {
    SensorRig rig(GetParam());
    ContinuousFrameGrabberImpl grabber;
    FrameCollector listener;
    grabber.CaptureDevice(rig.device());
    grabber.SetFrameListener(&listener);
    EXPECT_FALSE(grabber.Grabbing());
    grabber.Start();
    EXPECT_TRUE(grabber.Grabbing());
    ASSERT_TRUE(listener.waitFor(5));
    // Every frame callback ran on a thread other than the test's, so frames reach the listener
    // from the capture side and not from inside Start.
    for (const auto& thread : listener.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    const auto frames = listener.frames();
    // Time stamps must rise strictly, so a repeated or reordered frame fails here.
    for (size_t k = 1; k < frames.size(); ++k) EXPECT_GT(frames[k]->GetTimeStamp(), frames[k - 1]->GetTimeStamp());
    grabber.Stop();
    EXPECT_FALSE(grabber.Grabbing());
    // The command log is read only once the board has logged the stop, so the checks below see it.
    EXPECT_TRUE(rig.settleOn("SetAcquisitionStop"));
    const auto commands = rig.commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SetAcquisitionStart"), commands.end());
    // The start may sit anywhere in the log, but the stop must be the last command sent.
    EXPECT_EQ(commands.back(), "SetAcquisitionStop");
    // Capture stopped: no frame comes any more.
    ASSERT_TRUE(rig.camera()->waitIdle(camtest::kWait));
    const size_t count = listener.count();
    // Any frame still arriving during these 150 ms would raise the count.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(listener.count(), count);
}

TEST_P(ContinuousFrameGrabberTest, StatisticsAtTheBoardsFrameRate) {
    RigOptions options;
    options.streamPeriod = 50ms;  // 20 frames per second
    SensorRig rig(GetParam(), options);
    ContinuousFrameGrabberImpl grabber;
    FrameCollector listener;
    grabber.CaptureDevice(rig.device());
    grabber.SetFrameListener(&listener);
    grabber.Start();
    ASSERT_TRUE(listener.waitFor(30));
    const auto statistics = grabber.GetStatistics();
    grabber.Stop();
    // The window arithmetic below says counts come in whole 200 ms windows, so frames of a window
    // still open are not counted yet; 16 of the 30 received leaves room for that.
    EXPECT_GE(statistics.totalFrames, 16u);
    EXPECT_GT(statistics.frameRate, 12.0);
    // At 20 frames per second, the bounds 12 and 26 leave room for scheduling jitter on the real
    // clock.
    EXPECT_LT(statistics.frameRate, 26.0);
    const uint64_t frameSize = listener.frames().front()->GetDataSize();
    // byteCount grows by one frame's size per closed window, so it is a whole multiple of the
    // frame size.
    EXPECT_EQ(statistics.byteCount % frameSize, 0u);
    EXPECT_GE(statistics.byteCount / frameSize, 3u);  // one frame's size per closed window
    // byteCountPerFrameRate is derived as byteCount divided by frameRate, so the two must agree
    // exactly.
    EXPECT_DOUBLE_EQ(statistics.byteCountPerFrameRate, static_cast<double>(statistics.byteCount) / statistics.frameRate);
}

TEST_P(ContinuousFrameGrabberTest, WindowsOnTheTestClock) {
    SensorRig rig(GetParam());
    auto clock = std::make_shared<TestClock>();
    clock->stepSteady(50ms);  // every frame comes 50 ms after the one before
    // The grabber reads this clock instead of the system clock, so window edges follow the 50 ms
    // steps and not real time.
    ContinuousFrameGrabberImpl grabber(clock);
    grabber.CaptureDevice(rig.device());
    grabber.Start();
    grabber.Stop();  // frames come from the test's triggers only
    // The grabber still counts what the device delivers after its own Stop, so exactly the 8
    // triggered frames are counted.
    rig.device()->StartCapture();
    rig.camera()->trigger(sim::SimTrigger(8));
    ASSERT_TRUE(rig.camera()->waitIdle(camtest::kWait));
    const auto statistics = grabber.GetStatistics();
    // The window opened at Start; frames at 50 .. 400 ms close windows at 200 ms (4 frames) and 400 ms (4 frames).
    EXPECT_EQ(statistics.totalFrames, 8u);
    // 4 frames per 200 ms window gives 20.0.
    EXPECT_DOUBLE_EQ(statistics.frameRate, 20.0);
    const auto frameSize = static_cast<uint64_t>(rig.expectedFrame(28, 0).size());
    // Two closed windows add one frame's size each, so 2 × frameSize.
    EXPECT_EQ(statistics.byteCount, 2 * frameSize);
    // Worked: 2 × frameSize / 20.0, which is byteCount / frameRate.
    EXPECT_DOUBLE_EQ(statistics.byteCountPerFrameRate, 2.0 * static_cast<double>(frameSize) / 20.0);
    rig.device()->StopCapture();
    // A restart zeroes them.
    grabber.Start();
    // Start resets the counters before any frame arrives, so both read zero at once.
    EXPECT_EQ(grabber.GetStatistics().totalFrames, 0u);
    EXPECT_EQ(grabber.GetStatistics().byteCount, 0u);
    grabber.Stop();
}

TEST_P(ContinuousFrameGrabberTest, StartTwiceRestartsStreaming) {
    SensorRig rig(GetParam());
    ContinuousFrameGrabberImpl grabber;
    FrameCollector listener;
    grabber.CaptureDevice(rig.device());
    grabber.SetFrameListener(&listener);
    grabber.Start();
    ASSERT_TRUE(listener.waitFor(2));
    // A second Start while streaming restarts the stream instead of being ignored.
    grabber.Start();
    const size_t before = listener.count();
    ASSERT_TRUE(listener.waitFor(before + 2));
    rig.settle();
    const auto commands = rig.commands();
    // The restart shows as one stop followed by a second start; the log is read before the final
    // Stop, so exactly 1 stop.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SetAcquisitionStart"), 2);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SetAcquisitionStop"), 1);
    grabber.Stop();
}

TEST_P(ContinuousFrameGrabberTest, DestructionWhileStreamingDetachesTheGrabber) {
    SensorRig rig(GetParam());
    auto grabber = std::make_unique<ContinuousFrameGrabberImpl>();
    FrameCollector listener;
    grabber->CaptureDevice(rig.device());
    grabber->SetFrameListener(&listener);
    grabber->Start();
    ASSERT_TRUE(listener.waitFor(3));
    // The grabber is destroyed without Stop; its destructor must detach it from the device and end
    // streaming.
    grabber.reset();
    EXPECT_EQ(rig.device()->GetFrameListener(), nullptr);
    EXPECT_FALSE(rig.device()->Streaming());
}

INSTANTIATE_TEST_SUITE_P(Vendors, ContinuousFrameGrabberTest,
                         ::testing::Values(Vendor::Spinnaker, Vendor::FlyCapture), iqs::test::vendorName);

// Start with no device and capturing a null device both fail. A device created unconnected is
// accepted by CaptureDevice, but Start refuses it.
TEST(ContinuousFrameGrabberStatesTest, RefusedWithoutACapturedConnectedDevice) {
    ContinuousFrameGrabberImpl grabber;
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Start(); });
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.CaptureDevice(nullptr); });
    auto device = std::make_shared<iqs::test::BaseDevice>(iqs::SerialPort::Spinnaker, false);
    grabber.CaptureDevice(device);
    expectError(ErrorType::DeviceNotConnected, "Device is not connected", [&] { grabber.Start(); });
    EXPECT_FALSE(grabber.Grabbing());
    grabber.Stop();  // not running: nothing
    // Neither CaptureDevice, the refused Start nor Stop sent anything over the device's link.
    EXPECT_TRUE(device->link().sent().empty());
}

TEST(ContinuousFrameGrabberStatesTest, FramesWithoutListenerOnlyCount) {
    auto clock = std::make_shared<TestClock>();
    clock->stepSteady(100ms);
    ContinuousFrameGrabberImpl grabber(clock);
    auto device = std::make_shared<iqs::test::BaseDevice>(iqs::SerialPort::FlyCapture, true);
    grabber.CaptureDevice(device);
    grabber.Start();
    const std::vector<uint8_t> pixels(8, 7);
    // A 4×2 single-channel frame: 8 bytes, each 7.
    const auto frame = std::make_shared<iqs::FrameCVImpl>(4, 2, pixels.data(), CV_8UC1);
    // Frames are fed straight into the grabber; with no listener set, they only update the
    // statistics.
    for (int i = 0; i < 4; ++i) grabber.OnFrameReady(frame);
    const auto statistics = grabber.GetStatistics();
    // A frame exactly 200 ms after the window opened closes it.
    EXPECT_EQ(statistics.totalFrames, 4u);
    EXPECT_DOUBLE_EQ(statistics.frameRate, 10.0);
    // Worked: two closed windows of 2 frames each give 2 × 8 = 16 bytes, and 2 frames per 200 ms
    // give 10.0.
    EXPECT_EQ(statistics.byteCount, 16u);
}

TEST(ContinuousFrameGrabberStatesTest, ListenerReplacedBeforeItsPublicationGetsNoFrame) {
    // The camera thread has read the forward listener but not yet published it when the host replaces it; the host
    // then sees no listener in flight and may release the replaced one. The frame must go to the new listener.
    ContinuousFrameGrabberImpl grabber(std::make_shared<TestClock>());
    FrameCollector replaced;
    FrameCollector replacement;
    grabber.SetFrameListener(&replaced);
    std::promise<void> paused;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    // The pause hook runs on the camera thread inside OnFrameReady. It signals that the thread has
    // paused, then blocks until the test resumes it.
    grabber.SetPublishPause([&] {
        paused.set_value();
        resumed.wait();
    });
    const std::vector<uint8_t> pixels(8, 7);
    const auto frame = std::make_shared<iqs::FrameCVImpl>(4, 2, pixels.data(), CV_8UC1);
    std::thread camera([&] { grabber.OnFrameReady(frame); });
    // From here the camera thread holds the old listener but has not yet published it.
    paused.get_future().wait();
    grabber.SetFrameListener(&replacement);
    // Read while the camera thread is still paused: nothing may be in flight yet.
    const iqs::IFrameReadyEventListener* const inFlight = grabber.ListenerInFlight();
    resume.set_value();
    camera.join();
    EXPECT_EQ(inFlight, nullptr);
    EXPECT_EQ(replaced.count(), 0u);
    // The frame read with the old listener must be delivered to the replacement instead.
    EXPECT_EQ(replacement.count(), 1u);
    // Once OnFrameReady has returned, no listener stays published as in flight.
    EXPECT_EQ(grabber.ListenerInFlight(), nullptr);
}

}  // namespace
