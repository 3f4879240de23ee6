// Keeps the camera streaming, passes every frame on to one listener and measures the throughput.
#include "acquisition/ContinuousFrameGrabberImpl.h"

#include "acquisition/GrabberDevice.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "devices/DeviceImpl.h"

namespace iqs {

ContinuousFrameGrabberImpl::ContinuousFrameGrabberImpl() : ContinuousFrameGrabberImpl(GrabberClock::System()) {}

ContinuousFrameGrabberImpl::ContinuousFrameGrabberImpl(std::shared_ptr<GrabberClock> clock)
    : clock_(clock ? std::move(clock) : GrabberClock::System()) {}

ContinuousFrameGrabberImpl::~ContinuousFrameGrabberImpl() {
    try {
        if (running_ && device_) StopStreaming();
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
    if (running_) StopStreaming();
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
    if (running_ && device_) StopStreaming();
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
    if (IFrameReadyEventListener* listener = forwardListener_.load()) listener->OnFrameReady(std::move(frame));
}

}  // namespace iqs
