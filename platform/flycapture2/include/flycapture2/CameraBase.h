// FlyCapture2 camera: what USB and GigE cameras share (connection, capture, properties, trigger, registers).
#pragma once

#include <memory>
#include <mutex>

#include "flycapture2/CameraTypes.h"
#include "flycapture2/Error.h"
#include "flycapture2/Image.h"

namespace sim {
class SimCameraModel;
}

namespace FlyCapture2 {

namespace detail {
class CameraState;
}

/// A handle on one camera of the simulation registry. The camera's state (properties, trigger, formats, capture)
/// belongs to the camera, so every handle connected to it sees the same; capture belongs to the handle that
/// started it. Every call but Connect needs a connected handle (NotConnected otherwise).
///
/// Thread safety: calls may come from several threads at once (the SDK serialises what must be); the capture
/// callback runs on the camera's delivery thread and may call StopCapture. A RetrieveBuffer waiting for an image
/// is woken by StopCapture and Disconnect. Lock order: handleMutex_, then the camera state's mutex; neither is
/// held while a capture stops.
class CameraBase {
public:
    virtual ~CameraBase();
    CameraBase(const CameraBase&) = delete;
    CameraBase& operator=(const CameraBase&) = delete;

    /// Connects to the camera \p guid (the first FlyCapture2 camera when null). NotFound for an unknown camera,
    /// InvalidParameter for a camera of another interface than the handle's class drives.
    Error Connect(PGRGuid* guid = nullptr);
    /// Stops this handle's capture and disconnects; Ok when not connected.
    Error Disconnect();
    bool IsConnected() const;
    Error GetCameraInfo(CameraInfo* info);

    /// Starts delivery: to \p callback on the camera's thread (an image that lost data with its received size below
    /// its data size, Image::GetReceivedDataSize), or, without a callback,
    /// into a queue of ten buffers that RetrieveBuffer empties (when it is full, new images are dropped).
    /// CaptureAlreadyStarted when the camera captures already.
    Error StartCapture(ImageEventCallback callback = nullptr, const void* callbackData = nullptr);
    /// CaptureNotStarted when this handle does not capture; Failed with the reason when delivery had failed.
    Error StopCapture();
    /// Waits for the oldest queued image, at most the configuration's grabTimeout (Timeout then); IncompleteImage
    /// (with the image filled) for an image with lost data; CaptureNotStarted when capture is not running or stops
    /// while waiting; Failed while images go to a callback.
    Error RetrieveBuffer(Image* image);
    /// This handle's capture configuration (grab time-out); InvalidParameter for a negative time-out other than
    /// TIMEOUT_INFINITE.
    Error GetConfiguration(FC2Config* config);
    Error SetConfiguration(const FC2Config* config);

    /// Reads the property `property->type`.
    Error GetProperty(Property* property);
    /// Writes the property `property->type` (its `present` field is ignored); InvalidParameter for a value out of
    /// the property's range, NotSupported for a property the camera does not have.
    Error SetProperty(const Property* property, bool broadcast = false);
    Error GetTriggerMode(TriggerMode* triggerMode);
    Error SetTriggerMode(const TriggerMode* triggerMode, bool broadcast = false);
    /// \p direction 0 input, 1 output, for pins 0..3.
    Error SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast = false);
    Error GetGPIOPinDirection(unsigned int pin, unsigned int* direction);
    /// Reads the strobe of pin `strobe->source`.
    Error GetStrobe(StrobeControl* strobe);
    Error SetStrobe(const StrobeControl* strobe, bool broadcast = false);
    Error GetEmbeddedImageInfo(EmbeddedImageInfo* info);
    /// InvalidParameter when a field that is not available is switched on.
    Error SetEmbeddedImageInfo(const EmbeddedImageInfo* info);

    /// 32-bit registers by byte offset (see sim::SimRegisterSpace for the camera's registers).
    Error ReadRegister(unsigned int address, unsigned int* value);
    Error WriteRegister(unsigned int address, unsigned int value, bool broadcast = false);
    /// Blocks of \p length quadlets at the 48-bit address (\p addressHigh << 32) | \p addressLow.
    Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow, unsigned int* buffer,
                            unsigned int length);
    Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow, const unsigned int* buffer,
                             unsigned int length);

protected:
    CameraBase() = default;
    /// Whether this handle's class drives cameras of \p type.
    virtual bool Drives(InterfaceType type) const = 0;
    /// The connected camera's state, or NotConnected in \p error.
    std::shared_ptr<detail::CameraState> ConnectedState(Error& error) const;
    /// \brief Runs \p call with the connected camera's state; NotConnected when there is none.
    template <class Call>
    Error OnState(Call call) const;
    /// \brief As OnState, and InvalidParameter for a null \p argument (after the connection check).
    template <class Argument, class Call>
    Error OnState(Argument* argument, Call call) const;

private:
    mutable std::mutex handleMutex_;  // guards model_, state_ and config_
    FC2Config config_;
    std::shared_ptr<sim::SimCameraModel> model_;
    std::shared_ptr<detail::CameraState> state_;
};

}  // namespace FlyCapture2
