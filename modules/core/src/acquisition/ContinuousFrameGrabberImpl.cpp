// Keeps the camera streaming, passes every frame on to one listener and measures the throughput.
#include "acquisition/ContinuousFrameGrabberImpl.h"

#include "acquisition/GrabberDevice.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "devices/DeviceImpl.h"

namespace iqs {

namespace {

// The grabber handing a frame on, per thread.
thread_local const ContinuousFrameGrabberImpl* deliveringGrabber = nullptr;

}  // namespace

ContinuousFrameGrabberImpl::ContinuousFrameGrabberImpl() : ContinuousFrameGrabberImpl(GrabberClock::System()) {}

ContinuousFrameGrabberImpl::ContinuousFrameGrabberImpl(std::shared_ptr<GrabberClock> clock)
    : clock_(clock ? std::move(clock) : GrabberClock::System()) {}

ContinuousFrameGrabberImpl::~ContinuousFrameGrabberImpl() {
    try {
        if (running_ && HoldsDevice()) StopStreaming();
    } catch (const std::exception& e) {
        Logger::Get().Log(LOG_ERROR, "Stopping the continuous frame grabber failed: %s", e.what());
    } catch (...) {
        Logger::Get().Log(LOG_ERROR, "Stopping the continuous frame grabber failed");
    }
    if (const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_)) device->ClearFrameListener(this);
}

void ContinuousFrameGrabberImpl::CaptureDevice(std::shared_ptr<IDevice> device) {
    ValidateDevice(device);
    if (device_ && device_ != device) {
        if (const auto previous = std::dynamic_pointer_cast<DeviceImpl>(device_)) previous->ClearFrameListener(this);
    }
    device_ = std::move(device);
    device_->StopCapture();
    captured_ = true;
}

const ContinuousFrameGrabberImpl* ContinuousFrameGrabberImpl::DeliveringOnThisThread() { return deliveringGrabber; }

bool ContinuousFrameGrabberImpl::HoldsDevice() const {
    const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_);
    return device && device->GetFrameListener() == static_cast<const IFrameReadyEventListener*>(this);
}

bool ContinuousFrameGrabberImpl::Grabbing() {
    if (!running_) return false;
    const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_);
    // A capture stopped behind this grabber's back delivers nothing (the offline device has no capture).
    return device && HoldsDevice() && device->Streaming() &&
           (device->Capturing() || device->Vendor() == SerialPort::Dummy);
}

void ContinuousFrameGrabberImpl::StopStreaming() {
    const auto device = RequireDeviceImpl(device_);
    running_ = false;
    device->SetStreaming(false);
    device->StopCapture();
}

void ContinuousFrameGrabberImpl::Start() {
    ValidateDeviceConnected(device_);
    if (!captured_) throw ExceptionImpl(ErrorType::DeviceNotCaptured);
    const auto device = RequireDeviceImpl(device_);
    if (running_)
        StopStreaming();
    else
        device->StopCapture();  // another grabber's capture: the camera refuses its settings while capturing
    device->WriteCameraSettings();
    device->SetTrigger();
    device->SetStrobe();
    device->SetFrameListener(this);
    {
        // Capture is stopped: the window fields are not touched on the camera thread meanwhile.
        std::lock_guard lock(statisticsMutex_);
        statistics_ = {};
        windowFrames_ = 0;
        windowStart_ = clock_->SteadyNs();
    }
    device->StartCapture();
    device->SetStreaming(true);
    running_ = true;
}

void ContinuousFrameGrabberImpl::Stop() {
    if (!running_ || !device_) return;
    // Another grabber took the device: its capture and the board's state are that grabber's now.
    if (!HoldsDevice()) {
        running_ = false;
        return;
    }
    StopStreaming();
}

FrameGrabberStatistics ContinuousFrameGrabberImpl::GetStatistics() {
    std::lock_guard lock(statisticsMutex_);
    return statistics_;
}

void ContinuousFrameGrabberImpl::OnFrameReady(std::shared_ptr<IFrame> frame) {
    const int64_t now = clock_->SteadyNs();
    const auto elapsedMs = static_cast<int64_t>(static_cast<double>(now - windowStart_) / 1e9 * 1000.0);
    ++windowFrames_;
    if (elapsedMs >= kWindowMs) {
        const uint64_t size = frame ? frame->GetDataSize() : 0;
        {
            std::lock_guard lock(statisticsMutex_);
            statistics_.totalFrames += windowFrames_;
            const float rate = static_cast<float>(windowFrames_) * 1000.0f / static_cast<float>(elapsedMs);
            statistics_.frameRate = rate;
            statistics_.byteCount += size;
            statistics_.byteCountPerFrameRate = static_cast<double>(statistics_.byteCount) / statistics_.frameRate;
        }
        windowFrames_ = 0;
        windowStart_ = now;
    }
    // The listener is published before it is called, and read again: a SetFrameListener that replaced it before
    // the publication is seen here, one after it sees the publication in ListenerInFlight.
    IFrameReadyEventListener* listener = forwardListener_.load();
    if (publishPause_) publishPause_();
    while (listener != nullptr) {
        inFlight_.store(listener);
        IFrameReadyEventListener* const current = forwardListener_.load();
        if (current == listener) break;
        listener = current;
    }
    struct Delivering {
        const ContinuousFrameGrabberImpl* previous;
        std::atomic<IFrameReadyEventListener*>& inFlight;
        ~Delivering() {
            deliveringGrabber = previous;
            inFlight.store(nullptr);
        }
    } delivering{deliveringGrabber, inFlight_};
    deliveringGrabber = this;
    if (listener != nullptr) listener->OnFrameReady(std::move(frame));
}

}  // namespace iqs
