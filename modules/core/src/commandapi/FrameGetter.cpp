// The command API's frame listener: keeps the newest frame of the continuous grabber.
#include "commandapi/FrameGetter.h"

namespace iqs::commandapi {

void FrameGetter::OnFrameReady(std::shared_ptr<IFrame> frame) {
    if (!frame) return;  // an empty delivery keeps the frame held
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
}

std::shared_ptr<IFrame> FrameGetter::TakeFrame() {
    std::shared_ptr<IFrame> frame;
    {
        std::lock_guard lock(mutex_);
        frame.swap(frame_);
    }
    return frame ? frame->Clone() : nullptr;
}

void FrameGetter::Clear() {
    std::lock_guard lock(mutex_);
    frame_.reset();
}

}  // namespace iqs::commandapi
