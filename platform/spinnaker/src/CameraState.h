// The Spinnaker view of one simulated camera: its node maps, feature values, acquisition and image delivery.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Nodes.h"
#include "spinnaker/Camera.h"
#include "sim/SimCameraModel.h"

namespace Spinnaker::detail {

/// Kept with the simulated camera (SimCameraModel::sdkState) and shared by every Camera object of it.
/// Thread safety: thread-safe; OnFrame runs on the camera's delivery thread. Lock order: acquisitionMutex_,
/// handlerCallMutex_, mutex_ (the nodes' lock), then the camera's own lock. The delivery thread holds
/// handlerCallMutex_ while the handler runs, never mutex_, and skips acquisitionMutex_ when the handler ends
/// acquisition; no lock but acquisitionMutex_ is held while acquisition starts or stops.
class CameraState {
public:
    explicit CameraState(sim::SimCameraModel& model);
    CameraState(const CameraState&) = delete;
    CameraState& operator=(const CameraState&) = delete;

    GenApi::INode& Feature(const std::string& name) const;
    NodeMap& DeviceMap() { return deviceMap_; }
    NodeMap& TransportMap() { return transportMap_; }

    void Init();
    void DeInit();
    bool IsInitialized() const;
    void BeginAcquisition();
    void EndAcquisition();
    bool IsStreaming() const;
    void RegisterEvent(Event& handler);
    void UnregisterEvent(Event& handler);
    ImagePtr GetNextImage(uint64_t timeoutMs);

private:
    struct Counter {
        int64_t eventSource = 0;
        int64_t eventActivation = 1;
        int64_t duration = 1;
        int64_t triggerSource = 0;
        int64_t triggerActivation = 1;
        uint64_t base = 0;  // the event count when the event source was last written
    };

    void Build();
    void OnFrame(const sim::SimFrame& frame);
    void Push();  // mutex_ held: hands the feature values to the camera; throws when it refuses them
    template <class T>
    void Commit(T& field, T value);  // mutex_ held: sets and pushes, restoring the old value when refused
    void SetBinning(bool horizontal, int64_t binning);
    uint64_t EventCount(int64_t source) const;  // mutex_ held
    int64_t BinnedWidth() const { return sensorWidth_ / binningX_; }
    int64_t BinnedHeight() const { return sensorHeight_ / binningY_; }

    template <class T, class... Args>
    T& AddNode(bool transport, Args&&... args);
    std::optional<GenApi::EAccessMode> Override(const std::string& name) const;

    sim::SimCameraModel& model_;
    const int64_t sensorWidth_;
    const int64_t sensorHeight_;
    const bool gige_;

    std::mutex acquisitionMutex_;  // serialises BeginAcquisition and EndAcquisition
    std::mutex handlerCallMutex_;  // held by the delivery thread while the handler runs
    mutable std::mutex mutex_;     // guards everything below
    std::condition_variable imagesReady_;
    bool initialized_ = false;
    bool streaming_ = false;
    uint64_t run_ = 0;  // counts acquisition starts
    ImageEvent* handler_ = nullptr;
    std::deque<ImagePtr> images_;  // at most kStreamBuffers; newer images are dropped while it is full

    int64_t width_;
    int64_t height_;
    int64_t offsetX_ = 0;
    int64_t offsetY_ = 0;
    int64_t binningX_ = 1;
    int64_t binningY_ = 1;
    int64_t pixelFormat_ = 0;
    int64_t adcBitDepth_ = 1;
    int64_t exposureAuto_ = 2;
    int64_t gainAuto_ = 2;
    double exposureUs_ = 5000.0;
    double gainDb_ = 0.0;
    int64_t blackLevelSelector_ = 0;
    double blackLevel_ = 0.0;
    bool gammaEnable_ = true;
    double gamma_ = 0.8;
    bool ispEnable_ = true;
    bool sharpeningEnable_ = true;
    bool frameRateEnable_ = false;
    double frameRate_ = 10.0;
    int64_t triggerMode_ = 0;
    int64_t triggerSelector_ = 1;
    int64_t triggerSource_ = 0;
    int64_t triggerActivation_ = 1;
    int64_t triggerOverlap_ = 0;
    int64_t counterSelector_ = 0;
    std::array<Counter, 2> counters_{};
    int64_t heartbeatTimeout_ = 3000;
    bool heartbeatDisable_ = false;
    int64_t linkLimit_;
    int64_t totalPackets_ = 0;
    int64_t failedPackets_ = 0;
    int64_t failedBuffers_ = 0;
    int64_t bufferUnderruns_ = 0;
    int64_t latchedTime_ = 0;  // the camera clock at the last TimestampLatch

    std::vector<std::unique_ptr<GenApi::INode>> nodes_;
    NodeMap deviceMap_;
    NodeMap transportMap_;
};

}  // namespace Spinnaker::detail
