// Grabs measurement and calibration image stacks: board trigger, frame collection on the camera thread, time-outs.
#include "acquisition/ImageStackGrabberImpl.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <optional>
#include <string>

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

SerialPort::Command TriggerCommandOf(int mode) {
    return mode == static_cast<int>(StackGrabberMode::Measurement) ? SerialPort::SetTriggerSoftware
                                                                    : SerialPort::SetCalibrationStart;
}

}  // namespace

/// The pattern sequences triggered on a FlyCapture2 board and those it reported ended (the board sends the frame
/// count once a sequence is through, then its answer to the trigger). Thread safety: every member from any thread;
/// mutex_ is a leaf.
class ImageStackGrabberImpl::BoardSequences {
public:
    /// \brief A sequence is triggered now (an extra end reported earlier does not count for it).
    void Start() {
        std::lock_guard lock(mutex_);
        started_ = std::max(started_, ended_) + 1;
    }
    /// \brief The board reported the end of a sequence (board link thread).
    void End() {
        {
            std::lock_guard lock(mutex_);
            ++ended_;
        }
        report_.Set();
    }
    /// \brief No report is awaited any more.
    void Forget() {
        std::lock_guard lock(mutex_);
        ended_ = std::max(started_, ended_);
    }
    bool Running() const {
        std::lock_guard lock(mutex_);
        return ended_ < started_;
    }
    /// \brief Waits at most \p timeout for the next report.
    void WaitForReport(std::chrono::milliseconds timeout) { report_.WaitFor(timeout); }

private:
    mutable std::mutex mutex_;  // guards the two counts
    uint64_t started_ = 0;
    uint64_t ended_ = 0;
    events::Event report_{events::ResetMode::Auto};
};

ImageStackGrabberImpl::ImageStackGrabberImpl(int mode) : ImageStackGrabberImpl(mode, GrabberClock::System()) {}

ImageStackGrabberImpl::ImageStackGrabberImpl(int mode, std::shared_ptr<GrabberClock> clock)
    : clock_(clock ? std::move(clock) : GrabberClock::System()),
      mode_(mode),
      triggerCommand_(TriggerCommandOf(mode)),
      sequences_(std::make_shared<BoardSequences>()) {}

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
    // Sequences of another device's board are not awaited.
    if (device_ != device) sequences_->Forget();
    device_ = std::move(device);
    device_->StopCapture();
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

    // A started grabber starts again: a streaming camera refuses parts of its configuration.
    if (started_) device->StopCapture();
    TakeDevice(*device);
    clock_->Sleep(kStartPause);

    started_ = true;
    stackCompleteEvent_.Reset();
    std::lock_guard lock(statisticsMutex_);
    statistics_ = {};
    lastGrabTimeMs_ = clock_->WallMs();
}

void ImageStackGrabberImpl::TakeDevice(DeviceImpl& device) {
    // A device that another grabber took is stopped first.
    if (device.GetFrameListener() != static_cast<IFrameReadyEventListener*>(this)) device.StopCapture();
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
    device.SetOnStackFinished([sequences = sequences_](unsigned) { sequences->End(); });
    {
        // The capture starts afresh: frames the camera still held are gone.
        std::lock_guard lock(frameMutex_);
        owedFrames_ = 0;
    }
    device.StartCapture();
}

void ImageStackGrabberImpl::Stop() {
    ValidateDevice(device_);
    std::lock_guard owner(ownerMutex_);
    // A waiting Grab is woken whatever the device and board answer.
    struct Wake {
        ImageStackGrabberImpl& grabber;
        ~Wake() {
            grabber.started_ = false;
            grabber.stackCompleteEvent_.Set();
        }
    } wake{*this};
    const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_);
    std::exception_ptr failure;
    // Another grabber took the device since (a live stream): its capture is that grabber's now.
    const bool holdsDevice =
        !device || device->GetFrameListener() == static_cast<IFrameReadyEventListener*>(this);
    try {
        if (holdsDevice) device_->StopCapture();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (device) device->SendSerialPort(SerialPort::SetLEDOff, "");
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (device) device->ClearFrameListener(this);
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<IImageStack> ImageStackGrabberImpl::Grab(bool externalTrigger) {
    ValidateDeviceConnected(device_);
    if (!started_) return nullptr;
    std::lock_guard grabLock(grabMutex_);
    const auto device = RequireDeviceImpl(device_);
    framesReceived_ = 0;
    lastFrameTick_ = clock_->TickMs();

    // Whatever leaves this Grab, later frames find the collection closed.
    struct CloseCollection {
        ImageStackGrabberImpl& grabber;
        ~CloseCollection() {
            std::lock_guard lock(grabber.frameMutex_);
            if (!grabber.stackComplete_) grabber.collectionClosed_ = true;
            grabber.currentStack_.reset();
        }
    } closeCollection{*this};

    // A grabber that took the device since Start (a live stream), or stopped its capture, gives it back; else its
    // listener would get the sequence while this Grab waits in vain. The offline device has no capture.
    bool tookBack = false;
    {
        std::lock_guard owner(ownerMutex_);
        if (!started_) return nullptr;
        if (device->GetFrameListener() != static_cast<IFrameReadyEventListener*>(this) ||
            (!device->Capturing() && device->Vendor() != SerialPort::Dummy)) {
            Logger::Get().Log(LOG_WARN, "The device was taken or its capture stopped since Start: taking it back");
            TakeDevice(*device);
            tookBack = true;
        }
    }
    if (tookBack) clock_->Sleep(kStartPause);
    // A live grabber started since Start would stream into the stack.
    device->SetStreaming(false);
    const bool flyCapture = device->Vendor() == SerialPort::FlyCapture;
    if (flyCapture && !WaitForEarlierSequence(*device)) return Finish(nullptr);
    if (!DrainAbandonedFrames()) return Finish(nullptr);
    if (flyCapture) {
        device->SendSerialPort(SerialPort::SetLEDOn, "");
        clock_->Sleep(kLedPause);
    }
    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(static_cast<unsigned>(framesRequired_.load()));
    stack->SetSerial(device->Serial());

    // The collection opens just before the trigger; a camera that tells its clock has frames exposed before it
    // (the rest of an earlier sequence) dropped by their time stamps.
    const std::optional<uint64_t> triggerTime = device->LatchTimeStamp();
    {
        std::lock_guard lock(frameMutex_);
        currentStack_ = stack;
        stackFrames_ = 0;
        stackComplete_ = false;
        collectionClosed_ = false;
        minTimeStamp_ = triggerTime.value_or(0);
        lastFrameTick_ = clock_->TickMs();
        // A completion signalled for an earlier stack must not end this wait.
        stackCompleteEvent_.Reset();
    }
    const bool tracked = flyCapture && !externalTrigger;
    if (tracked) sequences_->Start();
    try {
        device->SendSerialPort(externalTrigger ? SerialPort::SetTriggerSource : triggerCommand_, "");
    } catch (...) {
        if (tracked) sequences_->Forget();
        throw;
    }
    waitLimitMs_ = kGrabWaitMs;

    for (;;) {
        if (stackCompleteEvent_.WaitFor(kWaitSlice)) break;
        if (!started_) break;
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
            // The rest of the sequence may still come (a slow board, a camera that lags behind). An outside
            // trigger that brought no frame at all may never have fired.
            const auto required = static_cast<unsigned>(framesRequired_.load());
            if (stackFrames_ < required && (!externalTrigger || stackFrames_ > 0))
                owedFrames_ = owedFrames_.load() + (required - stackFrames_);
        }
    }
    if (!complete) {
        result.reset();
        // Board commands go out without the frame lock: the serial board waits for the camera's frames meanwhile.
        // While the board still runs the sequence, the link keeps waiting for its answer to the trigger, and the
        // next Grab waits for the sequence's end.
        if (flyCapture && (externalTrigger || !sequences_->Running())) {
            if (const auto flyCapDevice = std::dynamic_pointer_cast<DeviceFlyCapImpl>(device))
                flyCapDevice->UnlockSerialPort();
        }
        if (externalTrigger) {
            try {
                device->SendSerialPort(SerialPort::SetTriggerSourceStop, "");
            } catch (const IException& e) {
                throw ExceptionImpl(std::string("Failed to stop listening to external trigger : ") + e.description());
            }
        }
    }
    if (device->Vendor() == SerialPort::Spinnaker) device->SendSerialPort(SerialPort::SetLEDOff, "");
    return Finish(std::move(result));
}

bool ImageStackGrabberImpl::WaitForEarlierSequence(DeviceImpl& device) {
    if (!sequences_->Running()) return true;
    Logger::Get().Log(LOG_WARN, "The board still runs the sequence of an earlier grab: waiting for its end");
    for (;;) {
        sequences_->WaitForReport(kWaitSlice);
        if (!sequences_->Running()) return true;
        if (!started_) return false;
        // Frames of that sequence keep the wait going (OnFrameReady moves lastFrameTick_).
        if (static_cast<uint32_t>(clock_->TickMs() - lastFrameTick_.load()) >= kGrabWaitMs) break;
    }
    Logger::Get().Log(LOG_ERROR, "The board did not report the end of its sequence");
    // The board is taken as lost, with the frames its sequence owed: the link sends on without its answer, and
    // this Grab fails.
    sequences_->Forget();
    {
        std::lock_guard lock(frameMutex_);
        owedFrames_ = 0;
    }
    if (auto* flyCapDevice = dynamic_cast<DeviceFlyCapImpl*>(&device)) flyCapDevice->UnlockSerialPort();
    return false;
}

bool ImageStackGrabberImpl::DrainAbandonedFrames() {
    if (owedFrames_ == 0) return true;
    Logger::Get().Log(LOG_WARN, "%u frames of an abandoned sequence are still due: waiting for them",
                      owedFrames_.load());
    for (;;) {
        if (owedFrames_ == 0) return true;
        drainedEvent_.WaitFor(kWaitSlice);
        if (owedFrames_ == 0) return true;
        if (!started_) return false;
        // Each owed frame that arrives restarts the time-out (OnFrameReady moves lastFrameTick_).
        if (static_cast<uint32_t>(clock_->TickMs() - lastFrameTick_.load()) >= kGrabWaitMs) break;
    }
    Logger::Get().Log(LOG_ERROR, "The camera did not deliver the rest of an abandoned sequence");
    // Taken as lost: the next Grab triggers at once.
    std::lock_guard lock(frameMutex_);
    owedFrames_ = 0;
    return false;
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
        // Every frame shows that the camera still delivers: a Grab waits on while an earlier sequence drains.
        lastFrameTick_ = clock_->TickMs();
        // Owed by a sequence a Grab gave up on: the frames arrive in order, so it is one of those.
        if (const uint32_t owed = owedFrames_.load(); owed > 0) {
            owedFrames_ = owed - 1;
            if (owed == 1) drainedEvent_.Set();
            return;
        }
        // Closed, not begun, or complete already: a surplus frame neither joins the stack nor signals.
        if (collectionClosed_ || !currentStack_ || stackComplete_) return;
        // Exposed before this Grab's trigger: the rest of an earlier sequence.
        if (frame && frame->GetTimeStamp() < minTimeStamp_) return;
        if (multiExposure_)
            currentStack_->Push(frame, false);
        else
            currentStack_->Push(frame);
        ++stackFrames_;
        if (stackFrames_ == static_cast<unsigned>(framesRequired_.load())) {
            stackComplete_ = true;
            waitLimitMs_ = kCompleteWaitMs;
            stackCompleteEvent_.Set();
        }
    } catch (...) {
        Logger::Get().Log(LOG_ERROR, "[!] Error in ImageStackGrabberImpl::OnFrameReady()");
    }
}

}  // namespace iqs
