// Image-stack grabs through the object API beside other host threads, on the simulated sensor of either vendor: two
// grabbers of one device grabbing at once take turns, a Stop ends a grab that waits for its turn, also a Stop from a
// live grabber's frame callback that the grab's take-back waits for; a Start, a Stop and Start, or a grab (of the
// grabber or another) from such a callback, and another grabber's Start from the host, answer at once (the Stop and
// Start end the grab); a grab from the callback of the live view that has the device is refused and leaves the live
// view streaming; Terminate ends a waiting grab, also one whose handle was destroyed, and one waiting for its turn
// without taking the device back, and returns only once each grab has let go, also one still inside Grab, so that a
// new connection keeps its camera and grabs whole stacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ObjectApi.h"
#include "devices/DeviceImpl.h"
#include "devices/SequenceTurn.h"
#include "objectapi/ObjectApiState.h"
#include "objectapi/ObjectApiTestSupport.h"
#include "objectapi/SimulatedSensor.h"
#include "sim/SimCameraModel.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::eventually;
using objapitest::lastError;

enum class Vendor { FlyCapture, Spinnaker };

/// What the armed live callback does through the object API.
enum class Act {
    Stop,           // stops the grabber ("stop the measurement")
    Start,          // starts it again
    StopThenStart,  // restarts the measurement
    GrabOther,      // grabs with another grabber of the device
    Grab,           // grabs with the grabber
    Nothing,
};

/// A live view's frame callback that, once armed, acts on an image-stack grabber through the object API. The frame
/// it acts on was held before the callback, where the live grabber hands it on, until the device's capture was
/// being stopped: a grab's take-back, which waits for this very frame call. With holdForRelease the frame is held
/// there further, until release(); without awaitCaptureStop the callback acts on the next frame at once.
struct LiveCallback {
    std::mutex mutex;  // leaf; guards the fields below
    std::condition_variable changed;
    void* grabber = nullptr;             // armed: the grabber to act on
    Act act = Act::Stop;
    void* other = nullptr;               // the grabber of Act::GrabOther
    bool holdForRelease = false;
    bool awaitCaptureStop = true;
    bool released = false;
    bool holding = false;                // a frame on its way waits for the capture stop
    bool waited = false;                 // the frame on its way waited for the capture stop
    bool reachedCaptureStop = false;
    int result = 0;                      // of the callback's export (the last one); 0 before
    std::string error;                   // its text when it failed
    uint64_t frames = 0;

    void reset() {
        std::lock_guard lock(mutex);
        grabber = nullptr;
        act = Act::Stop;
        other = nullptr;
        holdForRelease = false;
        awaitCaptureStop = true;
        released = false;
        holding = false;
        waited = false;
        reachedCaptureStop = false;
        result = 0;
        error.clear();
        frames = 0;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    /// Holds the frame on its way, when armed, until \p device no longer captures (and, with holdForRelease, until
    /// released).
    void holdUntilCaptureStops(const iqs::DeviceImpl& device) {
        {
            std::lock_guard lock(mutex);
            if (grabber == nullptr || holding) return;
            holding = true;
            changed.notify_all();
            if (!awaitCaptureStop) {
                waited = true;
                return;
            }
        }
        const bool reached = eventually([&] { return !device.Capturing(); });
        std::unique_lock lock(mutex);
        reachedCaptureStop = reached;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdForRelease || released; });
        waited = true;
    }
    void onFrame() {
        void* target = nullptr;
        Act what = Act::Nothing;
        void* second = nullptr;
        {
            std::lock_guard lock(mutex);
            ++frames;
            changed.notify_all();
            if (!waited) return;
            target = std::exchange(grabber, nullptr);
            if (target == nullptr) return;
            what = act;
            second = other;
        }
        int done = -1;
        void* stack = nullptr;
        switch (what) {
            case Act::Stop: done = ImageStackGrabberStop(target); break;
            case Act::Start: done = ImageStackGrabberStart(target); break;
            case Act::StopThenStart:
                done = ImageStackGrabberStop(target);
                if (done == -1) done = ImageStackGrabberStart(target);
                break;
            case Act::GrabOther: done = ImageStackGrabberGrab(second, &stack); break;
            case Act::Grab: done = ImageStackGrabberGrab(target, &stack); break;
            case Act::Nothing: break;
        }
        const std::string text = done == -1 ? std::string() : lastError();
        if (stack != nullptr) ImageStackDestroy(stack);
        std::lock_guard lock(mutex);
        result = done;
        error = text;
        changed.notify_all();
    }
};
LiveCallback liveCallback;

void actFromCallback(void* frame) {
    (void)frame;
    liveCallback.onFrame();
}

/// Once armed, holds the thread that passes it until released.
struct Hold {
    std::mutex mutex;  // leaf; guards the fields below
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;

    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
        holding = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        armed = false;
        changed.notify_all();
    }
    bool waitHolding(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, within, [&] { return holding; });
    }
    void pass() {
        std::unique_lock lock(mutex);
        if (!armed) return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !armed; });
    }
};

/// Once armed, holds each image-stack grab of the object API after its grab has returned, before the export takes
/// the API's locks again to hand its result out, until released: the moment at which a grab that Terminate ended
/// may still be on its way out.
struct GrabEndHold : Hold {
    /// Installs the hook once; it stays for the process and holds only while armed.
    static void install() {
        static const bool installed = [] {
            iqs::objectapi::objectApiState().grabReturnedPause = [] { hold().pass(); };
            return true;
        }();
        (void)installed;
    }
    static GrabEndHold& hold() {
        static GrabEndHold one;
        return one;
    }
};

/// Once armed, holds the next image-stack grab that passes one of its pauses (after a take-back) inside Grab, until
/// released, or until Terminate begins to wait for the grabs in flight: the moment at which Grab itself still runs.
struct GrabPauseHold : Hold {
    /// Installs Terminate's hook once; it stays for the process and releases only what is held.
    static void install() {
        static const bool installed = [] {
            iqs::objectapi::objectApiState().grabsAwaited = [] { hold().release(); };
            return true;
        }();
        (void)installed;
    }
    static GrabPauseHold& hold() {
        static GrabPauseHold one;
        return one;
    }
    /// Holds the next pause of \p grabber.
    void arm(void* grabber) {
        Hold::arm();
        dynamic_cast<iqs::ImageStackGrabberImpl&>(*static_cast<iqs::IImageStackGrabber*>(grabber))
            .SetPauseHook([] { hold().pass(); });
    }
};

constexpr uint32_t kStackFrames = 28;
/// How long a test waits for a grab to end that nothing holds back any more.
constexpr auto kEnd = 20s;

class ObjectApiStackGrabberTest : public objapitest::ObjectApiTest, public ::testing::WithParamInterface<Vendor> {
protected:
    void SetUp() override {
        GrabEndHold::install();
        GrabPauseHold::install();
        ObjectApiTest::SetUp();
        if (GetParam() == Vendor::FlyCapture)
            flyCapture_ = std::make_unique<objapitest::SimulatedSensor>();
        else
            spinnaker_ = std::make_unique<objapitest::SimulatedSpinnakerSensor>();
        connect();
        camera_ = sim::SimCameraRegistry::instance().cameras().front();
    }
    void TearDown() override {
        GrabEndHold::hold().release();
        GrabPauseHold::hold().release();
        liveCallback.release();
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
    /// After Terminate: a new listing and connection starts, and its grabs show \p expected, whole.
    void newConnectionGrabsWhole(const std::vector<std::vector<uint8_t>>& expected) {
        connect();
        if (HasFatalFailure()) return;
        void* again = startedGrabber();
        for (int grab = 0; grab < 2; ++grab) {
            void* stack = nullptr;
            ASSERT_EQ(ImageStackGrabberGrab(again, &stack), -1) << lastError();
            EXPECT_TRUE(images(stack) == expected) << "a grab after Terminate and a new connection is not whole";
        }
    }
    /// A live view of the device whose frame callback is liveCallback, started: it has the device now.
    void* liveView() {
        liveCallback.reset();
        void* live = make(CreateContinuousFrameGrabber);
        void* listener = nullptr;
        EXPECT_EQ(CreateFrameListener(&listener, actFromCallback), -1) << lastError();
        EXPECT_EQ(ContinuousFrameGrabberCaptureDevice(live, device_), -1) << lastError();
        EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(live, listener), -1) << lastError();
        iqs::DeviceImpl& device = deviceImpl();
        dynamic_cast<iqs::ContinuousFrameGrabberImpl&>(*static_cast<iqs::IContinuousFrameGrabber*>(live))
            .SetPublishPause([&device] { liveCallback.holdUntilCaptureStops(device); });
        EXPECT_EQ(ContinuousFrameGrabberStart(live), -1) << lastError();
        std::unique_lock lock(liveCallback.mutex);
        EXPECT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.frames > 0; }))
            << "no live frame";
        return live;
    }
    /// Arms the live callback to do \p act on \p grabber; returns once a live frame is held for it (or, without
    /// \p awaitCaptureStop, is on its way to it).
    void armLiveCallback(void* grabber, Act act, void* other = nullptr, bool holdForRelease = false,
                         bool awaitCaptureStop = true) {
        std::unique_lock lock(liveCallback.mutex);
        liveCallback.act = act;
        liveCallback.other = other;
        liveCallback.holdForRelease = holdForRelease;
        liveCallback.awaitCaptureStop = awaitCaptureStop;
        liveCallback.grabber = grabber;
        ASSERT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.holding; })) << "no live frame";
    }
    iqs::DeviceImpl& deviceImpl() const { return dynamic_cast<iqs::DeviceImpl&>(*static_cast<iqs::IDevice*>(device_)); }
    /// The commands the board has taken so far, once it has handled what came (without temperature polls).
    std::vector<std::string> boardLog() const {
        std::vector<std::string> log;
        if (flyCapture_) {
            EXPECT_TRUE(flyCapture_->board->waitIdle(kEnd));
            for (const auto& command : flyCapture_->board->commands())
                log.push_back(std::to_string(static_cast<int>(command.kind)) + "=" + std::to_string(command.value));
        } else {
            for (const auto& line : spinnaker_->board->ReceivedCommands())
                if (line != "GetTemperature") log.push_back(line);
        }
        return log;
    }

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

TEST_P(ObjectApiStackGrabberTest, TerminateEndsAGrabWaitingForItsTurnWithoutTakingTheDeviceBack) {
    // The waiting grab would take the device back once it has the turn: the other grabber had it last.
    void* waiter = startedGrabber();
    void* holder = startedGrabber();
    const auto expected = grabAlone(holder);
    ASSERT_EQ(expected.size(), kStackFrames);

    // Once Terminate has stopped the grabber whose grab has the turn, it goes on only when the turn is free and no
    // grab waits for it, or the camera was started again: a waiting grab that takes the turn before its own Stop
    // then shows what it does. (A waiting grabber stopped first cannot take the turn; a destroyed handle's grabber
    // is stopped last.)
    std::atomic<void*> stoppedFirst{nullptr};
    std::atomic<const iqs::SequenceTurn*> turnOf{nullptr};
    std::atomic<uint64_t> startsBefore{0};
    auto& stopped = iqs::objectapi::objectApiState().grabberStopped;
    stopped = [&](void* grabber) {
        if (grabber != stoppedFirst.load()) return;
        (void)eventually([&] {
            const iqs::SequenceTurn& turn = *turnOf.load();
            // Waiting first: a grab that stops waiting has the turn, or was refused it.
            return (turn.Waiting() == 0 && turn.Holder() == nullptr) ||
                   camera_->stats().acquisitionStarts > startsBefore.load();
        });
    };
    struct Unhook {
        std::function<void(void*)>& hook;
        ~Unhook() { hook = nullptr; }
    } unhook{stopped};

    for (const bool waiterHandleDestroyed : {false, true}) {
        SCOPED_TRACE(waiterHandleDestroyed ? "the waiting grabber's handle destroyed" : "both handles kept");
        stoppedFirst = holder;
        holdTheNextSequence();
        void* first = nullptr;
        auto grabHolder = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(holder, &first); });
        ASSERT_TRUE(camera_->waitHeld(kEnd));
        void* second = nullptr;
        auto grabWaiter = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(waiter, &second); });
        const auto& turn = deviceImpl().Turn();
        ASSERT_TRUE(eventually([&] { return turn.Waiting() == 1; })) << "the second grab does not wait for its turn";
        if (waiterHandleDestroyed) {
            ASSERT_EQ(ImageStackGrabberDestroy(waiter), -1) << lastError();
        }

        // Terminate stops the grab that has the turn; the one waiting for it ends without a capture restart and
        // without configuring the camera.
        const sim::SimCameraStats before = camera_->stats();
        turnOf = &turn;
        startsBefore = before.acquisitionStarts;
        ASSERT_EQ(Terminate(), -1) << lastError();
        const sim::SimCameraStats after = camera_->stats();
        ASSERT_EQ(grabWaiter.wait_for(kEnd), std::future_status::ready) << "Terminate did not end the waiting grab";
        EXPECT_EQ(grabWaiter.get(), 101);
        ASSERT_EQ(grabHolder.wait_for(kEnd), std::future_status::ready) << "Terminate did not end the grab";
        EXPECT_EQ(grabHolder.get(), 101);
        EXPECT_EQ(after.acquisitionStarts, before.acquisitionStarts) << "a stopped grab took the device back";
        EXPECT_EQ(after.settingsWrites, before.settingsWrites) << "a stopped grab configured the camera";

        camera_->releaseDelivery();
        ASSERT_TRUE(camera_->waitIdle(kEnd));
        newConnectionGrabsWhole(expected);
        if (HasFatalFailure()) return;
        waiter = startedGrabber();
        holder = startedGrabber();
    }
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

    newConnectionGrabsWhole(expected);
}

TEST_P(ObjectApiStackGrabberTest, StopFromALiveFrameCallbackThatTheTakeBackWaitsForEndsTheGrab) {
    void* grabber = startedGrabber();
    const auto expected = grabAlone(grabber);
    ASSERT_EQ(expected.size(), kStackFrames);

    // A live view of the same device, whose frame callback stops the image-stack grabber.
    void* live = liveView();
    if (HasFatalFailure()) return;
    armLiveCallback(grabber, Act::Stop);
    if (HasFatalFailure()) return;

    // The grab takes the device back from the live view: its capture stop waits for the frame call that stops it.
    void* none = nullptr;
    auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(grabber, &none); });
    {
        std::unique_lock lock(liveCallback.mutex);
        ASSERT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.result != 0; }))
            << "the callback's Stop did not return; the frame waited: " << liveCallback.waited
            << ", live frames: " << liveCallback.frames << ", grab ended: "
            << (grab.wait_for(0s) == std::future_status::ready);
        EXPECT_TRUE(liveCallback.reachedCaptureStop) << "the grab did not stop the capture";
        EXPECT_EQ(liveCallback.result, -1);
    }
    ASSERT_EQ(grab.wait_for(kEnd), std::future_status::ready) << "the grab did not end";
    EXPECT_EQ(grab.get(), 101);
    EXPECT_EQ(none, nullptr);

    // Every export answers, and once the live view has stopped the grabber starts again and grabs whole stacks.
    ASSERT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    ASSERT_EQ(ImageStackGrabberStart(grabber), -1) << lastError();
    void* stack = nullptr;
    ASSERT_EQ(ImageStackGrabberGrab(grabber, &stack), -1) << lastError();
    EXPECT_TRUE(images(stack) == expected) << "the grab after the Stop is not whole";
}

TEST_P(ObjectApiStackGrabberTest, ExportsDuringATakeBackNeverWaitForTheCallbackItWaitsFor) {
    // A grab takes the device back from a live view; its capture stop waits for a live frame call. Meanwhile a
    // callback, or another host thread, calls an export that must not wait for that capture stop.
    struct Row {
        const char* name;
        Act act;       // of the live callback
        int result;    // the callback's
        bool hostStartsOther;
        bool grabEnds;  // the callback's Stop ends the grab (101), also when its Start follows
    };
    const Row rows[] = {
        {"the callback starts the grabber", Act::Start, -1, false, false},
        {"the callback stops and starts the grabber", Act::StopThenStart, -1, false, true},
        {"the callback grabs with another grabber", Act::GrabOther, 3, false, false},
        {"the callback grabs with the grabber", Act::Grab, 3, false, false},
        {"another host thread starts another grabber", Act::Nothing, -1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        void* grabber = startedGrabber();
        void* other = startedGrabber();
        const auto expected = grabAlone(grabber);
        ASSERT_EQ(expected.size(), kStackFrames);
        void* live = liveView();
        if (HasFatalFailure()) return;
        armLiveCallback(grabber, row.act, other, row.hostStartsOther);
        if (HasFatalFailure()) return;

        void* stack = nullptr;
        auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(grabber, &stack); });
        if (row.hostStartsOther) {
            // The frame call stays held, so the capture stop goes on waiting while the other grabber starts.
            {
                std::unique_lock lock(liveCallback.mutex);
                ASSERT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.reachedCaptureStop; }))
                    << "the grab did not stop the capture";
            }
            auto start = std::async(std::launch::async, [&] { return ImageStackGrabberStart(other); });
            const bool answered = start.wait_for(kEnd) == std::future_status::ready;
            liveCallback.release();
            ASSERT_TRUE(answered) << "the Start waited for the capture that the grab is taking";
            EXPECT_EQ(start.get(), -1) << lastError();
        }
        {
            std::unique_lock lock(liveCallback.mutex);
            ASSERT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.result != 0; }))
                << "the callback's export did not answer";
            EXPECT_EQ(liveCallback.result, row.result) << liveCallback.error;
            if (row.act == Act::GrabOther || row.act == Act::Grab) {
                EXPECT_EQ(liveCallback.error, "Grab is not allowed inside a frame callback while the device is busy");
            }
        }
        bool connected = false;
        EXPECT_EQ(DeviceConnected(device_, &connected), -1) << lastError();
        EXPECT_TRUE(connected);

        // The grab goes on with its own sequence, whole, unless the callback stopped it; afterwards both grabbers grab
        // whole stacks.
        ASSERT_EQ(grab.wait_for(kEnd), std::future_status::ready) << "the grab did not end";
        if (row.grabEnds) {
            EXPECT_EQ(grab.get(), 101) << "a grab that the callback's Stop ended answered a stack";
            EXPECT_EQ(stack, nullptr);
        } else {
            ASSERT_EQ(grab.get(), -1) << lastError();
            EXPECT_TRUE(images(stack) == expected) << "the grab is not whole";
        }
        ASSERT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
        EXPECT_TRUE(grabAlone(other) == expected) << "the other grabber's grab is not whole";
        EXPECT_TRUE(grabAlone(grabber) == expected) << "the next grab is not whole";
        ASSERT_EQ(Terminate(), -1) << lastError();
        connect();
        if (HasFatalFailure()) return;
    }
}

TEST_P(ObjectApiStackGrabberTest, GrabFromAFrameCallbackOfTheDeviceItsGrabberWouldTakeBackIsRefused) {
    void* grabber = startedGrabber();
    const auto expected = grabAlone(grabber);
    ASSERT_EQ(expected.size(), kStackFrames);
    // The live view has the device; its frame callback grabs with the image-stack grabber, which would take the
    // device back on the very thread that delivers the live frames (a capture cannot start there).
    void* live = liveView();
    if (HasFatalFailure()) return;
    armLiveCallback(grabber, Act::Grab, nullptr, false, false);
    if (HasFatalFailure()) return;
    uint64_t seen = 0;
    {
        std::unique_lock lock(liveCallback.mutex);
        ASSERT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [] { return liveCallback.result != 0; }))
            << "the callback's grab did not answer";
        EXPECT_EQ(liveCallback.result, 3);
        EXPECT_EQ(liveCallback.error, "Grab is not allowed inside a frame callback while the device is busy");
        seen = liveCallback.frames;
    }

    // The live view goes on streaming, and once it has stopped the grabber grabs whole stacks.
    {
        std::unique_lock lock(liveCallback.mutex);
        EXPECT_TRUE(liveCallback.changed.wait_for(lock, kEnd, [&] { return liveCallback.frames > seen + 2; }))
            << "the live view stopped streaming";
    }
    bool grabbing = false;
    EXPECT_EQ(ContinuousFrameGrabberGrabbing(live, &grabbing), -1) << lastError();
    EXPECT_TRUE(grabbing);
    ASSERT_EQ(ContinuousFrameGrabberStop(live), -1) << lastError();
    EXPECT_TRUE(grabAlone(grabber) == expected) << "the next grab is not whole";
}

TEST_P(ObjectApiStackGrabberTest, TerminateEndsGrabsWhoseHandleWasDestroyed) {
    enum class Grab { Grabbing, WaitingForItsTurn };
    for (const Grab destroyed : {Grab::Grabbing, Grab::WaitingForItsTurn}) {
        SCOPED_TRACE(destroyed == Grab::Grabbing ? "the grabbing grabber's handle destroyed"
                                                 : "the handle of the grabber waiting for its turn destroyed");
        void* grabber = startedGrabber();
        const auto expected = grabAlone(grabber);
        ASSERT_EQ(expected.size(), kStackFrames);
        void* other = destroyed == Grab::WaitingForItsTurn ? startedGrabber() : nullptr;

        holdTheNextSequence();
        void* first = nullptr;
        auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(grabber, &first); });
        ASSERT_TRUE(camera_->waitHeld(kEnd));
        void* second = nullptr;
        std::future<int> waiting;
        if (other != nullptr) {
            waiting = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(other, &second); });
            const auto& turn = deviceImpl().Turn();
            ASSERT_TRUE(eventually([&] { return turn.Waiting() == 1; })) << "the second grab does not wait";
        }
        ASSERT_EQ(ImageStackGrabberDestroy(other != nullptr ? other : grabber), -1) << lastError();
        ASSERT_EQ(Terminate(), -1) << lastError();
        const auto afterTerminate = boardLog();

        // Each grab ends at once, while the camera still holds the sequence back, and nothing more reaches the
        // board: no grab takes its turn after Terminate.
        ASSERT_EQ(grab.wait_for(kEnd), std::future_status::ready) << "Terminate did not end the grab";
        EXPECT_EQ(grab.get(), 101);
        if (waiting.valid()) {
            ASSERT_EQ(waiting.wait_for(kEnd), std::future_status::ready) << "Terminate did not end the waiting grab";
            EXPECT_EQ(waiting.get(), 101);
            EXPECT_EQ(second, nullptr);
        }
        camera_->releaseDelivery();
        ASSERT_TRUE(camera_->waitIdle(kEnd));
        EXPECT_EQ(boardLog(), afterTerminate) << "the board got commands after Terminate returned";

        newConnectionGrabsWhole(expected);
        if (HasFatalFailure()) return;
        ASSERT_EQ(Terminate(), -1) << lastError();
        connect();
        if (HasFatalFailure()) return;
    }
}

TEST_P(ObjectApiStackGrabberTest, TerminateReturnsOnceItsGrabsLetGoSoANewConnectionKeepsItsCamera) {
    enum class Row { GrabWaiting, GrabWaitingHandleDestroyed, GrabReturnedAStack, GrabInItsPause };
    for (const Row row :
         {Row::GrabWaiting, Row::GrabWaitingHandleDestroyed, Row::GrabReturnedAStack, Row::GrabInItsPause}) {
        SCOPED_TRACE(row == Row::GrabWaiting                  ? "a grab waiting for its frames"
                     : row == Row::GrabWaitingHandleDestroyed ? "a grab waiting, its grabber's handle destroyed"
                     : row == Row::GrabReturnedAStack         ? "a grab that has its stack and hands it out late"
                                                              : "a grab held inside Grab, in its take-back pause");
        void* grabber = startedGrabber();
        const auto expected = grabAlone(grabber);
        ASSERT_EQ(expected.size(), kStackFrames);
        // Another grabber's Start takes the device, which the grab takes back; its pause after that is held until
        // Terminate begins to wait for it (a Terminate that does not wait returns while Grab still runs).
        if (row == Row::GrabInItsPause) {
            startedGrabber();
            GrabPauseHold::hold().arm(grabber);
        }

        // The old grab's way out is held after its grab has returned, until the new connection has started.
        GrabEndHold& endHold = GrabEndHold::hold();
        endHold.arm();
        if (row == Row::GrabWaiting || row == Row::GrabWaitingHandleDestroyed) holdTheNextSequence();
        void* old = nullptr;
        auto grab = std::async(std::launch::async, [&] { return ImageStackGrabberGrab(grabber, &old); });
        if (row == Row::GrabReturnedAStack)
            ASSERT_TRUE(endHold.waitHolding(kEnd)) << "the grab did not return its stack";
        else if (row == Row::GrabInItsPause)
            ASSERT_TRUE(GrabPauseHold::hold().waitHolding(kEnd)) << "the grab did not take the device back";
        else
            ASSERT_TRUE(camera_->waitHeld(kEnd));
        if (row == Row::GrabWaitingHandleDestroyed) {
            ASSERT_EQ(ImageStackGrabberDestroy(grabber), -1) << lastError();
        }
        ASSERT_EQ(Terminate(), -1) << lastError();
        camera_->releaseDelivery();
        ASSERT_TRUE(camera_->waitIdle(kEnd));

        connect();
        if (HasFatalFailure()) return;
        void* again = startedGrabber();
        GrabPauseHold::hold().release();
        endHold.release();
        ASSERT_EQ(grab.wait_for(kEnd), std::future_status::ready);
        EXPECT_EQ(grab.get(), 101) << "a grab that Terminate ended handed out a stack";
        EXPECT_EQ(old, nullptr);
        bool connected = false;
        EXPECT_EQ(DeviceConnected(device_, &connected), -1) << lastError();
        EXPECT_TRUE(connected) << "the new connection lost its camera";
        for (int k = 0; k < 2; ++k) {
            void* stack = nullptr;
            ASSERT_EQ(ImageStackGrabberGrab(again, &stack), -1) << lastError();
            EXPECT_TRUE(images(stack) == expected) << "a grab of the new connection is not whole";
        }
        ASSERT_EQ(Terminate(), -1) << lastError();
        connect();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, ObjectApiStackGrabberTest, ::testing::Values(Vendor::FlyCapture, Vendor::Spinnaker),
                         [](const ::testing::TestParamInfo<Vendor>& info) {
                             return info.param == Vendor::Spinnaker ? "Spinnaker" : "FlyCapture2";
                         });

}  // namespace
