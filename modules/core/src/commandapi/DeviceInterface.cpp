// One connection of the text-command API: construction, connect sequences, configuration and disconnect.
#include "commandapi/DeviceInterface.h"

#include <utility>
#include <vector>

#include "commandapi/SensorStatus.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/IKernel.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "devices/DeviceDummyImpl.h"
#include "devices/DeviceImpl.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

Logger& logger() { return Logger::Get(); }

}  // namespace

// The process's numeric locale is left alone: every number the command API reads or prints goes through the
// "C"-form conversions, whatever the host's locale.
DeviceInterface::DeviceInterface()
    : frameGetter_(std::make_unique<FrameGetter>()),
      writeCommands_(InitWriteCommands()),
      readCommands_(InitReadCommands()) {}

DeviceInterface::~DeviceInterface() {
    WaitProjectorExposureTask();
    StopStatusThread();
    // The grabbers may still hold the frame getter as their listener: detach it before it goes.
    try {
        if (continuousGrabber_) continuousGrabber_->SetFrameListener(nullptr);
    } catch (...) {
    }
}

void* DeviceInterface::Connect(const std::string& ip, const std::string& port, int timeoutMs, bool otherConnections) {
    InitLogging();
    logger().Log(LOG_INFO, "\n\n\n\n");
    if (ip == "OfflineMode" || ip == "0.0.0.0") return ConnectOffline();
    return ConnectOnline(ip, port, timeoutMs, otherConnections);
}

void* DeviceInterface::ConnectOffline() {
    logger().Log(LOG_INFO, "offline mode");
    offline_.store(true);
    const std::shared_ptr<IDevice> device = std::make_shared<DeviceDummyImpl>();
    SetDevice(device);
    try {
        logger().Log(LOG_DEBUG, "try to connect");
        device->Connect();
        logger().Log(LOG_INFO, "connected");
        statusWord_.exchange(OfflineMode);
        logger().Log(LOG_DEBUG, "configure");
        Configure();
        logger().Log(LOG_DEBUG, "fillMaps");
        fillMaps();
        logger().Log(LOG_DEBUG, "offline mode started");
    } catch (...) {
        AbandonConnect(device);
        throw;
    }
    return static_cast<void*>(device.get());
}

void* DeviceInterface::ConnectOnline(const std::string& ip, const std::string& port, int timeoutMs,
                                     bool otherConnections) {
    logger().Log(LOG_INFO, "online mode");
    logger().Log(LOG_DEBUG, "search for camera devices");
    std::vector<std::shared_ptr<IDevice>> devices;
    Kernel().GetDeviceMgr()->GetDeviceList(devices);
    if (devices.empty()) {
        logger().Log(LOG_DEBUG, "no cameras found");
        // The factory goes only with the last connection: others still use its device manager.
        if (!otherConnections) Terminate();
        return nullptr;
    }
    for (const std::shared_ptr<IDevice>& device : devices) {
        if (device->Connected()) continue;  // another connection's
        logger().Log(LOG_DEBUG, "check board ip");
        int serial = 0;
        const bool passed = device->CheckBoardAddress(ip, port, serial, timeoutMs);
        logger().Log(LOG_DEBUG, "check board ip result %d", passed ? 1 : 0);
        logger().Log(LOG_DEBUG, "camera serialnumber from settings %d", serial);
        if (!passed) continue;

        device->Connect(ip.c_str(), port.c_str());
        logger().Log(LOG_DEBUG, "connected");
        try {
            device->GetSettings()->Set("CameraSettings:SerialNum", std::to_string(device->Serial()));
            SetDevice(device);
            logger().Log(LOG_DEBUG, "load sensor database");
            try {
                const int loaded = LoadSensorDatabase("");
                if (loaded == 0)
                    logger().Log(LOG_DEBUG, "sensor database loaded succesfully");
                else
                    logger().Log(LOG_ERROR, "error in loading sensor database. Err. Code: %i", loaded);
            } catch (...) {
                logger().Log(LOG_ERROR, "exception: error in loading sensor database");
            }
            Configure();
            SetStatusBits(Connected);
            logger().Log(LOG_DEBUG, "stop acquisition");
            StopAcquisition();
            StopStatusThread();
            logger().Log(LOG_DEBUG, "fillMaps");
            fillMaps();
            const std::shared_ptr<ISettings> settings = device->GetSettings();
            const std::string orderNumber = settings->GetUserSetting("general", "ordernumber", true);
            const std::string serialNumber = settings->GetUserSetting("general", "serialnumber", true);
            logger().Log(LOG_INFO, "connected to: ip: %s ordernumber: %s serialnumber: %s", ip.c_str(),
                         orderNumber.c_str(), serialNumber.c_str());
            StartStatusThread();
        } catch (...) {
            AbandonConnect(device);
            throw;
        }
        return static_cast<void*>(device.get());
    }
    ClearStatusBits(Connected);
    logger().Log(LOG_INFO, "no connection established");
    return nullptr;
}

void DeviceInterface::AbandonConnect(const std::shared_ptr<IDevice>& device) noexcept {
    StopStatusThread();
    try {
        if (continuousGrabber_) continuousGrabber_->SetFrameListener(nullptr);
    } catch (...) {
    }
    try {
        device->Disconnect();
    } catch (...) {
    }
    SetDevice(nullptr);
    statusWord_.store(0);
    offline_.store(false);
}

void DeviceInterface::Configure() {
    try {
        if (!continuousGrabber_) continuousGrabber_ = Kernel().CreateContinuousFrameGrabber();
        if (!stackGrabber_) stackGrabber_ = Kernel().CreateImageStackGrabber();
        if (!processor_) processor_ = Kernel().CreatePointCloudProcessor();
        if (const std::shared_ptr<IDevice> device = Device()) {
            continuousGrabber_->CaptureDevice(device);
            continuousGrabber_->SetFrameListener(frameGetter_.get());
            stackGrabber_->CaptureDevice(device);
        }
    } catch (const std::exception& error) {
        errorHandler(error);
    }
}

int DeviceInterface::Disconnect(void* handle) {
    logger().Log(LOG_INFO, "Disconnect");
    CloseLogFile();
    int result = CommandApiResult_Exception;
    const std::shared_ptr<IDevice> device = Device();
    if (handle == nullptr || !device || handle != static_cast<void*>(device.get())) return CommandApiResult_WrongHandle;
    try {
        // The status thread reads the device: it ends before the device is let go.
        StopStatusThread();
        device->Disconnect();
        SetDevice(nullptr);
        {
            std::lock_guard lock(statusMutex_);
            statusWord_.store(0);
        }
        offline_.store(false);
        result = CommandApiResult_Ok;
        SetLastImageStack(nullptr);
        // The multi-exposure stack holds the merged images of every exposure: it goes with the device.
        SetHdrImageStack(nullptr);
    } catch (const std::exception& error) {
        errorHandler(error);
    }
    return result;
}

std::shared_ptr<IDevice> DeviceInterface::Device() const {
    std::lock_guard lock(deviceMutex_);
    return device_;
}

void DeviceInterface::SetDevice(std::shared_ptr<IDevice> device) {
    std::lock_guard lock(deviceMutex_);
    device_ = std::move(device);
}

std::shared_ptr<DeviceImpl> DeviceInterface::DeviceImplementation() const {
    return std::dynamic_pointer_cast<DeviceImpl>(Device());
}

std::shared_ptr<ISettings> DeviceInterface::Settings() const {
    const std::shared_ptr<IDevice> device = Device();
    ValidateDevice(device);
    return device->GetSettings();
}

void DeviceInterface::ApplyUserSettings() const { Settings()->ApplySettings(false); }

bool DeviceInterface::IsOwnHandle(void* handle) const {
    const std::shared_ptr<IDevice> device = Device();
    return handle != nullptr && device && handle == static_cast<void*>(device.get());
}

cv::Mat DeviceInterface::CameraMatrix() const {
    std::lock_guard lock(matrixMutex_);
    return cameraMatrix_;
}

cv::Mat DeviceInterface::DistortionCoefficients() const {
    std::lock_guard lock(matrixMutex_);
    return distortionCoefficients_;
}

bool DeviceInterface::Calibrated() const {
    const std::shared_ptr<ISensorDB> database = Settings()->SensorDatabase();
    if (!database || !database->Loaded()) return false;
    std::lock_guard lock(matrixMutex_);
    return cameraMatrix_.rows == 3 && cameraMatrix_.cols == 3 && !distortionCoefficients_.empty();
}

bool DeviceInterface::PushStack(std::shared_ptr<IImageStack> stack) {
    std::lock_guard lock(queueMutex_);
    if (stackQueue_.size() + reservedStacks_ >= kMaxQueuedStacks) return false;
    stackQueue_.push_back(std::move(stack));
    return true;
}

bool DeviceInterface::ReserveStack() {
    std::lock_guard lock(queueMutex_);
    if (stackQueue_.size() + reservedStacks_ >= kMaxQueuedStacks) return false;
    ++reservedStacks_;
    return true;
}

void DeviceInterface::CommitStack(std::shared_ptr<IImageStack> stack) {
    std::lock_guard lock(queueMutex_);
    if (reservedStacks_ > 0) --reservedStacks_;
    if (!stack) return;
    lastImageStack_ = stack;
    loadedForCloud_.reset();
    stackQueue_.push_back(std::move(stack));
}

std::shared_ptr<IImageStack> DeviceInterface::PopStack() {
    std::lock_guard lock(queueMutex_);
    if (stackQueue_.empty()) return std::exchange(loadedForCloud_, nullptr);
    std::shared_ptr<IImageStack> stack = std::move(stackQueue_.front());
    stackQueue_.pop_front();
    return stack;
}

size_t DeviceInterface::QueuedStacks() const {
    std::lock_guard lock(queueMutex_);
    return stackQueue_.size();
}

void DeviceInterface::ClearStacks() {
    std::lock_guard lock(queueMutex_);
    while (!stackQueue_.empty()) stackQueue_.pop_front();
}

std::shared_ptr<IImageStack> DeviceInterface::LastImageStack() const {
    std::lock_guard lock(queueMutex_);
    return lastImageStack_;
}

void DeviceInterface::SetLastImageStack(std::shared_ptr<IImageStack> stack) {
    std::lock_guard lock(queueMutex_);
    lastImageStack_ = std::move(stack);
}

std::shared_ptr<IImageStack> DeviceInterface::MeasuredStack() const {
    return TextToBool(Settings()->Get("CameraSettings:MultiExposureEnabled")) ? HdrImageStack() : LastImageStack();
}

void DeviceInterface::TakeLoadedStack(std::shared_ptr<IImageStack> stack, bool multiExposure,
                                      LoadedStateSensor sensor) {
    SetLoadedStateSensor(std::move(sensor));
    std::vector<std::string> times = multiExposure ? options_.MultiExposureTimes() : std::vector<std::string>();
    std::vector<std::string> gains = multiExposure ? options_.MultiExposureGains() : std::vector<std::string>();
    std::lock_guard lock(queueMutex_);
    // The stacks of earlier loads and the last measurement are older than what this load brings: single or
    // multi-exposure, none of them is left for a cloud or a save. The stacks queued triggers owe a cloud each stay.
    loadedForCloud_.reset();
    lastImageStack_.reset();
    hdrImageStack_.reset();
    hdrTimes_ = std::move(times);
    hdrGains_ = std::move(gains);
    if (multiExposure) {
        hdrImageStack_ = std::move(stack);
        return;
    }
    lastImageStack_ = stack;
    if (!offline_.load()) loadedForCloud_ = std::move(stack);
}

void DeviceInterface::SetLastPointCloud(std::shared_ptr<IPointCloud> cloud, const std::shared_ptr<IImageStack>& stack,
                                        unsigned resizeFactor) {
    std::lock_guard lock(outputMutex_);
    lastPointCloud_ = std::move(cloud);
    lastPointCloudStack_ = stack;
    lastPointCloudFactor_ = resizeFactor;
}

std::shared_ptr<IPointCloud> DeviceInterface::LastPointCloudOf(const std::shared_ptr<IImageStack>& stack,
                                                               unsigned resizeFactor) const {
    std::lock_guard lock(outputMutex_);
    // An expired stack locks to empty, never to another stack that took its address.
    return stack && lastPointCloudStack_.lock() == stack && lastPointCloudFactor_ == resizeFactor ? lastPointCloud_
                                                                                                 : nullptr;
}

}  // namespace iqs::commandapi
