// One connection of the text-command API: the device it drives, its status word, vocabularies and parameter model.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "commandapi/ConnectionOptions.h"
#include "commandapi/FrameGetter.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ReadCommandTable.h"
#include "commandapi/WriteCommandTable.h"
#include "corvane/CorvaneApi.h"

namespace iqs {
class IDevice;
class DeviceImpl;
class ISettings;
class IContinuousFrameGrabber;
class IImageStackGrabber;
class IPointCloudProcessor;
class IPointCloud;
class IImageStack;
}  // namespace iqs

namespace iqs::commandapi {

/// The object behind one handle of the Corvane_* API. Corvane_Connect constructs it and runs Connect; every other
/// export runs one of its operations; Corvane_Disconnect runs Disconnect and destroys it. Commands are dispatched by
/// id to handlers registered in CommandHandlers, so each group of commands lives in a file of its own.
///
/// Thread safety: Connect and Disconnect on the host's thread; ReadData, WriteData, WriteBuffer and the output
/// operations on task threads, several at a time; GetSensorStatus from any thread. The status thread (online only)
/// polls the device every kStatusPeriod. Locks (all leaves, never two at a time): statusMutex_ (status-word decisions
/// and bit changes; the logger's mutex may be taken inside it), deviceMutex_ (the device reference), lendMutex_ (the
/// device lent to the image-stack dump), queueMutex_
/// (stackQueue_, lastImageStack_, hdrImageStack_, loadedForCloud_), outputMutex_ (last cloud and camera image), projectorTaskMutex_ (taken alone, the
/// status mutex only inside the task it waits for), logMutex_ (function-log name and switch), the parameter model's own reader/writer lock.
class DeviceInterface {
public:
    /// Period of the status thread.
    static constexpr std::chrono::milliseconds kStatusPeriod{100};
    /// Image stacks that may wait for a point cloud.
    static constexpr size_t kMaxQueuedStacks = 5;

    DeviceInterface();
    /// \brief Stops and joins a status thread still running; does not disconnect the device.
    virtual ~DeviceInterface();
    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    // Lifecycle (DeviceInterface.cpp).
    /// \brief Runs the offline ("OfflineMode", "0.0.0.0") or online connect sequence. \return the connected
    /// device's address (the handle), or null. A failure after the device was connected disconnects it again.
    /// \param otherConnections whether other connections exist (a connect that finds no camera then keeps the
    /// factory).
    void* Connect(const std::string& ip, const std::string& port, int timeoutMs, bool otherConnections = true);
    /// \brief Creates the missing grabbers and processor and attaches them to the device; failures are logged.
    void Configure();
    /// \return 0, -2 for a foreign handle, -1000 when the device's disconnect failed.
    int Disconnect(void* handle);

    // Status word, status thread, acquisition (DeviceInterfaceStatus.cpp).
    /// \return 0 with the word in \p status, or -2 for a foreign handle (online).
    int GetSensorStatus(void* handle, int* status);
    /// \return 0, -5 (overheated) or -30 (running).
    int StartAcquisition();
    /// \return 0 or -31 (not running).
    int StopAcquisition();
    /// \brief Lends the device to the image-stack dump, which drives it with a grabber of its own: starts answer -30
    /// until ReturnDevice. \return false, lending nothing, while an acquisition runs.
    bool LendDevice();
    void ReturnDevice();
    /// \return whether the device is lent to the image-stack dump at this moment.
    bool DeviceLent() const;
    /// \return the status word, read under the status mutex.
    int StatusWord() const;
    void SetStatusBits(int bits);
    void ClearStatusBits(int bits);

    // Text framing and board pass-through (DeviceInterfaceText.cpp).
    int WriteData(void* handle, const std::string& text);
    int ReadData(void* handle, const std::string& command, std::string& answer);
    int WriteBuffer(void* handle, const unsigned char* bytes, unsigned int size, bool waitOk, int value);
    /// \return 0 when the device took the database, -2 for a foreign handle, -11 for a file that cannot be read
    /// (before anything is sent or reported), -105 when the transfer failed (or the device has none), -1000 for an
    /// exception. \p progress receives this transfer's reports only.
    int UploadDatabase(void* handle, const std::string& path, std::function<void(unsigned short)> progress);
    /// \brief Writes LOG_ERROR "[!]: errorHandler %s" with the exception's text.
    void errorHandler(const std::exception& error);

    // Outputs into the caller's buffers (OutputOperations.cpp).
    int GetPointcloud(void* handle, PointCloudBuffers* buffers, int size, const std::string& format);
    int GetCameraImage(void* handle, unsigned char* buffer, int size, const std::string& format);

    // Dispatchers (CommandDispatch.cpp).
    /// \return the command's result; -10 for an id outside 5 to 93, id 10, or an id without handler.
    int ExecuteWriteCommand(WriteCommandId id, const std::string& value);
    /// \return the query's result; -10 for an id above 478 or an id without handler.
    int ExecuteReadCommand(ReadCommandId id, std::string& answer);

    // Parameter model (DeviceInterfaceParameters.cpp).
    void fillMaps();
    void ApplyDefaultSettings(const std::shared_ptr<ISettings>& settings);
    /// \return whether the whole of \p value is one plain decimal number within the record's min and max (PlainDecimal).
    /// An integer parameter (IntegerParameter) also needs a whole number.
    bool CheckParameterValue(int recordIndex, const std::string& value) const;
    /// \return the text to store for \p value when it passes CheckParameterValue, else std::nullopt. A whole number
    /// of an integer parameter is stored without a trailing '.' and zeros ("7." and "7.000000" give "7"), as its
    /// users read it; the exposure time is stored in whole microseconds, its fraction dropped ("5000.5" gives
    /// "5000", as the camera and the saved files take it); other values are stored as given. \p integer asks for a
    /// whole number whatever the record; a \p max not empty stands for the record's maximum.
    std::optional<std::string> CheckedParameterValue(int recordIndex, const std::string& value) const;
    std::optional<std::string> CheckedParameterValue(int recordIndex, const std::string& value, bool integer,
                                                     const std::string& max = {}) const;
    /// \brief The check of CheckedParameterValue against the records of \p model (the connection's or one built
    /// from a file being loaded).
    static std::optional<std::string> CheckedValue(const ParameterModel& model, int recordIndex,
                                                   const std::string& value, bool integer,
                                                   const std::string& max = {});
    ParameterModel& Parameters() { return parameters_; }
    const ParameterModel& Parameters() const { return parameters_; }

    // Sensor database (SensorDatabaseLoad.cpp).
    /// \return 0, or the load's result (-105, -106).
    int LoadSensorDatabase(const std::string& path);
    void InitCameraMatrices();

    // Function log (FunctionLog.cpp).
    void InitLogging();
    void OpenLogFile();
    void CloseLogFile();

    // Parts of the connection that command handlers use.
    /// \return the connection's device, or empty.
    std::shared_ptr<IDevice> Device() const;
    /// \return the device as DeviceImpl, or empty.
    std::shared_ptr<DeviceImpl> DeviceImplementation() const;
    /// \return the device's settings. Throws ExceptionImpl (DeviceIsNull) without a device.
    std::shared_ptr<ISettings> Settings() const;
    /// \brief Applies the user settings of the device's settings (the tail of the settings-changing commands).
    void ApplyUserSettings() const;
    bool Offline() const { return offline_.load(); }
    /// \return whether \p handle names this connection's device.
    bool IsOwnHandle(void* handle) const;
    const std::map<std::string, WriteCommandId>& WriteCommands() const { return writeCommands_; }
    const std::map<std::string, ReadCommandId>& ReadCommands() const { return readCommands_; }
    /// \return the WriteData vocabulary as a map from name to id (byte-wise ordered), built from WriteCommandTable().
    static std::map<std::string, WriteCommandId> InitWriteCommands();
    /// \return the ReadData vocabulary as a map from name to id (byte-wise ordered), expanded from
    /// ReadCommandTable().
    static std::map<std::string, ReadCommandId> InitReadCommands();
    bool FunctionLogging() const;
    std::string LogFileName() const;
    void SetFunctionLogging(bool on);
    void SetLogFileName(const std::string& name);
    /// \return the camera matrix and distortion coefficients of the newest database load (empty before one).
    cv::Mat CameraMatrix() const;
    cv::Mat DistortionCoefficients() const;
    /// \return whether a sensor database is loaded and its camera matrices taken, as undistortion needs.
    bool Calibrated() const;
    int CameraMode() const { return cameraMode_.load(); }
    void SetCameraMode(int mode) { cameraMode_.store(mode); }
    bool AcquisitionRunning() const { return acquisitionRunning_.load(); }
    bool FirstCloud() const { return firstCloud_.load(); }
    void SetFirstCloud(bool first) { firstCloud_.store(first); }
    std::shared_ptr<IContinuousFrameGrabber> ContinuousGrabber() const { return continuousGrabber_; }
    std::shared_ptr<IImageStackGrabber> StackGrabber() const { return stackGrabber_; }
    std::shared_ptr<IPointCloudProcessor> Processor() const { return processor_; }
    FrameGetter& Frames() { return *frameGetter_; }
    /// \brief Point-cloud format, camera-image mode, mask path and multi-exposure lists of this connection.
    ConnectionOptions& Options() { return options_; }
    const ConnectionOptions& Options() const { return options_; }
    /// \brief The stack queue (at most kMaxQueuedStacks, places reserved by running triggers included).
    /// \return false when it was full.
    bool PushStack(std::shared_ptr<IImageStack> stack);
    /// \brief Reserves a place in the stack queue for a trigger before it grabs. \return false when the queue, with
    /// the places already reserved, is full.
    bool ReserveStack();
    /// \brief Fills a reserved place: \p stack joins the queue and becomes the last image stack, both at once; an
    /// empty \p stack only gives the place back.
    void CommitStack(std::shared_ptr<IImageStack> stack);
    std::shared_ptr<IImageStack> PopStack();
    size_t QueuedStacks() const;
    void ClearStacks();
    /// \brief The newest grabbed or loaded image stack.
    std::shared_ptr<IImageStack> LastImageStack() const;
    void SetLastImageStack(std::shared_ptr<IImageStack> stack);
    /// \brief The multi-exposure stack (an HdrImageStackImpl), or empty.
    std::shared_ptr<IImageStack> HdrImageStack() const;
    /// \brief The stack of the current measurement, as the state save and the offline cloud read it: the
    /// multi-exposure stack with multi-exposure on, else the last image stack; empty when there is none.
    std::shared_ptr<IImageStack> MeasuredStack() const;
    /// What describes a stack a load brought: the sensor its state names in its settings text (order and serial
    /// number; empty texts when it names none, and for a stack file). It belongs to that stack object alone: a
    /// trigger's stack is always another object.
    struct LoadedStateSensor {
        std::string orderNumber;
        std::string serialNumber;
        std::weak_ptr<IImageStack> stack;
    };
    /// \brief Keeps \p sensor with its stack (replacing what was kept for that stack) for as long as the stack lives.
    void SetLoadedStateSensor(LoadedStateSensor sensor);
    /// \return what describes \p stack when a load brought it; nothing for a trigger's stack.
    std::optional<LoadedStateSensor> LoadedSensor(const std::shared_ptr<IImageStack>& stack) const;
    /// \brief Makes the stack a load brought the connection's current measurement, in one step: a stack an earlier
    /// load set aside, the last image stack and the multi-exposure stack are dropped; a multi-exposure stack
    /// (\p multiExposure) becomes the multi-exposure stack, loaded with the multi-exposure lists the connection then
    /// holds; a single stack becomes the last image stack and the online cloud after the queued stacks takes it unless
    /// a trigger brings another first. The stacks queued by triggers are kept: each still gives its cloud. \p sensor
    /// describes the stack (kept as SetLoadedStateSensor keeps it) and is in place before the stack can be taken.
    void TakeLoadedStack(std::shared_ptr<IImageStack> stack, bool multiExposure, LoadedStateSensor sensor);
    /// \return a text naming the mismatch when \p stack is not of the sensor whose database the connection holds: its
    /// image size is none that the database names for its camera (SensorDB::ImageSizes); or it is the stack a load
    /// brought, and the camera serial number it records is not the database header's, or its state names another
    /// order or sensor serial number than the connection's factory document (online the connected sensor's, offline
    /// the database's). Each pair is compared only where both sides name a value; nothing otherwise.
    std::optional<std::string> DatabaseMismatch(const std::shared_ptr<IImageStack>& stack) const;
    /// \return the part of DatabaseMismatch that no stack file can carry: a text naming the mismatch when \p stack is
    /// the stack a load brought and its state names another order or sensor serial number than the connection's
    /// factory document; nothing otherwise.
    std::optional<std::string> NamedSensorMismatch(const std::shared_ptr<IImageStack>& stack) const;
    /// \brief A stack (a trigger's) becomes the multi-exposure stack and the measurement, measured with the exposure
    /// lists \p times and \p gains: a stack a load set aside and the last image stack are dropped; the queued stacks
    /// are kept for their clouds. An empty \p stack only releases the multi-exposure stack.
    void SetHdrImageStack(std::shared_ptr<IImageStack> stack, std::vector<std::string> times = {},
                          std::vector<std::string> gains = {});
    /// The multi-exposure stack with the exposure lists (texts) it was measured or loaded with, which later list
    /// commands do not change: the first entries, as many as the stack's exposures, are its exposure pairs.
    struct MultiExposureMeasurement {
        std::shared_ptr<IImageStack> stack;
        std::vector<std::string> times;
        std::vector<std::string> gains;
    };
    /// \return the multi-exposure stack (empty without one) with its lists, read in one step.
    MultiExposureMeasurement HdrMeasurement() const;
    /// \brief Copies of the multi-exposure time and gain lists (texts); the lists live in Options().
    std::vector<std::string> MultiExposureTimes() const { return options_.MultiExposureTimes(); }
    std::vector<std::string> MultiExposureGains() const { return options_.MultiExposureGains(); }

    // Acquisition commands and outputs (AcquisitionCommands.cpp, PointCloudOutput.cpp, CameraImageOutput.cpp).
    /// \brief Waits for a running projector-exposure task, then starts one that hands the board \p maxExposure.
    void StartProjectorExposureTask(const std::string& maxExposure);
    /// \brief Waits for the newest projector-exposure task; its exception stays in it.
    void WaitProjectorExposureTask();
    /// \brief Sets ProjectorExposureUpdating, sends the projector its exposure time, clears the bit (also on throw).
    void ProjectorExposureTask(const std::string& maxExposure);
    /// \brief Computes the point cloud of \p stack with the device's settings and keeps it as the last point cloud
    /// (with its stack and resize factor), unless CheckCloudStack refuses the stack. \return 0 with the cloud in
    /// \p cloud, or the refusal. Throws without a processor and what the processor throws.
    int ComputePointCloud(const std::shared_ptr<IImageStack>& stack, const char* command,
                          std::shared_ptr<IPointCloud>& cloud);
    /// \return 0 when a cloud of \p stack would be right; else, after a LOG_ERROR line naming \p command and why, -102
    /// for a missing stack or one without images, -106 for another sensor's (see DatabaseMismatch), -120 for one
    /// whose image count the stack acquisition mode does not take.
    int CheckCloudStack(const std::shared_ptr<IImageStack>& stack, const char* command) const;
    /// \brief Pre-fills the caller's buffers with empty points of the region-of-interest size, when they fit.
    void FillEmptyPointCloud(PointCloudBuffers* buffers, int size);
    std::shared_ptr<IPointCloud> LastPointCloud() const;
    /// \return the last point cloud when it was computed from \p stack with \p resizeFactor, else empty.
    std::shared_ptr<IPointCloud> LastPointCloudOf(const std::shared_ptr<IImageStack>& stack,
                                                  unsigned resizeFactor) const;
    /// \brief Keeps \p cloud as the newest point cloud, computed from \p stack (empty: from no stack kept) with
    /// \p resizeFactor.
    void SetLastPointCloud(std::shared_ptr<IPointCloud> cloud, const std::shared_ptr<IImageStack>& stack = {},
                           unsigned resizeFactor = 1);
    cv::Mat LastCameraImage() const;
    int PointCloudMode() const { return pointCloudMode_.load(); }
    /// \brief The camera-image form ("SetCameraImageDistortion"), kept in the connection's options only.
    int CameraImageMode() const { return options_.CameraImageMode(); }
    void SetCameraImageMode(int mode) { options_.SetCameraImageMode(mode); }
    /// \brief How long GetCameraImage waits for a frame (2000 ms; tests shorten it). Set before connections run.
    static std::chrono::milliseconds& CameraImageWait();

private:
    void* ConnectOffline();
    void* ConnectOnline(const std::string& ip, const std::string& port, int timeoutMs, bool otherConnections);
    /// \brief Disconnects \p device, stops the status thread and forgets the device after a connect that failed
    /// once the device was connected.
    void AbandonConnect(const std::shared_ptr<IDevice>& device) noexcept;
    void StartStatusThread();
    void StopStatusThread();
    void StatusThread(std::stop_token stop);
    void SetDevice(std::shared_ptr<IDevice> device);
    /// \brief Throws ExceptionImpl when Configure could not make the grabbers.
    void requireGrabbers() const;

    mutable std::mutex statusMutex_;  // status-word decisions and bit changes; leaf (logger inside)
    std::atomic<int> cameraMode_{0};
    std::unique_ptr<FrameGetter> frameGetter_;
    mutable std::mutex deviceMutex_;  // leaf; guards device_
    std::shared_ptr<IDevice> device_;
    std::atomic<bool> offline_{false};
    const std::map<std::string, WriteCommandId> writeCommands_;
    const std::map<std::string, ReadCommandId> readCommands_;
    // Set by Configure on the host's thread before any task runs; then fixed.
    std::shared_ptr<IContinuousFrameGrabber> continuousGrabber_;
    std::shared_ptr<IImageStackGrabber> stackGrabber_;
    std::shared_ptr<IPointCloudProcessor> processor_;
    mutable std::mutex lendMutex_;  // leaf; orders a start's test of deviceLent_ against LendDevice's test of the run flag
    bool deviceLent_ = false;  // guarded by lendMutex_
    std::atomic<bool> acquisitionRunning_{false};
    std::atomic<int> startedCameraMode_{0};  // the camera mode of the newest start
    mutable std::mutex queueMutex_;  // leaf; guards stackQueue_, reservedStacks_ and lastImageStack_
    std::shared_ptr<IImageStack> lastImageStack_;
    std::deque<std::shared_ptr<IImageStack>> stackQueue_;
    size_t reservedStacks_ = 0;  // places held by triggers that grab
    std::shared_ptr<IImageStack> hdrImageStack_;  // guarded by queueMutex_
    // The lists the multi-exposure stack was measured or loaded with: guarded by queueMutex_.
    std::vector<std::string> hdrTimes_;
    std::vector<std::string> hdrGains_;
    // A loaded single stack that the next online cloud takes when the queue is empty, until a trigger commits a
    // stack of its own: guarded by queueMutex_.
    std::shared_ptr<IImageStack> loadedForCloud_;
    // What describes each loaded stack still alive (the last image stack's and the multi-exposure stack's, at most a
    // few): guarded by queueMutex_.
    std::vector<LoadedStateSensor> loadedStacks_;
    std::atomic<int> statusWord_{0};
    std::atomic<bool> firstCloud_{true};
    ParameterModel parameters_;
    ConnectionOptions options_;
    mutable std::mutex matrixMutex_;  // leaf; guards the two matrices
    cv::Mat distortionCoefficients_;
    cv::Mat cameraMatrix_;
    mutable std::mutex logMutex_;  // leaf; guards the two fields below
    bool functionLogging_ = false;
    std::string logFileName_;
    std::mutex statusWaitMutex_;
    std::condition_variable_any statusWait_;
    std::mutex projectorTaskMutex_;  // guards projectorExposureTask_; held while waiting for the previous task
    std::future<void> projectorExposureTask_;
    std::atomic<int> pointCloudMode_{1};
    std::atomic<int> offlineFrameIndex_{0};
    mutable std::mutex outputMutex_;  // leaf; guards the results below, swapped as whole objects
    std::shared_ptr<IPointCloud> lastPointCloud_;
    std::weak_ptr<IImageStack> lastPointCloudStack_;  // the stack lastPointCloud_ was computed from
    unsigned lastPointCloudFactor_ = 1;                // and its resize factor
    cv::Mat lastCameraImage_;
    std::jthread statusThread_;  // last: joined first at destruction
};

}  // namespace iqs::commandapi
