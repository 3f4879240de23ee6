// The command API's frame listener: keeps the newest frame of the continuous grabber.
#pragma once

#include <memory>
#include <mutex>

#include "corvane/IDevice.h"

namespace iqs::commandapi {

/// Keeps only the newest frame delivered to it and hands out a clone of it at most once.
/// Thread safety: OnFrameReady runs on the camera SDK's thread, the others on any thread; mutex_ is a leaf.
class FrameGetter : public IFrameReadyEventListener {
public:
    void OnFrameReady(std::shared_ptr<IFrame> frame) override;
    /// \return a clone of the newest frame not handed out yet, or empty.
    std::shared_ptr<IFrame> TakeFrame();
    /// \brief Drops the frame held.
    void Clear();

private:
    std::mutex mutex_;
    std::shared_ptr<IFrame> frame_;  // guarded by mutex_
};

}  // namespace iqs::commandapi
