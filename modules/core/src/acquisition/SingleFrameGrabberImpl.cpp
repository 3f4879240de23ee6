// Fetches one camera image per call, waiting at most 10 s.
#include "acquisition/SingleFrameGrabberImpl.h"

#include "acquisition/GrabberDevice.h"
#include "core/ExceptionImpl.h"
#include "devices/DeviceImpl.h"

namespace iqs {

SingleFrameGrabberImpl::SingleFrameGrabberImpl() : SingleFrameGrabberImpl(GrabberClock::System()) {}

// A null clock falls back to the system clock, so clock_ is never null.
SingleFrameGrabberImpl::SingleFrameGrabberImpl(std::shared_ptr<GrabberClock> clock)
    : clock_(clock ? std::move(clock) : GrabberClock::System()) {}

SingleFrameGrabberImpl::~SingleFrameGrabberImpl() {
    // Unregisters this grabber only if it captured one of the SDK's devices; a null device_ casts
    // to null and is skipped.
    if (const auto device = std::dynamic_pointer_cast<DeviceImpl>(device_)) device->ClearFrameListener(this);
}

void SingleFrameGrabberImpl::CaptureDevice(std::shared_ptr<IDevice> device) {
    ValidateDevice(device);
    // Both checks run before device_ is replaced, so a rejected device leaves the grabber as it
    // was.
    const auto impl = RequireDeviceImpl(device);
    device_ = std::move(device);
    // The capture stops and the listener is cleared here; Start starts the capture again with
    // fresh settings and trigger.
    device_->StopCapture();
    impl->SetFrameListener(nullptr);
    device_->WriteCameraSettings();
    captured_ = true;
}

void SingleFrameGrabberImpl::Start() {
    ValidateDeviceConnected(device_);
    if (!captured_) throw ExceptionImpl(ErrorType::DeviceNotCaptured);
    const auto device = RequireDeviceImpl(device_);
    device->WriteCameraSettings();
    // Settings and trigger are written before the capture starts, and streaming goes on last.
    device->SetTrigger();
    device->StartCapture();
    device->SetStreaming(true);
}

std::shared_ptr<IFrame> SingleFrameGrabberImpl::Grab() {
    ValidateDeviceConnected(device_);
    if (!captured_) throw ExceptionImpl(ErrorType::DeviceNotCaptured);
    const auto device = RequireDeviceImpl(device_);
    const uint32_t start = clock_->TickMs();
    std::shared_ptr<IFrame> frame;
    while (!device->RetrieveFrameFor(kWaitSlice, frame)) {
        // Unsigned subtraction keeps the elapsed time right across a tick wrap: start 0xFFFFFF00
        // and now 0x100 give 512 ms.
        if (static_cast<uint32_t>(clock_->TickMs() - start) >= kGrabLimitMs) return nullptr;
    }
    return frame;
}

void SingleFrameGrabberImpl::Stop() {
    ValidateDeviceConnected(device_);
    const auto device = RequireDeviceImpl(device_);
    device->SetStreaming(false);
    device->StopCapture();
    device->SetFrameListener(nullptr);
}

void SingleFrameGrabberImpl::OnFrameReady(std::shared_ptr<IFrame> frame) {
    {
        std::lock_guard lock(mutex_);
        // Only the newest frame is kept, replacing one not yet taken; waiters are notified after
        // the lock is released.
        lastFrame_ = std::move(frame);
    }
    frameArrived_.notify_all();
}

}  // namespace iqs
