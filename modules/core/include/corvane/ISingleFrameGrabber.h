// Interface of the single-frame grabber: one camera image per call.
#pragma once

#include <memory>

#include "corvane/IDevice.h"
#include "corvane/IFrame.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief Fetches one camera image per Grab, synchronously. Made by the factory (IKernel::CreateSingleFrameGrabber).
///
/// Usual order: CaptureDevice, Start, Grab ..., Stop.
/// Thread safety: one host thread drives the grabber.
class ISingleFrameGrabber : public Instance {
public:
    ~ISingleFrameGrabber() override = default;

    /// \brief Binds the grabber to \p device, stops its capture, clears its frame listener and configures the
    /// camera. Empty throws ExceptionImpl (DeviceIsNull). Allowed in state: any.
    virtual void CaptureDevice(std::shared_ptr<IDevice> device) = 0;
    /// \brief The camera's next image, waiting at most 10 s. \return the frame; empty when none came in time or the
    /// image arrived incomplete. Throws ExceptionImpl DeviceIsNull, DeviceNotConnected, DeviceNotCaptured.
    /// Allowed in state: captured, started.
    virtual std::shared_ptr<IFrame> Grab() = 0;
    /// \brief Configures the camera and starts capture and the board's streaming.
    /// Allowed in state: captured, started.
    virtual void Start() = 0;
    /// \brief Stops the board's streaming and the capture. Allowed in state: any with a connected device.
    virtual void Stop() = 0;
};

}  // namespace iqs
