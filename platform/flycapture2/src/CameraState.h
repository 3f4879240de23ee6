// The FlyCapture2 view of one simulated camera: its properties, trigger, formats and capture.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "flycapture2/CameraTypes.h"
#include "flycapture2/Error.h"
#include "flycapture2/Image.h"
#include "sim/SimCameraModel.h"

namespace FlyCapture2::detail {

/// The GUID a simulated camera has on the bus.
PGRGuid GuidOf(const sim::SimCameraConfig& config);
/// The FlyCapture2 camera of the registry with \p guid, or null.
std::shared_ptr<sim::SimCameraModel> FindCamera(const PGRGuid& guid);

/// Kept with the simulated camera (SimCameraModel::sdkState), shared by every handle connected to it. Translates
/// the FlyCapture2 settings into the camera's settings and the camera's frames into images.
/// Thread safety: thread-safe; OnFrame runs on the camera's delivery thread. Lock order: captureMutex_, then
/// mutex_, then the camera's own lock; the delivery thread takes only mutex_ (a StopCapture from the callback
/// skips captureMutex_), and no lock is held while the capture callback runs.
class CameraState {
public:
    explicit CameraState(sim::SimCameraModel& model);

    sim::SimCameraModel& Model() { return model_; }
    /// Hands this SDK's view of the camera to it (a connect makes the camera run with it).
    void Attach();
    bool IsGigE() const;

    Error GetProperty(Property* property);
    Error SetProperty(const Property& property);
    Error GetTriggerMode(TriggerMode* triggerMode);
    Error SetTriggerMode(const TriggerMode& triggerMode);
    Error SetGPIOPinDirection(unsigned int pin, unsigned int direction);
    Error GetGPIOPinDirection(unsigned int pin, unsigned int* direction);
    Error GetStrobe(StrobeControl* strobe);
    Error SetStrobe(const StrobeControl& strobe);
    Error GetEmbeddedImageInfo(EmbeddedImageInfo* info);
    Error SetEmbeddedImageInfo(const EmbeddedImageInfo& info);

    Error GetFormat7Info(Format7Info* info, bool* supported);
    Error ValidateFormat7Settings(const Format7ImageSettings& settings, bool* valid, Format7PacketInfo* packetInfo);
    Error SetFormat7Configuration(const Format7ImageSettings& settings, unsigned int packetSize);
    Error GetFormat7Configuration(Format7ImageSettings* settings, unsigned int* packetSize, float* percentage);
    Error SetGigEImageSettings(const GigEImageSettings& settings);
    Error GetGigEImageSettings(GigEImageSettings* settings);

    /// Capture belongs to \p owner (a handle) from start to stop.
    Error StartCapture(const void* owner, ImageEventCallback callback, const void* callbackData);
    Error StopCapture(const void* owner);
    Error RetrieveBuffer(const void* owner, Image* image, int timeoutMs);
    bool CapturingFor(const void* owner) const;

private:
    struct Buffered {
        Image image;
        bool incomplete = false;
    };

    void OnFrame(const sim::SimFrame& frame);
    static void Fill(Image& image, const sim::SimFrame& frame, const ImageMetadata& metadata, PixelFormat configured);
    void PushSettings();  // mutex_ held
    bool Format7Mode(Mode mode, Format7Info& info) const;
    bool Format7Valid(const Format7ImageSettings& settings, const Format7Info& info) const;

    sim::SimCameraModel& model_;
    std::mutex captureMutex_;  // serialises StartCapture and StopCapture
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable buffersReady_;
    std::map<int32_t, Property> properties_;
    TriggerMode trigger_;
    std::array<StrobeControl, 4> strobes_{};
    std::array<unsigned int, 4> gpioDirections_{};
    EmbeddedImageInfo embedded_;
    Format7ImageSettings format7_;
    unsigned int packetSize_ = 0;
    GigEImageSettings gige_;
    bool capturing_ = false;
    const void* owner_ = nullptr;
    ImageEventCallback callback_ = nullptr;
    const void* callbackData_ = nullptr;
    std::uint64_t captureRun_ = 0;         // counts capture starts, so a waiting retrieve notices a restart
    std::deque<Buffered> buffers_;         // at most kBuffers images; newer ones are dropped while it is full
    Image callbackImage_;                  // delivery thread only: the image handed to the callback
};

}  // namespace FlyCapture2::detail
