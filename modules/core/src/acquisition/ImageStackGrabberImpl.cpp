// Grabs measurement and calibration image stacks: board trigger, frame collection on the camera thread, time-outs.
#include "acquisition/ImageStackGrabberImpl.h"

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "acquisition/GrabberDevice.h"
#include "core/ExceptionImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Logger.h"
#include "devices/DeviceFlyCapImpl.h"
#include "devices/DeviceImpl.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs {

namespace {

constexpr int kCalibrationFrames = 42;
constexpr int kCalibrationExtendedFrames = 46;
constexpr const char* kBusyInsideCallback = "Grab is not allowed inside a frame callback while the device is busy";

SerialPort::Command TriggerCommandOf(int mode) {
    return mode == static_cast<int>(StackGrabberMode::Measurement) ? SerialPort::SetTriggerSoftware
                                                                    : SerialPort::SetCalibrationStart;
}

}  // namespace

ImageStackGrabberImpl::ImageStackGrabberImpl(int mode) : ImageStackGrabberImpl(mode, GrabberClock::System()) {}

ImageStackGrabberImpl::ImageStackGrabberImpl(int mode, std::shared_ptr<GrabberClock> clock)
    : clock_(clock ? std::move(clock) : GrabberClock::System()),
      mode_(mode),
      triggerCommand_(TriggerCommandOf(mode)) {}

ImageStackGrabberImpl::~ImageStackGrabberImpl() {
    try {
        if (started_ && device_) Stop();
    } catch (const std::exception& e) {
        Logger::Get().Log(LOG_ERROR, "Stopping the image stack grabber failed: %s", e.what());
    } catch (...) {
        Logger::Get().Log(LOG_ERROR, "Stopping the image stack grabber failed");
    }
    if (const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_)) device->ClearFrameListener(this);
}

void ImageStackGrabberImpl::SendBoard(SerialPort::Command command) const {
    RequireDeviceImpl(device_)->SendSerialPort(command, "");
}

void ImageStackGrabberImpl::CaptureDevice(std::shared_ptr<IDevice> device) {
    ValidateDevice(device);
    if (device_ && device_ != device) {
        if (const auto previous = std::dynamic_pointer_cast<DeviceImpl>(device_)) previous->ClearFrameListener(this);
    }
    device_ = std::move(device);
    // A grab (or Start) of another grabber that has the device's turn owns the capture: binding leaves it running,
    // and this grabber's Start or Grab takes the device with the turn.
    const auto deviceImpl = std::dynamic_pointer_cast<DeviceImpl>(device_);
    if (!deviceImpl) {
        device_->StopCapture();
    } else if (deviceImpl->Turn().TryTake(this)) {
        const SequenceTurn::Held held{deviceImpl->Turn(), this};
        device_->StopCapture();
    }
    captured_ = true;
}

void ImageStackGrabberImpl::Start() {
    ValidateDeviceConnected(device_);
    if (!captured_) throw ExceptionImpl(ErrorType::DeviceNotCaptured);
    const auto device = RequireDeviceImpl(device_);

    const auto settings = std::dynamic_pointer_cast<SensorSettingsImpl>(device->GetSettings());
    if (!settings) throw ExceptionImpl("Settings is null");
    const std::string modeName = settings->Get("StackAcquisition:Mode");
    const CameraSettings record = settings->GetCamSettings(modeName, device->GetModelName());
    int frames = record.stackimages;
    if (mode_ == static_cast<int>(StackGrabberMode::Calibration)) frames = kCalibrationFrames;
    if (mode_ == static_cast<int>(StackGrabberMode::CalibrationExtended)) frames = kCalibrationExtendedFrames;
    if (frames <= 0) throw ExceptionImpl("Mode \"" + modeName + "\" is not supported");
    settings->GetInt("StackAcquisition:AdditionalTimeoutMs");  // must be readable; it takes no part in the waits
    framesRequired_ = frames;
    framePeriodMs_ = record.framerate > 0 ? static_cast<uint32_t>((1000 + record.framerate - 1) / record.framerate) : 0;
    lastFrameDelayMs_ = static_cast<uint32_t>(std::max(record.lastframedelay, 0));

    // The camera is configured only while no grab of the device runs (the turn is held meanwhile): a grab may be
    // collecting, or restarting the capture. Inside a frame callback it is never configured here: capture work in
    // progress may wait for this very thread, and a capture cannot start on it. The next Grab configures it then.
    const bool delivering = DeviceImpl::DeliveringOnThisThread();
    SequenceTurn& turn = device->Turn();
    std::unique_lock owner(ownerMutex_);
    if (!delivering) deviceIdle_.wait(owner, [this] { return !deviceBusy_; });
    const uint64_t stops = stops_.load();
    turnRefused_ = false;
    if (delivering || !turn.TryTake(this)) {
        Logger::Get().Log(LOG_DEBUG, "The device is busy: the next grab configures it");
        retakeDevice_ = true;
        started_ = true;
        owner.unlock();
    } else {
        const SequenceTurn::Held held{turn, this};
        // A started grabber starts again: a streaming camera refuses parts of its configuration.
        TakeDevice(*device, owner, started_, false);
        // A Stop from another thread ends the pause.
        clock_->Pause(kStartPause, owner, stopped_, [&] { return stops_ != stops; });
        // A Stop during the pause keeps the grabber stopped.
        if (stops_ == stops) {
            started_ = true;
            stackCompleteEvent_.Reset();
        }
        owner.unlock();
    }
    std::lock_guard lock(statisticsMutex_);
    statistics_ = {};
    lastGrabTimeMs_ = clock_->WallMs();
}

bool ImageStackGrabberImpl::TakeDevice(DeviceImpl& device, std::unique_lock<std::mutex>& owner, bool restart,
                                       bool forGrab) {
    const auto wanted = [&] { return !forGrab || GrabWanted(); };
    // A device that another grabber took is stopped first.
    if (restart || device.GetFrameListener() != static_cast<IFrameReadyEventListener*>(this)) {
        RunUnlocked(owner, [&] { device.StopCapture(); });
        // The capture stop waited for the camera's thread: a Stop may have come meanwhile.
        if (!wanted()) return false;
    }
    // What follows configures the camera for every Start so far, and for their count of frames per stack.
    retakeDevice_ = false;
    configuredFrames_ = static_cast<unsigned>(framesRequired_.load());
    // The board stops streaming for a live grabber: its frames would fill the stacks (the live grabber then
    // reports that it stopped).
    device.SetStreaming(false);
    device.WriteCameraSettings();
    device.SetTrigger();
    device.SetStrobe();
    device.SetFrameListener(this);
    if (mode_ != static_cast<int>(StackGrabberMode::Calibration) &&
        mode_ != static_cast<int>(StackGrabberMode::CalibrationExtended))
        device.SetupMode();
    // The board's reports count in the device's ledger; the grabber itself needs none of them.
    device.SetOnStackFinished([](unsigned) {});
    // The frames an abandoned sequence still owes are the device's to drop: its board goes on with the sequence
    // whatever capture restarts in between.
    RunUnlocked(owner, [&] { device.StartCapture(); });
    return wanted();
}

void ImageStackGrabberImpl::RunUnlocked(std::unique_lock<std::mutex>& owner, const std::function<void()>& work) {
    deviceBusy_ = true;
    owner.unlock();
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    owner.lock();
    deviceBusy_ = false;
    deviceIdle_.notify_all();
    if (std::exchange(releasePending_, false)) {
        // A Stop from a frame callback came meanwhile and has returned: the capture is released here.
        try {
            ReleaseCapture(owner);
        } catch (const std::exception& e) {
            Logger::Get().Log(LOG_ERROR, "Stopping the image stack grabber failed: %s", e.what());
        } catch (...) {
            Logger::Get().Log(LOG_ERROR, "Stopping the image stack grabber failed");
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void ImageStackGrabberImpl::AwaitCaptureWork(std::unique_lock<std::mutex>& owner) {
    deviceIdle_.wait(owner, [this] {
        if (deviceBusy_ && captureWorkWaitHook_) captureWorkWaitHook_();
        return !deviceBusy_;
    });
}

void ImageStackGrabberImpl::ReleaseCapture(std::unique_lock<std::mutex>& owner) {
    const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_);
    // The capture is this grabber's while the device still hands it the frames and this grabber has the turn (its
    // grab, Start or Stop): a live stream that took the device since, or another grabber's grab or Start that has
    // the turn and takes the device back, owns it.
    const bool holdsDevice = !device || (device->GetFrameListener() == static_cast<IFrameReadyEventListener*>(this) &&
                                         device->Turn().Holder() == this);
    RunUnlocked(owner, [&] {
        std::exception_ptr failure;
        try {
            if (holdsDevice) device_->StopCapture();
        } catch (...) {
            failure = std::current_exception();
        }
        if (device) device->ClearFrameListener(this);
        if (failure) std::rethrow_exception(failure);
    });
}

void ImageStackGrabberImpl::Stop() {
    ValidateDevice(device_);
    const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_);
    std::unique_lock owner(ownerMutex_);
    // A waiting Grab is woken whatever the device and board answer, also one that waits for its turn; it finds
    // the grabber stopped under this lock before it acts on anything, also when a Start follows.
    ++stops_;
    started_ = false;
    stopped_.notify_all();
    stackCompleteEvent_.Set();
    const bool delivering = deviceBusy_ && DeviceImpl::DeliveringOnThisThread();
    if (!delivering) AwaitCaptureWork(owner);
    // The capture and the LED belong to the grab that has the device's turn: a Stop leaves another grabber's alone.
    // From here the turn stays where it is until this Stop returns: a free one is held meanwhile, and this grabber's
    // grab gives it back only once no capture work runs and this lock is free.
    const bool tookTurn = device && device->Turn().TryTake(this);
    const bool ownTurn = tookTurn || (device && device->Turn().Holder() == this);
    std::exception_ptr failure;
    if (delivering) {
        // The capture being stopped or started may wait for this very thread (a frame callback): the work releases
        // the capture once it is done.
        releasePending_ = true;
    } else {
        // The capture first: a FlyCapture2 board answers a command only once the sequence it runs has ended.
        try {
            ReleaseCapture(owner);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    try {
        // A grab that waits for an outside trigger sends nothing once this Stop has returned: the board stops
        // listening now.
        if (device && std::exchange(listeningForTrigger_, false)) StopListening(*device);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        if (device && ownTurn) device->SendSerialPort(SerialPort::SetLEDOff, "");
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (tookTurn) device->Turn().Give(this);
    if (device) device->Turn().Wake();
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<IImageStack> ImageStackGrabberImpl::Grab(bool externalTrigger) {
    ValidateDeviceConnected(device_);
    // A Stop from here on ends this Grab, also when a Start follows it.
    const uint64_t stops = stops_.load();
    if (!started_) return nullptr;
    // Inside a frame callback another grab of this grabber, the grab that holds the turn, or capture work of this
    // grabber may wait for this very thread: such a grab is refused instead of waiting. So is one inside a frame
    // callback of its own device: the grabber that delivers it holds the device, which a capture started on this
    // thread cannot take back.
    const bool delivering = DeviceImpl::DeliveringOnThisThread();
    std::unique_lock grabLock(grabMutex_, std::defer_lock);
    if (!delivering)
        grabLock.lock();
    else if (!grabLock.try_lock())
        throw ExceptionImpl(std::string(kBusyInsideCallback));
    grabStops_ = stops;
    const auto device = RequireDeviceImpl(device_);
    if (delivering && device->DeliversOnThisThread()) throw ExceptionImpl(std::string(kBusyInsideCallback));
    // Grabs of one device take turns from the check that this grabber holds the device to the stack's end, so that
    // no other grabber configures, triggers or collects meanwhile; a Stop ends the wait for the turn. The turn is
    // given back after the collection below has closed.
    SequenceTurn& turn = device->Turn();
    if (delivering) {
        if (!turn.TryTake(this)) throw ExceptionImpl(std::string(kBusyInsideCallback));
    } else if (!turn.Take(this, [this] { return GrabWanted() && !turnRefused_; })) {
        return nullptr;
    }
    // The turn goes back once a Stop of this grabber has done its work on the device: its capture release and LED
    // switch never reach the sequence of the grab that has the turn next.
    struct GiveTurn {
        ImageStackGrabberImpl& grabber;
        SequenceTurn& turn;
        ~GiveTurn() {
            std::unique_lock owner(grabber.ownerMutex_);
            grabber.AwaitCaptureWork(owner);
            turn.Give(&grabber);
        }
    } giveTurn{*this, turn};
    framesReceived_ = 0;
    lastFrameTick_ = clock_->TickMs();

    // Whatever leaves this Grab, later frames find the collection closed, and the device's ledger the sequence.
    struct CloseCollection {
        ImageStackGrabberImpl& grabber;
        DeviceImpl& device;
        ~CloseCollection() {
            std::lock_guard lock(grabber.frameMutex_);
            if (!grabber.stackComplete_) grabber.collectionClosed_ = true;
            grabber.currentStack_.reset();
            if (grabber.sequenceOpen_) device.Ledger().Close(grabber.stackComplete_, grabber.triggerUnsent_);
            grabber.sequenceOpen_ = false;
            grabber.triggerUnsent_ = false;
        }
    } closeCollection{*this, *device};

    // A grabber that took the device since Start (a live stream), or stopped its capture, gives it back; else its
    // listener would get the sequence while this Grab waits in vain. The offline device has no capture.
    bool tookBack = false;
    {
        std::unique_lock owner(ownerMutex_);
        if (delivering && deviceBusy_ && started_) throw ExceptionImpl(std::string(kBusyInsideCallback));
        if (!delivering) AwaitCaptureWork(owner);
        if (!GrabWanted()) return nullptr;
        if (retakeDevice_ || device->GetFrameListener() != static_cast<IFrameReadyEventListener*>(this) ||
            (!device->Capturing() && device->Vendor() != SerialPort::Dummy)) {
            Logger::Get().Log(LOG_WARN, "The device was taken, its capture stopped or not yet configured since Start: "
                                        "taking it");
            if (!TakeDevice(*device, owner, retakeDevice_, true)) return Finish(nullptr);
            tookBack = true;
        }
    }
    if (tookBack) Pause(kStartPause);
    // After each pause below (which holds no lock), a Stop may have come: what reaches the board or the camera
    // next goes out under the owner lock, once it is known that the grabber is still started and still has the
    // device, so that nothing reaches them after a Stop has returned (a Start since does not give the device back).
    {
        std::lock_guard owner(ownerMutex_);
        if (!HoldsDevice(*device)) return Finish(nullptr);
        // A live grabber started since Start would stream into the stack.
        device->SetStreaming(false);
    }
    const bool flyCapture = device->Vendor() == SerialPort::FlyCapture;
    if (flyCapture && !WaitForEarlierSequence(*device)) return Finish(nullptr);
    if (!DrainAbandonedFrames(*device)) return Finish(nullptr);
    if (flyCapture) {
        {
            std::lock_guard owner(ownerMutex_);
            if (!HoldsDevice(*device)) return Finish(nullptr);
            device->SendSerialPort(SerialPort::SetLEDOn, "");
        }
        Pause(kLedPause);
    }
    // The count the camera was configured for: a Start that came since (and left the camera alone) counts for the
    // next grab.
    const unsigned frames = [this] {
        std::lock_guard owner(ownerMutex_);
        return configuredFrames_;
    }();
    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(frames);
    stack->SetSerial(device->Serial());

    SequenceLedger& ledger = device->Ledger();
    const bool tracked = flyCapture && !externalTrigger;
    {
        // Stop switched the LED off and left the board idle: a Stop during the pauses above ends this Grab here.
        std::lock_guard owner(ownerMutex_);
        if (!HoldsDevice(*device)) return Finish(nullptr);
        // The collection opens just before the trigger; a camera that tells its clock has frames exposed before it
        // (the rest of an earlier sequence) dropped by their time stamps.
        const std::optional<uint64_t> triggerTime = device->LatchTimeStamp();
        {
            std::lock_guard lock(frameMutex_);
            currentStack_ = stack;
            collectionFrames_ = frames;
            stackFrames_ = 0;
            stackComplete_ = false;
            collectionClosed_ = false;
            minTimeStamp_ = triggerTime.value_or(0);
            lastFrameTick_ = clock_->TickMs();
            // A completion signalled for an earlier stack must not end this wait.
            stackCompleteEvent_.Reset();
            // The device counts this sequence's frames from now on, delivered or lost.
            ledger.Open(frames);
            sequenceOpen_ = true;
        }
        if (tracked) ledger.BoardStarted(frames);
        try {
            device->SendSerialPort(externalTrigger ? SerialPort::SetTriggerSource : triggerCommand_, "");
        } catch (...) {
            if (tracked) ledger.ForgetBoard();
            std::lock_guard lock(frameMutex_);
            triggerUnsent_ = true;  // the collection's close owes nothing for a sequence that may not have started
            throw;
        }
        listeningForTrigger_ = externalTrigger;
    }
    waitLimitMs_ = kGrabWaitMs;

    for (;;) {
        if (stackCompleteEvent_.WaitFor(kWaitSlice)) break;
        if (!GrabWanted()) break;
        if (static_cast<uint32_t>(clock_->TickMs() - lastFrameTick_.load()) >= waitLimitMs_.load()) break;
    }

    if (Logger::Get().IsOpen()) LogStreamStatistics();

    std::shared_ptr<IImageStack> result = stack;
    bool complete = false;
    {
        // Completion is read again under the frame lock: a stack completed at this instant is returned, and every
        // later frame finds the collection closed.
        std::lock_guard lock(frameMutex_);
        complete = stackComplete_;
        if (!complete) {
            collectionClosed_ = true;
            currentStack_.reset();
        }
        // The frames of an incomplete sequence that have not arrived are owed: the device drops them when they
        // come (a slow board, a camera that lags behind), whoever holds it by then. An outside trigger that brought
        // no frame at all may never have fired.
        ledger.Close(complete, externalTrigger);
        sequenceOpen_ = false;
    }
    if (!complete) {
        result.reset();
        // Board commands go out without the frame lock: the serial board waits for the camera's frames meanwhile.
        // While the board still runs the sequence, the link keeps waiting for its answer to the trigger, and the
        // next Grab waits for the sequence's end.
        if (flyCapture && !externalTrigger && !ledger.BoardRunning()) {
            if (const auto flyCapDevice = std::dynamic_pointer_cast<DeviceFlyCapImpl>(device))
                flyCapDevice->UnlockSerialPort();
        }
    }
    if (externalTrigger) {
        // A Stop that came meanwhile has made the board stop listening already.
        std::lock_guard owner(ownerMutex_);
        if (std::exchange(listeningForTrigger_, false) && !complete) StopListening(*device);
    }
    if (device->Vendor() == SerialPort::Spinnaker) {
        // A Stop that came meanwhile has switched the LED off already.
        std::lock_guard owner(ownerMutex_);
        if (GrabWanted()) device->SendSerialPort(SerialPort::SetLEDOff, "");
    }
    return Finish(std::move(result));
}

bool ImageStackGrabberImpl::HoldsDevice(DeviceImpl& device) const {
    return GrabWanted() && device.GetFrameListener() == static_cast<const IFrameReadyEventListener*>(this) &&
           (device.Capturing() || device.Vendor() == SerialPort::Dummy);
}

void ImageStackGrabberImpl::RefuseTurn() {
    turnRefused_ = true;
    if (const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_)) device->Turn().Wake();
}

void ImageStackGrabberImpl::Pause(std::chrono::milliseconds duration) {
    {
        std::unique_lock owner(ownerMutex_);
        clock_->Pause(duration, owner, stopped_, [this] { return !GrabWanted(); });
    }
    if (pauseHook_) pauseHook_();
}

void ImageStackGrabberImpl::StopListening(DeviceImpl& device) {
    // The FlyCapture2 link sends on without the board's answer to the trigger.
    if (auto* flyCapDevice = dynamic_cast<DeviceFlyCapImpl*>(&device)) flyCapDevice->UnlockSerialPort();
    try {
        device.SendSerialPort(SerialPort::SetTriggerSourceStop, "");
    } catch (const IException& e) {
        throw ExceptionImpl(std::string("Failed to stop listening to external trigger : ") + e.description());
    }
}

bool ImageStackGrabberImpl::WaitQuietly(const SequenceLedger& ledger, const std::function<bool()>& done) {
    uint64_t arrivals = ledger.Arrivals();
    for (;;) {
        const uint64_t version = ledger.Version();
        if (done()) return true;
        if (!GrabWanted()) return false;
        // Every frame that arrives, dropped by the device or not, shows that the camera still delivers.
        if (const uint64_t now = ledger.Arrivals(); now != arrivals) {
            arrivals = now;
            lastFrameTick_ = clock_->TickMs();
        }
        if (static_cast<uint32_t>(clock_->TickMs() - lastFrameTick_.load()) >= QuietLimitMs(ledger)) return false;
        ledger.WaitForChange(version, kWaitSlice);
    }
}

uint32_t ImageStackGrabberImpl::QuietLimitMs(const SequenceLedger& ledger) const {
    const uint64_t period = framePeriodMs_.load();
    if (!ledger.Uncertain() || period == 0) return kGrabWaitMs;
    // The board goes on with its sequence at its own pace whatever the camera did meanwhile: what has not come by
    // the time it needs for the rest never will.
    const uint64_t bound = uint64_t{ledger.Owed()} * period + lastFrameDelayMs_.load() + kBoardSlackMs;
    return static_cast<uint32_t>(std::min<uint64_t>(bound, kGrabWaitMs));
}

bool ImageStackGrabberImpl::WaitForEarlierSequence(DeviceImpl& device) {
    SequenceLedger& ledger = device.Ledger();
    if (!ledger.BoardRunning()) return true;
    Logger::Get().Log(LOG_WARN, "The board still runs the sequence of an earlier grab: waiting for its end");
    if (WaitQuietly(ledger, [&] { return !ledger.BoardRunning(); })) return true;
    if (!GrabWanted()) return false;
    Logger::Get().Log(LOG_ERROR, "The board did not report the end of its sequence");
    // The link sends on without the board's answer. The frames the sequence owes are the drain's: its quiet time
    // has passed as well, so they are written off and this Grab triggers.
    ledger.ForgetBoard();
    if (auto* flyCapDevice = dynamic_cast<DeviceFlyCapImpl*>(&device)) flyCapDevice->UnlockSerialPort();
    return true;
}

bool ImageStackGrabberImpl::DrainAbandonedFrames(DeviceImpl& device) {
    SequenceLedger& ledger = device.Ledger();
    if (ledger.Owed() == 0) return true;
    Logger::Get().Log(LOG_WARN, "%u frames of an abandoned sequence are still due: waiting for them", ledger.Owed());
    if (WaitQuietly(ledger, [&] { return ledger.Owed() == 0; })) return true;
    if (!GrabWanted()) return false;
    // The quiet time passed without them: a frame exposed but never handed over, a board that ended early, or
    // pulses that found the camera stopped. They are taken as lost, and this Grab triggers its own sequence.
    Logger::Get().Log(LOG_ERROR, "%u frames of an abandoned sequence did not come: taken as lost", ledger.Owed());
    return WriteOffOwedFrames(device);
}

bool ImageStackGrabberImpl::WriteOffOwedFrames(DeviceImpl& device) {
    {
        // Decided under the owner lock: a Stop that released the device meanwhile is not undone.
        std::unique_lock owner(ownerMutex_);
        deviceIdle_.wait(owner, [this] { return !deviceBusy_; });
        if (!GrabWanted()) return false;
        // What the camera still queues of the abandoned sequence goes with the capture stop.
        if (device.GetFrameListener() == static_cast<IFrameReadyEventListener*>(this)) {
            RunUnlocked(owner, [&] { device.StopCapture(); });
            if (!GrabWanted()) return false;
            RunUnlocked(owner, [&] { device.StartCapture(); });
            if (!GrabWanted()) return false;
        } else if (!TakeDevice(device, owner, true, true)) {
            return false;
        }
    }
    Pause(kStartPause);
    device.Ledger().Forget();
    return true;
}

std::shared_ptr<IImageStack> ImageStackGrabberImpl::Finish(std::shared_ptr<IImageStack> result) {
    const int64_t now = clock_->WallMs();
    std::lock_guard lock(statisticsMutex_);
    const int64_t elapsed = now - lastGrabTimeMs_;
    statistics_.grabRate =
        elapsed == 0 ? std::numeric_limits<double>::infinity() : 1000.0 / static_cast<double>(elapsed);
    lastGrabTimeMs_ = now;
    ++statistics_.grabCount;
    return result;
}

void ImageStackGrabberImpl::LogStreamStatistics() const {
    SpinStreamBufferDiagnostics diagnostics{};
    device_->GetStreamBufferStatistics(diagnostics);
    char line[512];
    std::snprintf(line, sizeof line,
                  "TotalPacketCount: %" PRId64 "  FailedPacketCount: %d  ResendPacketCount: %d  FailedBufferCount: %d"
                  "  BufferUnderrunCount: %d  ResendRequestCount: %d  MissingTriggers: %d",
                  diagnostics.TotalPacketCount, diagnostics.FailedPacketCount, diagnostics.ResendPacketCount,
                  diagnostics.FailedBufferCount, diagnostics.BufferUnderrunCount, diagnostics.ResendRequestCount,
                  diagnostics.MissingTriggers);
    Logger::Get().Log(LOG_DEBUG, "%s", line);
}

StackGrabbingStatistics ImageStackGrabberImpl::GetGrabbingStatistics() {
    std::lock_guard lock(statisticsMutex_);
    return statistics_;
}

void ImageStackGrabberImpl::OnFrameReady(std::shared_ptr<IFrame> frame) {
    try {
        const int received = ++framesReceived_;
        Logger::Get().Log(LOG_DEBUG, "Frame recieved %d", received);
        std::lock_guard lock(frameMutex_);
        lastFrameTick_ = clock_->TickMs();
        // Frames that an abandoned sequence owes do not come here: the device drops them.
        // Closed, not begun, or complete already: a surplus frame neither joins the stack nor signals.
        if (collectionClosed_ || !currentStack_ || stackComplete_) return;
        // Exposed before this Grab's trigger: the rest of an earlier sequence.
        if (frame && frame->GetTimeStamp() < minTimeStamp_) return;
        if (multiExposure_)
            currentStack_->Push(frame, false);
        else
            currentStack_->Push(frame);
        ++stackFrames_;
        if (stackFrames_ == collectionFrames_) {
            stackComplete_ = true;
            waitLimitMs_ = kCompleteWaitMs;
            stackCompleteEvent_.Set();
        }
    } catch (...) {
        Logger::Get().Log(LOG_ERROR, "[!] Error in ImageStackGrabberImpl::OnFrameReady()");
    }
}

}  // namespace iqs
