// FlyCapture2 records: camera identity, properties, trigger, strobe, embedded information and image formats.
#pragma once

#include <cstdint>
#include <string>

#include "flycapture2/Image.h"

namespace FlyCapture2 {

/// Wait without time limit (FC2Config::grabTimeout).
inline constexpr int TIMEOUT_INFINITE = -1;

/// Per-handle capture configuration.
struct FC2Config {
    /// Milliseconds RetrieveBuffer waits for an image; TIMEOUT_INFINITE (the default) waits without limit.
    int grabTimeout = TIMEOUT_INFINITE;
};

/// How a camera is attached.
enum class InterfaceType : int32_t { Ieee1394 = 0, Usb2 = 1, Usb3 = 2, GigE = 3, Unknown = 4 };

/// Identifies one camera on the bus.
struct PGRGuid {
    uint32_t value[4] = {0, 0, 0, 0};
    bool operator==(const PGRGuid&) const = default;
};

struct CameraInfo {
    uint32_t serialNumber = 0;
    InterfaceType interfaceType = InterfaceType::Unknown;
    std::string modelName;
    std::string vendorName;
    std::string sensorResolution;  ///< "<width>x<height>"
};

/// Camera properties by number. Brightness is the black level in percent, auto exposure an EV target, shutter
/// the exposure in milliseconds, gain in dB, frame rate in frames per second.
enum class PropertyType : int32_t {
    Brightness = 0,
    AutoExposure = 1,
    Sharpness = 2,
    WhiteBalance = 3,
    Hue = 4,
    Saturation = 5,
    Gamma = 6,
    Iris = 7,
    Focus = 8,
    Zoom = 9,
    Pan = 10,
    Tilt = 11,
    Shutter = 12,
    Gain = 13,
    TriggerMode = 14,
    TriggerDelay = 15,
    FrameRate = 16,
    Temperature = 17,
};

/// One property's state. `absControl` selects `absValue` (in the property's unit) over the integer `valueA`
/// (0..4095 across the property's range).
struct Property {
    PropertyType type = PropertyType::Brightness;
    bool present = false;
    bool absControl = false;
    bool onePush = false;
    bool onOff = false;
    bool autoManualMode = false;
    uint32_t valueA = 0;
    uint32_t valueB = 0;
    float absValue = 0.0f;
};

/// Hardware trigger: `mode` 0, 1, 3, 4, 5, 14 or 15; `source` a GPIO pin 0..3 or 7 (software); `polarity` 0 low,
/// 1 high.
struct TriggerMode {
    bool onOff = false;
    uint32_t polarity = 0;
    uint32_t source = 0;
    uint32_t mode = 0;
    uint32_t parameter = 0;
};

/// Strobe output of GPIO pin `source` (0..3); delay and duration in milliseconds.
struct StrobeControl {
    uint32_t source = 0;
    bool onOff = false;
    uint32_t polarity = 0;
    float delay = 0.0f;
    float duration = 0.0f;
};

struct EmbeddedImageInfoProperty {
    bool available = false;
    bool onOff = false;
};

/// What the camera embeds in each image's metadata (ImageMetadata words in this order; word 6 the frame counter).
struct EmbeddedImageInfo {
    EmbeddedImageInfoProperty timestamp;
    EmbeddedImageInfoProperty gain;
    EmbeddedImageInfoProperty shutter;
    EmbeddedImageInfoProperty brightness;
    EmbeddedImageInfoProperty exposure;
    EmbeddedImageInfoProperty whiteBalance;
    EmbeddedImageInfoProperty frameCounter;
    EmbeddedImageInfoProperty strobePattern;
    EmbeddedImageInfoProperty GPIOPinState;
    EmbeddedImageInfoProperty ROIPosition;
};

/// Format7 modes of USB cameras: 0 and 7 read the full sensor, 1 bins 2 x 2; the others are not supported.
enum class Mode : int32_t { Mode0 = 0, Mode1, Mode2, Mode3, Mode4, Mode5, Mode6, Mode7 };

struct Format7Info {
    Mode mode = Mode::Mode0;  ///< in: the mode asked about
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    uint32_t offsetHStepSize = 0;
    uint32_t offsetVStepSize = 0;
    uint32_t imageHStepSize = 0;
    uint32_t imageVStepSize = 0;
    uint32_t pixelFormatBitField = 0;  ///< PixelFormat codes or-ed together
    uint32_t packetSize = 0;
    uint32_t minPacketSize = 0;
    uint32_t maxPacketSize = 0;
    float percentage = 0.0f;
};

struct Format7ImageSettings {
    Mode mode = Mode::Mode0;
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat pixelFormat = PixelFormat::Raw8;
    uint32_t reserved[8] = {};
};

struct Format7PacketInfo {
    uint32_t recommendedBytesPerPacket = 0;
    uint32_t maxBytesPerPacket = 0;
    uint32_t unitBytesPerPacket = 0;
};

/// Region and pixel format of a GigE camera.
struct GigEImageSettings {
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat pixelFormat = PixelFormat::Mono8;
    uint32_t reserved[8] = {};
};

/// Capture callback: called on the camera's own thread for every complete image; the image is valid only during
/// the call.
using ImageEventCallback = void (*)(Image* image, const void* callbackData);

}  // namespace FlyCapture2
