// Shared pieces of the device tests: a recording board link, a base device over it, frame collectors, the simulated
// Spinnaker camera with its projector board, and the sensor's settings documents as the board serves them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "boardlink/BoardLinkFixture.h"
#include "cameras/CameraTestSupport.h"
#include "core/ExceptionImpl.h"
#include "corvane/IDevice.h"
#include "devices/DeviceImpl.h"
#include "devices/DeviceFlyCapImpl.h"
#include "devices/DeviceSpinImpl.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSerialBoard.h"
#include "flycapture2/FlyCapture2.h"
#include "settings/SensorSettingsImpl.h"
#include "spinnaker/Spinnaker.h"

namespace iqs::test {

using namespace std::chrono_literals;


/// A board link that records what it is given and answers as told.
class RecordingLink : public SerialPort {
public:
    void Start() override { running_ = true; }
    void Stop() override {
        running_ = false;
        ++stops_;
    }
    bool Running() const override { return running_; }
    BoardStatus Send(const std::string&) override { throw std::runtime_error("Method is not implemented"); }
    BoardStatus Send(const std::vector<uint8_t>& bytes) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(bytes);
        if (failure_) std::rethrow_exception(failure_);
        return status_;
    }
    int SendBuffer(const std::vector<uint8_t>& bytes, bool, int) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(bytes);
        return static_cast<int>(bytes.size());
    }
    void setTemperatureLoggingEnabled(bool) override {}

    /// Every later Send answers \p status.
    void answer(BoardStatus status) {
        std::lock_guard lock(mutex_);
        status_ = status;
        failure_ = nullptr;
    }
    /// Every later Send records its bytes, then throws \p failure.
    void fail(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    std::vector<std::vector<uint8_t>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    /// Calls the stack-finished callback the device installed, as the FlyCapture2 link does for a board value.
    bool report(unsigned value) { return NotifyStackFinished(value); }
    int stops() const { return stops_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> sent_;
    BoardStatus status_ = Ok;
    std::exception_ptr failure_;
    bool running_ = false;
    int stops_ = 0;
};

/// The base device of one vendor over a RecordingLink (none for the offline vendor); connected as told.
class BaseDevice : public DeviceImpl {
public:
    explicit BaseDevice(SerialPort::DeviceVendor vendor, bool connected = true)
        : DeviceImpl(vendor, 7.0, 0.005, Setters()), connected_(connected) {
        if (vendor != SerialPort::Dummy) {
            link_ = std::make_shared<RecordingLink>();
            SetSerialPort(link_);
        }
        SetModelName(vendor == SerialPort::FlyCapture ? "Grasshopper3 GS3-U3-23S6M" : "Oryx ORX-10G-51S5M");
    }

    RecordingLink& link() { return *link_; }
    void setConnected(bool connected) { connected_ = connected; }
    std::vector<std::string> gains() const {
        std::lock_guard lock(mutex_);
        return gains_;
    }

    void Connect(const char*, const char*) override { connected_ = true; }
    void Connect() override { connected_ = true; }
    void Disconnect() override { connected_ = false; }
    bool Connected() const override { return connected_; }
    CamSettings GetCamSettings() override { return CurrentModeRegion(); }
    void SetCamSettings(const std::string& mode, const CamSettings& region) override { StoreModeRegion(mode, region); }
    int GetInfo(std::string&, const std::string&) const override { return 0; }
    bool CheckBoardAddress(const std::string&, const std::string&, int&, int) override { return true; }
    void DownloadSensorDatabase(const std::string&) const override {}
    void DownloadSensorDatabase() const override {}
    void CancelSensorDatabaseDonwload() const override {}
    const std::string GetTemperature() const override { return "-1.0"; }
    void SetProgressCallback(std::function<void(unsigned short)>) const override {}
    bool UploadDatabase(std::string) override { return false; }
    void SetCameraHeartbeatTimeout(int) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool) const override {}
    void StartCapture() override { capturing_ = true; }
    void StopCapture() override {
        if (capturing_.exchange(false)) NoteCaptureStopped();
    }
    /// Hands \p frame to the listener as a camera thread does.
    void deliver(std::shared_ptr<IFrame> frame) { DeliverFrame(std::move(frame)); }
    /// Reports a frame the camera lost, as a camera layer does.
    void dropFrame() { DropFrame(); }
    std::shared_ptr<IFrame> RetrieveFrame() override { return nullptr; }
    void SetTrigger() override {}
    void SetStrobe() override {}
    void ResetTrigger() override {}
    void SetImageCounter() const override {}
    void WriteCameraSettings() override {}
    void SetBandwidthLimit() override {}

private:
    void SendSpCommandWithValue(SerialPort::Command, unsigned char) override {}
    static CameraSetterMap Setters() {
        return {{"Gain", static_cast<CameraSetter>(&BaseDevice::setGain)}};
    }
    void setGain(const std::string& value) {
        std::lock_guard lock(mutex_);
        gains_.push_back(value);
    }

    std::shared_ptr<RecordingLink> link_;
    std::atomic<bool> connected_;
    mutable std::mutex mutex_;
    std::vector<std::string> gains_;  // guarded by mutex_
};

/// Keeps every frame a device delivers, with the thread it came on.
class FrameCollector : public IFrameReadyEventListener {
public:
    void OnFrameReady(std::shared_ptr<IFrame> frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = camtest::kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    std::vector<std::shared_ptr<IFrame>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<IFrame>> frames_;
    std::vector<std::thread::id> threads_;
};

/// A listener that stops its device's capture from inside the frame callback once \p after frames have arrived,
/// as a grabber does when its stack is complete.
class StoppingListener : public FrameCollector {
public:
    StoppingListener(IDevice& device, size_t after) : device_(device), after_(after) {}
    void OnFrameReady(std::shared_ptr<IFrame> frame) override {
        FrameCollector::OnFrameReady(std::move(frame));
        if (count() == after_) device_.StopCapture();
    }

private:
    IDevice& device_;
    const size_t after_;
};

/// Link options that keep every wait short and every datagram on the loopback interface, with the board's TCP
/// address as the default and a watchdog that stays quiet through a test.
inline SerialPortSpinOptions loopbackLinkOptions(const corvane_sim::SimProjectorBoard& board) {
    SerialPortSpinOptions options = loopbackOptions(board);
    options.findDeviceTimeout = 200ms;
    options.watchdogIdle = 60000ms;
    options.temperatureLogPeriod = SerialPortSpinOptions{}.temperatureLogPeriod;
    options.defaultBoardAddress = "127.0.0.1";
    options.defaultBoardPort = std::to_string(board.TcpPort());
    return options;
}

/// What the sensor's board serves as its factory document (only the values the tests look at).
struct FactoryDocument {
    std::string cameraSerial = "17001234";
    std::string sensorSerial = "4321";
    std::string orderNumber = "QZVR410";
    std::string measuringRangeX = "5000";
    std::string measuringRangeY = "4000";
    std::string hardwareVersion = "3.5.3";
    std::string mode1MaxExposure = "15000";

    std::string xml() const {
        return "<?xml version=\"1.0\"?>\n<device><factory><camera><serialnumber>" + cameraSerial +
               "</serialnumber></camera><stackacquisitionmode><mode1><maxexposuretime>" + mode1MaxExposure +
               "</maxexposuretime></mode1></stackacquisitionmode></factory><general><ordernumber>" + orderNumber +
               "</ordernumber><serialnumber>" + sensorSerial + "</serialnumber><measuringrange_x>" +
               measuringRangeX + "</measuringrange_x><measuringrange_y>" + measuringRangeY +
               "</measuringrange_y><hardwareversion><general>" + hardwareVersion +
               "</general></hardwareversion></general></device>";
    }
};

/// What the sensor's board serves as its user document.
struct UserDocument {
    std::string ledPower = "200";
    std::string gain = "2";
    std::string exposureUs = "4000";

    std::string xml() const {
        return "<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>" + ledPower +
               "</current></ledpower><gain><current>" + gain + "</current></gain><exposuretime><current>" +
               exposureUs + "</current></exposuretime></settings></device>";
    }
};

/// A simulated Spinnaker camera with its projector board on 127.0.0.1, whose software trigger fires the camera with
/// the frames of a 28-image stack.
class SpinnakerSensorTest : public ::testing::Test {
protected:
    static constexpr uint32_t kCameraSerial = 17001234;
    static constexpr const char* kModel = "Oryx ORX-10G-51S5M";

    void SetUp() override {
        board_ = std::make_unique<corvane_sim::SimProjectorBoard>();
        board_->SetFactorySettings(factory_.xml());
        board_->SetUserSettings(user_.xml());
    }
    void TearDown() override {
        device_.reset();
        cameras_.Clear();
        if (system_) system_->ReleaseInstance();
        system_.reset();
        board_.reset();
    }

    /// Attaches the camera (\p width x \p height sensor) and makes its device.
    std::shared_ptr<DeviceSpinImpl> makeDevice(int width = camtest::kSensorWidth, int height = camtest::kSensorHeight,
                                               const std::string& model = kModel) {
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, model, kCameraSerial, sim::SimInterface::GigE);
        config.sensorWidth = width;
        config.sensorHeight = height;
        config.linkThroughputMax = linkThroughputMax_;
        config.deInitFails = deInitFails_;
        auto& source = std::get<sim::SimSceneSource>(config.source);
        if (width != camtest::kSensorWidth || height != camtest::kSensorHeight)
            source.sensor = sim::SimSensor::small(width, height);
        source.renderThreads = renderThreads_;
        model_ = sim::SimCameraRegistry::instance().add(config);
        board_->SetTriggerHook([camera = std::weak_ptr<sim::SimCameraModel>(model_), this] {
            if (const auto model = camera.lock()) model->trigger(sim::SimTrigger(framesPerTrigger_));
        });
        system_ = Spinnaker::System::GetInstance();
        cameras_ = system_->GetCameras();
        camera_ = cameras_.GetBySerial(std::to_string(kCameraSerial));
        device_ = std::make_shared<DeviceSpinImpl>(camera_, camera_->GetTLDeviceNodeMap(),
                                                   loopbackLinkOptions(*board_));
        return device_;
    }

    std::string port() const { return std::to_string(board_->TcpPort()); }

    /// Board check and connect, as the command API does them.
    void checkAndConnect() {
        int serial = 0;
        ASSERT_TRUE(device_->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
        device_->Connect("127.0.0.1", port().c_str());
        ASSERT_TRUE(device_->Connected());
    }

    /// The command lines the board received, without the watchdog's temperature polls.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        for (const auto& line : board_->ReceivedCommands())
            if (line != "GetTemperature") lines.push_back(line);
        return lines;
    }

    sim::SimCameraRegistryScope scope_;
    FactoryDocument factory_;
    UserDocument user_;
    std::atomic<int> framesPerTrigger_{28};
    std::int64_t linkThroughputMax_ = 125'000'000;
    bool deInitFails_ = false;
    /// OpenMP threads of the camera's renderer (1 keeps ThreadSanitizer runs free of the OpenMP runtime's threads).
    int renderThreads_ = 2;
    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
    std::shared_ptr<sim::SimCameraModel> model_;
    Spinnaker::SystemPtr system_;
    Spinnaker::CameraList cameras_;
    Spinnaker::CameraPtr camera_;
    std::shared_ptr<DeviceSpinImpl> device_;
};

/// A simulated FlyCapture2 camera (64 x 48) with the simulated serial board on its line, and its device. The device
/// gets a bound settings object whose stack modes read the whole sensor.
class FlyCapSensorTest : public ::testing::Test {
protected:
    static constexpr uint32_t kCameraSerial = 501;
    static constexpr const char* kModel = "Grasshopper3 GS3-U3-23S6M";

    void TearDown() override {
        device_.reset();
        board_.reset();
    }

    static SerialPortFlyCapOptions shortWaits() {
        SerialPortFlyCapOptions options;
        options.readyTimeout = 300ms;
        options.pollPeriod = 1ms;
        options.transmitReadyPeriod = 1ms;
        return options;
    }

    /// Attaches the camera on \p interface with the board on its line and makes its device (not connected).
    std::shared_ptr<DeviceFlyCapImpl> makeDevice(sim::SimInterface interface = sim::SimInterface::Usb3,
                                                 const std::string& model = kModel,
                                                 bool frameCounter = true) {
        board_ = std::make_unique<sim::SimSerialBoard>(boardOptions_);
        auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, model, kCameraSerial, interface);
        config.frameCounterAvailable = frameCounter;
        std::get<sim::SimSceneSource>(config.source).renderThreads = renderThreads_;
        model_ = board_->addCamera(config);
        FlyCapture2::BusManager bus;
        EXPECT_EQ(bus.GetCameraFromIndex(0, &guid_), FlyCapture2::ErrorType::Ok);
        FlyCapture2::InterfaceType type = FlyCapture2::InterfaceType::Unknown;
        EXPECT_EQ(bus.GetInterfaceTypeFromGuid(&guid_, &type), FlyCapture2::ErrorType::Ok);
        device_ = std::make_shared<DeviceFlyCapImpl>(guid_, kCameraSerial, type, shortWaits());
        return device_;
    }

    /// Binds settings whose stack modes read the whole 64 x 48 sensor and connects.
    std::shared_ptr<SensorSettingsImpl> bindAndConnect() {
        auto settings = std::make_shared<SensorSettingsImpl>();
        device_->SetSettings(settings);
        for (const char* mode : {"Regular_28", "Regular_16", "HS2_28", "HS2_16"})
            device_->SetCamSettings(mode, {0, 0, camtest::kSensorWidth, camtest::kSensorHeight});
        device_->Connect();
        EXPECT_TRUE(device_->Connected());
        EXPECT_TRUE(board_->waitIdle(camtest::kWait));
        return settings;
    }

    /// A second SDK handle on the camera, to read back what the device set.
    std::unique_ptr<FlyCapture2::CameraBase> observer(bool gige = false) {
        std::unique_ptr<FlyCapture2::CameraBase> camera;
        if (gige)
            camera = std::make_unique<FlyCapture2::GigECamera>();
        else
            camera = std::make_unique<FlyCapture2::Camera>();
        EXPECT_EQ(camera->Connect(&guid_), FlyCapture2::ErrorType::Ok);
        return camera;
    }

    std::vector<sim::SimBoardCommandKind> boardKinds() const {
        std::vector<sim::SimBoardCommandKind> kinds;
        for (const auto& command : board_->commands()) kinds.push_back(command.kind);
        return kinds;
    }

    sim::SimCameraRegistryScope scope_;
    sim::SimSerialBoardOptions boardOptions_;
    /// OpenMP threads of the camera's renderer.
    int renderThreads_ = 2;
    std::unique_ptr<sim::SimSerialBoard> board_;
    std::shared_ptr<sim::SimCameraModel> model_;
    FlyCapture2::PGRGuid guid_;
    std::shared_ptr<DeviceFlyCapImpl> device_;
};

/// Runs \p call and checks that it throws ExceptionImpl of \p type whose message starts with \p prefix.
inline void expectError(ErrorType type, const std::string& prefix, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << prefix;
    } catch (const ExceptionImpl& e) {
        EXPECT_EQ(e.type(), type) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
}

}  // namespace iqs::test
