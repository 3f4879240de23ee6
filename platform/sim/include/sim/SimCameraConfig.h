// What a simulated camera is: its SDK, identity, sensor, what it shows and its optional serial-line partner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "sim/PatternRenderer.h"
#include "sim/Photometry.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace sim {

class SimSerialEndpoint;

/// The camera SDK that enumerates a simulated camera.
enum class SimSdk { FlyCapture2, Spinnaker };

/// How the camera is attached; the numbers are the FlyCapture2 interface codes.
enum class SimInterface : int { Ieee1394 = 0, Usb2 = 1, Usb3 = 2, GigE = 3 };

/// Pixel layouts a simulated camera delivers.
enum class SimPixelFormat {
    Mono8,         ///< one byte per pixel
    Mono12Packed,  ///< two pixels in three bytes (see PixelPacking)
    Mono16,        ///< little-endian 16-bit, the 12-bit value times 16
};

/// A camera that renders a scene with the structured-light patterns. The renderer is built on first use for the
/// camera's sensor size (`sensor` resampled to it) and once more for each binning; give `renderer` to share the
/// ray casting of an already built renderer (its camera must have the sensor size).
struct SimSceneSource {
    SimSensor sensor = SimSensor::standard();
    Scene scene = Scene::sphereOnPlane(480.0, 60.0);
    std::shared_ptr<const PatternRenderer> renderer;  ///< optional, for binning 1
    /// Light, noise and fading. The camera's exposure, gain and black level replace those fields, and the LED
    /// power is multiplied by the brightness factor the board sets; every other field is used as given (fading
    /// gains, when given, need one entry per image of every sequence the camera is triggered with).
    Photometry photometry = Photometry::exact();
    int renderThreads = 0;  ///< OpenMP threads of the renderer; 0 for the hardware's count
    /// Gray-code offset the projected patterns carry (even): the sensor's "Test:GCOffset", which a device's
    /// settings take from the user setting "gc_offset" (52 unless the sensor's documents say otherwise).
    int gcOffset = 0;
};

/// A camera that shows a fixed stack of images (CV_16U holding 12-bit values times 16, or CV_8U) of the sensor
/// size: frame k of a trigger shows image (firstImage + k) modulo the stack size. The images are scaled by the
/// camera's exposure, gain and LED brightness relative to the reference values below.
struct SimFixedStack {
    std::vector<cv::Mat> images;
    double referenceExposureMs = 5.0;
    double referenceGainDb = 0.0;
};

/// One simulated camera, as tests, examples and the simulated boards put it into the registry.
struct SimCameraConfig {
    SimSdk sdk = SimSdk::Spinnaker;
    std::string model;  ///< model text as the camera reports it, e.g. "Oryx ORX-10G-51S5M"
    std::uint32_t serial = 0;
    SimInterface interface = SimInterface::GigE;
    /// Sensor size: width a multiple of 16, height a multiple of 4 (so that binned sizes keep the SDKs' steps).
    int sensorWidth = 2448;
    int sensorHeight = 2048;
    std::variant<SimSceneSource, SimFixedStack> source;
    /// A FlyCapture2 camera that the Spinnaker system lists as well (as newer SDKs do with older cameras).
    bool alsoOnSpinnaker = false;
    /// Spinnaker node access modes (0 not implemented .. 4 read-write) that replace the camera's own, by node name.
    std::map<std::string, int> nodeAccess;
    /// FlyCapture2: whether the camera can embed its frame counter.
    bool frameCounterAvailable = true;
    /// Highest free-running frame rate (frames per second), used when no frame rate is set.
    double maxFrameRate = 30.0;
    /// Spinnaker: highest link throughput limit, bytes per second.
    std::int64_t linkThroughputMax = 125'000'000;
    /// Rendered frames kept per camera (bytes); the least recently used entries go first.
    std::uint64_t cacheBytes = std::uint64_t{1} << 30;
    /// Spinnaker: DeInit releases the camera and then throws, as with a camera lost on the network.
    bool deInitFails = false;
    /// FlyCapture2: the device on the far side of the camera's serial line; none drops transmitted bytes.
    std::shared_ptr<SimSerialEndpoint> serialEndpoint;
    /// The projector LED's fading after it is switched on: entry k is the gain of its light on the k-th frame the
    /// camera exposes after its LED brightness rose from 0 (the last entry holds for every later frame; a new camera
    /// counts as just switched on). Empty: the LED does not fade.
    std::vector<double> ledFadingProfile;
};

/// Throws std::invalid_argument when \p config cannot describe a camera (empty model, sensor size off its steps,
/// fixed images of another size or type, a node access mode outside 0..4).
void validate(const SimCameraConfig& config);

}  // namespace sim
