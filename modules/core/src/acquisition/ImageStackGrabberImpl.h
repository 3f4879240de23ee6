// Grabs measurement and calibration image stacks: board trigger, frame collection on the camera thread, time-outs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "acquisition/GrabberClock.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/SerialPort.h"
#include "devices/SequenceLedger.h"
#include "events/Event.h"

namespace iqs {

class DeviceImpl;
class ImageStackImpl;

/// \brief One stack per Grab: the board runs its pattern sequence (or waits for an outside trigger), the frames
/// the device delivers are pushed into a new ImageStackImpl, and Grab returns the stack once it holds the frames of
/// the grabber's kind, or an empty pointer when 10 s pass without a frame or Stop ends the wait.
///
/// A stack holds only frames of its own trigger: Start and Grab switch the board's streaming off (a live grabber's
/// stream would fill the stack) and a Grab takes the device's frames back from a grabber that took them since; the
/// collection opens just before the trigger; frames time-stamped before a Spinnaker camera's clock at the trigger
/// are dropped; and the frames a given-up sequence still owes are counted in the device's ledger (SequenceLedger),
/// which outlasts capture restarts and other grabbers: the device drops them as they come, and a Grab waits for
/// them before it triggers, as long as they keep coming less than 10 s apart. Once the capture restarted since they
/// became owed (some may never come), it waits only as long as the board can still deliver them: their number at
/// the mode's frame period, the last frame's delay and one second more. A wait that ends without them takes them as
/// lost: the capture restarts (the camera's queue is emptied), the ledger writes them off and the same Grab
/// triggers. A frame of the abandoned sequence that comes later still is kept out of the stack by its time stamp
/// where the camera tells its clock; a camera silent for longer than the wait and then delivering cannot be told
/// apart otherwise. A frame the camera layer reports lost counts as arrived. On a FlyCapture2 sensor a Grab also
/// first waits, in the same way, until the board has reported the end of a sequence an earlier Grab gave up on
/// (the board link is left waiting for the board's answer to that trigger, so it stays in step); the report tells
/// only that the projection ended, so the owed frames are awaited as well.
///
/// Threads: Grab runs on the caller's thread under grabMutex_ (Grabs run one after another); OnFrameReady runs on
/// the camera SDK's thread; the board link's thread reports the end of each FlyCapture2 sequence to the device's
/// ledger; Stop may run on another host thread during a Grab and ends its wait at once, also a wait for the turn or
/// one of its fixed pauses (and Start's pause), and it may run on a delivery thread (a live grabber's frame callback,
/// which in the object API holds its listener and API locks meanwhile).
/// Grabs of all grabbers of one device take turns (the device's SequenceTurn), from the check that the grabber
/// holds the device to the end of its stack, and Start configures the camera only while it holds the turn: two
/// grabbers never configure, trigger or collect at once. A Start that finds the turn held, or runs inside a frame
/// callback, leaves the camera alone and its next Grab configures it (retakeDevice_); a Grab collects the frame count
/// the camera was configured for, so such a Start counts only from the next Grab on; a Grab inside a frame callback
/// that would wait for another Grab of this grabber, for the turn or for capture work, or take back the device whose
/// frame call it runs in, is refused ("Grab is not allowed inside a frame callback while the device is busy"). After
/// a pause that held no lock, a Grab acts on the board only under ownerMutex_ while still wanted (no Stop since it
/// began, whether or not a Start followed), so that nothing reaches it once Stop has returned; a Stop during a grab's
/// wait for an outside trigger tells the board itself to stop listening. A Grab gives the turn back only once no
/// capture work of its grabber runs and ownerMutex_ is free, so a Stop's capture release and LED-off belong to the
/// sequence of the turn they were decided for, never to the next grab's; binding a grabber stops the capture only
/// while no grab or Start has the turn.
/// Lock order: grabMutex_, then the device's turn, then ownerMutex_, then frameMutex_, then statisticsMutex_ (Stop,
/// under ownerMutex_, and CaptureDevice only try the turn); frameMutex_ is held only around one frame's handling and
/// around Grab's start and end of collection. The ledger's and the turn's own mutexes are leaves. A delivery thread
/// (inside the device's frame call) may take ownerMutex_ in a Stop, so ownerMutex_ is never held while a capture is
/// stopped or started or a frame call is awaited: Start, Grab and Stop do that work without it, marked by deviceBusy_
/// under it, which keeps two of them from working on the capture at once. A Stop that finds the capture busy waits for
/// it on deviceIdle_ (the lock released), except on a delivery thread, which the work may be waiting for: there it
/// flags, wakes and switches the LED off, and leaves the release of the capture to the busy Start or Grab
/// (releasePending_).
/// stackCompleteEvent_ signals only the transition to a complete stack, and Grab resets it with the collection
/// flags before it triggers.
/// Stop and the destructor stop the capture only while the device still hands its frames to this grabber and no other
/// grabber has the turn (a live grabber that took the device since keeps streaming, and another grabber's grab or Start
/// keeps its capture); they remove this grabber as the device's listener when it still is, waiting for a frame call in
/// flight, so no frame reaches a destroyed grabber. They switch the LED off unless another grabber's Grab holds the
/// device's turn (its sequence is lit).
class ImageStackGrabberImpl : public IImageStackGrabber, public IFrameReadyEventListener {
public:
    /// How long a Grab waits without a new frame, and once the stack is complete.
    static constexpr uint32_t kGrabWaitMs = 10000;
    static constexpr uint32_t kCompleteWaitMs = 1000;
    /// One slice of Grab's wait.
    static constexpr std::chrono::milliseconds kWaitSlice{100};
    /// Beyond the board's own pace, how long frames it has projected may take to arrive.
    static constexpr uint32_t kBoardSlackMs = 1000;
    /// Pause after StartCapture, and after the FlyCapture2 board's LED is switched on.
    static constexpr std::chrono::milliseconds kStartPause{500};
    static constexpr std::chrono::milliseconds kLedPause{100};

    /// \param[in] mode a StackGrabberMode value; 1 and 2 are the calibration kinds, any other collects measurement
    /// stacks.
    explicit ImageStackGrabberImpl(int mode);
    /// \brief The same with \p clock for time-outs, pauses and statistics (tests).
    ImageStackGrabberImpl(int mode, std::shared_ptr<GrabberClock> clock);
    ~ImageStackGrabberImpl() override;
    ImageStackGrabberImpl(const ImageStackGrabberImpl&) = delete;
    ImageStackGrabberImpl& operator=(const ImageStackGrabberImpl&) = delete;

    void CaptureDevice(std::shared_ptr<IDevice> device) override;
    /// \brief Also fails with ExceptionImpl (Generic) `Mode "<name>" is not supported` when the acquisition mode's
    /// stack image count is 0, and "Unsupported device" for a device that is not one of the SDK's. While a grab of
    /// the device runs, and inside a frame callback, returns at once and leaves the camera to the next Grab.
    void Start() override;
    void Stop() override;
    std::shared_ptr<IImageStack> Grab(bool externalTrigger) override;
    StackGrabbingStatistics GetGrabbingStatistics() override;
    void SetMultiExposureEnabled(bool enabled) override { multiExposure_ = enabled; }
    /// \brief Camera SDK thread: pushes the frame into the stack being collected, or drops it. Never throws.
    void OnFrameReady(std::shared_ptr<IFrame> frame) override;

    int Mode() const { return mode_; }
    SerialPort::Command TriggerCommand() const { return triggerCommand_; }
    /// \return frames per stack as the last Start set it (0 before).
    int FramesRequired() const { return framesRequired_.load(); }
    bool Started() const { return started_.load(); }
    /// \brief Test hook: runs on a Grab's thread, under the grabber's lock, whenever the Grab finds capture work in
    /// progress (a Stop releasing the capture) and waits for it. It must not call the grabber. Set only while no Grab
    /// runs.
    void SetCaptureWorkWaitHook(std::function<void()> hook) { captureWorkWaitHook_ = std::move(hook); }
    /// \brief Test hook: runs on a Grab's thread after each of its pauses (after a take-back, a write-off's capture
    /// restart and the LED), holding no lock. Set only while no Grab runs.
    void SetPauseHook(std::function<void()> hook) { pauseHook_ = std::move(hook); }
    /// \brief No Grab of this grabber takes the device's turn from now on (one waiting for it ends at once), until
    /// the next Start; a Grab that has the turn goes on. Stopping many grabbers at once, each refuses the turn first,
    /// so that the turn a stopped grab gives back goes to no grab that is about to be stopped (it would take the
    /// device back first: stop and restart the capture, configure the camera, pause).
    void RefuseTurn();

private:
    void SendBoard(SerialPort::Command command) const;
    /// \brief Makes the device deliver this grabber's stacks: capture stopped when \p restart or not already this
    /// grabber's, streaming off, camera settings, trigger and strobe, this grabber as listener, the acquisition mode,
    /// the board's report callback, capture started. The frames still owed stay owed: the board goes on with its
    /// sequence across the restart. \p owner (ownerMutex_) is held on entry and return, and released while the
    /// capture stops and starts. \return false, with the device left part way, when \p forGrab and the Grab is no
    /// longer wanted (GrabWanted).
    bool TakeDevice(DeviceImpl& device, std::unique_lock<std::mutex>& owner, bool restart, bool forGrab);
    /// \brief Runs \p work (it stops or starts the capture, or awaits a frame call) with \p owner released, marked
    /// busy; then completes a release that a Stop on a delivery thread left meanwhile. Exceptions of \p work pass.
    void RunUnlocked(std::unique_lock<std::mutex>& owner, const std::function<void()>& work);
    /// \brief Stop's work on the camera (\p owner held, no capture work busy): stops the capture while the device
    /// still delivers to this grabber and this grabber has the turn, and removes this grabber as its listener.
    void ReleaseCapture(std::unique_lock<std::mutex>& owner);
    /// \brief Waits, \p owner (ownerMutex_) released meanwhile, until no capture work of this grabber runs; runs the
    /// capture-work hook while it waits.
    void AwaitCaptureWork(std::unique_lock<std::mutex>& owner);
    /// \brief Waits until the device's ledger has no frames owed (the device drops them as they come); a wait that
    /// ends without them writes them off (WriteOffOwedFrames). \return false when Stop ended the wait.
    bool DrainAbandonedFrames(DeviceImpl& device);
    /// \brief Restarts the capture, so that the camera's queue holds no frame of an abandoned sequence, and writes
    /// the owed frames off. \return false when Stop came first.
    bool WriteOffOwedFrames(DeviceImpl& device);
    /// \return how long a wait for owed frames lasts without a frame: 10 s, or while the ledger is uncertain, the
    /// time the board needs for the frames owed.
    uint32_t QuietLimitMs(const SequenceLedger& ledger) const;
    /// \return whether the Grab is still wanted and the device still delivers to this grabber with its capture
    /// running (a Stop releases both, and a Start that follows leaves them to the next Grab). Call under ownerMutex_.
    bool HoldsDevice(DeviceImpl& device) const;
    /// \return on a Grab's thread: the grabber is started and no Stop came since the Grab began.
    bool GrabWanted() const { return started_ && stops_ == grabStops_; }
    /// \brief One of Grab's fixed pauses, which a Stop ends at once, then the pause hook. Call with no lock held.
    void Pause(std::chrono::milliseconds duration);
    /// \brief Tells the board to stop listening for an outside trigger (the FlyCapture2 link first sends on without
    /// its answer to the trigger). Throws "Failed to stop listening to external trigger : " and the board's error.
    void StopListening(DeviceImpl& device);
    void LogStreamStatistics() const;
    /// \brief FlyCapture2: waits until the board has ended the sequence an earlier Grab triggered, while its frames
    /// are dropped. A board that stays silent as long as QuietLimitMs without a frame is no longer awaited: the
    /// link is unlocked and the ledger forgets the report. \return false when Stop ended the wait.
    bool WaitForEarlierSequence(DeviceImpl& device);
    /// \brief Waits in slices until \p done, while frames keep arriving at the device less than QuietLimitMs apart
    /// (counted from the Grab's start or its last frame). \return whether \p done; false also when Stop ended the
    /// wait.
    bool WaitQuietly(const SequenceLedger& ledger, const std::function<bool()>& done);
    /// \brief Counts the Grab in the statistics. \return \p result.
    std::shared_ptr<IImageStack> Finish(std::shared_ptr<IImageStack> result);

    const std::shared_ptr<GrabberClock> clock_;
    const int mode_;
    const SerialPort::Command triggerCommand_;

    std::shared_ptr<IDevice> device_;  // host thread only
    bool captured_ = false;            // host thread only
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> stops_{0};          // Stops so far, counted under ownerMutex_
    std::atomic<bool> turnRefused_{false};    // see RefuseTurn
    std::atomic<bool> multiExposure_{false};

    std::mutex grabMutex_;  // held by Grab for its whole run; first in the lock order, before the device's turn
    uint64_t grabStops_ = 0;  // grabMutex_; stops_ as the running Grab began: a Stop since ends it
    // Held by Stop while it flags and switches the LED off, and by Start and Grab while they configure the device
    // or act on the board after a pause, so a Grab racing a Stop never takes the device or sends after the Stop
    // released it. Never held while a capture stops or starts (see the lock order).
    std::mutex ownerMutex_;
    std::condition_variable deviceIdle_;  // with ownerMutex_: deviceBusy_ went false
    std::condition_variable stopped_;     // with ownerMutex_: stops_ went up (ends the fixed pauses)
    bool deviceBusy_ = false;             // ownerMutex_; a Start, Grab or Stop works on the capture without the lock
    bool releasePending_ = false;         // ownerMutex_; a Stop on a delivery thread left ReleaseCapture to that work
    bool retakeDevice_ = false;           // ownerMutex_; a Start left the camera's configuration to the next Grab
    unsigned configuredFrames_ = 0;       // ownerMutex_; frames per stack of the Start the camera is configured for
    bool listeningForTrigger_ = false;    // ownerMutex_; a Grab's board waits for an outside trigger
    events::Event stackCompleteEvent_{events::ResetMode::Auto};
    std::function<void()> captureWorkWaitHook_;  // see SetCaptureWorkWaitHook
    std::function<void()> pauseHook_;            // see SetPauseHook

    std::atomic<int32_t> framesRequired_{0};
    // The board's pace in the mode Start found: milliseconds per frame (0: unknown) and after the last frame.
    std::atomic<uint32_t> framePeriodMs_{0};
    std::atomic<uint32_t> lastFrameDelayMs_{0};
    std::atomic<bool> stackComplete_{false};
    std::atomic<bool> collectionClosed_{false};
    std::atomic<uint16_t> framesReceived_{0};
    std::atomic<uint32_t> lastFrameTick_{0};
    std::atomic<uint32_t> waitLimitMs_{0};

    std::mutex frameMutex_;                         // second; guards the six fields below
    std::shared_ptr<ImageStackImpl> currentStack_;  // the stack being collected, or none
    unsigned collectionFrames_ = 0;                 // the frames it needs
    unsigned stackFrames_ = 0;                      // frames pushed into it
    uint64_t minTimeStamp_ = 0;                     // frames stamped below were exposed before the trigger
    bool sequenceOpen_ = false;                     // the device's ledger counts the collection's sequence
    bool triggerUnsent_ = false;                    // its trigger failed to go out

    mutable std::mutex statisticsMutex_;  // leaf; guards the two fields below
    StackGrabbingStatistics statistics_;
    int64_t lastGrabTimeMs_ = 0;
};

}  // namespace iqs
