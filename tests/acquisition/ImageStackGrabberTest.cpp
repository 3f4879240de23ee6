// The image-stack grabber against the simulated sensor of both vendors: measurement and calibration stacks, the
// board's commands, time-outs on the test clock, Stop from another thread (also during a wait for an outside trigger,
// while a grab starts the capture, and from a frame call that a capture restart waits for), a grab that waits for a
// Stop's release of the capture, a Start during a grab (it counts from the next grab on), a Stop and Start during a
// grab's pause (they end it), a Stop that ends Start's or a grab's fixed pause at once, a stopped grab that passes
// the device's turn on only once its Stop's work is done, another grabber bound during a grab (the capture stays the
// grab's), surplus frames, destruction while capturing, statistics and the refused states.
#include "acquisition/ImageStackGrabberImpl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AcquisitionTestSupport.h"
#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "devices/DeviceImpl.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::eventually;
using iqs::ErrorType;
using iqs::ImageStackGrabberImpl;
using iqs::StackGrabberMode;
using iqs::test::expectError;
using iqs::test::RigOptions;
using iqs::test::SensorRig;
using iqs::test::TestClock;
using iqs::test::Vendor;

constexpr int kMeasurement = static_cast<int>(StackGrabberMode::Measurement);
constexpr int kCalibration = static_cast<int>(StackGrabberMode::Calibration);
constexpr int kExtended = static_cast<int>(StackGrabberMode::CalibrationExtended);

std::vector<uint8_t> bytesOf(const iqs::IFrame& frame) {
    const auto* data = reinterpret_cast<const uint8_t*>(frame.GetData());
    return {data, data + frame.GetDataSize()};
}

/// A Grab on a thread of its own. A case that fails before the Grab has ended stops the grabber, so that the Grab
/// does not wait on (the test clock stands still) after the case.
class AsyncGrab {
public:
    explicit AsyncGrab(ImageStackGrabberImpl& grabber)
        : grabber_(grabber), result_(std::async(std::launch::async, [&grabber] { return grabber.Grab(false); })) {}
    ~AsyncGrab() {
        if (result_.valid() && !ready(0ms)) grabber_.Stop();
    }
    AsyncGrab(const AsyncGrab&) = delete;
    AsyncGrab& operator=(const AsyncGrab&) = delete;

    bool ready(std::chrono::milliseconds within) { return result_.wait_for(within) == std::future_status::ready; }
    std::shared_ptr<iqs::IImageStack> get() { return result_.get(); }

private:
    ImageStackGrabberImpl& grabber_;
    std::future<std::shared_ptr<iqs::IImageStack>> result_;
};

/// A test clock that, once armed, holds the next tick read made on a host thread, or inside a device's frame call,
/// or the next pause on a host thread, until released: first it runs \p beforeHold there, afterwards
/// \p afterRelease.
class HoldingClock : public TestClock {
public:
    enum class On { HostThread, FrameCall, HostPause };

    uint32_t TickMs() override {
        holdIf([] { return !iqs::DeviceImpl::DeliveringOnThisThread(); }, On::HostThread);
        holdIf([] { return iqs::DeviceImpl::DeliveringOnThisThread(); }, On::FrameCall);
        return TestClock::TickMs();
    }
    void Sleep(std::chrono::milliseconds duration) override {
        holdIf(
            [&] {
                return !iqs::DeviceImpl::DeliveringOnThisThread() && (pause_.count() == 0 || duration == pause_);
            },
            On::HostPause);
        TestClock::Sleep(duration);
    }
    void arm(On on, std::function<void()> beforeHold = [] {}, std::function<void()> afterRelease = {}) {
        std::lock_guard lock(mutex_);
        on_ = on;
        armed_ = true;
        held_ = false;
        released_ = false;
        before_ = std::move(beforeHold);
        after_ = std::move(afterRelease);
    }
    /// Armed for HostPause, holds only a pause of \p duration.
    void holdOnly(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        pause_ = duration;
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, camtest::kWait, [&] { return held_; });
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    /// Holds here when armed for \p on and \p here holds.
    template <typename Here>
    void holdIf(Here here, On on) {
        std::function<void()> before;
        std::function<void()> after;
        {
            std::unique_lock lock(mutex_);
            if (!armed_ || on_ != on || !here()) return;
            armed_ = false;
            before = std::move(before_);
            after = std::move(after_);
        }
        if (before) before();
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        lock.unlock();
        if (after) after();
    }

    std::mutex mutex_;  // leaf; guards the fields below
    std::condition_variable changed_;
    On on_ = On::HostThread;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
    std::chrono::milliseconds pause_{0};  // 0: any
    std::function<void()> before_;
    std::function<void()> after_;
};

/// A test clock whose next pause of a given length, once armed, lasts until the grabber ends it (a Stop) or the
/// test releases it; other pauses return at once.
class StoppablePauseClock : public TestClock {
public:
    void Pause(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               const std::function<bool()>& ended) override {
        {
            std::lock_guard guard(mutex_);
            if (armed_ && duration == pause_) {
                armed_ = false;
                wake_ = &wake;
                wakeMutex_ = lock.mutex();
                pausing_ = true;
                changed_.notify_all();
            }
        }
        if (!pausing()) return TestClock::Pause(duration, lock, wake, ended);
        wake.wait(lock, [&] { return ended() || released_.load(); });
        std::lock_guard guard(mutex_);
        pausing_ = false;
        endedByGrabber_ = !released_;
        changed_.notify_all();
    }
    /// Holds the next pause of \p duration.
    void arm(std::chrono::milliseconds duration) {
        std::lock_guard guard(mutex_);
        armed_ = true;
        pause_ = duration;
    }
    bool waitPausing() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, camtest::kWait, [&] { return pausing_; });
    }
    /// \return whether the held pause ended without a release.
    bool endedByGrabber() {
        std::lock_guard guard(mutex_);
        return !pausing_ && endedByGrabber_;
    }
    void release() {
        std::mutex* wakeMutex = nullptr;
        std::condition_variable* wake = nullptr;
        {
            std::lock_guard guard(mutex_);
            released_ = true;
            wakeMutex = wakeMutex_;
            wake = wake_;
        }
        if (wakeMutex == nullptr) return;
        std::lock_guard guard(*wakeMutex);
        wake->notify_all();
    }

private:
    bool pausing() {
        std::lock_guard guard(mutex_);
        return pausing_;
    }

    std::mutex mutex_;  // after the grabber's lock that a pause holds; guards the fields below
    std::condition_variable changed_;
    bool armed_ = false;
    std::chrono::milliseconds pause_{0};
    bool pausing_ = false;
    bool endedByGrabber_ = false;
    std::condition_variable* wake_ = nullptr;  // the held pause's, with wakeMutex_
    std::mutex* wakeMutex_ = nullptr;
    std::atomic<bool> released_{false};
};

class ImageStackGrabberTest : public ::testing::TestWithParam<Vendor> {
protected:
    std::unique_ptr<SensorRig> makeRig(RigOptions options = {}) {
        return std::make_unique<SensorRig>(GetParam(), options);
    }
    std::shared_ptr<ImageStackGrabberImpl> startedGrabber(SensorRig& rig, int mode) {
        auto grabber = std::make_shared<ImageStackGrabberImpl>(mode, clock_);
        grabber->CaptureDevice(rig.device());
        grabber->Start();
        return grabber;
    }
    /// Every frame of \p stack is the camera's image for its place in a \p sequence-image sequence, in order.
    static void expectSequence(SensorRig& rig, const iqs::IImageStack& stack, unsigned count, int sequence) {
        ASSERT_EQ(stack.Size(), count);
        EXPECT_EQ(stack.Serial(), rig.device()->Serial());
        uint64_t last = 0;
        for (unsigned k = 0; k < count; ++k) {
            SCOPED_TRACE(k);
            const auto frame = stack.Frame(k);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(bytesOf(*frame), rig.expectedFrame(sequence, static_cast<int>(k) % sequence));
            if (k > 0) {
                EXPECT_GT(frame->GetTimeStamp(), last);
            }
            last = frame->GetTimeStamp();
        }
    }

    /// A first grab whose sequence stalls after \p delivered frames (delivery held; with \p exposeOnRelease the
    /// board pauses its exposures) and is given up; the camera keeps holding the rest.
    void abandonFirstGrab(SensorRig& rig, ImageStackGrabberImpl& grabber, bool exposeOnRelease = false,
                          uint64_t delivered = 7) {
        auto& camera = *rig.camera();
        rig.expectedFrame(28, 0);  // the sequence is rendered before the grab waits for it
        camera.holdDelivery(camera.stats().framesDelivered + delivered, exposeOnRelease);
        AsyncGrab first(grabber);
        ASSERT_TRUE(camera.waitHeld(camtest::kWait)) << describe(rig);
        clock_->advance(10000ms);
        ASSERT_TRUE(first.ready(5s));
        EXPECT_EQ(first.get(), nullptr);
    }
    /// The camera's counters and the board's commands, for a failure message.
    static std::string describe(SensorRig& rig) {
        const auto stats = rig.camera()->stats();
        std::string text = "requested " + std::to_string(stats.framesRequested) + ", lost " +
                           std::to_string(stats.framesLost) + ", delivered " + std::to_string(stats.framesDelivered) +
                           "; board commands:";
        for (const auto& command : rig.commands()) text += " " + command;
        return text;
    }
    /// Moves the test clock on by 10 s at a time until \p grab has ended.
    bool advanceUntilItEnds(AsyncGrab& grab) {
        return eventually([&] {
            clock_->advance(10000ms);
            return grab.ready(20ms);
        });
    }
    /// Board commands a grab sends first once it is ready to trigger: the trigger, or on FlyCapture2 the LED
    /// switched on before it.
    size_t triggersSent(SensorRig& rig) const {
        const auto c = rig.commands();
        if (GetParam() == Vendor::FlyCapture) return static_cast<size_t>(std::count(c.begin(), c.end(), "SetLED=1"));
        return static_cast<size_t>(std::count(c.begin(), c.end(), "SetTriggerSoftware") +
                                   std::count(c.begin(), c.end(), "SetCalibrationStart"));
    }
    /// Moves the test clock on, 2 s at a time, until \p grab has sent its trigger (the drain's quiet time has
    /// passed), or ended. At most one step falls after the trigger, well within the collection's wait.
    bool advanceUntilTriggered(SensorRig& rig, AsyncGrab& grab, size_t triggersBefore) {
        return eventually([&] {
            if (triggersSent(rig) > triggersBefore || grab.ready(0ms)) return true;
            clock_->advance(2000ms);
            return false;
        });
    }
    /// \p grab runs while the camera holds the rest of an abandoned sequence: it gets as far as it goes (at most
    /// to its trigger), then the camera catches up. \return the grab's result.
    std::shared_ptr<iqs::IImageStack> grabWhileTheCameraCatchesUp(SensorRig& rig, ImageStackGrabberImpl& grabber) {
        const size_t before = triggersSent(rig);
        AsyncGrab grab(grabber);
        eventually([&] { return triggersSent(rig) > before; }, 300ms);
        rig.camera()->releaseDelivery();
        // A grab that waited for frames that never come would not end while the test clock stands still.
        if (!grab.ready(20s)) {
            ADD_FAILURE() << "the grab did not end";
            grabber.Stop();
        }
        return grab.get();
    }

    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_P(ImageStackGrabberTest, MeasurementStacksOfBothModesAreCompleteAndInOrder) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    EXPECT_EQ(grabber->FramesRequired(), 28);
    const auto first = grabber->Grab(false);
    ASSERT_NE(first, nullptr);
    expectSequence(*rig, *first, 28, 28);

    // The saved stack loads back with the same images.
    first->Save("grabbed.stack");
    iqs::ImageStackImpl loaded;
    loaded.Load("grabbed.stack");
    ASSERT_EQ(loaded.Size(), 28u);
    for (unsigned k = 0; k < 28; ++k)
        EXPECT_EQ(cv::norm(first->GetReadyMat(k), loaded.GetReadyMat(k), cv::NORM_INF), 0.0) << k;

    grabber->Stop();
    rig->settings()->Set("StackAcquisition:Mode", "Regular_16");
    grabber->Start();
    EXPECT_EQ(grabber->FramesRequired(), 16);
    const auto second = grabber->Grab(false);
    ASSERT_NE(second, nullptr);
    expectSequence(*rig, *second, 16, 16);
    grabber->Stop();
}

// What a board renders ahead is the frame set its next sequence delivers, in either stack acquisition mode: the
// trigger then copies the frames and renders nothing (the benchmarks rely on it on a busy machine).
TEST_P(ImageStackGrabberTest, SequenceRenderedAheadIsTheOneTheTriggerDelivers) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    for (const int images : {28, 16}) {
        SCOPED_TRACE(images);
        if (images == 16) {
            grabber->Stop();
            rig->settings()->Set("StackAcquisition:Mode", "Regular_16");
            grabber->Start();
            rig->settle();
        }
        const uint64_t before = rig->camera()->stats().frameSetsRendered;
        if (rig->limaBoard()) rig->limaBoard()->RenderSequenceAhead();
        else rig->serialBoard()->renderSequenceAhead();
        const uint64_t rendered = rig->camera()->stats().frameSetsRendered;
        EXPECT_EQ(rendered, before + 1);
        const auto stack = grabber->Grab(false);
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(rig->camera()->stats().frameSetsRendered, rendered) << describe(*rig);
        expectSequence(*rig, *stack, static_cast<unsigned>(images), images);
    }
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, CalibrationStacksHoldFortyTwoOrFortySixFrames) {
    for (const auto& [mode, frames] : {std::pair{kCalibration, 42}, std::pair{kExtended, 46}}) {
        SCOPED_TRACE(frames);
        RigOptions options;
        options.calibrationFrames = frames;
        auto rig = makeRig(options);
        auto grabber = startedGrabber(*rig, mode);
        EXPECT_EQ(grabber->TriggerCommand(), iqs::SerialPort::SetCalibrationStart);
        const auto stack = grabber->Grab(false);
        ASSERT_NE(stack, nullptr);
        expectSequence(*rig, *stack, static_cast<unsigned>(frames), 28);
        rig->settle();
        const auto commands = rig->commands();
        EXPECT_NE(std::find(commands.begin(), commands.end(), "SetCalibrationStart"), commands.end());
        EXPECT_EQ(std::find(commands.begin(), commands.end(), "SetTriggerSoftware"), commands.end());
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, BoardCommandsPerVendor) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    rig->clearCommands();
    ASSERT_NE(grabber->Grab(false), nullptr);
    rig->settle();
    std::vector<std::string> expected;
    if (GetParam() == Vendor::FlyCapture) {
        expected = {"SetLED=1", "SetTriggerSoftware"};  // the LED goes on before every stack
        EXPECT_EQ(clock_->sleptMs(), 500 + 100);
    } else {
        expected = {"SetTriggerSoftware", "SetLED=0"};  // and off after it
        EXPECT_EQ(clock_->sleptMs(), 500);
    }
    EXPECT_EQ(rig->commands(), expected);
    rig->clearCommands();
    grabber->Stop();
    rig->settle();
    EXPECT_EQ(rig->commands(), std::vector<std::string>{"SetLED=0"});
    EXPECT_EQ(rig->device()->GetFrameListener(), nullptr);
}

TEST_P(ImageStackGrabberTest, IncompleteStackGivesUpAfterTenSecondsWithoutFrames) {
    RigOptions options;
    options.calibrationFrames = 40;  // the board projects fewer frames than the grabber waits for
    auto rig = makeRig(options);
    auto grabber = startedGrabber(*rig, kCalibration);
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    ASSERT_TRUE(eventually([&] { return rig->camera()->stats().framesDelivered >= 40; }));
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
    // 9.9 s without a frame: still waiting.
    clock_->advance(9900ms);
    EXPECT_EQ(grab.wait_for(400ms), std::future_status::timeout);
    clock_->advance(100ms);
    ASSERT_EQ(grab.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 1);
    // Frames of the given-up stack are dropped; the next grab starts afresh (and gives up the same way).
    rig->camera()->trigger(sim::SimTrigger(2));
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, FramesLessThanTenSecondsApartKeepTheGrabWaiting) {
    RigOptions options;
    options.calibrationFrames = 40;
    auto rig = makeRig(options);
    auto grabber = startedGrabber(*rig, kCalibration);
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    ASSERT_TRUE(eventually([&] { return rig->camera()->stats().framesDelivered >= 40; }));
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
    clock_->advance(9000ms);
    rig->camera()->trigger(sim::SimTrigger(1));  // frame 41 restarts the 10 s
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
    clock_->advance(9000ms);
    EXPECT_EQ(grab.wait_for(300ms), std::future_status::timeout);
    rig->camera()->trigger(sim::SimTrigger(1));  // frame 42 completes the stack
    ASSERT_EQ(grab.wait_for(10s), std::future_status::ready);
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->Size(), 42u);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, StopFromAnotherThreadEndsTheWait) {
    RigOptions options;
    options.calibrationFrames = 40;
    auto rig = makeRig(options);
    auto grabber = startedGrabber(*rig, kCalibration);
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    ASSERT_TRUE(eventually([&] { return rig->camera()->stats().framesDelivered >= 40; }));
    grabber->Stop();  // the clock stands still: only Stop can end this wait
    ASSERT_EQ(grab.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    EXPECT_FALSE(grabber->Started());
    EXPECT_EQ(grabber->Grab(false), nullptr);  // stopped: empty at once
}

TEST_P(ImageStackGrabberTest, LateSurplusFrameDoesNotSpoilTheNextGrab) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    const auto first = grabber->Grab(false);
    ASSERT_NE(first, nullptr);
    // One frame more than the stack needs arrives after the grab returned.
    rig->camera()->trigger(sim::SimTrigger(1));
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
    EXPECT_EQ(first->Size(), 28u);
    const auto second = grabber->Grab(false);
    ASSERT_NE(second, nullptr);
    expectSequence(*rig, *second, 28, 28);
    EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 2);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, MeasurementDuringALiveStreamHoldsOnlyTheSequence) {
    RigOptions options;
    options.streamPeriod = 5ms;
    auto rig = makeRig(options);
    iqs::ContinuousFrameGrabberImpl live(clock_);
    iqs::test::FrameCollector liveFrames;
    live.CaptureDevice(rig->device());
    live.SetFrameListener(&liveFrames);
    live.Start();
    ASSERT_TRUE(liveFrames.waitFor(3));
    ASSERT_TRUE(live.Grabbing());

    // The stack grabber takes the device: the board stops streaming and the live grabber reports it.
    auto grabber = startedGrabber(*rig, kMeasurement);
    EXPECT_FALSE(live.Grabbing());
    ASSERT_TRUE(eventually([&] { return !rig->boardStreaming(); }));

    // The camera falls behind, as on a slow link: stream frames the board still sent would queue up before the
    // sequence and reach the stack first.
    auto& camera = *rig->camera();
    ASSERT_TRUE(camera.waitIdle(camtest::kWait));
    camera.holdDelivery(camera.stats().framesDelivered);
    std::this_thread::sleep_for(10 * options.streamPeriod);
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    ASSERT_TRUE(eventually([&] {
        const auto c = rig->commands();
        return std::find(c.begin(), c.end(), "SetTriggerSoftware") != c.end();
    }));
    camera.releaseDelivery();
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr);
    expectSequence(*rig, *stack, 28, 28);

    // Stopping the live grabber leaves the device to the stack grabber.
    live.Stop();
    EXPECT_EQ(rig->device()->GetFrameListener(), grabber.get());
    const auto again = grabber->Grab(false);
    ASSERT_NE(again, nullptr);
    expectSequence(*rig, *again, 28, 28);

    // A live grabber started again after the measurement keeps streaming when the stack grabber is stopped, and
    // when a started stack grabber is destroyed.
    auto liveStreams = [&] {
        const size_t seen = liveFrames.count();
        EXPECT_TRUE(liveFrames.waitFor(seen + 3));
        EXPECT_TRUE(live.Grabbing());
        EXPECT_EQ(rig->device()->GetFrameListener(), &live);
        EXPECT_TRUE(rig->boardStreaming());
    };
    live.Start();
    liveStreams();
    grabber->Stop();
    EXPECT_FALSE(grabber->Started());
    liveStreams();

    grabber->Start();
    EXPECT_FALSE(live.Grabbing());
    const auto third = grabber->Grab(false);
    ASSERT_NE(third, nullptr);
    expectSequence(*rig, *third, 28, 28);
    live.Start();
    liveStreams();
    grabber.reset();
    liveStreams();
    live.Stop();
    EXPECT_FALSE(live.Grabbing());
}

TEST_P(ImageStackGrabberTest, GrabTakesTheDeviceBackFromALiveGrabberStartedSinceStart) {
    RigOptions options;
    options.streamPeriod = 5ms;
    auto rig = makeRig(options);
    auto grabber = startedGrabber(*rig, kMeasurement);
    iqs::ContinuousFrameGrabberImpl live(clock_);
    iqs::test::FrameCollector liveFrames;
    live.CaptureDevice(rig->device());
    live.SetFrameListener(&liveFrames);
    live.Start();
    ASSERT_TRUE(liveFrames.waitFor(3));
    ASSERT_TRUE(live.Grabbing());

    // The test clock stands still: a grab without the device's frames would never end.
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    const bool ended = grab.wait_for(20s) == std::future_status::ready;
    if (!ended) grabber->Stop();  // ends the wait
    ASSERT_TRUE(ended);
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr);
    expectSequence(*rig, *stack, 28, 28);
    EXPECT_FALSE(live.Grabbing());
    EXPECT_EQ(rig->device()->GetFrameListener(), grabber.get());
    EXPECT_FALSE(rig->boardStreaming());

    // The live grabber's stop leaves the device alone, and its listener gets no more frames.
    const size_t liveSeen = liveFrames.count();
    live.Stop();
    const auto again = grabber->Grab(false);
    ASSERT_NE(again, nullptr);
    expectSequence(*rig, *again, 28, 28);
    EXPECT_EQ(liveFrames.count(), liveSeen);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, GrabAfterAGiveUpHoldsOnlyItsOwnSequence) {
    // The first sequence stalls (as behind a slow link) after some frames, longer than the grab waits; the rest of
    // it arrives while the next grab runs. Real hardware also has slow boards (frames exposed after the next
    // trigger), Spinnaker cameras without the clock latch, and FlyCapture2 boards that report a sequence finished
    // once projected, before the camera has delivered it ("limited" below: the one that fits the vendor).
    struct Case {
        const char* name;
        std::chrono::microseconds frameInterval;
        int deliveredBeforeStall;
        bool limited;
    };
    const Case cases[] = {
        {"fast board", 0us, 7, false},
        {"slow board", 25ms, 1, false},
        {"fast board, limited", 0us, 7, true},
        {"slow board, limited", 25ms, 1, true},
    };
    const bool spinnaker = GetParam() == Vendor::Spinnaker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions options;
        options.frameInterval = c.frameInterval;
        options.withoutTimestampLatch = spinnaker && c.limited;
        options.reportWhenProjected = !spinnaker && c.limited;
        auto rig = makeRig(options);
        auto grabber = startedGrabber(*rig, kMeasurement);
        if (options.withoutTimestampLatch) {
            ASSERT_FALSE(rig->device()->LatchTimeStamp().has_value());
        }
        auto& camera = *rig->camera();
        const uint64_t exposedBefore = camera.stats().framesExposed;
        camera.holdDelivery(camera.stats().framesDelivered + static_cast<uint64_t>(c.deliveredBeforeStall));
        auto first = std::async(std::launch::async, [&] { return grabber->Grab(false); });
        ASSERT_TRUE(camera.waitHeld(camtest::kWait));
        clock_->advance(10000ms);
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(first.get(), nullptr);

        const uint64_t beforeSecond = camera.timeStampNow();
        auto second = std::async(std::launch::async, [&] { return grabber->Grab(false); });
        // The second grab goes as far as it goes while the camera lags (at most to its trigger, or on FlyCapture2
        // to the LED switched on before it); then the camera catches up.
        const std::string step = spinnaker ? "SetTriggerSoftware" : "SetLED=1";
        eventually([&] {
            const auto c = rig->commands();
            return std::count(c.begin(), c.end(), step) >= 2;
        }, 300ms);
        camera.releaseDelivery();
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        const auto stack = second.get();
        ASSERT_NE(stack, nullptr);
        expectSequence(*rig, *stack, 28, 28);
        for (unsigned k = 0; k < stack->Size(); ++k) {
            SCOPED_TRACE(k);
            if (spinnaker) {
                EXPECT_GT(stack->Frame(k)->GetTimeStamp(), beforeSecond);  // exposed after the second trigger
            } else {
                EXPECT_EQ(stack->Frame(k)->GetTimeStamp(), exposedBefore + 28 + k);  // the camera's frame counter
            }
        }
        EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 2);

        // The board link is in step again: the next grab (fast boards only, to keep the case short) and the stop
        // go through at once.
        if (c.frameInterval == 0us) {
            const auto third = grabber->Grab(false);
            ASSERT_NE(third, nullptr);
            expectSequence(*rig, *third, 28, 28);
        }
        grabber->Stop();
        EXPECT_TRUE(rig->settleOn("SetLED=0"));
    }
}

TEST_P(ImageStackGrabberTest, FramesExposedButNeverHandedOverCostOnlyTheirOwnGrab) {
    // The camera exposes frames and never hands them over, and nothing says so (a missed trigger, a buffer the
    // driver had no room for): one frame in the middle of a sequence, or the whole rest of it. The grab they
    // belonged to gives up; the next one waits the quiet time for them, takes them as lost and triggers its own
    // sequence, and the one after that triggers at once.
    struct Case {
        const char* name;
        uint64_t firstLost;
        uint64_t lost;
    };
    const Case cases[] = {{"one frame", 12, 1}, {"the rest of the sequence", 7, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = makeRig();
        auto grabber = startedGrabber(*rig, kMeasurement);
        auto& camera = *rig->camera();
        const uint64_t exposed = camera.stats().framesExposed;
        for (uint64_t k = 0; k < c.lost; ++k) camera.dropExposure(exposed + c.firstLost + k);
        rig->expectedFrame(28, 0);  // rendered before the grab waits for it
        {
            AsyncGrab first(*grabber);
            ASSERT_TRUE(eventually([&] { return camera.stats().framesExposed >= exposed + 28; }));
            ASSERT_TRUE(camera.waitIdle(camtest::kWait));
            clock_->advance(10000ms);
            ASSERT_TRUE(first.ready(5s));
            EXPECT_EQ(first.get(), nullptr);
        }
        EXPECT_EQ(camera.stats().framesDropped, c.lost);
        EXPECT_EQ(rig->device()->Ledger().Owed(), c.lost);
        rig->settle();

        const size_t triggers = triggersSent(*rig);
        {
            AsyncGrab second(*grabber);
            ASSERT_TRUE(advanceUntilTriggered(*rig, second, triggers)) << describe(*rig);
            ASSERT_TRUE(second.ready(20s));
            const auto stack = second.get();
            ASSERT_NE(stack, nullptr) << describe(*rig);
            expectSequence(*rig, *stack, 28, 28);
        }
        EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
        // The test clock stands still: a grab that waited for anything would not end.
        AsyncGrab third(*grabber);
        ASSERT_TRUE(third.ready(20s));
        const auto stack = third.get();
        ASSERT_NE(stack, nullptr);
        expectSequence(*rig, *stack, 28, 28);
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, NextGrabAfterEveryKindOfRestartHoldsOnlyItsOwnSequence) {
    // A grab gives up while the board still has 21 frames of its sequence to expose; the capture restarts, and the
    // board goes on with the sequence as a real one does (its frames come once the camera acquires again, exposed
    // after the restart). The grab after the restart gets its own sequence, in order.
    struct Restart {
        const char* name;
        int frames;    // of the next grab's stack
        int sequence;  // length of the pattern sequence its frames show
        // Restarts the capture after the give-up of `grabber`; returns the grabber of the next grab.
        std::function<std::shared_ptr<ImageStackGrabberImpl>(SensorRig&, std::shared_ptr<ImageStackGrabberImpl>,
                                                             iqs::ContinuousFrameGrabberImpl&)>
            restart;
    };
    const Restart restarts[] = {
        {"Stop and Start", 28, 28,
         [](SensorRig&, auto grabber, auto&) {
             grabber->Stop();
             grabber->Start();
             return grabber;
         }},
        {"Start alone", 28, 28,
         [](SensorRig&, auto grabber, auto&) {
             grabber->Start();
             return grabber;
         }},
        {"a live grabber, then the grab takes the device back", 28, 28,
         [](SensorRig& rig, auto grabber, iqs::ContinuousFrameGrabberImpl& live) {
             live.CaptureDevice(rig.device());
             live.Start();
             EXPECT_TRUE(rig.boardStreaming());
             return grabber;
         }},
        {"a calibration grabber's Start", 42, 28,
         [this](SensorRig& rig, auto, auto&) { return startedGrabber(rig, kCalibration); }},
        {"another grabber's Start in a 16-image mode", 16, 16,
         [this](SensorRig& rig, auto, auto&) {
             rig.settings()->Set("StackAcquisition:Mode", "Regular_16");
             auto other = startedGrabber(rig, kMeasurement);
             rig.expectedFrame(16, 0);  // rendered before the grab waits for it
             return other;
         }},
    };
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.name);
        RigOptions options;
        options.frameInterval = 10ms;  // the board exposes the rest after the next grab's clock latch
        options.reportWhenProjected = true;
        options.boardOutlastsRestart = true;
        options.streamPeriod = 5ms;
        auto rig = makeRig(options);
        auto grabber = startedGrabber(*rig, kMeasurement);
        abandonFirstGrab(*rig, *grabber);
        EXPECT_EQ(rig->device()->Ledger().Owed(), 21u);
        rig->settle();  // the serial board has reported the sequence projected

        iqs::ContinuousFrameGrabberImpl live(clock_);
        const auto next = r.restart(*rig, grabber, live);
        const auto stack = grabWhileTheCameraCatchesUp(*rig, *next);
        ASSERT_NE(stack, nullptr);
        expectSequence(*rig, *stack, static_cast<unsigned>(r.frames), r.sequence);
        EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
        next->Stop();
        grabber->Stop();
        live.Stop();
    }
}

TEST_P(ImageStackGrabberTest, OwedFramesThatARestartLostAreWrittenOffByTheNextGrab) {
    // The board goes on with its sequence across Stop and Start, but 3 of its pulses find the camera stopped: of
    // the 21 frames owed only 18 ever come. Since the restart the next grab waits for the rest only as long as the
    // board needs for 3 frames, takes them as lost and triggers its own sequence.
    RigOptions options;
    options.reportWhenProjected = true;
    options.boardOutlastsRestart = true;
    options.framesLostAtRestart = 3;
    auto rig = makeRig(options);
    auto grabber = startedGrabber(*rig, kMeasurement);
    abandonFirstGrab(*rig, *grabber);
    grabber->Stop();
    grabber->Start();
    auto& camera = *rig->camera();
    const uint64_t delivered = camera.stats().framesDelivered;
    camera.releaseDelivery();
    ASSERT_TRUE(camera.waitIdle(camtest::kWait));
    EXPECT_EQ(camera.stats().framesDelivered, delivered + 18);
    EXPECT_EQ(rig->device()->Ledger().Owed(), 3u);
    EXPECT_TRUE(rig->device()->Ledger().Uncertain());
    rig->settle();
    const size_t triggers = triggersSent(*rig);
    const uint64_t ticks = clock_->tickReads();
    AsyncGrab second(*grabber);
    // Far less than the 10 s quiet time: one step of the clock ends the wait.
    ASSERT_TRUE(eventually([&] { return clock_->tickReads() >= ticks + 3; }));  // waiting for the rest
    clock_->advance(2000ms);
    ASSERT_TRUE(eventually([&] { return triggersSent(*rig) > triggers || second.ready(0ms); })) << describe(*rig);
    ASSERT_TRUE(second.ready(20s));
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, CameraOrBoardSilentThroughTheDrainNeverMixesSequences) {
    // The rest of an abandoned sequence stays away through the give-up and through the next grab's 10 s wait for it
    // (a camera behind a stalled link, or a board that pauses its exposures and resumes). The next grab takes it as
    // lost, restarts the capture (the camera's queue goes with it) and triggers: its stack holds only its own
    // sequence.
    struct Case {
        const char* name;
        bool withoutTimestampLatch;  // Spinnaker
        bool reportWhenProjected;    // FlyCapture2
        bool boardPauses;            // the rest is exposed only when it comes
    };
    const Case cases[] = {
        {"camera stalls, no clock latch, board reports once projected", true, true, false},
        {"camera stalls, clock latch, board reports once delivered", false, false, false},
        {"board pauses and resumes", false, true, true},
    };
    const bool spinnaker = GetParam() == Vendor::Spinnaker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions options;
        options.withoutTimestampLatch = spinnaker && c.withoutTimestampLatch;
        options.reportWhenProjected = !spinnaker && c.reportWhenProjected;
        auto rig = makeRig(options);
        auto grabber = startedGrabber(*rig, kMeasurement);
        abandonFirstGrab(*rig, *grabber, c.boardPauses);
        const size_t triggers = triggersSent(*rig);

        // 10 s pass without a frame: the second grab takes the rest as lost and triggers its own sequence; then the
        // camera catches up.
        {
            AsyncGrab second(*grabber);
            ASSERT_TRUE(advanceUntilTriggered(*rig, second, triggers)) << describe(*rig);
            EXPECT_FALSE(second.ready(0ms));
            rig->camera()->releaseDelivery();
            ASSERT_TRUE(second.ready(20s));
            const auto stack = second.get();
            ASSERT_NE(stack, nullptr) << describe(*rig);
            expectSequence(*rig, *stack, 28, 28);
        }
        EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
        const auto third = grabber->Grab(false);
        ASSERT_NE(third, nullptr);
        expectSequence(*rig, *third, 28, 28);
        grabber->Stop();
        EXPECT_TRUE(rig->settleOn("SetLED=0"));
    }
}

TEST_P(ImageStackGrabberTest, BoardThatEndsItsSequenceEarlyCostsOnlyItsOwnGrab) {
    // The board runs a 16-image sequence where the grabber waits for 28 (its mode was switched behind the device's
    // back): the grab gives up. The FlyCapture2 board reports the 16 frames it projected, so nothing is owed and
    // the next grab, on a board set right again, triggers at once; the LIMA board tells nothing, so the next grab
    // waits the quiet time for the 12 frames, takes them as lost and triggers. Either way that grab is whole.
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    auto& device = *rig->device();
    auto& camera = *rig->camera();
    rig->expectedFrame(16, 0);  // rendered before the grab waits for it
    device.SendSerialPort(device.GetSpCommandByMode("Regular_16"));
    ASSERT_TRUE(rig->settleOn("SetAcquisitionMode=3"));
    const uint64_t delivered = camera.stats().framesDelivered;
    {
        AsyncGrab first(*grabber);
        ASSERT_TRUE(eventually([&] { return camera.stats().framesDelivered >= delivered + 16; }));
        ASSERT_TRUE(camera.waitIdle(camtest::kWait));
        rig->settle();
        clock_->advance(10000ms);
        ASSERT_TRUE(first.ready(5s));
        EXPECT_EQ(first.get(), nullptr);
    }
    device.SendSerialPort(device.GetSpCommandByMode("Regular_28"));
    rig->settle();
    const size_t triggers = triggersSent(*rig);
    AsyncGrab second(*grabber);
    if (GetParam() == Vendor::FlyCapture) {
        EXPECT_EQ(device.Ledger().Owed(), 0u);
        ASSERT_TRUE(eventually([&] { return triggersSent(*rig) > triggers; })) << describe(*rig);
    } else {
        EXPECT_EQ(device.Ledger().Owed(), 12u);
        ASSERT_TRUE(advanceUntilTriggered(*rig, second, triggers)) << describe(*rig);
    }
    ASSERT_TRUE(second.ready(20s));
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, FirstGrabAfterAStopOrReconnectTriggersWithinTheBoardsPace) {
    // A sequence is cut short by a Stop during its grab, or given up and followed by Stop and Start or by a
    // reconnect: the capture stop makes its 21 missing frames uncertain (a healthy simulated board's sequence ends
    // with the capture). The first grab after the restart waits only as long as the board needs for 21 frames, far
    // less than the 10 s quiet time, then takes them as lost and triggers: its stack is whole.
    struct Restart {
        const char* name;
        bool stopDuringTheGrab;
        bool reconnect;
    };
    const Restart restarts[] = {
        {"Stop from another thread during the grab, then Start", true, false},
        {"Stop and Start after a give-up", false, false},
        {"reconnect after a give-up", false, true},
    };
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.name);
        // A Spinnaker device loses its settings with the connection; the command API connects it anew.
        if (r.reconnect && GetParam() == Vendor::Spinnaker) continue;
        auto rig = makeRig();
        auto grabber = startedGrabber(*rig, kMeasurement);
        auto& camera = *rig->camera();
        if (r.stopDuringTheGrab) {
            rig->expectedFrame(28, 0);
            camera.holdDelivery(camera.stats().framesDelivered + 7);
            AsyncGrab first(*grabber);
            ASSERT_TRUE(camera.waitHeld(camtest::kWait));
            grabber->Stop();
            ASSERT_TRUE(first.ready(5s));
            EXPECT_EQ(first.get(), nullptr);
        } else {
            abandonFirstGrab(*rig, *grabber);
            if (r.reconnect) {
                rig->device()->Disconnect();
                EXPECT_FALSE(rig->device()->Ledger().BoardRunning());  // its report went with the link
                rig->device()->Connect();
            } else {
                grabber->Stop();
            }
        }
        camera.releaseDelivery();
        rig->settle();
        EXPECT_EQ(rig->device()->Ledger().Owed(), 21u);
        EXPECT_TRUE(rig->device()->Ledger().Uncertain());
        grabber->Start();
        const size_t triggers = triggersSent(*rig);
        const uint64_t ticks = clock_->tickReads();
        AsyncGrab second(*grabber);
        ASSERT_TRUE(eventually([&] { return clock_->tickReads() >= ticks + 3; }));  // waiting for the rest
        clock_->advance(2000ms);
        ASSERT_TRUE(eventually([&] { return triggersSent(*rig) > triggers || second.ready(0ms); }))
            << describe(*rig);
        ASSERT_TRUE(second.ready(20s));
        const auto stack = second.get();
        ASSERT_NE(stack, nullptr) << describe(*rig);
        expectSequence(*rig, *stack, 28, 28);
        EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, ExtendedCalibrationOnAFortyTwoImageBoardCostsOnlyItsOwnGrab) {
    // A 46-image extended calibration grabber on a board that runs 42 gives up; the next grabber's first grab is
    // whole (the FlyCapture2 board's report of 42 leaves nothing owed; on the LIMA board the 4 frames are taken as
    // lost within the board's pace, as the next grabber's Start restarted the capture).
    auto rig = makeRig();
    auto extended = startedGrabber(*rig, kExtended);
    auto& camera = *rig->camera();
    const uint64_t delivered = camera.stats().framesDelivered;
    {
        AsyncGrab first(*extended);
        ASSERT_TRUE(eventually([&] { return camera.stats().framesDelivered >= delivered + 42; }));
        ASSERT_TRUE(camera.waitIdle(camtest::kWait));
        rig->settle();
        clock_->advance(10000ms);
        ASSERT_TRUE(first.ready(5s));
        EXPECT_EQ(first.get(), nullptr);
    }
    // The FlyCapture2 board's report of 42 frames reaches the ledger on the link's thread.
    if (GetParam() == Vendor::FlyCapture) {
        ASSERT_TRUE(eventually([&] { return !rig->device()->Ledger().BoardRunning(); })) << describe(*rig);
    }
    EXPECT_EQ(rig->device()->Ledger().Owed(), GetParam() == Vendor::FlyCapture ? 0u : 4u);
    auto grabber = startedGrabber(*rig, kMeasurement);
    const size_t triggers = triggersSent(*rig);
    const uint64_t ticks = clock_->tickReads();
    AsyncGrab second(*grabber);
    ASSERT_TRUE(eventually([&] { return clock_->tickReads() >= ticks + 3; }));
    clock_->advance(2000ms);
    ASSERT_TRUE(eventually([&] { return triggersSent(*rig) > triggers || second.ready(0ms); })) << describe(*rig);
    ASSERT_TRUE(second.ready(20s));
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
    extended->Stop();
}

TEST_P(ImageStackGrabberTest, FrameTheCameraLosesCostsOnlyItsOwnGrab) {
    // A frame that arrives incomplete is dropped by the camera layer, which says so: the grab it belonged to gives
    // up, and the next one triggers at once, also when the lost frame was one an abandoned sequence owed.
    struct Case {
        const char* name;
        uint64_t stallAfter;  // frames of the first sequence delivered before it stalls (28: no stall)
        uint64_t lostFrame;   // of the first sequence
    };
    const Case cases[] = {{"in the stack", 28, 10}, {"in the rest of an abandoned sequence", 7, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions options;
        options.reportWhenProjected = true;
        auto rig = makeRig(options);
        auto grabber = startedGrabber(*rig, kMeasurement);
        auto& camera = *rig->camera();
        camera.spoilExposure(camera.stats().framesExposed + c.lostFrame);
        if (c.stallAfter < 28) {
            abandonFirstGrab(*rig, *grabber, false, c.stallAfter);
            const auto second = grabWhileTheCameraCatchesUp(*rig, *grabber);
            ASSERT_NE(second, nullptr);
            expectSequence(*rig, *second, 28, 28);
        } else {
            rig->expectedFrame(28, 0);  // rendered before the grab waits for it
            {
                AsyncGrab first(*grabber);
                ASSERT_TRUE(eventually([&] { return camera.stats().framesExposed >= 28; }));
                ASSERT_TRUE(camera.waitIdle(camtest::kWait));
                clock_->advance(10000ms);
                ASSERT_TRUE(first.ready(5s));
                EXPECT_EQ(first.get(), nullptr);
            }
            EXPECT_EQ(camera.stats().framesIncomplete, 1u);
            rig->settle();
            // The test clock stands still: a grab that waited for the lost frame would never end.
            AsyncGrab second(*grabber);
            ASSERT_TRUE(second.ready(20s));
            const auto stack = second.get();
            ASSERT_NE(stack, nullptr);
            expectSequence(*rig, *stack, 28, 28);
        }
        EXPECT_EQ(rig->device()->Ledger().Owed(), 0u);
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, ExternalTriggerWaitsForTheBoardsInput) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    rig->clearCommands();
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(true); });
    ASSERT_TRUE(eventually([&] { return rig->fireExternalTrigger(); }));
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->Size(), 28u);

    // Without the outside trigger the grab gives up and the board stops listening.
    auto idle = std::async(std::launch::async, [&] { return grabber->Grab(true); });
    ASSERT_TRUE(eventually([&] {
        rig->settle();
        const auto c = rig->commands();
        return std::count(c.begin(), c.end(), "SetTriggerSource=1") == 2;
    }));
    clock_->advance(10001ms);
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idle.get(), nullptr);
    rig->settle();
    const auto commands = rig->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SetTriggerSoftware"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SetTriggerSourceStop"), 1);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, StopDuringAWaitForAnOutsideTriggerEndsTheBoardsListeningBeforeItReturns) {
    auto rig = makeRig();
    const auto clock = std::make_shared<HoldingClock>();
    ImageStackGrabberImpl grabber(kMeasurement, clock);
    grabber.CaptureDevice(rig->device());
    grabber.Start();
    rig->clearCommands();
    auto grab = std::async(std::launch::async, [&] { return grabber.Grab(true); });
    ASSERT_TRUE(eventually([&] {
        rig->settle();
        const auto c = rig->commands();
        return std::find(c.begin(), c.end(), "SetTriggerSource=1") != c.end();
    })) << describe(*rig);
    // The grab is held in its wait (no outside trigger comes) while Stop runs and returns.
    clock->arm(HoldingClock::On::HostThread);
    ASSERT_TRUE(clock->waitHeld());
    grabber.Stop();
    rig->settle();
    const auto afterStop = rig->commands();
    clock->release();
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    EXPECT_EQ(std::count(afterStop.begin(), afterStop.end(), "SetTriggerSourceStop"), 1)
        << "the board still listens for an outside trigger once Stop has returned; " << describe(*rig);
    rig->settle();
    EXPECT_EQ(rig->commands(), afterStop) << "the grab sent the board commands after Stop returned";
    EXPECT_FALSE(rig->fireExternalTrigger()) << "the board still listens for an outside trigger";
}

TEST_P(ImageStackGrabberTest, StopFromAFrameCallThatACaptureRestartWaitsForReleasesTheDevice) {
    auto rig = makeRig();
    const auto clock = std::make_shared<HoldingClock>();
    auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
    grabber->CaptureDevice(rig->device());
    grabber->Start();
    // A frame reaches the grabber between grabs; inside its frame call the grabber is started again (which leaves
    // the camera's configuration to the next grab), and the call is held there. The grab then restarts the capture,
    // which waits for that frame call; once it does, the frame call stops the grabber.
    clock->arm(HoldingClock::On::FrameCall, [&] { grabber->Start(); }, [&] { grabber->Stop(); });
    rig->camera()->trigger(sim::SimTrigger(1));
    ASSERT_TRUE(clock->waitHeld()) << describe(*rig);
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    const bool restarting = eventually([&] { return !rig->device()->Capturing(); });
    clock->release();
    ASSERT_TRUE(restarting) << "the grab did not restart the capture";
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    EXPECT_FALSE(grabber->Started());
    EXPECT_NE(rig->device()->GetFrameListener(), static_cast<iqs::IFrameReadyEventListener*>(grabber.get()))
        << "the stopped grabber is still the device's listener";
    EXPECT_FALSE(rig->device()->Capturing());

    grabber->Start();
    const auto stack = grabber->Grab(false);
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, StopWaitsForACaptureStartInProgress) {
    auto rig = makeRig();
    const auto clock = std::make_shared<HoldingClock>();
    auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
    grabber->CaptureDevice(rig->device());
    grabber->Start();
    // A frame reaches the grabber; inside its frame call the capture stops (a camera lets its own thread do that),
    // and the call is held there: the camera cannot start again until it returns.
    clock->arm(HoldingClock::On::FrameCall, [&] { rig->device()->StopCapture(); });
    rig->camera()->trigger(sim::SimTrigger(1));
    ASSERT_TRUE(clock->waitHeld()) << describe(*rig);
    const auto modeCommands = [&] {
        rig->settle();
        const auto c = rig->commands();
        return std::count_if(c.begin(), c.end(), [](const std::string& line) {
            return line.rfind("SetAcquisitionMode=", 0) == 0;
        });
    };
    rig->settings()->Set("StackAcquisition:Mode", "Regular_16");
    const auto modesBefore = modeCommands();
    // The grab takes the device back; once it has sent the new mode, it is starting the capture, which waits for
    // the held frame call. A Stop from this thread comes meanwhile.
    auto grab = std::async(std::launch::async, [&] { return grabber->Grab(false); });
    const bool starting = eventually([&] { return modeCommands() > modesBefore; });
    auto stop = std::async(std::launch::async, [&] { grabber->Stop(); });
    // Stop takes the grabber's lock only while the capture start runs without it.
    const bool stopping = eventually([&] { return !grabber->Started(); });
    clock->release();
    ASSERT_TRUE(starting) << "the grab did not take the device back; " << describe(*rig);
    ASSERT_TRUE(stopping);
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    stop.get();
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(grab.get(), nullptr);
    EXPECT_FALSE(rig->device()->Capturing()) << "the capture runs after Stop returned";
    EXPECT_NE(rig->device()->GetFrameListener(), static_cast<iqs::IFrameReadyEventListener*>(grabber.get()));

    rig->settings()->Set("StackAcquisition:Mode", "Regular_28");
    grabber->Start();
    const auto stack = grabber->Grab(false);
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
}

/// Runs a call inside each frame call, on the thread that delivers the frame.
class CallingListener : public iqs::IFrameReadyEventListener {
public:
    explicit CallingListener(std::function<void()> call) : call_(std::move(call)) {}
    void OnFrameReady(std::shared_ptr<iqs::IFrame>) override { call_(); }

private:
    std::function<void()> call_;
};

TEST_P(ImageStackGrabberTest, GrabWaitsForAStopsReleaseOfTheCaptureThatAFrameCallStartedAgain) {
    // A grab holds the device's turn when its grabber is stopped from another thread: the Stop releases the capture
    // without the turn and is held there, the capture stopped and the grabber still the device's listener.
    // Meanwhile a frame callback (of another device) starts the grabber again, which leaves the camera to the next
    // grab. The stopped grab takes nothing back while the Stop releases the capture (the Stop would remove the
    // listener it had just set): it waits for the release and ends, and the next grab collects its sequence.
    std::atomic<bool> waiting{false};
    auto rig = makeRig();
    auto& stops = rig->captureStops();
    const auto clock = std::make_shared<HoldingClock>();
    auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
    grabber->CaptureDevice(rig->device());
    grabber->Start();
    grabber->SetCaptureWorkWaitHook([&] { waiting = true; });
    rig->expectedFrame(28, 0);  // rendered before the grab waits for it

    // The grab's first tick read comes once it holds the turn.
    clock->arm(HoldingClock::On::HostThread);
    AsyncGrab grab(*grabber);
    ASSERT_TRUE(clock->waitHeld()) << describe(*rig);
    stops.holdNextStop();
    auto stop = std::async(std::launch::async, [&] { grabber->Stop(); });
    struct Release {
        iqs::test::CaptureStops& stops;
        ~Release() { stops.releaseStop(); }
    } release{stops};
    ASSERT_TRUE(stops.stopHeld(camtest::kWait)) << describe(*rig);
    iqs::test::BaseDevice other(iqs::SerialPort::Spinnaker);
    CallingListener restart([&] { grabber->Start(); });
    other.SetFrameListener(&restart);
    other.deliver(std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(0))));
    other.SetFrameListener(nullptr);
    ASSERT_TRUE(grabber->Started());
    const uint64_t starts = stops.captureStarts();
    clock->release();
    ASSERT_TRUE(eventually([&] { return waiting.load() || stops.captureStarts() != starts; }));
    ASSERT_EQ(stops.captureStarts(), starts) << "the grab took the device back while the Stop released it";
    stops.releaseStop();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    stop.get();

    ASSERT_TRUE(grab.ready(20s)) << describe(*rig);
    EXPECT_EQ(grab.get(), nullptr) << "a grab that Stop ended went on after the Start";
    EXPECT_EQ(stops.captureStarts(), starts);

    // The next grab takes the device back and collects its sequence.
    AsyncGrab next(*grabber);
    ASSERT_TRUE(next.ready(20s)) << describe(*rig);
    const auto stack = next.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, StartDuringAGrabCountsOnlyForTheNextGrab) {
    auto rig = makeRig();
    const auto clock = std::make_shared<HoldingClock>();
    auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
    grabber->CaptureDevice(rig->device());
    grabber->Start();
    // The capture stopped since Start: the grab configures the camera again and is held in the pause after it,
    // while the mode changes and the grabber starts again for it.
    rig->device()->StopCapture();
    clock->arm(HoldingClock::On::HostPause);
    AsyncGrab grab(*grabber);
    ASSERT_TRUE(clock->waitHeld()) << describe(*rig);
    rig->settings()->Set("StackAcquisition:Mode", "Regular_16");
    grabber->Start();
    EXPECT_EQ(grabber->FramesRequired(), 16);
    clock->release();
    // The grab goes on with the sequence the camera was configured for; the next grab takes the new mode. (A grab
    // that waits for frames that never come ends only as the test clock moves.)
    if (!grab.ready(20s)) {
        ASSERT_TRUE(advanceUntilItEnds(grab));
    }
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    const auto next = grabber->Grab(false);
    ASSERT_NE(next, nullptr) << describe(*rig);
    expectSequence(*rig, *next, 16, 16);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, StopAndStartDuringAGrabsPauseEndTheGrab) {
    struct Row {
        const char* name;
        bool takeBack;  // the capture stopped since Start: the grab pauses after taking the device back
    };
    const Row rows[] = {{"in the pause after the take-back", true}, {"in the pause with the LED on", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A Spinnaker grab pauses only after a take-back.
        if (!row.takeBack && GetParam() == Vendor::Spinnaker) continue;
        auto rig = makeRig();
        const auto clock = std::make_shared<HoldingClock>();
        auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
        grabber->CaptureDevice(rig->device());
        grabber->Start();
        if (row.takeBack) rig->device()->StopCapture();
        clock->arm(HoldingClock::On::HostPause);
        AsyncGrab grab(*grabber);
        ASSERT_TRUE(clock->waitHeld()) << describe(*rig);
        // The Stop releases the device; the Start leaves it to the next grab.
        grabber->Stop();
        grabber->Start();
        rig->settle();
        const auto afterStop = rig->commands();
        clock->release();
        // The grab ends at once (the test clock stands still) and triggers nothing.
        ASSERT_TRUE(grab.ready(20s)) << "the grab goes on without the device; " << describe(*rig);
        EXPECT_EQ(grab.get(), nullptr);
        rig->settle();
        EXPECT_EQ(rig->commands(), afterStop) << "the grab sent the board commands after the Stop";

        const auto next = grabber->Grab(false);
        ASSERT_NE(next, nullptr) << describe(*rig);
        expectSequence(*rig, *next, 28, 28);
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, StopFromAnotherThreadEndsAFixedPauseAtOnce) {
    // A pause held until the grabber ends it: a Stop must end it (Terminate stops each grabber and waits for its
    // grab, so a pause that ran on would keep Terminate waiting).
    enum class Pause { Start, TakeBack, Led };
    struct Row {
        const char* name;
        Pause pause;
    };
    const Row rows[] = {{"Start's pause", Pause::Start},
                        {"a grab's pause after taking the device back from another grabber", Pause::TakeBack},
                        {"a grab's pause with the LED on", Pause::Led}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A Spinnaker grab has no LED pause.
        if (row.pause == Pause::Led && GetParam() == Vendor::Spinnaker) continue;
        auto rig = makeRig();
        rig->expectedFrame(28, 0);  // rendered before a grab waits for it
        const auto clock = std::make_shared<StoppablePauseClock>();
        auto grabber = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock);
        grabber->CaptureDevice(rig->device());
        std::shared_ptr<ImageStackGrabberImpl> other;
        if (row.pause != Pause::Start) {
            grabber->Start();
            if (row.pause == Pause::TakeBack) other = startedGrabber(*rig, kMeasurement);
        }
        clock->arm(row.pause == Pause::Led ? ImageStackGrabberImpl::kLedPause : ImageStackGrabberImpl::kStartPause);

        std::future<void> start;
        std::optional<AsyncGrab> grab;
        if (row.pause == Pause::Start)
            start = std::async(std::launch::async, [&] { grabber->Start(); });
        else
            grab.emplace(*grabber);
        struct Release {
            StoppablePauseClock& clock;
            ~Release() { clock.release(); }
        } release{*clock};
        ASSERT_TRUE(clock->waitPausing()) << describe(*rig);
        rig->settle();
        const auto beforeStop = rig->commands();
        grabber->Stop();
        if (start.valid()) {
            ASSERT_EQ(start.wait_for(20s), std::future_status::ready) << "the Stop did not end Start's pause";
            start.get();
            // The Stop came after the Start began and has returned: the grabber is stopped, its grab sends nothing.
            EXPECT_FALSE(grabber->Started()) << "the Start cut short undid the Stop";
            rig->settle();
            const auto afterStop = rig->commands();
            EXPECT_EQ(grabber->Grab(false), nullptr);
            rig->settle();
            EXPECT_EQ(rig->commands(), afterStop) << describe(*rig);
        } else {
            ASSERT_TRUE(grab->ready(20s)) << "the Stop did not end the grab's pause; " << describe(*rig);
            EXPECT_EQ(grab->get(), nullptr);
            rig->settle();
            const auto afterStop = rig->commands();
            EXPECT_TRUE(std::find(afterStop.begin() + static_cast<std::ptrdiff_t>(beforeStop.size()), afterStop.end(),
                                  GetParam() == Vendor::FlyCapture ? "SetLED=1" : "SetTriggerSoftware") ==
                        afterStop.end())
                << "the stopped grab went on after its pause; " << describe(*rig);
        }
        EXPECT_TRUE(clock->endedByGrabber()) << "the pause ran on after the Stop";

        // The device serves the next grab whole.
        grabber->Start();
        const auto next = grabber->Grab(false);
        ASSERT_NE(next, nullptr) << describe(*rig);
        expectSequence(*rig, *next, 28, 28);
        grabber->Stop();
    }
}

TEST_P(ImageStackGrabberTest, AStoppedGrabGivesItsTurnOnlyOnceTheStopHasDoneItsWork) {
    // A grab holds the device's turn in its take-back pause, another grabber's grab waits for the turn, and the
    // first grabber is stopped from another thread; its Stop is held as it releases the capture. The stopped grab
    // ends, but the turn passes on only once the Stop has switched the LED off: else the Stop's LED-off would reach
    // the next grab's sequence after that grab switched the LED on (held here in its LED pause, on FlyCapture2), and
    // its stack would be dark.
    auto rig = makeRig();
    auto& stops = rig->captureStops();
    const auto firstClock = std::make_shared<HoldingClock>();
    const auto nextClock = std::make_shared<HoldingClock>();
    auto first = std::make_shared<ImageStackGrabberImpl>(kMeasurement, firstClock);
    auto next = std::make_shared<ImageStackGrabberImpl>(kMeasurement, nextClock);
    first->CaptureDevice(rig->device());
    first->Start();
    next->CaptureDevice(rig->device());
    next->Start();  // the next grabber has the device: each grab takes it back
    std::atomic<bool> firstWaits{false};
    first->SetCaptureWorkWaitHook([&] { firstWaits = true; });
    rig->expectedFrame(28, 0);  // rendered before a grab waits for it

    firstClock->arm(HoldingClock::On::HostPause);
    AsyncGrab firstGrab(*first);
    ASSERT_TRUE(firstClock->waitHeld()) << describe(*rig);
    nextClock->arm(HoldingClock::On::HostPause);
    nextClock->holdOnly(GetParam() == Vendor::FlyCapture ? ImageStackGrabberImpl::kLedPause
                                                         : ImageStackGrabberImpl::kStartPause);
    AsyncGrab nextGrab(*next);
    const auto& turn = rig->device()->Turn();
    ASSERT_TRUE(eventually([&] { return turn.Waiting() == 1; })) << "the next grab does not wait for its turn";

    stops.holdNextStop();
    auto stop = std::async(std::launch::async, [&] { first->Stop(); });
    struct Release {
        iqs::test::CaptureStops& stops;
        HoldingClock& clock;
        ~Release() {
            stops.releaseStop();
            clock.release();
        }
    } release{stops, *nextClock};
    ASSERT_TRUE(stops.stopHeld(camtest::kWait)) << describe(*rig);
    firstClock->release();
    // The stopped grab ends: it waits to give its turn back, or (the fault) the next grab takes the turn and the
    // device and comes to its pause.
    ASSERT_TRUE(eventually([&] { return firstWaits.load() || nextClock->held(); })) << describe(*rig);
    stops.releaseStop();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    stop.get();
    ASSERT_TRUE(firstGrab.ready(20s)) << describe(*rig);
    EXPECT_EQ(firstGrab.get(), nullptr);

    nextClock->release();
    ASSERT_TRUE(nextGrab.ready(20s)) << describe(*rig);
    const auto stack = nextGrab.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    next->Stop();
}

TEST_P(ImageStackGrabberTest, BindingAnotherGrabberLeavesTheCaptureOfARunningGrabAlone) {
    // A grab collects its sequence (held after 7 frames) when another grabber is bound to the device and then
    // destroyed unstarted: the capture stays the grab's, and its stack is whole.
    auto rig = makeRig();
    auto& camera = *rig->camera();
    auto grabber = startedGrabber(*rig, kMeasurement);
    rig->expectedFrame(28, 0);  // rendered before the grab waits for it
    camera.holdDelivery(camera.stats().framesDelivered + 7);
    AsyncGrab grab(*grabber);
    ASSERT_TRUE(camera.waitHeld(camtest::kWait)) << describe(*rig);
    {
        ImageStackGrabberImpl other(kMeasurement, clock_);
        other.CaptureDevice(rig->device());
    }
    ASSERT_TRUE(rig->device()->Capturing()) << "binding another grabber stopped the capture";
    camera.releaseDelivery();
    ASSERT_TRUE(grab.ready(20s)) << describe(*rig);
    const auto stack = grab.get();
    ASSERT_NE(stack, nullptr) << describe(*rig);
    expectSequence(*rig, *stack, 28, 28);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, DestructionWhileFramesArriveLeavesTheDeviceClean) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    sim::SimTrigger many(200);
    many.frameInterval = 200us;
    rig->camera()->trigger(many);
    ASSERT_TRUE(eventually([&] { return rig->camera()->stats().framesDelivered >= 5; }));
    grabber.reset();  // started, frames still coming
    EXPECT_EQ(rig->device()->GetFrameListener(), nullptr);
    ASSERT_TRUE(rig->camera()->waitIdle(camtest::kWait));
}

TEST_P(ImageStackGrabberTest, GrabRateFromTheWallClock) {
    auto rig = makeRig();
    clock_->setWall(5000);
    auto grabber = startedGrabber(*rig, kMeasurement);
    EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 0);
    clock_->setWall(5250);
    ASSERT_NE(grabber->Grab(false), nullptr);
    auto statistics = grabber->GetGrabbingStatistics();
    EXPECT_DOUBLE_EQ(statistics.grabRate, 4.0);
    EXPECT_EQ(statistics.grabCount, 1);
    ASSERT_NE(grabber->Grab(false), nullptr);  // the same millisecond
    statistics = grabber->GetGrabbingStatistics();
    EXPECT_EQ(statistics.grabRate, std::numeric_limits<double>::infinity());
    EXPECT_EQ(statistics.grabCount, 2);
    grabber->Start();  // zeroes them
    EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 0);
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, MultiExposureFramesStayUnscaled) {
    auto rig = makeRig();
    auto grabber = startedGrabber(*rig, kMeasurement);
    const auto scaled = grabber->Grab(false);
    grabber->SetMultiExposureEnabled(true);
    const auto raw = grabber->Grab(false);
    ASSERT_NE(scaled, nullptr);
    ASSERT_NE(raw, nullptr);
    // Packed 12-bit frames are widened by 16 unless pushed for a multi-exposure stack.
    double scaledMax = 0, rawMax = 0;
    cv::minMaxLoc(scaled->GetReadyMat(3), nullptr, &scaledMax);
    cv::minMaxLoc(raw->GetReadyMat(3), nullptr, &rawMax);
    if (scaled->BPP() == 12) {
        EXPECT_GT(scaledMax, 4095.0);
        EXPECT_LE(rawMax, 4095.0);
    } else {
        EXPECT_EQ(scaledMax, rawMax);
    }
    grabber->Stop();
}

TEST_P(ImageStackGrabberTest, ModeWithoutImagesIsRefusedAtStart) {
    auto rig = makeRig();
    const auto settings = rig->settings();
    const std::string mode = settings->GetUserSetting("factory:stackacquisitionmode:mode1", "name", true);
    settings->SetUserSetting("factory:stackacquisitionmode:mode1", "stackimages", "0", true);
    settings->ApplySettings(true);
    settings->Set("StackAcquisition:Mode", mode);
    ImageStackGrabberImpl grabber(kMeasurement, clock_);
    grabber.CaptureDevice(rig->device());
    expectError(ErrorType::Generic, "Mode \"" + mode + "\" is not supported", [&] { grabber.Start(); });
    EXPECT_FALSE(grabber.Started());
    EXPECT_EQ(grabber.Grab(false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Vendors, ImageStackGrabberTest, ::testing::Values(Vendor::Spinnaker, Vendor::FlyCapture),
                         iqs::test::vendorName);

// A grabber on a FlyCapture2 device whose board link only records: the test hands it the frames and the board's
// reports itself.

/// A test clock that runs a hook once, inside the next tick read.
class HookClock : public TestClock {
public:
    uint32_t TickMs() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook.swap(hook_);
        }
        if (hook) hook();
        return TestClock::TickMs();
    }
    void onNextTick(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::function<void()> hook_;
};

class ImageStackGrabberFedTest : public ::testing::Test {
protected:
    void SetUp() override {
        grabber_ = std::make_shared<ImageStackGrabberImpl>(kMeasurement, clock_);
        grabber_->CaptureDevice(device_);
        grabber_->Start();
        ASSERT_EQ(grabber_->FramesRequired(), 28);
    }
    void TearDown() override {
        grabber_->Stop();
    }

    /// A frame whose pixels all hold \p value.
    static std::shared_ptr<iqs::IFrame> frame(int value) {
        return std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(value)));
    }
    /// Hands \p count new frames to the device, as the camera thread does. \return them.
    std::vector<std::shared_ptr<iqs::IFrame>> feed(int count, int firstValue = 0) {
        std::vector<std::shared_ptr<iqs::IFrame>> frames;
        for (int k = 0; k < count; ++k) {
            frames.push_back(frame(firstValue + k));
            device_->deliver(frames.back());
        }
        return frames;
    }
    size_t sent(iqs::SerialPort::Command command) const {
        const auto bytes = iqs::GetCommandBytes(iqs::SerialPort::FlyCapture, command);
        const auto all = device_->link().sent();
        return static_cast<size_t>(std::count(all.begin(), all.end(), bytes));
    }
    bool waitForTriggers(size_t count) {
        return eventually([&] { return sent(iqs::SerialPort::SetTriggerSoftware) >= count; });
    }
    /// Moves the test clock on, 2 s at a time, until \p count triggers went out; at most one step falls after the
    /// last, well within the collection's wait.
    bool advanceUntilTriggered(const std::shared_future<std::shared_ptr<iqs::IImageStack>>& grab, size_t count) {
        return eventually([&] {
            if (sent(iqs::SerialPort::SetTriggerSoftware) >= count) return true;
            if (grab.wait_for(0ms) == std::future_status::ready) return false;
            clock_->advance(2000ms);
            return false;
        });
    }
    /// A Grab on a thread of its own. The fixture keeps a copy, so that a case that fails midway does not wait for
    /// the Grab: TearDown's Stop ends it.
    std::shared_future<std::shared_ptr<iqs::IImageStack>> grabAsync() {
        grabs_.push_back(std::async(std::launch::async, [this] { return grabber_->Grab(false); }).share());
        return grabs_.back();
    }
    /// A Grab whose stack stalls after \p frames frames and is given up.
    void abandonedGrab(int frames) {
        const size_t triggers = sent(iqs::SerialPort::SetTriggerSoftware);
        auto grab = grabAsync();
        ASSERT_TRUE(waitForTriggers(triggers + 1));
        feed(frames, 100);
        clock_->advance(10000ms);
        ASSERT_EQ(grab.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(grab.get(), nullptr);
    }
    static void expectFrames(const iqs::IImageStack& stack, const std::vector<std::shared_ptr<iqs::IFrame>>& frames) {
        ASSERT_EQ(stack.Size(), frames.size());
        for (unsigned k = 0; k < frames.size(); ++k) EXPECT_EQ(stack.Frame(k).get(), frames[k].get()) << k;
    }

    std::shared_ptr<HookClock> clock_ = std::make_shared<HookClock>();
    std::shared_ptr<iqs::test::BaseDevice> device_ =
        std::make_shared<iqs::test::BaseDevice>(iqs::SerialPort::FlyCapture, true);
    std::shared_ptr<ImageStackGrabberImpl> grabber_;
    std::vector<std::shared_future<std::shared_ptr<iqs::IImageStack>>> grabs_;
};

TEST_F(ImageStackGrabberFedTest, NextGrabWaitsForTheBoardToEndAnAbandonedSequence) {
    abandonedGrab(7);
    device_->link().clear();
    auto second = grabAsync();
    // The rest of the abandoned sequence arrives; nothing goes to the board before it has ended the sequence.
    feed(21, 107);
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(device_->link().sent().empty());
    device_->link().report(28);
    ASSERT_TRUE(waitForTriggers(1));
    EXPECT_EQ(sent(iqs::SerialPort::SetLEDOn), 1u);
    const auto own = feed(28);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr);
    expectFrames(*stack, own);
}

TEST_F(ImageStackGrabberFedTest, BoardThatStaysSilentCostsTheNextGrabOnlyTheQuietTime) {
    abandonedGrab(7);
    device_->link().clear();
    auto second = grabAsync();
    // 10 s without a frame and without the board's report: the board is no longer awaited, the 21 frames its
    // sequence owes are taken as lost, and the same grab triggers its own sequence.
    ASSERT_TRUE(advanceUntilTriggered(second, 1));
    const auto own = feed(28);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr);
    expectFrames(*stack, own);
    EXPECT_EQ(device_->Ledger().Owed(), 0u);
    EXPECT_EQ(grabber_->GetGrabbingStatistics().grabCount, 2);
}

TEST_F(ImageStackGrabberFedTest, OwedFramesThatACaptureRestartLostAreWrittenOffWithinTheBoardsPace) {
    abandonedGrab(7);
    device_->link().report(28);
    // The capture restarts while 21 frames are owed; the board's pulses that found it stopped exposed nothing.
    grabber_->Stop();
    grabber_->Start();
    feed(18, 107);
    EXPECT_EQ(device_->Ledger().Owed(), 3u);
    device_->link().clear();
    const uint64_t ticks = clock_->tickReads();
    auto second = grabAsync();
    // The board needs far less than the 10 s quiet time for 3 frames: once that has passed the rest is taken as
    // lost and the same grab triggers.
    ASSERT_TRUE(eventually([&] { return clock_->tickReads() >= ticks + 3; }));  // waiting for the rest
    clock_->advance(2000ms);
    ASSERT_TRUE(waitForTriggers(1));
    const auto own = feed(28);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr);
    expectFrames(*stack, own);
}

TEST_F(ImageStackGrabberFedTest, FrameTheCameraReportsLostIsNotAwaited) {
    // The camera loses frame 10 of the sequence and says so: the stack cannot complete and the grab gives up.
    auto first = grabAsync();
    ASSERT_TRUE(waitForTriggers(1));
    feed(10);
    device_->dropFrame();
    feed(17, 11);
    clock_->advance(10000ms);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), nullptr);
    device_->link().report(28);
    // Nothing is owed: the next grab triggers at once.
    auto second = grabAsync();
    ASSERT_TRUE(waitForTriggers(2));
    const auto own = feed(28, 50);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr);
    expectFrames(*stack, own);
}

TEST_F(ImageStackGrabberFedTest, CompletionLeftFromAnEarlierGrabDoesNotEndTheNext) {
    auto first = grabAsync();
    ASSERT_TRUE(waitForTriggers(1));
    feed(27);
    // The last frame comes just as the wait runs out: the stack is complete and returned, but its completion
    // signal was never waited for.
    std::shared_ptr<iqs::IFrame> last = frame(27);
    clock_->onNextTick([&] {
        grabber_->OnFrameReady(last);
        clock_->advance(20000ms);
    });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    const auto complete = first.get();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->Size(), 28u);
    device_->link().report(28);

    // The next grab waits for its own frames.
    auto second = grabAsync();
    ASSERT_TRUE(waitForTriggers(2));
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    const auto own = feed(28, 50);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto stack = second.get();
    ASSERT_NE(stack, nullptr);
    expectFrames(*stack, own);
}

// States without a sensor.

TEST(ImageStackGrabberStatesTest, RefusedAndEmptyAnswersBeforeStart) {
    ImageStackGrabberImpl grabber(kMeasurement, std::make_shared<TestClock>());
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Start(); });
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.Grab(false); });
    expectError(ErrorType::DeviceIsNull, "Device cannot be NULL", [&] { grabber.CaptureDevice(nullptr); });

    auto board = std::make_shared<iqs::test::BaseDevice>(iqs::SerialPort::Spinnaker, false);
    grabber.CaptureDevice(board);
    expectError(ErrorType::DeviceNotConnected, "Device is not connected", [&] { grabber.Start(); });
    board->setConnected(true);
    board->link().clear();
    EXPECT_EQ(grabber.Grab(false), nullptr);  // not started: nothing sent, nothing counted
    EXPECT_TRUE(board->link().sent().empty());
    EXPECT_EQ(grabber.GetGrabbingStatistics().grabCount, 0);
}

TEST(ImageStackGrabberStatesTest, TriggerCommandAndFramesFollowTheMode) {
    struct Row {
        int mode;
        iqs::SerialPort::Command trigger;
    };
    for (const Row& row : {Row{kMeasurement, iqs::SerialPort::SetTriggerSoftware},
                           Row{kCalibration, iqs::SerialPort::SetCalibrationStart},
                           Row{kExtended, iqs::SerialPort::SetCalibrationStart},
                           Row{7, iqs::SerialPort::SetCalibrationStart}}) {
        ImageStackGrabberImpl grabber(row.mode);
        EXPECT_EQ(grabber.TriggerCommand(), row.trigger) << row.mode;
        EXPECT_EQ(grabber.Mode(), row.mode);
    }
}

}  // namespace
