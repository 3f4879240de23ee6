// The image-stack grabber's faults in one table, on the simulated Spinnaker and FlyCapture2 sensors and on a
// FlyCapture2 device over a recorded board link. Each row injects one fault into a grab and checks the two things a
// fault must never cost: no stack holds a frame of another sequence, and the first grab after the fault triggers its
// own sequence and is whole (a camera stalled longer than the drain's quiet time: that grab fails or is whole). A
// further grab once everything has settled is whole too. Further rows: two grabbers of one device grabbing at once
// (each stack whole and its own), another grabber's Start while a grab is held in its take-back pause (the camera
// stays the grab's), and a Stop while a grab is held in each of its pauses (nothing reaches the board once Stop has
// returned, and the LED is off), also from a live grabber's frame callback, and from one that a grab's take-back
// waits for as it stops the capture, and while a write-off stops the capture (on the simulated sensors the owed frame
// comes just after the quiet time, followed by a frame whose call the capture stop waits for).
#include "acquisition/ImageStackGrabberImpl.h"

#include "acquisition/ContinuousFrameGrabberImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AcquisitionTestSupport.h"
#include "core/FrameCVImpl.h"
#include "support/Eventually.h"

namespace {
namespace grabber_faults {

using namespace std::chrono_literals;
using iqs::ImageStackGrabberImpl;
using iqs::test::eventually;
using iqs::test::RigOptions;
using iqs::test::SensorRig;
using iqs::test::TestClock;

constexpr int kMeasurementMode = static_cast<int>(iqs::StackGrabberMode::Measurement);
constexpr int kCalibrationMode = static_cast<int>(iqs::StackGrabberMode::Calibration);
constexpr int kExtendedMode = static_cast<int>(iqs::StackGrabberMode::CalibrationExtended);

/// How long a grab waits without a frame before it gives frames up.
constexpr std::chrono::milliseconds kQuietTime{ImageStackGrabberImpl::kGrabWaitMs};
/// One step of the test clock, per tick read, while the sensor is quiet.
constexpr std::chrono::milliseconds kStep{2000};
/// Test-clock time a grab may need before it triggers: none when nothing is owed; once a capture restart made the
/// owed frames uncertain, well below the quiet time (the board delivers a sequence's rest within a few seconds);
/// after a loss the camera layer did not report, the quiet time. Each has a few steps more for the reads that find
/// no wait to end (the first one at the grab's start); fewer than the quiet time's, so a grab that has triggered is
/// never timed out by the clock.
constexpr std::chrono::milliseconds kAtOnce{0};
constexpr std::chrono::milliseconds kBoardCanDeliver = kQuietTime / 2 + kStep;
constexpr std::chrono::milliseconds kAfterQuietTime = kQuietTime + 3 * kStep;
static_assert(kAfterQuietTime - kQuietTime < kQuietTime && kBoardCanDeliver < kQuietTime);
/// Real time a grab gets to end once the test clock has gone as far as the row lets it (and in all).
constexpr std::chrono::seconds kGrabLimit{20};
constexpr std::chrono::seconds kDriveLimit{120};

enum class Setup { Spinnaker, FlyCapture2, FlyCapture2Recorded };

enum class Fault {
    ReportedLoss,          // a frame arrives incomplete and the camera layer says so
    SilentLoss,            // a frame is exposed but never handed over, and nothing says so
    ShortSequence,         // the board ends the sequence after 16 of 28 frames (and reports 16)
    StallShorter,          // the camera stalls, the grab gives up; the rest comes within the next drain's quiet time
    StallLonger,           // ... the rest comes only after the next drain's quiet time
    StopDuringGrab,        // Stop from another thread while a grab waits, then Start
    StopStartAfterGiveUp,  // the grab gives up; Stop and Start (a healthy board: the rest is lost with the capture)
    ReconnectAfterGiveUp,  // the grab gives up; Stop, the device reconnects, Start
    BoardOutlastsRestart,  // the grab gives up; Stop and Start, and the board delivers the rest after the restart
    ExtendedOnShortBoard,  // a 46-image grabber on a board that runs 42, then a 42-image grabber
    TwoGrabbersAtOnce,     // two grabbers of the device grab at once from two threads
    StopInTakeBackPause,   // the grab takes back a device whose capture stopped; Stop in the pause after, then Start
    StopInWriteOffPause,   // after a silent loss the next grab writes the frame off; Stop in its restart pause
    StopInWriteOffCaptureStop,  // ... Stop while the write-off stops the capture
    StopInLedPause,        // FlyCapture2: Stop in the pause after the LED is switched on
    OtherStartInTakeBackPause,  // another grabber of the device starts while a grab is in its take-back pause
    // A live grabber's frame callback stops the grabber: in the take-back, which stops the capture and so waits
    // for that very callback; in the take-back pause, the write-off pause and the LED pause (the live stream starts
    // in the pause), then Start.
    CallbackStopInTakeBack,
    CallbackStopInTakeBackPause,
    CallbackStopInWriteOffPause,
    CallbackStopInLedPause,
};

std::string setupName(Setup setup) {
    switch (setup) {
        case Setup::Spinnaker: return "Spinnaker";
        case Setup::FlyCapture2: return "FlyCapture2";
        case Setup::FlyCapture2Recorded: return "FlyCapture2RecordedLink";
    }
    return "?";
}

std::string faultName(Fault fault) {
    switch (fault) {
        case Fault::ReportedLoss: return "ReportedLoss";
        case Fault::SilentLoss: return "SilentLoss";
        case Fault::ShortSequence: return "ShortSequence";
        case Fault::StallShorter: return "StallShorterThanQuietTime";
        case Fault::StallLonger: return "StallLongerThanQuietTime";
        case Fault::StopDuringGrab: return "StopDuringGrabThenStart";
        case Fault::StopStartAfterGiveUp: return "StopStartAfterGiveUp";
        case Fault::ReconnectAfterGiveUp: return "ReconnectAfterGiveUp";
        case Fault::BoardOutlastsRestart: return "BoardOutlastsRestart";
        case Fault::ExtendedOnShortBoard: return "ExtendedGrabberOnFortyTwoImageBoard";
        case Fault::TwoGrabbersAtOnce: return "TwoGrabbersOfOneDeviceAtOnce";
        case Fault::StopInTakeBackPause: return "StopInTakeBackPause";
        case Fault::StopInWriteOffPause: return "StopInWriteOffPause";
        case Fault::StopInWriteOffCaptureStop: return "StopWhileTheWriteOffStopsTheCapture";
        case Fault::StopInLedPause: return "StopInLedPause";
        case Fault::OtherStartInTakeBackPause: return "OtherGrabberStartsInTakeBackPause";
        case Fault::CallbackStopInTakeBack: return "StopFromLiveCallbackInTakeBack";
        case Fault::CallbackStopInTakeBackPause: return "StopFromLiveCallbackInTakeBackPause";
        case Fault::CallbackStopInWriteOffPause: return "StopFromLiveCallbackInWriteOffPause";
        case Fault::CallbackStopInLedPause: return "StopFromLiveCallbackInLedPause";
    }
    return "?";
}

bool fromLiveCallback(Fault fault) {
    return fault == Fault::CallbackStopInTakeBack || fault == Fault::CallbackStopInTakeBackPause ||
           fault == Fault::CallbackStopInWriteOffPause || fault == Fault::CallbackStopInLedPause;
}

bool stalls(Fault fault) {
    return fault != Fault::ReportedLoss && fault != Fault::SilentLoss && fault != Fault::ShortSequence &&
           fault != Fault::ExtendedOnShortBoard;
}

/// Frames the faulted sequence exposes.
int faultedExposures(Fault fault) {
    if (fault == Fault::ShortSequence) return 16;
    if (fault == Fault::ExtendedOnShortBoard) return 42;
    return 28;
}

std::vector<uint8_t> bytesOf(const iqs::IFrame& frame) {
    const auto* data = reinterpret_cast<const uint8_t*>(frame.GetData());
    return {data, data + frame.GetDataSize()};
}

/// One sensor of the table: the faults a row injects and how its frames are told apart.
class Sensor {
public:
    virtual ~Sensor() = default;
    virtual std::shared_ptr<iqs::DeviceImpl> device() const = 0;
    /// Once a grabber has set the camera up: makes what the checks compare with.
    virtual void prepare() {}
    /// Sequences triggered so far, as the board (or its link) received them.
    virtual size_t triggers() const = 0;
    /// Nothing moves: no frame on its way, or the camera stalled.
    virtual bool quiet() const = 0;
    /// Injects \p fault into the next sequence.
    virtual void arm(Fault fault) = 0;
    /// The faulted sequence has done all it does until released.
    virtual bool faultReached() const = 0;
    /// A stalled camera goes on.
    virtual void release() = 0;
    /// Later sequences run healthy.
    virtual void disarm() = 0;
    virtual void disconnect() = 0;
    virtual void connect() = 0;
    /// Notes where the sequences stand before a grab.
    virtual void mark() = 0;
    /// \p stack holds, in order, the \p count frames of one sequence triggered since the last mark().
    virtual void expectOwn(const iqs::IImageStack& stack, unsigned count) = 0;
    /// Waits until every frame on its way has arrived and the board is idle.
    virtual void settle() = 0;
    /// Every command the board received so far (once it has handled what came), in order.
    virtual std::vector<std::string> boardLog() = 0;
    /// Whether the board's LED is switched on.
    virtual bool ledOn() = 0;
    /// The write-off of the next grab (the frames owed did not come within the quiet time) is held as it stops the
    /// capture, until releaseCaptureStop().
    virtual void holdWriteOffCaptureStop() = 0;
    virtual bool captureStopHeld() const = 0;
    virtual void releaseCaptureStop() = 0;
    /// Capture starts so far.
    virtual uint64_t captureStarts() const = 0;
    /// The sensor's counters, for failure messages.
    virtual std::string describe() const = 0;
};

/// The table's test clock: it stands still, except that while the test lets it go, every tick read moves it on by
/// kStep first, as long as its budget lasts. So time passes only as fast as the waiting code reads the clock, and
/// none of it before a grab has begun to wait.
class SteppingClock : public TestClock {
public:
    uint32_t TickMs() override {
        const bool delivering = iqs::DeviceImpl::DeliveringOnThisThread();
        if (delivering) passFrameCall();
        if (going_.load()) {
            int64_t left = left_.load();
            while (left >= kStep.count() && !left_.compare_exchange_weak(left, left - kStep.count())) {
            }
            if (left >= kStep.count()) {
                advance(kStep);
                advanced_ += kStep.count();
            }
        }
        const uint32_t now = TestClock::TickMs();
        if (!delivering) runHookAt(now);
        return now;
    }
    /// Lets the clock go on by \p budget in all from now on (while going).
    void allow(std::chrono::milliseconds budget) {
        going_ = false;
        left_ = budget.count();
        advanced_ = 0;
    }
    void go(bool on) { going_ = on; }
    bool spent() const { return left_.load() < kStep.count(); }
    std::chrono::milliseconds advanced() const { return std::chrono::milliseconds(advanced_.load()); }

    /// The pause armed with holdPause() holds its grab until releasePause(); every other pause returns at once.
    void Sleep(std::chrono::milliseconds duration) override {
        TestClock::Sleep(duration);
        std::unique_lock lock(pauseMutex_);
        if (!pauseArmed_ || duration != heldPause_) return;
        pauseArmed_ = false;
        pauseHeld_ = true;
        pauseChanged_.notify_all();
        pauseChanged_.wait(lock, [&] { return !pauseHeld_; });
    }
    /// The next pause of \p duration holds its grab.
    void holdPause(std::chrono::milliseconds duration) {
        std::lock_guard lock(pauseMutex_);
        heldPause_ = duration;
        pauseArmed_ = true;
    }
    /// Waits at most \p within until a grab is held in the pause.
    bool pauseHeld(std::chrono::milliseconds within) {
        std::unique_lock lock(pauseMutex_);
        return pauseChanged_.wait_for(lock, within, [&] { return pauseHeld_; });
    }
    /// The held grab goes on; no pause is held any more.
    void releasePause() {
        std::lock_guard lock(pauseMutex_);
        pauseArmed_ = false;
        pauseHeld_ = false;
        pauseChanged_.notify_all();
    }

    /// The first tick read on a host thread from now on marks the start; the first later one that reads \p after
    /// past it while \p due answers true runs \p hook there, once (a grab's wait decides on that read).
    void hookAfter(std::chrono::milliseconds after, std::function<bool()> due, std::function<void()> hook) {
        std::lock_guard lock(pauseMutex_);
        hookStart_.reset();
        hookAfter_ = after;
        hookDue_ = std::move(due);
        hook_ = std::move(hook);
    }
    /// The next tick read inside a frame call holds that call until releaseFrameCall().
    void armFrameCall() {
        std::lock_guard lock(pauseMutex_);
        frameCallArmed_ = true;
    }
    bool frameCallHeld(std::chrono::milliseconds within) {
        std::unique_lock lock(pauseMutex_);
        return pauseChanged_.wait_for(lock, within, [&] { return frameCallHeld_; });
    }
    void releaseFrameCall() {
        std::lock_guard lock(pauseMutex_);
        frameCallArmed_ = false;
        frameCallHeld_ = false;
        pauseChanged_.notify_all();
    }

private:
    void passFrameCall() {
        std::unique_lock lock(pauseMutex_);
        if (!frameCallArmed_) return;
        frameCallArmed_ = false;
        frameCallHeld_ = true;
        pauseChanged_.notify_all();
        pauseChanged_.wait(lock, [&] { return !frameCallHeld_; });
    }
    void runHookAt(uint32_t now) {
        std::function<void()> hook;
        {
            std::lock_guard lock(pauseMutex_);
            if (!hook_) return;
            if (!hookStart_) {
                hookStart_ = now;
                return;
            }
            if (now - *hookStart_ < static_cast<uint32_t>(hookAfter_.count()) || !hookDue_()) return;
            hook.swap(hook_);
        }
        hook();
    }

    std::mutex pauseMutex_;  // leaf but for the hook's condition; guards the fields below up to hook_
    std::condition_variable pauseChanged_;
    std::chrono::milliseconds heldPause_{0};
    bool pauseArmed_ = false;
    bool pauseHeld_ = false;
    bool frameCallArmed_ = false;
    bool frameCallHeld_ = false;
    std::optional<uint32_t> hookStart_;
    std::chrono::milliseconds hookAfter_{0};
    std::function<bool()> hookDue_;
    std::function<void()> hook_;
    std::atomic<bool> going_{false};
    std::atomic<int64_t> left_{0};
    std::atomic<int64_t> advanced_{0};
};

/// The simulated sensor of one vendor. Frames are told apart by their images (frame k of a stack shows image k of
/// the 28-image sequence) and their time stamps: the Spinnaker camera's clock, or the FlyCapture2 camera's frame
/// counter (one sequence's frames are consecutive exposures).
class RigSensor : public Sensor {
public:
    RigSensor(iqs::test::Vendor vendor, RigOptions options, SteppingClock& clock)
        : rig_(vendor, options), clock_(clock) {}

    std::shared_ptr<iqs::DeviceImpl> device() const override { return rig_.device(); }
    void prepare() override {
        // The images as the grabber set the camera up, rendered before any grab waits for them.
        if (expected_.empty())
            for (int k = 0; k < 28; ++k) expected_.push_back(rig_.expectedFrame(28, k));
    }
    size_t triggers() const override {
        const auto c = rig_.commands();
        return static_cast<size_t>(std::count(c.begin(), c.end(), "SetTriggerSoftware") +
                                   std::count(c.begin(), c.end(), "SetCalibrationStart"));
    }
    bool quiet() const override { return camera().waitIdle(0ms) || (stalled_ && camera().waitHeld(0ms)); }
    void arm(Fault fault) override {
        const auto stats = camera().stats();
        exposedAtArm_ = stats.framesExposed;
        fault_ = fault;
        switch (fault) {
            case Fault::ReportedLoss: camera().spoilExposure(stats.framesExposed + 10); break;
            case Fault::SilentLoss: camera().dropExposure(stats.framesExposed + 10); break;
            case Fault::ShortSequence: rig_.endSequencesAfter(16); break;
            case Fault::ExtendedOnShortBoard: break;  // the rig's board runs 42
            default:
                camera().holdDelivery(stats.framesDelivered + 7);
                stalled_ = true;
                break;
        }
    }
    bool faultReached() const override {
        if (stalls(fault_)) return camera().waitHeld(0ms);
        return camera().stats().framesExposed >= exposedAtArm_ + static_cast<uint64_t>(faultedExposures(fault_)) &&
               camera().waitIdle(0ms);
    }
    void release() override {
        // Released, the camera is on its way again even before its thread has woken.
        stalled_ = false;
        camera().releaseDelivery();
    }
    void disarm() override {
        if (fault_ == Fault::ShortSequence) rig_.endSequencesAfter(0);
    }
    void disconnect() override { rig_.device()->Disconnect(); }
    void connect() override { rig_.reconnect(); }
    void mark() override {
        exposedMark_ = camera().stats().framesExposed;
        clockMark_ = camera().timeStampNow();
    }
    void expectOwn(const iqs::IImageStack& stack, unsigned count) override {
        ASSERT_EQ(stack.Size(), count);
        EXPECT_EQ(stack.Serial(), rig_.device()->Serial());
        const bool counter = rig_.vendor() == iqs::test::Vendor::FlyCapture;
        uint64_t first = 0;
        uint64_t last = 0;
        for (unsigned k = 0; k < count; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const auto frame = stack.Frame(k);
            ASSERT_NE(frame, nullptr);
            EXPECT_TRUE(bytesOf(*frame) == expected_[k % 28]) << "the frame shows another image than its place's";
            const uint64_t stamp = frame->GetTimeStamp();
            if (k == 0) {
                first = stamp;
                EXPECT_GE(stamp, counter ? exposedMark_ : clockMark_) << "exposed before the grab began";
            } else if (counter) {
                EXPECT_EQ(stamp, first + k) << "not the exposure after the one before";
            } else {
                EXPECT_GT(stamp, last);
            }
            last = stamp;
        }
    }
    void settle() override {
        EXPECT_TRUE(camera().waitIdle(camtest::kWait));
        rig_.settle();
    }
    std::vector<std::string> boardLog() override {
        rig_.settle();
        return rig_.commands();
    }
    bool ledOn() override {
        rig_.settle();
        return rig_.limaBoard() ? rig_.limaBoard()->LedOn() : rig_.serialBoard()->ledOn();
    }
    /// The capture stop waits for the camera's thread: the frame owed comes just after the quiet time has passed,
    /// followed by a frame that reaches the grabber, whose call is held.
    void holdWriteOffCaptureStop() override {
        clock_.hookAfter(
            kQuietTime, [this] { return !rig_.device()->Ledger().BoardRunning(); },
            [this] {
                clock_.armFrameCall();
                camera().trigger(sim::SimTrigger(2));
                clock_.frameCallHeld(camtest::kWait);
            });
    }
    bool captureStopHeld() const override { return clock_.frameCallHeld(0ms) && !rig_.device()->Capturing(); }
    void releaseCaptureStop() override { clock_.releaseFrameCall(); }
    uint64_t captureStarts() const override { return rig_.captureStops().captureStarts(); }
    std::string describe() const override {
        const auto stats = camera().stats();
        std::ostringstream text;
        text << "camera: requested " << stats.framesRequested << ", exposed " << stats.framesExposed << ", delivered "
             << stats.framesDelivered << ", dropped " << stats.framesDropped << ", lost " << stats.framesLost
             << "; owed " << rig_.device()->Ledger().Owed() << "; board:";
        for (const auto& command : rig_.commands()) text << " " << command;
        return text.str();
    }

private:
    sim::SimCameraModel& camera() const { return *rig_.camera(); }

    SensorRig rig_;
    SteppingClock& clock_;
    std::vector<std::vector<uint8_t>> expected_;
    Fault fault_ = Fault::ReportedLoss;
    bool stalled_ = false;
    uint64_t exposedAtArm_ = 0;
    uint64_t exposedMark_ = 0;
    uint64_t clockMark_ = 0;
};

/// A FlyCapture2 device whose board link only records; its capture starts are counted, its capture stop can be held.
class RecordedDevice : public iqs::test::StopHolding<iqs::test::BaseDevice> {
public:
    RecordedDevice() : StopHolding(iqs::SerialPort::FlyCapture, true) {}
};

/// The board behind a recorded link: it answers each trigger the link recorded with the frames of its sequence,
/// handed to the device as the camera thread does (each frame known by its sequence and place), and then reports
/// the sequence's end on the link, as a FlyCapture2 board does. Pulses that find the capture stopped expose
/// nothing; a board that outlasts a restart goes on once the capture runs again. A report while the device is
/// disconnected is lost with the link.
class RecordedBoard {
public:
    /// What the next sequence does wrong (-1: nothing).
    struct Plan {
        int holdAfter = -1;     // the camera stalls before this frame until released
        int silentLoss = -1;    // never handed over
        int reportedLoss = -1;  // reported lost by the camera layer
        int endsAfter = 0;      // the sequence ends after so many frames
        bool outlastsRestart = false;
    };

    RecordedBoard(RecordedDevice& device, int calibrationFrames)
        : device_(device), calibrationFrames_(calibrationFrames), worker_([this](std::stop_token stop) { run(stop); }) {}
    ~RecordedBoard() {
        worker_.request_stop();
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }
    RecordedBoard(const RecordedBoard&) = delete;
    RecordedBoard& operator=(const RecordedBoard&) = delete;

    /// Triggers the link recorded, in order: the frames of each sequence.
    std::vector<int> triggerFrames() const {
        std::vector<int> frames;
        const auto software = iqs::GetCommandBytes(iqs::SerialPort::FlyCapture, iqs::SerialPort::SetTriggerSoftware);
        const auto calibration =
            iqs::GetCommandBytes(iqs::SerialPort::FlyCapture, iqs::SerialPort::SetCalibrationStart);
        for (const auto& bytes : device_.link().sent()) {
            if (bytes == software) frames.push_back(28);
            if (bytes == calibration) frames.push_back(calibrationFrames_);
        }
        return frames;
    }
    void plan(const Plan& plan) {
        std::lock_guard lock(mutex_);
        plan_ = plan;
    }
    /// The stalled camera goes on: from now on it is on its way, even before the board's thread has woken.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        holding_ = false;
        changed_.notify_all();
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    /// No sequence runs, or it stalls.
    bool quiet() const {
        const size_t recorded = triggerFrames().size();
        std::lock_guard lock(mutex_);
        return handled_ >= recorded || holding_;
    }
    /// Waits until every trigger recorded so far has been answered.
    bool waitIdle() {
        const size_t recorded = triggerFrames().size();
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, camtest::kWait, [&] { return handled_ >= recorded; });
    }
    size_t sequences() const {
        std::lock_guard lock(mutex_);
        return handled_ + (running_ ? 1 : 0);
    }
    /// The sequence and place of \p frame, when this board made it.
    std::optional<std::pair<size_t, unsigned>> identity(const iqs::IFrame* frame) const {
        std::lock_guard lock(mutex_);
        const auto found = made_.find(frame);
        if (found == made_.end()) return std::nullopt;
        return found->second;
    }
    /// Frames handed over and reported lost.
    std::string describe() const {
        std::lock_guard lock(mutex_);
        return "board: " + std::to_string(handled_) + " sequences answered, " + std::to_string(made_.size()) +
               " frames handed over, " + std::to_string(reportsLost_) + " reports lost";
    }

private:
    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const auto frames = triggerFrames();
            size_t next = 0;
            {
                std::unique_lock lock(mutex_);
                next = handled_;
                if (next < frames.size()) running_ = true;
            }
            if (next >= frames.size()) {
                // The link has no notification: look again shortly.
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, stop, 1ms, [] { return false; });
                continue;
            }
            answer(next, frames[next], stop);
            std::lock_guard lock(mutex_);
            running_ = false;
            ++handled_;
            changed_.notify_all();
        }
    }

    void answer(size_t sequence, int frames, const std::stop_token& stop) {
        Plan plan;
        {
            std::lock_guard lock(mutex_);
            plan = std::exchange(plan_, Plan{});
            released_ = false;
        }
        const int count = plan.endsAfter > 0 ? std::min(frames, plan.endsAfter) : frames;
        uint64_t starts = device_.captureStarts();
        for (int k = 0; k < count && !stop.stop_requested(); ++k) {
            if (k == plan.holdAfter) {
                std::unique_lock lock(mutex_);
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, stop, [&] { return released_; });
                holding_ = false;
            }
            if (!device_.Capturing() || device_.captureStarts() != starts) {
                if (!plan.outlastsRestart) continue;
                // The board goes on; its pulses expose frames again once the capture runs.
                while (!device_.Capturing() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
                starts = device_.captureStarts();
            }
            if (k == plan.silentLoss) continue;
            if (k == plan.reportedLoss) {
                device_.dropFrame();
                continue;
            }
            auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(k)));
            {
                std::lock_guard lock(mutex_);
                made_[frame.get()] = {sequence, static_cast<unsigned>(k)};
                keep_.push_back(frame);
            }
            device_.deliver(frame);
        }
        if (device_.Connected()) {
            device_.link().report(static_cast<unsigned>(count));
        } else {
            std::lock_guard lock(mutex_);
            ++reportsLost_;
        }
    }

    RecordedDevice& device_;
    const int calibrationFrames_;
    mutable std::mutex mutex_;  // leaf (the link's is never taken under it); guards everything below
    std::condition_variable_any changed_;
    Plan plan_;
    bool released_ = false;
    bool holding_ = false;
    bool running_ = false;
    size_t handled_ = 0;
    size_t reportsLost_ = 0;
    std::map<const iqs::IFrame*, std::pair<size_t, unsigned>> made_;
    std::vector<std::shared_ptr<iqs::IFrame>> keep_;  // so that no address is used twice
    std::jthread worker_;                              // last: started after everything it uses
};

class RecordedSensor : public Sensor {
public:
    explicit RecordedSensor(int calibrationFrames)
        : device_(std::make_shared<RecordedDevice>()), board_(*device_, calibrationFrames) {}

    std::shared_ptr<iqs::DeviceImpl> device() const override { return device_; }
    size_t triggers() const override { return board_.triggerFrames().size(); }
    bool quiet() const override { return board_.quiet(); }
    void arm(Fault fault) override {
        fault_ = fault;
        RecordedBoard::Plan plan;
        switch (fault) {
            case Fault::ReportedLoss: plan.reportedLoss = 10; break;
            case Fault::SilentLoss: plan.silentLoss = 10; break;
            case Fault::ShortSequence: plan.endsAfter = 16; break;
            case Fault::ExtendedOnShortBoard: break;  // the board runs 42
            case Fault::BoardOutlastsRestart:
                plan.holdAfter = 7;
                plan.outlastsRestart = true;
                break;
            default: plan.holdAfter = 7; break;
        }
        sequencesAtArm_ = board_.sequences();
        board_.plan(plan);
    }
    bool faultReached() const override {
        if (stalls(fault_)) return board_.holding();
        return board_.sequences() > sequencesAtArm_ && board_.quiet();
    }
    void release() override { board_.release(); }
    void disarm() override {}  // a plan holds for one sequence
    void disconnect() override { device_->Disconnect(); }
    void connect() override { device_->Connect(); }
    void mark() override { sequenceMark_ = board_.triggerFrames().size(); }
    void expectOwn(const iqs::IImageStack& stack, unsigned count) override {
        ASSERT_EQ(stack.Size(), count);
        std::optional<size_t> sequence;
        for (unsigned k = 0; k < count; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const auto frame = stack.Frame(k);
            ASSERT_NE(frame, nullptr);
            const auto identity = board_.identity(frame.get());
            ASSERT_TRUE(identity.has_value()) << "not a frame of the board";
            if (!sequence) {
                sequence = identity->first;
                EXPECT_GE(*sequence, sequenceMark_) << "a sequence triggered before the grab";
            }
            EXPECT_EQ(identity->first, *sequence) << "another sequence's frame";
            EXPECT_EQ(identity->second, k) << "the frame of another place";
        }
    }
    void settle() override { EXPECT_TRUE(board_.waitIdle()); }
    std::vector<std::string> boardLog() override {
        std::vector<std::string> log;
        for (const auto& bytes : device_->link().sent()) {
            std::ostringstream text;
            for (const uint8_t byte : bytes) text << std::hex << static_cast<int>(byte) << ' ';
            log.push_back(text.str());
        }
        return log;
    }
    bool ledOn() override {
        const auto on = iqs::GetCommandBytes(iqs::SerialPort::FlyCapture, iqs::SerialPort::SetLEDOn);
        const auto off = iqs::GetCommandBytes(iqs::SerialPort::FlyCapture, iqs::SerialPort::SetLEDOff);
        bool lit = false;
        for (const auto& bytes : device_->link().sent()) {
            if (bytes == on) lit = true;
            if (bytes == off) lit = false;
        }
        return lit;
    }
    void holdWriteOffCaptureStop() override { device_->holdNextStop(); }
    bool captureStopHeld() const override { return device_->stopHeld(0ms); }
    void releaseCaptureStop() override { device_->releaseStop(); }
    uint64_t captureStarts() const override { return device_->captureStarts(); }
    std::string describe() const override {
        return board_.describe() + "; owed " + std::to_string(device_->Ledger().Owed()) + ", board running " +
               (device_->Ledger().BoardRunning() ? "yes" : "no");
    }

private:
    std::shared_ptr<RecordedDevice> device_;
    RecordedBoard board_;
    Fault fault_ = Fault::ReportedLoss;
    size_t sequencesAtArm_ = 0;
    size_t sequenceMark_ = 0;
};

/// The frame listener of a live grabber whose callback, once armed, stops an image-stack grabber: at once, or only
/// once the device's capture is being stopped (a grab's take-back, which then waits for this very callback).
class StoppingListener : public iqs::IFrameReadyEventListener {
public:
    explicit StoppingListener(std::shared_ptr<iqs::DeviceImpl> device) : device_(std::move(device)) {}

    /// The next frame's callback stops \p grabber; with \p inCaptureStop it waits first for the capture to stop.
    void arm(ImageStackGrabberImpl& grabber, bool inCaptureStop) {
        std::lock_guard lock(mutex_);
        target_ = &grabber;
        inCaptureStop_ = inCaptureStop;
        stopped_ = false;
        holding_ = false;
    }
    void OnFrameReady(std::shared_ptr<iqs::IFrame>) override {
        ImageStackGrabberImpl* target = nullptr;
        bool inCaptureStop = false;
        {
            std::lock_guard lock(mutex_);
            ++frames_;
            changed_.notify_all();
            target = std::exchange(target_, nullptr);
            inCaptureStop = inCaptureStop_;
        }
        if (target == nullptr) return;
        bool reached = true;
        if (inCaptureStop) {
            {
                std::lock_guard lock(mutex_);
                holding_ = true;
                changed_.notify_all();
            }
            reached = eventually([&] { return !device_->Capturing(); });
        }
        std::string failure;
        try {
            target->Stop();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::lock_guard lock(mutex_);
        stopped_ = true;
        reachedCaptureStop_ = reached;
        failure_ = failure;
        changed_.notify_all();
    }
    /// Waits until the live stream has delivered a frame.
    bool waitForFrame() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, camtest::kWait, [&] { return frames_ > 0; });
    }
    /// Waits until the armed callback waits for the capture stop.
    bool waitHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, camtest::kWait, [&] { return holding_; });
    }
    /// Waits until the armed callback's Stop has returned.
    bool waitStopped(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return stopped_; });
    }
    bool reachedCaptureStop() const {
        std::lock_guard lock(mutex_);
        return reachedCaptureStop_;
    }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    const std::shared_ptr<iqs::DeviceImpl> device_;
    mutable std::mutex mutex_;  // leaf; guards the fields below
    std::condition_variable changed_;
    ImageStackGrabberImpl* target_ = nullptr;
    bool inCaptureStop_ = false;
    bool stopped_ = false;
    bool holding_ = false;
    bool reachedCaptureStop_ = false;
    std::string failure_;
    uint64_t frames_ = 0;
};

/// A Grab on a thread of its own; a case that fails before it has ended stops the grabber, so that the Grab does
/// not wait on (the test clock stands still) after the case.
class BackgroundGrab {
public:
    explicit BackgroundGrab(ImageStackGrabberImpl& grabber)
        : grabber_(grabber), result_(std::async(std::launch::async, [&grabber] { return grabber.Grab(false); })) {}
    ~BackgroundGrab() {
        if (result_.valid() && !ready(0ms)) {
            grabber_.Stop();
            result_.wait();
        }
    }
    BackgroundGrab(const BackgroundGrab&) = delete;
    BackgroundGrab& operator=(const BackgroundGrab&) = delete;

    bool ready(std::chrono::milliseconds within) { return result_.wait_for(within) == std::future_status::ready; }
    std::shared_ptr<iqs::IImageStack> get() { return result_.get(); }

private:
    ImageStackGrabberImpl& grabber_;
    std::future<std::shared_ptr<iqs::IImageStack>> result_;
};

/// How the test clock goes on while a grab runs.
enum class Clock {
    UntilTrigger,             // until the grab triggers
    UntilTriggerThenRelease,  // the same, then the stalled camera goes on
    Throughout,               // until the grab ends (a grab that is to give up)
};

/// How a grab ended.
struct Outcome {
    bool ended = false;  // by itself (else a Stop ended it after kGrabLimit)
    bool triggered = false;
    std::chrono::milliseconds advanced{0};  // test-clock time that passed meanwhile
    std::shared_ptr<iqs::IImageStack> stack;
};

class ImageStackGrabberFaultTest : public ::testing::TestWithParam<std::tuple<Setup, Fault>> {
protected:
    void SetUp() override {
        const auto [setup, fault] = GetParam();
        fault_ = fault;
        RigOptions options;
        options.renderThreads = 1;
        if (fault == Fault::BoardOutlastsRestart) {
            options.frameInterval = 10ms;  // the rest is exposed after the restart, frame by frame
            options.reportWhenProjected = true;
            options.boardOutlastsRestart = true;
            options.streamPeriod = 5ms;
        }
        const int calibrationFrames = 42;  // also the board of the 46-image grabber
        options.calibrationFrames = calibrationFrames;
        if (setup == Setup::FlyCapture2Recorded)
            sensor_ = std::make_unique<RecordedSensor>(calibrationFrames);
        else
            sensor_ = std::make_unique<RigSensor>(
                setup == Setup::Spinnaker ? iqs::test::Vendor::Spinnaker : iqs::test::Vendor::FlyCapture, options,
                *clock_);
    }
    void TearDown() override {
        for (const auto& grabber : grabbers_) {
            if (grabber->Started()) grabber->Stop();
        }
        if (live_) live_->Stop();
    }

    /// A live grabber of the device whose frame callback stops a grabber when armed; capturing the device stops
    /// its capture, so the next grab takes it back.
    void makeLiveView() {
        liveListener_ = std::make_unique<StoppingListener>(sensor_->device());
        live_ = std::make_shared<iqs::ContinuousFrameGrabberImpl>(clock_);
        live_->CaptureDevice(sensor_->device());
        live_->SetFrameListener(liveListener_.get());
    }

    std::shared_ptr<ImageStackGrabberImpl> startedGrabber(int mode) {
        auto grabber = std::make_shared<ImageStackGrabberImpl>(mode, clock_);
        grabber->CaptureDevice(sensor_->device());
        grabber->Start();
        grabbers_.push_back(grabber);
        sensor_->prepare();
        return grabber;
    }
    static unsigned framesOf(int mode) {
        return mode == kExtendedMode ? 46u : mode == kCalibrationMode ? 42u : 28u;
    }

    /// Waits for \p grab to end. While the sensor is quiet (nothing on its way, or the camera stalled) and, as
    /// \p clock says, the grab has not triggered, the test clock goes on as it is read, \p budget in all: time
    /// passes only where nothing else could end a wait, and a grab that has triggered is never timed out by it. A
    /// grab still waiting kGrabLimit after that (or kDriveLimit in all) is stopped.
    Outcome drive(ImageStackGrabberImpl& grabber, BackgroundGrab& grab, size_t triggersBefore,
                  std::chrono::milliseconds budget, Clock clock = Clock::UntilTrigger) {
        Outcome outcome;
        bool released = false;
        clock_->allow(budget);
        const auto start = std::chrono::steady_clock::now();
        auto limit = start + kGrabLimit;
        while (!grab.ready(2ms)) {
            const bool stopped = clock != Clock::Throughout && sensor_->triggers() > triggersBefore;
            const bool going = !stopped && !clock_->spent() && sensor_->quiet();
            clock_->go(going);
            const auto now = std::chrono::steady_clock::now();
            if (going) limit = now + kGrabLimit;
            if (!going && clock == Clock::UntilTriggerThenRelease && !released && (stopped || clock_->spent())) {
                sensor_->release();
                released = true;
            }
            if (now > limit || now > start + kDriveLimit) {
                clock_->go(false);
                grabber.Stop();
                EXPECT_TRUE(grab.ready(camtest::kWait));
                outcome.advanced = clock_->advanced();
                outcome.stack = grab.get();
                outcome.triggered = sensor_->triggers() > triggersBefore;
                return outcome;
            }
        }
        clock_->go(false);
        outcome.advanced = clock_->advanced();
        // A grab that ended before the camera went on leaves it stalled no longer.
        if (clock == Clock::UntilTriggerThenRelease && !released) sensor_->release();
        outcome.ended = true;
        outcome.stack = grab.get();
        // The LIMA board takes its commands on a thread of its own.
        outcome.triggered = outcome.stack != nullptr || eventually([&] { return sensor_->triggers() > triggersBefore; },
                                                                   200ms);
        return outcome;
    }
    static std::string told(const Outcome& outcome) {
        std::ostringstream text;
        text << (outcome.ended ? "ended" : "did not end (stopped)") << " with "
             << (outcome.stack ? "a stack of " + std::to_string(outcome.stack->Size()) : std::string("no stack"))
             << ", " << (outcome.triggered ? "triggered" : "without a trigger") << ", test clock +"
             << outcome.advanced.count() << " ms";
        return text.str();
    }
    /// A stack a grab returned holds only frames of its own sequence, all of them.
    void expectNothingMixed(const Outcome& outcome, unsigned frames) {
        if (outcome.stack) sensor_->expectOwn(*outcome.stack, frames);
    }

    /// Lets the test clock go on by at most \p budget while the sensor is quiet, until \p grab is held in the pause
    /// armed with holdPause().
    void reachPause(BackgroundGrab& grab, std::chrono::milliseconds budget) {
        clock_->allow(budget);
        const auto limit = std::chrono::steady_clock::now() + kDriveLimit;
        while (!clock_->pauseHeld(2ms) && !grab.ready(0ms) && std::chrono::steady_clock::now() < limit)
            clock_->go(!clock_->spent() && sensor_->quiet());
        clock_->go(false);
        ASSERT_TRUE(clock_->pauseHeld(0ms)) << "the grab did not come to the pause; " << sensor_->describe();
    }

    /// A grab of \p grabber is held in its first pause of \p pause (the test clock goes on by at most \p budget
    /// while the sensor is quiet, until it gets there) and stopped from this thread: it ends without a stack, and
    /// once Stop has returned nothing reaches the board and the LED is off.
    /// With \p fromLiveCallback the live view starts in the pause (the board streams), and its frame callback stops
    /// the grabber.
    void stopInPause(ImageStackGrabberImpl& grabber, std::chrono::milliseconds pause, std::chrono::milliseconds budget,
                     bool fromLiveCallback = false) {
        sensor_->mark();
        const size_t before = sensor_->triggers();
        clock_->holdPause(pause);
        BackgroundGrab grab(grabber);
        // Let go before the grab's own end, which waits for it on a failure.
        struct Release {
            SteppingClock& clock;
            ~Release() { clock.releasePause(); }
        } release{*clock_};
        reachPause(grab, budget);
        if (HasFatalFailure()) return;

        if (fromLiveCallback) {
            liveListener_->arm(grabber, false);
            live_->Start();
            ASSERT_TRUE(liveListener_->waitStopped(kGrabLimit)) << "no live frame came; " << sensor_->describe();
            EXPECT_EQ(liveListener_->failure(), "");
        } else {
            grabber.Stop();
        }
        const auto afterStop = sensor_->boardLog();
        EXPECT_FALSE(sensor_->ledOn()) << "the LED is on after Stop";
        clock_->releasePause();
        ASSERT_TRUE(grab.ready(kGrabLimit)) << sensor_->describe();
        EXPECT_EQ(grab.get(), nullptr);
        EXPECT_EQ(sensor_->boardLog(), afterStop) << "the board got commands after Stop returned";
        EXPECT_EQ(sensor_->triggers(), before) << sensor_->describe();
        EXPECT_FALSE(sensor_->ledOn()) << "the LED is on after the stopped grab";
    }

    /// Two grabbers of the device grab at once from two threads: the grabs take turns, each stack holds its own
    /// sequence, whole.
    void grabTogether(ImageStackGrabberImpl& one, ImageStackGrabberImpl& two) {
        sensor_->mark();
        const size_t before = sensor_->triggers();
        BackgroundGrab first(one);
        BackgroundGrab second(two);
        ASSERT_TRUE(first.ready(kGrabLimit) && second.ready(kGrabLimit)) << sensor_->describe();
        const auto stacks = {first.get(), second.get()};
        for (const auto& stack : stacks) {
            ASSERT_NE(stack, nullptr) << sensor_->describe();
            sensor_->expectOwn(*stack, framesOf(one.Mode()));
        }
        EXPECT_EQ(sensor_->triggers(), before + 2) << sensor_->describe();
    }

    std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
    std::unique_ptr<Sensor> sensor_;
    Fault fault_ = Fault::ReportedLoss;
    std::vector<std::shared_ptr<ImageStackGrabberImpl>> grabbers_;
    // After the sensor: the live grabber goes first, then its listener.
    std::unique_ptr<StoppingListener> liveListener_;
    std::shared_ptr<iqs::ContinuousFrameGrabberImpl> live_;
};

TEST_P(ImageStackGrabberFaultTest, FaultCostsOnlyItsGrabAndNoStackMixes) {
    const Fault fault = fault_;
    if ((fault == Fault::StopInLedPause || fault == Fault::CallbackStopInLedPause) &&
        std::get<0>(GetParam()) == Setup::Spinnaker)
        GTEST_SKIP() << "a Spinnaker grab has no LED pause";
    if (fromLiveCallback(fault) && std::get<0>(GetParam()) == Setup::FlyCapture2Recorded)
        GTEST_SKIP() << "the recorded link runs no live stream";
    auto grabber = startedGrabber(fault == Fault::ExtendedOnShortBoard ? kExtendedMode : kMeasurementMode);
    // The live view takes the device: the first grab takes it back.
    if (fromLiveCallback(fault)) makeLiveView();

    // The faulted grab.
    if (fault == Fault::TwoGrabbersAtOnce) {
        SCOPED_TRACE("two grabbers grabbing at once");
        auto other = startedGrabber(kMeasurementMode);
        grabTogether(*grabber, *other);
        if (HasFatalFailure()) return;
    } else if (fault == Fault::StopInTakeBackPause) {
        SCOPED_TRACE("a grab stopped in its take-back pause");
        sensor_->device()->StopCapture();  // so the grab takes the device back
        stopInPause(*grabber, ImageStackGrabberImpl::kStartPause, kAtOnce);
        if (HasFatalFailure()) return;
    } else if (fault == Fault::OtherStartInTakeBackPause) {
        SCOPED_TRACE("another grabber starts while a grab is held in its take-back pause");
        auto other = std::make_shared<ImageStackGrabberImpl>(kMeasurementMode, clock_);
        grabbers_.push_back(other);
        other->CaptureDevice(sensor_->device());  // stops the capture: the grab takes the device back
        sensor_->mark();
        const size_t before = sensor_->triggers();
        clock_->holdPause(ImageStackGrabberImpl::kStartPause);
        BackgroundGrab grab(*grabber);
        struct Release {
            SteppingClock& clock;
            ~Release() { clock.releasePause(); }
        } release{*clock_};
        reachPause(grab, kAtOnce);
        if (HasFatalFailure()) return;
        // The camera runs for the grab, which is about to trigger: the other grabber leaves it alone.
        other->Start();
        clock_->releasePause();
        const Outcome outcome = drive(*grabber, grab, before, kAtOnce);
        EXPECT_TRUE(outcome.ended && outcome.triggered && outcome.stack)
            << told(outcome) << "; " << sensor_->describe();
        expectNothingMixed(outcome, framesOf(grabber->Mode()));
        // The other grabber configures the camera as it grabs.
        sensor_->mark();
        const size_t otherBefore = sensor_->triggers();
        BackgroundGrab otherGrab(*other);
        const Outcome otherOutcome = drive(*other, otherGrab, otherBefore, kAtOnce);
        EXPECT_TRUE(otherOutcome.ended && otherOutcome.triggered && otherOutcome.stack)
            << told(otherOutcome) << "; " << sensor_->describe();
        expectNothingMixed(otherOutcome, framesOf(other->Mode()));
        other->Stop();
    } else if (fault == Fault::StopInLedPause) {
        SCOPED_TRACE("a grab stopped in its LED pause");
        stopInPause(*grabber, ImageStackGrabberImpl::kLedPause, kAtOnce);
        if (HasFatalFailure()) return;
    } else if (fault == Fault::CallbackStopInTakeBack) {
        SCOPED_TRACE("a grab stopped from a live frame callback that its take-back waits for");
        live_->Start();
        ASSERT_TRUE(liveListener_->waitForFrame()) << sensor_->describe();
        sensor_->mark();
        const size_t before = sensor_->triggers();
        liveListener_->arm(*grabber, true);
        ASSERT_TRUE(liveListener_->waitHolding()) << sensor_->describe();
        BackgroundGrab grab(*grabber);
        ASSERT_TRUE(liveListener_->waitStopped(kGrabLimit)) << "the callback's Stop did not return";
        EXPECT_TRUE(liveListener_->reachedCaptureStop()) << "the grab did not stop the capture";
        EXPECT_EQ(liveListener_->failure(), "");
        const auto afterStop = sensor_->boardLog();
        ASSERT_TRUE(grab.ready(kGrabLimit)) << "the grab did not end; " << sensor_->describe();
        EXPECT_EQ(grab.get(), nullptr);
        EXPECT_EQ(sensor_->boardLog(), afterStop) << "the board got commands after Stop returned";
        EXPECT_EQ(sensor_->triggers(), before) << sensor_->describe();
        EXPECT_FALSE(sensor_->ledOn()) << "the LED is on after the stopped grab";
    } else if (fault == Fault::CallbackStopInTakeBackPause) {
        SCOPED_TRACE("a grab stopped from a live frame callback in its take-back pause");
        stopInPause(*grabber, ImageStackGrabberImpl::kStartPause, kAtOnce, true);
        if (HasFatalFailure()) return;
    } else if (fault == Fault::CallbackStopInLedPause) {
        SCOPED_TRACE("a grab stopped from a live frame callback in its LED pause");
        stopInPause(*grabber, ImageStackGrabberImpl::kLedPause, kAtOnce, true);
        if (HasFatalFailure()) return;
    } else {
        SCOPED_TRACE("the faulted grab");
        sensor_->mark();
        const size_t before = sensor_->triggers();
        const bool writeOff = fault == Fault::StopInWriteOffPause || fault == Fault::CallbackStopInWriteOffPause ||
                              fault == Fault::StopInWriteOffCaptureStop;
        sensor_->arm(writeOff ? Fault::SilentLoss : fault);
        BackgroundGrab grab(*grabber);
        ASSERT_TRUE(eventually([&] { return sensor_->faultReached(); })) << sensor_->describe();
        Outcome outcome;
        if (fault == Fault::StopDuringGrab) {
            grabber->Stop();  // from this thread while the grab waits on its own
            ASSERT_TRUE(grab.ready(camtest::kWait));
            outcome.ended = true;
            outcome.stack = grab.get();
            if (std::get<0>(GetParam()) != Setup::FlyCapture2Recorded) {
                // The woken grab may end before the log could be read after Stop: what follows the trigger is
                // Stop's LED-off alone.
                const auto log = sensor_->boardLog();
                const auto trigger = std::find(log.rbegin(), log.rend(), "SetTriggerSoftware");
                EXPECT_EQ(std::vector<std::string>(trigger.base(), log.end()), std::vector<std::string>{"SetLED=0"})
                    << "the grab sent the board commands after Stop returned";
            }
            EXPECT_FALSE(sensor_->ledOn()) << "the LED is on after the stopped grab";
        } else {
            outcome = drive(*grabber, grab, before, 3 * kQuietTime, Clock::Throughout);
            ASSERT_TRUE(outcome.ended) << told(outcome) << "; " << sensor_->describe();
        }
        EXPECT_EQ(outcome.stack, nullptr) << told(outcome);
        expectNothingMixed(outcome, framesOf(grabber->Mode()));
        sensor_->disarm();
    }
    if (fault == Fault::StopInWriteOffCaptureStop) {
        SCOPED_TRACE("the next grab stopped while its write-off stops the capture");
        const size_t before = sensor_->triggers();
        sensor_->holdWriteOffCaptureStop();
        BackgroundGrab grab(*grabber);
        struct Release {
            Sensor& sensor;
            ~Release() { sensor.releaseCaptureStop(); }
        } release{*sensor_};
        clock_->allow(kAfterQuietTime);
        const auto limit = std::chrono::steady_clock::now() + kDriveLimit;
        while (!sensor_->captureStopHeld() && !grab.ready(2ms) && std::chrono::steady_clock::now() < limit)
            clock_->go(!clock_->spent() && sensor_->quiet());
        clock_->go(false);
        ASSERT_TRUE(sensor_->captureStopHeld()) << "the grab did not write the frame off; " << sensor_->describe();
        const uint64_t starts = sensor_->captureStarts();
        auto stop = std::async(std::launch::async, [&] { grabber->Stop(); });
        // Stop takes the grabber's lock only while the capture stop runs without it.
        ASSERT_TRUE(eventually([&] { return !grabber->Started(); }));
        sensor_->releaseCaptureStop();
        ASSERT_EQ(stop.wait_for(kGrabLimit), std::future_status::ready);
        stop.get();
        ASSERT_TRUE(grab.ready(kGrabLimit)) << sensor_->describe();
        EXPECT_EQ(grab.get(), nullptr);
        EXPECT_EQ(sensor_->captureStarts(), starts) << "the write-off started the capture again after Stop";
        EXPECT_FALSE(sensor_->device()->Capturing());
        EXPECT_EQ(sensor_->triggers(), before) << sensor_->describe();
        EXPECT_FALSE(sensor_->ledOn()) << "the LED is on after the stopped grab";
    }
    if (fault == Fault::StopInWriteOffPause || fault == Fault::CallbackStopInWriteOffPause) {
        SCOPED_TRACE("the next grab stopped in its write-off pause");
        stopInPause(*grabber, ImageStackGrabberImpl::kStartPause, kAfterQuietTime,
                    fault == Fault::CallbackStopInWriteOffPause);
        if (HasFatalFailure()) return;
    }

    // What follows the fault: a restart of some kind, or nothing.
    std::chrono::milliseconds budget = kAtOnce;
    switch (fault) {
        case Fault::ReportedLoss: break;
        case Fault::SilentLoss:
        case Fault::ShortSequence:
        case Fault::StallLonger: budget = kAfterQuietTime; break;
        case Fault::StallShorter: break;
        case Fault::StopDuringGrab:
            sensor_->release();
            grabber->Start();
            budget = kBoardCanDeliver;
            break;
        case Fault::StopStartAfterGiveUp:
            grabber->Stop();
            sensor_->release();
            grabber->Start();
            budget = kBoardCanDeliver;
            break;
        case Fault::ReconnectAfterGiveUp:
            grabber->Stop();
            sensor_->disconnect();
            sensor_->release();
            sensor_->connect();
            grabber->Start();
            budget = kBoardCanDeliver;
            break;
        case Fault::BoardOutlastsRestart:
            grabber->Stop();
            grabber->Start();
            sensor_->release();  // the board goes on with the sequence
            budget = kBoardCanDeliver;
            break;
        case Fault::ExtendedOnShortBoard:
            grabber->Stop();
            grabber = startedGrabber(kCalibrationMode);
            budget = kBoardCanDeliver;
            break;
        case Fault::TwoGrabbersAtOnce:
        case Fault::OtherStartInTakeBackPause: break;
        case Fault::StopInTakeBackPause:
        case Fault::StopInWriteOffPause:
        case Fault::StopInWriteOffCaptureStop:
        case Fault::StopInLedPause:
        case Fault::CallbackStopInTakeBack:
        case Fault::CallbackStopInTakeBackPause:
        case Fault::CallbackStopInWriteOffPause:
        case Fault::CallbackStopInLedPause:
            grabber->Start();
            budget = kBoardCanDeliver;
            break;
    }

    // The first grab after the fault triggers its own sequence and is whole.
    {
        SCOPED_TRACE("the first grab after the fault");
        sensor_->mark();
        const size_t before = sensor_->triggers();
        BackgroundGrab grab(*grabber);
        Outcome outcome;
        if (fault == Fault::StallShorter) {
            clock_->advance(kQuietTime / 2);  // stalled for half the quiet time, then the camera catches up
            sensor_->release();
            outcome = drive(*grabber, grab, before, budget);
        } else {
            outcome = drive(*grabber, grab, before, budget,
                            fault == Fault::StallLonger ? Clock::UntilTriggerThenRelease : Clock::UntilTrigger);
        }
        expectNothingMixed(outcome, framesOf(grabber->Mode()));
        if (fault == Fault::StallLonger) {
            // The one case that cannot be told apart: the grab fails, or it holds its own sequence.
            EXPECT_TRUE(outcome.ended) << told(outcome) << "; " << sensor_->describe();
        } else {
            EXPECT_TRUE(outcome.ended && outcome.triggered && outcome.stack)
                << told(outcome) << "; " << sensor_->describe();
        }
        if (!outcome.ended) return;  // the grabber was stopped
    }

    // Once everything has settled, the next grab is whole as well.
    {
        SCOPED_TRACE("a grab once the sensor has settled");
        sensor_->settle();
        sensor_->mark();
        const size_t before = sensor_->triggers();
        BackgroundGrab grab(*grabber);
        const Outcome outcome = drive(*grabber, grab, before, kAfterQuietTime);
        expectNothingMixed(outcome, framesOf(grabber->Mode()));
        EXPECT_TRUE(outcome.ended && outcome.triggered && outcome.stack)
            << told(outcome) << "; " << sensor_->describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ImageStackGrabberFaultTest,
    ::testing::Combine(::testing::Values(Setup::Spinnaker, Setup::FlyCapture2, Setup::FlyCapture2Recorded),
                       ::testing::Values(Fault::ReportedLoss, Fault::SilentLoss, Fault::ShortSequence,
                                         Fault::StallShorter, Fault::StallLonger, Fault::StopDuringGrab,
                                         Fault::StopStartAfterGiveUp, Fault::ReconnectAfterGiveUp,
                                         Fault::BoardOutlastsRestart, Fault::ExtendedOnShortBoard,
                                         Fault::TwoGrabbersAtOnce, Fault::OtherStartInTakeBackPause,
                                         Fault::StopInTakeBackPause,
                                         Fault::StopInWriteOffPause, Fault::StopInWriteOffCaptureStop,
                                         Fault::StopInLedPause,
                                         Fault::CallbackStopInTakeBack, Fault::CallbackStopInTakeBackPause,
                                         Fault::CallbackStopInWriteOffPause, Fault::CallbackStopInLedPause)),
    [](const ::testing::TestParamInfo<std::tuple<Setup, Fault>>& info) {
        return setupName(std::get<0>(info.param)) + "_" + faultName(std::get<1>(info.param));
    });

}  // namespace grabber_faults
}  // namespace
