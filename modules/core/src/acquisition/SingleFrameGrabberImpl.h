// Fetches one camera image per call, waiting at most 10 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "acquisition/GrabberClock.h"
#include "corvane/ISingleFrameGrabber.h"

namespace iqs {

/// \brief Runs the camera's capture without a frame listener and takes the next image from it on each Grab, in
/// slices of kWaitSlice until kGrabLimitMs of the clock have passed.
///
/// Threads: one host thread drives the grabber. OnFrameReady (the grabber is never made a device's listener by
/// itself) stores the frame under mutex_ and wakes the waiters of frameArrived_.
class SingleFrameGrabberImpl : public ISingleFrameGrabber, public IFrameReadyEventListener {
public:
    /// Longest wait of one Grab, in milliseconds of the grabber's clock.
    static constexpr uint32_t kGrabLimitMs = 10000;
    /// One slice of that wait.
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    SingleFrameGrabberImpl();
    /// \brief The same with \p clock for Grab's limit (tests).
    explicit SingleFrameGrabberImpl(std::shared_ptr<GrabberClock> clock);
    ~SingleFrameGrabberImpl() override;

    void CaptureDevice(std::shared_ptr<IDevice> device) override;
    std::shared_ptr<IFrame> Grab() override;
    void Start() override;
    void Stop() override;
    void OnFrameReady(std::shared_ptr<IFrame> frame) override;

private:
    const std::shared_ptr<GrabberClock> clock_;
    std::shared_ptr<IDevice> device_;  // host thread only
    bool captured_ = false;            // host thread only

    std::mutex mutex_;  // leaf; guards lastFrame_
    std::condition_variable frameArrived_;
    std::shared_ptr<IFrame> lastFrame_;
};

}  // namespace iqs
