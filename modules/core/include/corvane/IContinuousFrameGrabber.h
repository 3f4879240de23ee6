// Interface of the continuous frame grabber and its throughput statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/IDevice.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief Throughput of a continuous frame grabber, in windows of at least 200 ms since Start (32 bytes).
struct FrameGrabberStatistics {
    /// Frames of all windows closed since Start (the open window's frames are not yet included).
    uint64_t totalFrames = 0;
    /// byteCount divided by frameRate, recomputed when a window closes.
    double byteCountPerFrameRate = 0.0;
    /// Grows, when a window closes, by the data size of the one frame that closed it.
    uint64_t byteCount = 0;
    /// Frames per second of the last closed window.
    double frameRate = 0.0;
};
static_assert(sizeof(FrameGrabberStatistics) == 32);
static_assert(offsetof(FrameGrabberStatistics, totalFrames) == 0);
static_assert(offsetof(FrameGrabberStatistics, byteCountPerFrameRate) == 8);
static_assert(offsetof(FrameGrabberStatistics, byteCount) == 16);
static_assert(offsetof(FrameGrabberStatistics, frameRate) == 24);

/// \brief Keeps the camera streaming and passes every frame on to one listener, counting throughput. Made by the
/// factory (IKernel::CreateContinuousFrameGrabber).
///
/// Usual order: CaptureDevice, SetFrameListener, Start ... Stop.
/// Thread safety: one host thread drives the grabber; GetStatistics and SetFrameListener from any thread. The
/// listener's OnFrameReady runs on the camera SDK's thread.
class IContinuousFrameGrabber : public Instance {
public:
    ~IContinuousFrameGrabber() override = default;

    /// \brief Binds the grabber to \p device and stops its capture. Empty throws ExceptionImpl (DeviceIsNull).
    /// Allowed in state: any.
    virtual void CaptureDevice(std::shared_ptr<IDevice> device) = 0;
    /// \return true between Start and Stop, while the device still streams to this grabber (another grabber's Start,
    /// such as an image-stack grabber's, takes the device over; Stop then leaves the device to it).
    virtual bool Grabbing() = 0;
    /// \brief The listener that receives every frame from now on (not owned; null stops the passing on). The caller
    /// keeps it alive while the grabber can deliver frames.
    virtual void SetFrameListener(IFrameReadyEventListener* listener) = 0;
    /// \brief Configures the camera, starts capture and the board's streaming, and zeroes the statistics (a running
    /// grabber is restarted). Throws ExceptionImpl DeviceIsNull, DeviceNotConnected, DeviceNotCaptured.
    /// Allowed in state: captured, running.
    virtual void Start() = 0;
    /// \brief Stops the board's streaming and the capture. Allowed in state: any (nothing when not running).
    virtual void Stop() = 0;
    /// \return a consistent copy of the statistics.
    virtual FrameGrabberStatistics GetStatistics() = 0;
};

}  // namespace iqs
