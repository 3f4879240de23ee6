// The bridge's single object: the server camera, the sensor connection, the worker threads and every table.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "events/Event.h"
#include "gige/GigeServerInterface.h"

#include "DescriptorCache.h"
#include "SensorDescriptor.h"
#include "StreamParts.h"

namespace pellwick {

/// How the bridge meets its surroundings; tests replace each part.
struct BridgeEnvironment {
    std::ostream* out = nullptr;  ///< standard output (null: std::cout)
    std::ostream* err = nullptr;  ///< standard error (null: std::cerr)
    /// Makes the server camera (null: createCamera).
    std::function<std::unique_ptr<CGevCamera>()> cameraFactory;
    /// Millisecond tick count (null: the steady clock).
    std::function<std::uint32_t()> tickCount;
    /// The host's interface addresses (null: HostInterfaceIps, from getifaddrs).
    std::function<std::vector<std::string>()> interfaceList;
    /// Path of the running program (null: /proc/self/exe).
    std::function<std::string()> programPath;
    /// Period of the sensor status poll.
    std::chrono::milliseconds statusPeriod{50};
    /// Pause after an auto exposure before its end event goes out.
    std::chrono::milliseconds workerSettle{200};
    /// Pause before a lost 3D frame is fetched again.
    std::chrono::milliseconds frameRetry{10};
    /// Longest an AcquisitionStop waits for the running acquisition to end: its current frame (a whole image stack
    /// and its cloud), then the sensor's stop. The library keeps the client's command alive meanwhile with pending
    /// acknowledgements; a stop that has not completed by then is answered busy.
    std::chrono::milliseconds acquisitionStopWait{10000};
    /// Runs once the sensor is connected and the model described, just before the server goes online (null:
    /// nothing): a simulated sensor prepares its first images here, so the first acquisition a client starts does
    /// not wait for them.
    std::function<void()> beforeOnline;
};

/// The description of one axis of the 3D coordinates.
struct AxisRecord {
    float scale = 1.0f;
    float offset = 0.0f;
    bool invalidFlag = false;
    float invalidValue = 0.0f;
    float axisMin = 0.0f;
    float axisMax = 0.0f;
};

inline constexpr int kChunkCount = 10;
inline constexpr std::uint32_t kTemperatureChunkId = 0xFFFFF0;
inline constexpr std::uint16_t kEventExposureAutoEnd = 36864;
inline constexpr std::uint16_t kEventDlpReady = 36868;
inline constexpr int kDescriptorSize = 132000;
/// A descriptor copy older than this (milliseconds) is fetched again by the next read.
inline constexpr std::uint32_t kDescriptorMaxAge = 1000;
inline constexpr const char* kBridgeVersion = "2.1.0";

/// \brief The bridge: owns the server camera, the sensor connection, the acquisition, status and auto-exposure
/// threads, the two events, the debug file and the tables the features show.
/// Thread safety: construction, ConnectSensor, BuildFeatureModel and destruction on the console thread; the feature
/// callbacks on the server library's threads; the acquisition and status threads their own. stateMutex guards the
/// descriptor values, the selectors, the part slots and chunks, and is never held across a Corvane_* or camera call;
/// outputMutex guards the output streams and the debug file. lockMutex orders the changes of the acquisition's
/// flags with the publication of TLParamsLocked (a camera setter, which calls back into nothing) and is never held
/// across a Corvane_* call. controlMutex serialises the writes that start an acquisition or change what it streams
/// (AcquisitionStart, ComponentEnable, PixelFormat) and is held across their sensor commands. descriptorCache
/// serialises the descriptor refreshes of the feature reads (its refresh lock, held across their query and parse)
/// and orders the publications of values and parts (its publication lock, never held across a Corvane_* call).
/// Lock order: controlMutex or the refresh lock (never both), then the publication lock, then stateMutex or
/// lockMutex (never both), then outputMutex.
class CMainClass {
public:
    explicit CMainClass(BridgeEnvironment environment = {});
    ~CMainClass();
    CMainClass(const CMainClass&) = delete;
    CMainClass& operator=(const CMainClass&) = delete;

    // Shell.
    void CollectInterfaces();
    void PrintHelp();
    void PrintInterfaces();
    void RequestExit() { exitRequested = true; }
    bool IsExitRequested() const { return exitRequested; }
    void SetDebugFilePath(const std::string& path) { debugFilePath = path; }
    void EnableConsoleDebug() { consoleDebug = true; }

    // Sensor link.
    bool ConnectSensor(const std::string& sensorIp, const std::string& userName);
    bool ParseSensorDescriptor(const std::string& text);

    // Model build and going online.
    bool BuildFeatureModel(const std::string& serverIp, int interfaceIndex);
    void DescribeFeatures();
    /// Sizes the parts from the region and the resize filter; republishes the image size and the enabled parts
    /// when they changed.
    void RefreshStreamSize();
    /// Publishes Width and Height as the stream's: the size of the camera-image part, or of the 3D parts when
    /// they are sent instead. The caller holds the descriptor cache's publication lock.
    void PublishImageSize();
    /// Sets the acquisition's flags given and publishes TLParamsLocked: 1 while a client locked the parameters or
    /// an acquisition has not ended (started, and not yet stopped by the acquisition thread, also while a stop is
    /// pending), so the library refuses the writes of the features it locks. The lock is published before the
    /// flags change: whoever sees the acquisition stopped finds the parameters unlocked, and whoever sees it running
    /// finds them locked. Wakes the waits for the acquisition's end.
    void PublishParameterLock(std::optional<bool> stopped = std::nullopt,
                              std::optional<bool> stopRequested = std::nullopt);
    /// Waits, at most acquisitionStopWait, until no acquisition runs; shutdown ends the wait. \return true when
    /// none runs.
    bool WaitForAcquisitionStop();
    /// Marks the acquisition running, at once. \return false (nothing changed) when an earlier one has not ended yet
    /// (its stop was asked for or is running) or shutdown began.
    bool BeginAcquisition();
    /// Ends the waits for the acquisition's end; the first step of shutdown, before the server goes offline.
    void EndAcquisitionWaits();
    /// Called by the acquisition thread once it has decided to end the running acquisition: a start arriving
    /// from now on is refused until the stop sequence has run.
    void MarkAcquisitionEnding();
    /// After the sensor's values changed (a command it took, the end of a projector update): every read that begins
    /// once this has returned answers from a descriptor fetched after the change.
    void MarkDescriptorStale() { descriptorCache.markStale(); }
    /// Whether the sensor may have multi-exposure on: the descriptor copy says so, or a write it does not hold yet
    /// may have switched it on.
    bool MultiExposureMayBeOn() const;
    /// After values the sensor changed by itself (what a trigger left): as MarkDescriptorStale, but not counted as a
    /// write the copy must hold before MultiExposureMayBeOn trusts it.
    void MarkDescriptorChanged() { descriptorCache.markChanged(); }
    /// Fetches the descriptor again when a command the sensor took marked the copy stale, so that a write compares
    /// with what the sensor has; costs nothing otherwise.
    void RefreshStaleDescriptor();
    /// Sends one command line to the sensor; a failure writes the warning line. This is how a write changes the
    /// sensor's values, and the one place that makes the descriptor copy stale for it: a command the sensor took
    /// marks it before this returns, and so does one refused when \p staleWhenRefused (a command that may have
    /// changed something before it failed). A write that sends nothing (a selector, a view of the bridge's own
    /// state) costs no descriptor query. \return the command's result.
    int SendCommand(const std::string& text, bool staleWhenRefused = false);
    /// A client left control while its acquisition had not ended: the next controller's writes and start wait for
    /// that end, as if the client had stopped before leaving.
    void NoteDeparture();
    /// What WaitForDepartedAcquisition found.
    enum class DepartureWait { None, Ended, StillEnding };
    /// When an acquisition left by a departed client is still ending, waits for its end, at most
    /// acquisitionStopWait (shutdown ends the wait). \return None when no such acquisition was pending, Ended when
    /// it has ended (the departure is then forgotten), StillEnding past the bound.
    DepartureWait WaitForDepartedAcquisition();

    // Output.
    /// A line on standard output, whatever the debug switches.
    void Say(const std::string& text);
    /// A line on standard error.
    void SayError(const std::string& text);
    /// A debug line: to the debug file when open, to standard output with -d.
    void Debug(const std::string& text);
    /// A line to the debug file when it is open.
    void DebugFileOnly(const std::string& text);
    /// Waits \p period, or less when shutdown begins.
    void WaitForStop(std::chrono::milliseconds period) { stopEvent.WaitFor(period); }

    std::uint32_t Ticks() const;
    /// A copy of the descriptor values.
    SensorDescriptor Descriptor() const;

    // Shell fields.
    std::atomic<bool> debugFileOpen{false};
    std::atomic<bool> consoleDebug{false};
    std::string debugFilePath;
    std::ofstream debugFile;
    std::vector<std::string> interfaceIps;
    std::atomic<bool> exitRequested{false};

    // Sensor link fields.
    void* sensorHandle = nullptr;
    std::string userDefinedName;
    std::string descriptorText;
    /// The descriptor copy's age and generations, its refreshes and the publications of what reads take from it.
    DescriptorCache descriptorCache{[this] { return Ticks(); }, kDescriptorMaxAge};
    std::atomic<std::int16_t> temperature{0};
    std::string firmwareVersion;

    // Guarded by stateMutex.
    SensorDescriptor descriptor;
    std::array<int, 5> multiExposureTimes{};
    std::array<int, 5> multiExposureGains{};
    std::array<AxisRecord, 3> axes{};
    double rgbScaleX = 0.0;
    double rgbScaleY = 0.0;
    double rgbScaleZ = 0.0;
    std::array<ChunkRecord, kChunkCount> chunks{};
    std::uint16_t enabledChunkCount = 0;
    std::uint16_t chunkPayloadSize = 0;
    std::uint16_t chunkSelector = 0;
    std::uint16_t componentSelector = 0;
    std::array<PartSlot, 3> parts{};
    /// Width and Height as last published.
    std::uint16_t publishedWidth = 0;
    std::uint16_t publishedHeight = 0;
    std::uint16_t coordinateSelector = 0;
    std::uint16_t filterSelector = 0;
    std::uint16_t propertySelector = 0;
    std::uint16_t propertyIndex = 0;
    std::uint8_t acquisitionStatusSelector = 0;
    std::uint16_t acquisitionMode = 1;
    bool triggerMode = false;
    std::int32_t triggerSource = 0;
    std::string maskPath;
    std::string asciiCommandText;

    // Streaming state.
    std::atomic<bool> threadsStop{false};
    std::atomic<bool> acquisitionStopRequest{false};
    std::atomic<bool> acquisitionStopped{true};
    std::atomic<bool> frameActive{false};
    std::atomic<bool> dlpReadyPending{false};
    /// The client's own TLParamsLocked value.
    std::atomic<bool> parametersLockedByClient{false};
    events::Event AcquisitionStartEvent{events::ResetMode::Manual};
    events::Event SoftwareTriggerEvent{events::ResetMode::Auto};
    /// Set when the status thread found the sensor lost.
    std::atomic<bool> sensorLost{false};
    /// Set when a worker thread ended on an error.
    std::atomic<bool> threadFailed{false};
    /// Set at shutdown; ends the status thread's pause.
    events::Event stopEvent{events::ResetMode::Manual};

    std::unique_ptr<CGevCamera> camera;
    std::thread acquisitionThread;
    std::thread statusThread;
    std::unique_ptr<std::thread> autoExposureThread;
    /// An auto exposure a client started has not set its exposure and gain yet: ExposureAuto reads Once.
    std::atomic<bool> autoExposureRunning{false};

    const BridgeEnvironment environment;
    mutable std::mutex stateMutex;
    mutable std::mutex outputMutex;
    /// Guards the auto-exposure thread's slot (taken alone).
    std::mutex workerMutex;
    /// Orders the publications of TLParamsLocked with the acquisition's flags; guards acquisitionEnding,
    /// acquisitionWaitsEnded and departedAcquisitionPending.
    std::mutex lockMutex;
    /// Signalled under lockMutex whenever the acquisition's flags change, and at shutdown.
    std::condition_variable acquisitionChanged;
    /// The acquisition thread is ending the running acquisition (guarded by lockMutex).
    bool acquisitionEnding = false;
    /// Shutdown began: no wait for the acquisition's end goes on (guarded by lockMutex).
    bool acquisitionWaitsEnded = false;
    /// The running acquisition was left by a client that gave up control (guarded by lockMutex).
    bool departedAcquisitionPending = false;
    /// Serialises acquisition starts with the writes that change what an acquisition streams.
    std::mutex controlMutex;

private:
    std::ostream& out() const;
    std::ostream& err() const;
};

}  // namespace pellwick
