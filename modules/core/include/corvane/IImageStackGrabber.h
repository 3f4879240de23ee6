// Interface of the image-stack grabber and its records: the stack kinds and the grab statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/IDevice.h"
#include "corvane/IImageStack.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief The kind of stack an image-stack grabber collects.
enum class StackGrabberMode : int32_t {
    Measurement = 0,          ///< the stack image count of the current acquisition mode; board "SetTriggerSoftware"
    Calibration = 1,          ///< 42 images; board "SetCalibrationStart"
    CalibrationExtended = 2,  ///< 46 images; board "SetCalibrationStart"
};

/// \brief Statistics of an image-stack grabber since its Start (16 bytes; bytes 12 to 15 carry nothing).
struct StackGrabbingStatistics {
    /// 1000 divided by the whole milliseconds between the end of the previous Grab (or Start) and the end of the
    /// last Grab; positive infinity when both fell in the same millisecond.
    double grabRate = 0.0;
    /// Grab calls since Start that reached the board, complete or not.
    int32_t grabCount = 0;
    int32_t reserved = 0;
};
static_assert(sizeof(StackGrabberMode) == 4);
static_assert(sizeof(StackGrabbingStatistics) == 16);
static_assert(offsetof(StackGrabbingStatistics, grabRate) == 0);
static_assert(offsetof(StackGrabbingStatistics, grabCount) == 8);

/// \brief Grabs one image stack per Grab: triggers the projector board's pattern sequence and collects the camera
/// frames the device delivers into a new stack. Made by the factory (IKernel::CreateImageStackGrabber,
/// CreateCalibrationStackGrabber).
///
/// Usual order: CaptureDevice, Start, Grab ..., Stop.
/// Thread safety: Grab calls on one grabber run one after another, and the Grabs of all grabbers of one device take
/// turns (a Grab waits while another grabber's Grab runs on the device), so each stack holds its own sequence. Stop
/// may be called from another thread during a Grab and ends it, also a wait for its turn; once Stop has returned,
/// that Grab sends the board nothing more. Frames arrive on the camera SDK's thread, where a frame listener's
/// callback (a continuous grabber's live view) may call Start, Stop and Grab.
class IImageStackGrabber : public Instance {
public:
    ~IImageStackGrabber() override = default;

    /// \brief Binds the grabber to \p device and stops the device's capture, unless a Grab or Start of another
    /// grabber has the device (its capture runs on; this grabber's Start or Grab takes the device in its turn).
    /// \param[in] device the device; empty throws ExceptionImpl (DeviceIsNull).
    /// Allowed in state: any.
    virtual void CaptureDevice(std::shared_ptr<IDevice> device) = 0;
    /// \brief Prepares camera and board for stacks of this grabber's kind and starts capture. The board's streaming
    /// is switched off: a continuous grabber of the device stops (its Grabbing answers false).
    /// Inside a frame callback, and while a Grab (of this grabber or another) or another Start works on the device,
    /// Start leaves the camera and the board alone and returns at once: a live view keeps streaming, and the next
    /// Grab of this grabber configures the camera with what this Start read (settings, frame count) and takes the
    /// device back from the live view before it triggers.
    /// Throws ExceptionImpl DeviceIsNull (no device), DeviceNotConnected, DeviceNotCaptured, and settings errors.
    /// Allowed in state: captured, started (starts again), stopped.
    virtual void Start() = 0;
    /// \brief Stops capture and switches the LED off (unless a Grab or Start of another grabber has the device),
    /// releases the device's frames and ends a running Grab: it returns empty unless its stack was complete, also
    /// when a Start follows before it ends. That Grab lets another grabber's Grab have the device only once this
    /// Stop is done with it.
    /// Allowed in state: any with a device.
    virtual void Stop() = 0;
    /// \brief Triggers one stack and waits for it: until it is complete or 10 s pass without a new frame. The stack
    /// holds only frames of this trigger: frames of an earlier sequence (one a Grab gave up on, whatever restarted
    /// the capture since) are dropped, and the board's streaming is switched off first. While such frames are
    /// still due the Grab waits for them before it triggers, and fails when 10 s pass without a frame.
    /// Inside a frame callback a Grab never waits for work that may wait for that callback: it throws ExceptionImpl
    /// (Generic) "Grab is not allowed inside a frame callback while the device is busy" when another Grab of this
    /// grabber runs, when another grabber's Grab or Start has the device's turn, when this grabber's Start, Grab or
    /// Stop is stopping or starting the capture, and when the callback's frame comes from the grabber's own device
    /// (the live view that delivers it has the device, which the Grab would have to take back on the delivering
    /// thread).
    /// \param[in] externalTrigger false: the board runs the sequence now; true: the board waits for an outside
    /// trigger ("SetTriggerSource").
    /// \return the complete stack, or empty when the grabber is not started, the frames did not complete it, or a
    /// Stop came meanwhile.
    /// Allowed in state: any with a connected device (empty before Start).
    virtual std::shared_ptr<IImageStack> Grab(bool externalTrigger) = 0;
    /// \return a copy of the statistics, never a mix of two Grabs' updates.
    virtual StackGrabbingStatistics GetGrabbingStatistics() = 0;
    /// \brief With \p enabled, later frames go into the stack without normalisation (multi-exposure stacks).
    virtual void SetMultiExposureEnabled(bool enabled) = 0;
};

}  // namespace iqs
