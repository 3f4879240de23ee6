// A simulated camera: settings, trigger, time stamps, frame cache and the delivery thread behind the SDK layers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeindex>
#include <vector>

#include <opencv2/core.hpp>

#include "sim/SimCameraConfig.h"
#include "sim/SimRegisterSpace.h"

namespace sim {

class SimFrameCache;

/// What the camera is set to; the SDK layers translate their features into it.
struct SimCameraSettings {
    int binningX = 1;
    int binningY = 1;
    cv::Rect region;  ///< read-out region in binned pixels; set to the whole sensor at construction
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
    double exposureMs = 5.0;    ///< effective exposure of each frame
    double gainDb = 0.0;
    double blackLevelDn = 0.0;  ///< added to every pixel, 12-bit units
    int adcBits = 12;           ///< 8, 10 or 12: the low bits of 12-bit values below this depth read 0
    double gamma = 1.0;         ///< applied to the normalised pixel value (v' = v^gamma); 1 leaves it
    bool triggerMode = false;   ///< true: frames only on triggers; false: free running while acquiring
    double frameRate = 0.0;     ///< free-running frames per second; 0 for the camera's maximum
};

/// One trigger of the camera's input line: deliver `frames` frames of the current settings.
struct SimTrigger {
    SimTrigger() = default;
    explicit SimTrigger(int frameCount) : frames(frameCount) {}

    int frames = 1;
    /// The pattern sequence the frames show (16 or 28 images); 0 picks `frames` when that is 16 or 28, else 28.
    /// Frame k shows sequence image (firstImage + k) modulo the sequence length. A fixed stack ignores it.
    int stackImages = 0;
    int firstImage = 0;
    std::vector<int> incompleteFrames;  ///< frame indices (0-based in this trigger) that arrive with lost data
    std::vector<int> droppedFrames;     ///< frame indices that are exposed but never delivered
    std::chrono::microseconds frameInterval{0};  ///< time between frames; 0 delivers as fast as possible
    /// The board goes on with this sequence when the camera's acquisition stops (its pulses do not wait for the
    /// camera): the frames not yet delivered at the stop come once the camera acquires again, exposed from then on.
    bool outlastsRestart = false;
    /// With outlastsRestart: so many of the frames left at a stop are lost (pulses that found the camera stopped).
    int framesLostAtRestart = 0;
};

/// One delivered frame. The pixels belong to the camera's cache and are valid only during the sink call.
struct SimFrame {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    /// Bytes that arrived; below `size` for an incomplete frame, whose remaining bytes the SDK layer must zero.
    std::size_t validBytes = 0;
    int width = 0;
    int height = 0;
    int offsetX = 0;
    int offsetY = 0;
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
    std::uint64_t timeStampNs = 0;  ///< camera clock at exposure, strictly increasing
    std::uint32_t frameCounter = 0; ///< counts every exposure, dropped ones included
    std::uint64_t frameId = 0;      ///< counts delivered frames
    int image = 0;                  ///< sequence image shown (or fixed-stack index)
    bool incomplete = false;
};

/// Counters of the camera since construction.
struct SimCameraStats {
    std::uint64_t framesRequested = 0;  ///< frames asked for by triggers, lost ones included
    std::uint64_t framesLost = 0;       ///< asked for while not acquiring or not in trigger mode
    std::uint64_t framesExposed = 0;
    std::uint64_t framesDelivered = 0;  ///< passed to the sink, incomplete ones included
    std::uint64_t framesIncomplete = 0;
    std::uint64_t framesDropped = 0;
    std::uint64_t bytesDelivered = 0;
    std::uint64_t frameSetsRendered = 0;  ///< frame sets rendered (not found in the cache)
    std::uint64_t acquisitionStarts = 0;  ///< startAcquisition calls that started acquiring
    std::uint64_t settingsWrites = 0;     ///< setSettings calls taken
};

/// The simulated camera behind both SDK layers. The SDK layers set its settings and start and stop its
/// acquisition with a frame sink; the simulated boards (and tests) trigger it. Frames are rendered once per
/// settings and sequence and kept in a cache, so that delivering a frame is a copy of cached bytes.
///
/// Thread safety: every member may be called from any thread. While acquiring, the camera runs one delivery
/// thread, which renders (when the cache misses) and calls the sink; the sink may call stopAcquisition, which then
/// only ends the thread (it is joined by the next start, stop or the destructor). The camera must not be
/// destroyed on its own delivery thread. Lock order: renderMutex_ (inside the cache) is never held with mutex_;
/// sdkMutex_ and mutex_ are leaves.
class SimCameraModel {
public:
    using FrameSink = std::function<void(const SimFrame&)>;

    /// Throws std::invalid_argument for an invalid configuration (see validate).
    explicit SimCameraModel(SimCameraConfig config);
    ~SimCameraModel();
    SimCameraModel(const SimCameraModel&) = delete;
    SimCameraModel& operator=(const SimCameraModel&) = delete;

    const SimCameraConfig& config() const { return config_; }

    SimCameraSettings settings() const;
    /// Throws std::invalid_argument for binning that does not divide the sensor, a region outside the binned
    /// sensor, an odd pixel count in Mono12Packed, or an exposure, gain, level, depth or gamma out of range.
    void setSettings(const SimCameraSettings& settings);
    /// The projector LED's brightness factor (1 nominal, 0 dark), set by the simulated board. A rise from 0 switches
    /// the LED on: the configured fading profile starts again with the next frame exposed.
    void setLedBrightness(double factor);
    double ledBrightness() const;

    /// Starts the delivery thread; frames go to \p sink, first those of triggers that outlasted the last stop.
    /// Throws std::logic_error when already acquiring or when called on the delivery thread, and rethrows a failure
    /// of a previous delivery thread not yet reported.
    void startAcquisition(FrameSink sink);
    /// Ends acquisition: pending triggers are discarded (those that outlast a restart are kept with the frames they
    /// have left) and, unless called on the delivery thread, the thread is joined, so the sink is not called after
    /// the return. Rethrows what the delivery thread failed with (a render or sink exception); does nothing when
    /// not acquiring.
    void stopAcquisition();
    bool acquiring() const;
    /// Whether the caller runs on this camera's delivery thread.
    bool onDeliveryThread() const;

    /// The trigger input: queues the frames for the delivery thread and returns true; returns false (frames
    /// lost, counted) when the camera is not acquiring or not in trigger mode. Throws std::invalid_argument for a
    /// frame count below 1 or a sequence length other than 16 and 28.
    bool trigger(const SimTrigger& trigger);
    /// Waits until every queued trigger is delivered; false when \p timeout passes first.
    bool waitIdle(std::chrono::milliseconds timeout) const;
    /// The camera clock now, in the units of the frames' time stamps: every frame delivered so far carries a time
    /// stamp below it, and every frame of a later trigger one at or above it.
    std::uint64_t timeStampNow() const;

    /// Holds delivery back once \p delivered frames have been delivered since construction (the next frame waits,
    /// as behind a slow link), until releaseDelivery. Triggers still queue, and their frames keep the time stamps
    /// of their exposure. With \p exposeOnRelease the frames held are exposed only once released (the board paused
    /// its sequence): their time stamps follow the release.
    void holdDelivery(std::uint64_t delivered, bool exposeOnRelease = false);
    void releaseDelivery();
    /// Waits until delivery is held back with a frame waiting; false when \p timeout passes first.
    bool waitHeld(std::chrono::milliseconds timeout) const;

    /// The frame exposed as number \p exposure (counted from 0 since construction, as SimCameraStats::framesExposed
    /// counts them) arrives with lost data.
    void spoilExposure(std::uint64_t exposure);
    /// The frame exposed as number \p exposure is exposed but never delivered, and nothing tells (a missed trigger, a
    /// buffer the driver had no room for).
    void dropExposure(std::uint64_t exposure);

    SimCameraStats stats() const;
    /// Renders (or takes from the cache) the frame that image \p image of a \p stackImages sequence gives with
    /// \p settings at the LED brightness set now, as the camera would deliver it.
    std::vector<std::uint8_t> frameBytes(const SimCameraSettings& settings, int stackImages, int image);
    /// Renders into the cache, however long that takes, the frames that \p trigger lit at LED brightness \p led gives
    /// with the current settings: their delivery then copies them at once. With an LED fading profile each frame
    /// has a brightness of its own, and nothing is rendered.
    void renderAhead(const SimTrigger& trigger, double led);

    /// The camera's register space, including the serial I/O registers and the line to the board.
    SimRegisterSpace& registers() { return registers_; }

    /// SDK-layer state kept with the camera (an SDK's view of the camera's features outlives its handles), one
    /// per type: made with `T(*this)` on first use and destroyed with the camera, after its thread has ended.
    template <class T>
    std::shared_ptr<T> sdkState() {
        std::lock_guard lock(sdkMutex_);
        auto& state = sdkStates_[std::type_index(typeid(T))];
        if (!state) state = std::make_shared<T>(*this);
        return std::static_pointer_cast<T>(state);
    }

private:
    struct Job {
        SimTrigger trigger;
        SimCameraSettings settings;
        double led = 1.0;
        bool freeRun = false;
        std::chrono::steady_clock::time_point triggeredAt{};  ///< the frames are exposed from here on
    };

    void run(const std::stop_token& stop, const FrameSink& sink);
    /// \return the number of the job's frames handled (all of them unless stopped).
    int deliver(const Job& job, const std::stop_token& stop, const FrameSink& sink);
    /// Keeps what a trigger that outlasts a restart has left after \p handled frames, for the next start.
    void keepRest(const Job& job, int handled);  // mutex_ held
    std::uint64_t nextTimeStamp(std::chrono::steady_clock::time_point exposure);  // mutex_ held
    /// Waits while delivery is held back; false when stopped meanwhile. \p exposeNow: the hold paused exposure,
    /// the frame is exposed now.
    bool passHold(const std::stop_token& stop, bool& exposeNow);
    void joinFinishedThread();
    void checkSettings(const SimCameraSettings& settings) const;
    /// The LED fading gain of the next frame exposed (1 without a profile); counts the frame.
    double nextFadingGain();

    SimCameraConfig config_;
    std::unique_ptr<SimFrameCache> cache_;
    SimRegisterSpace registers_;
    const std::chrono::steady_clock::time_point epoch_;

    mutable std::mutex mutex_;  // guards everything below up to worker_
    mutable std::condition_variable_any wake_;
    mutable std::condition_variable idle_;
    mutable std::condition_variable held_;
    SimCameraSettings settings_;
    double led_ = 1.0;
    bool acquiring_ = false;
    bool busy_ = false;
    std::deque<Job> queue_;
    std::exception_ptr failure_;
    SimCameraStats stats_;
    std::uint64_t lastTimeStamp_ = 0;
    std::uint32_t frameCounter_ = 0;
    std::uint64_t frameId_ = 0;
    std::uint64_t framesSinceLedOn_ = 0;
    std::uint64_t holdAt_ = UINT64_MAX;  // delivered frames after which delivery waits
    bool holdExposes_ = false;           // the hold pauses exposure, not only delivery
    bool holding_ = false;               // a frame waits behind the hold
    std::set<std::uint64_t> spoiled_;    // exposures that arrive with lost data
    std::set<std::uint64_t> dropped_;    // exposures never delivered
    std::thread::id workerId_;
    std::jthread worker_;  // joined by startAcquisition, stopAcquisition and the destructor

    std::mutex sdkMutex_;  // guards sdkStates_
    std::map<std::type_index, std::shared_ptr<void>> sdkStates_;
};

}  // namespace sim
