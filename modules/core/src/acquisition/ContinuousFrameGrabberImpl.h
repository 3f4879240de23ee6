// Keeps the camera streaming, passes every frame on to one listener and measures the throughput.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/noncopyable.hpp>

#include "acquisition/GrabberClock.h"
#include "corvane/IContinuousFrameGrabber.h"

namespace iqs {

class DeviceImpl;

/// \brief Streams the camera (board "SetAcquisitionStart") and hands each frame, on the camera SDK's thread, to the
/// forward listener; closes a statistics window with the first frame 200 ms or more after it opened.
///
/// The grabber runs from Start until Stop or until another grabber takes the device (becomes its frame listener, or
/// switches the board's streaming off, as an image-stack grabber's Start does): from then on Grabbing answers false,
/// and Stop and the destructor leave the device to the grabber that took it.
///
/// Threads: one host thread drives Start, Stop and CaptureDevice; OnFrameReady runs on the camera SDK's thread and
/// alone touches windowFrames_ and windowStart_ (Start resets them while capture is stopped). statisticsMutex_ is
/// a leaf and guards the record; the forward listener is exchanged atomically, and the one a frame is being handed
/// to is published (ListenerInFlight), so a replaced listener can be released once no frame can reach it. The
/// destructor stops a running grabber and removes itself as the device's listener when it still is, waiting for a
/// frame call in flight.
class ContinuousFrameGrabberImpl : private boost::noncopyable,
                                   public IContinuousFrameGrabber,
                                   public IFrameReadyEventListener {
public:
    /// Shortest statistics window.
    static constexpr int64_t kWindowMs = 200;

    ContinuousFrameGrabberImpl();
    /// \brief The same with \p clock for the statistics windows (tests).
    explicit ContinuousFrameGrabberImpl(std::shared_ptr<GrabberClock> clock);
    ~ContinuousFrameGrabberImpl() override;

    void CaptureDevice(std::shared_ptr<IDevice> device) override;
    /// \return true between Start and Stop while the device still captures and streams to this grabber.
    bool Grabbing() override;
    void SetFrameListener(IFrameReadyEventListener* listener) override { forwardListener_.store(listener); }
    /// \return the forward listener a frame is being handed to now, or null. After SetFrameListener has returned,
    /// no frame reaches a replaced listener other than this one: the others may be released.
    IFrameReadyEventListener* ListenerInFlight() const { return inFlight_.load(); }
    /// \return the grabber whose OnFrameReady runs on the calling thread (it is handing a frame on), or null.
    static const ContinuousFrameGrabberImpl* DeliveringOnThisThread();
    /// \brief Test hook: \p pause runs on the camera thread in every OnFrameReady between the read of the forward
    /// listener and its publication (ListenerInFlight). Set it while no frame is being delivered; empty removes it.
    void SetPublishPause(std::function<void()> pause) { publishPause_ = std::move(pause); }
    /// \brief Also fails with ExceptionImpl (Generic) "Unsupported device" for a device that is not the SDK's.
    void Start() override;
    void Stop() override;
    FrameGrabberStatistics GetStatistics() override;
    /// \brief Camera SDK thread: statistics step, then the forward listener (its exceptions pass to the device).
    void OnFrameReady(std::shared_ptr<IFrame> frame) override;

private:
    void StopStreaming();
    /// \return whether the device still hands its frames to this grabber.
    bool HoldsDevice() const;

    const std::shared_ptr<GrabberClock> clock_;
    std::atomic<bool> running_{false};
    std::atomic<IFrameReadyEventListener*> forwardListener_{nullptr};
    std::atomic<IFrameReadyEventListener*> inFlight_{nullptr};  // published by OnFrameReady before its call
    std::function<void()> publishPause_;                        // test hook; set while no frame is delivered
    std::shared_ptr<IDevice> device_;  // host thread only
    bool captured_ = false;            // host thread only

    mutable std::mutex statisticsMutex_;  // leaf; guards statistics_
    FrameGrabberStatistics statistics_;
    uint32_t windowFrames_ = 0;  // camera thread (Start with capture stopped)
    int64_t windowStart_ = 0;    // steady nanoseconds; camera thread (Start with capture stopped)
};

}  // namespace iqs
