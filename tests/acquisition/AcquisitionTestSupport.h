// Shared pieces of the grabber tests: a test clock, devices whose capture stops can be held, and a simulated sensor
// of either vendor (camera, projector board and connected device) with its board command log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/GrabberClock.h"
#include "devices/DeviceTestSupport.h"

namespace iqs::test {

/// A clock the test moves: ticks and wall time stand still until advanced (or advance by a step on every read);
/// pauses return at once.
class TestClock : public GrabberClock {
public:
    uint32_t TickMs() override {
        ++tickReads_;
        return static_cast<uint32_t>(nowMs_.fetch_add(tickStepMs_.load()));
    }
    int64_t WallMs() override { return wallMs_.load(); }
    int64_t SteadyNs() override { return steadyNs_.fetch_add(steadyStepNs_.load()); }
    void Sleep(std::chrono::milliseconds duration) override { slept_ += duration.count(); }

    void advance(std::chrono::milliseconds by) { nowMs_ += by.count(); }
    void setWall(int64_t ms) { wallMs_ = ms; }
    /// Every tick read moves the clock on by \p step.
    void stepTicks(std::chrono::milliseconds step) { tickStepMs_ = step.count(); }
    /// Every steady read moves the clock on by \p step.
    void stepSteady(std::chrono::nanoseconds step) { steadyStepNs_ = step.count(); }
    uint64_t tickReads() const { return tickReads_.load(); }
    int64_t sleptMs() const { return slept_.load(); }

private:
    std::atomic<int64_t> nowMs_{0xFFFF0000};  // near the wrap of the 32-bit tick count
    std::atomic<int64_t> tickStepMs_{0};
    std::atomic<int64_t> wallMs_{1'700'000'000'000};
    std::atomic<int64_t> steadyNs_{1'000'000'000};
    std::atomic<int64_t> steadyStepNs_{0};
    std::atomic<uint64_t> tickReads_{0};
    std::atomic<int64_t> slept_{0};
};

/// A device's capture starts and stops as a test sees them: starts are counted, and once armed with holdNextStop()
/// the thread of the next capture stop is held, once the capture has stopped, until releaseStop().
class CaptureStops {
public:
    uint64_t captureStarts() const { return starts_.load(); }
    void holdNextStop() {
        std::lock_guard lock(mutex_);
        holdStop_ = true;
    }
    bool stopHeld(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return stopHeld_; });
    }
    void releaseStop() {
        std::lock_guard lock(mutex_);
        holdStop_ = false;
        stopHeld_ = false;
        changed_.notify_all();
    }

protected:
    void started() { ++starts_; }
    void stopped() {
        std::unique_lock lock(mutex_);
        if (!holdStop_) return;
        holdStop_ = false;
        stopHeld_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !stopHeld_; });
    }

private:
    std::atomic<uint64_t> starts_{0};
    std::mutex mutex_;  // leaf; guards the two fields below
    std::condition_variable changed_;
    bool holdStop_ = false;
    bool stopHeld_ = false;
};

/// \p Device with its CaptureStops.
template <class Device>
class StopHolding : public Device, public CaptureStops {
public:
    using Device::Device;
    void StartCapture() override {
        const bool before = this->Capturing();
        Device::StartCapture();
        if (!before && this->Capturing()) started();
    }
    void StopCapture() override {
        Device::StopCapture();
        stopped();
    }
};

enum class Vendor { Spinnaker, FlyCapture };

inline std::string vendorName(const ::testing::TestParamInfo<Vendor>& info) {
    return info.param == Vendor::Spinnaker ? "Spinnaker" : "FlyCapture2";
}

/// What the simulated sensor is made with.
struct RigOptions {
    int calibrationFrames = 42;
    std::chrono::milliseconds streamPeriod{50};
    /// Between two frames of a board's sequence (0: as fast as the camera goes).
    std::chrono::microseconds frameInterval{0};
    int width = camtest::kSensorWidth;
    int height = camtest::kSensorHeight;
    /// OpenMP threads of the renderer (1 keeps ThreadSanitizer runs free of the OpenMP runtime's threads).
    int renderThreads = 2;
    /// Spinnaker: a camera without the clock latch ("TimestampLatch" not implemented).
    bool withoutTimestampLatch = false;
    /// FlyCapture2: the board reports a sequence finished once projected, not once the camera delivered it.
    bool reportWhenProjected = false;
    /// The board goes on with its sequence across a capture restart, as a real board does (the frames not yet
    /// delivered come once the camera acquires again), less the first framesLostAtRestart of them.
    bool boardOutlastsRestart = false;
    int framesLostAtRestart = 0;
};

/// A connected device of one vendor against the simulated camera and board: a Spinnaker camera with the LIMA board
/// on 127.0.0.1, or a FlyCapture2 camera with the serial-line board. Both boards drive the camera (trigger,
/// calibration, streaming, LED).
class SensorRig {
public:
    static constexpr uint32_t kSpinSerial = 17001234;
    static constexpr uint32_t kFlyCapSerial = 501;
    /// How long the board check waits for the board's answer: long enough for a loaded machine (an answer ends it).
    static constexpr int kBoardAnswerMs = 10000;

    explicit SensorRig(Vendor vendor, RigOptions options = {}) : vendor_(vendor), options_(options) {
        if (vendor == Vendor::Spinnaker)
            makeSpinnaker();
        else
            makeFlyCapture();
    }
    ~SensorRig() {
        if (device_) {
            try {
                device_->Disconnect();
            } catch (const std::exception&) {
            }
        }
        device_.reset();
        cameras_.Clear();
        if (system_) system_->ReleaseInstance();
        system_.reset();
        limaBoard_.reset();
        serialBoard_.reset();
    }
    SensorRig(const SensorRig&) = delete;
    SensorRig& operator=(const SensorRig&) = delete;

    Vendor vendor() const { return vendor_; }
    const std::shared_ptr<DeviceImpl>& device() const { return device_; }
    const std::shared_ptr<sim::SimCameraModel>& camera() const { return model_; }
    /// The device's capture starts, counted, and its capture stops, which a test can hold.
    CaptureStops& captureStops() const { return *captureStops_; }
    std::shared_ptr<SensorSettingsImpl> settings() const {
        return std::dynamic_pointer_cast<SensorSettingsImpl>(device_->GetSettings());
    }
    corvane_sim::SimProjectorBoard* limaBoard() const { return limaBoard_.get(); }
    sim::SimSerialBoard* serialBoard() const { return serialBoard_.get(); }

    /// The board commands received so far, in the LIMA texts ("SetLED=1" for the serial board's LED on, and so on),
    /// without the link's temperature polls.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        if (limaBoard_) {
            for (const auto& line : limaBoard_->ReceivedCommands())
                if (line != "GetTemperature") lines.push_back(line);
            return lines;
        }
        using K = sim::SimBoardCommandKind;
        for (const auto& command : serialBoard_->commands()) {
            switch (command.kind) {
                case K::AcquisitionMode: lines.push_back("SetAcquisitionMode=" + std::to_string(command.value)); break;
                case K::LedOn: lines.push_back("SetLED=1"); break;
                case K::LedOff: lines.push_back("SetLED=0"); break;
                case K::LedPower: lines.push_back("SetLEDPower=" + std::to_string(command.value)); break;
                case K::TriggerSoftware: lines.push_back("SetTriggerSoftware"); break;
                case K::AcquisitionStart: lines.push_back("SetAcquisitionStart"); break;
                case K::AcquisitionStop: lines.push_back("SetAcquisitionStop"); break;
                case K::CalibrationStart: lines.push_back("SetCalibrationStart"); break;
                case K::TriggerSource: lines.push_back("SetTriggerSource=1"); break;
                case K::TriggerSourceStop: lines.push_back("SetTriggerSourceStop"); break;
                case K::Unknown: lines.push_back("?"); break;
            }
        }
        return lines;
    }
    void clearCommands() {
        if (limaBoard_) limaBoard_->ClearRecords();
        if (serialBoard_) {
            serialBoard_->waitIdle(camtest::kWait);
            serialBoard_->clearRecords();
        }
    }
    /// Waits until the board has handled what it received (the serial board works on a thread of its own).
    void settle() {
        if (serialBoard_) serialBoard_->waitIdle(camtest::kWait);
    }
    /// Waits until the last command the board took is \p line (the LIMA board parses lines on its own thread).
    bool settleOn(const std::string& line) {
        settle();
        const auto end = std::chrono::steady_clock::now() + camtest::kWait;
        for (;;) {
            const auto lines = commands();
            if (!lines.empty() && lines.back() == line) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    /// Whether the board runs its stream of single-frame triggers.
    bool boardStreaming() {
        settle();
        return limaBoard_ ? limaBoard_->Streaming() : serialBoard_->acquisitionRunning();
    }
    /// An outside trigger at the board's trigger input. \return whether the board was armed.
    bool fireExternalTrigger() {
        return limaBoard_ ? limaBoard_->FireExternalTrigger() : serialBoard_->fireExternalTrigger();
    }
    /// Sequences the board is triggered for from now on end after \p frames frames (0: they run whole); the serial
    /// board reports that many.
    void endSequencesAfter(int frames) {
        if (limaBoard_) {
            auto plan = limaBoard_->GetFaultPlan();
            plan.sequenceEndsAfter = frames;
            limaBoard_->SetFaultPlan(plan);
        } else {
            auto faults = serialBoard_->faults();
            faults.sequenceEndsAfter = frames;
            serialBoard_->setFaults(faults);
        }
    }
    /// Disconnects the device and connects it again to the same camera and board.
    void reconnect() {
        device_->Disconnect();
        if (limaBoard_) {
            const std::string port = std::to_string(limaBoard_->TcpPort());
            int serial = 0;
            EXPECT_TRUE(device_->CheckBoardAddress("127.0.0.1", port, serial, kBoardAnswerMs));
            device_->Connect("127.0.0.1", port.c_str());
        } else {
            device_->Connect();
            device_->SetImageCounter();
            serialBoard_->waitIdle(camtest::kWait);
        }
        EXPECT_TRUE(device_->Connected());
    }
    /// The image the camera gives for \p image of a \p stackImages sequence at nominal LED power, as delivered.
    std::vector<uint8_t> expectedFrame(int stackImages, int image) {
        model_->setLedBrightness(1.0);
        return model_->frameBytes(model_->settings(), stackImages, image);
    }

private:
    void makeSpinnaker() {
        corvane_sim::SimProjectorBoard::Options boardOptions;
        boardOptions.calibrationFrames = options_.calibrationFrames;
        boardOptions.streamPeriod = options_.streamPeriod;
        boardOptions.frameInterval = options_.frameInterval;
        limaBoard_ = std::make_unique<corvane_sim::SimProjectorBoard>(boardOptions);
        corvane_sim::FaultPlan plan;
        plan.sequenceOutlastsRestart = options_.boardOutlastsRestart;
        plan.framesLostAtRestart = options_.framesLostAtRestart;
        limaBoard_->SetFaultPlan(plan);
        FactoryDocument factory;
        factory.cameraSerial = "1";  // another camera's: the modes are sized to this camera's sensor
        UserDocument user;
        user.ledPower = "16";
        limaBoard_->SetFactorySettings(factory.xml());
        limaBoard_->SetUserSettings(user.xml());
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", kSpinSerial,
                                            sim::SimInterface::GigE);
        config.sensorWidth = options_.width;
        config.sensorHeight = options_.height;
        auto& source = std::get<sim::SimSceneSource>(config.source);
        if (options_.width != camtest::kSensorWidth || options_.height != camtest::kSensorHeight)
            source.sensor = sim::SimSensor::small(options_.width, options_.height);
        source.renderThreads = options_.renderThreads;
        if (options_.withoutTimestampLatch) config.nodeAccess["TimestampLatch"] = 0;
        model_ = sim::SimCameraRegistry::instance().add(config);
        limaBoard_->AttachCamera(model_);
        system_ = Spinnaker::System::GetInstance();
        cameras_ = system_->GetCameras();
        spinCamera_ = cameras_.GetBySerial(std::to_string(kSpinSerial));
        auto device = std::make_shared<StopHolding<DeviceSpinImpl>>(spinCamera_, spinCamera_->GetTLDeviceNodeMap(),
                                                                    loopbackLinkOptions(*limaBoard_));
        device_ = device;
        captureStops_ = device.get();
        const std::string port = std::to_string(limaBoard_->TcpPort());
        int serial = 0;
        EXPECT_TRUE(device->CheckBoardAddress("127.0.0.1", port, serial, kBoardAnswerMs));
        device->Connect("127.0.0.1", port.c_str());
        EXPECT_TRUE(device->Connected());
    }

    void makeFlyCapture() {
        sim::SimSerialBoardOptions boardOptions;
        boardOptions.calibrationFrames = options_.calibrationFrames;
        boardOptions.streamPeriod = options_.streamPeriod;
        boardOptions.frameInterval = options_.frameInterval;
        boardOptions.reportWhenProjected = options_.reportWhenProjected;
        serialBoard_ = std::make_unique<sim::SimSerialBoard>(boardOptions);
        sim::SimSerialBoardFaults faults;
        faults.sequenceOutlastsRestart = options_.boardOutlastsRestart;
        faults.framesLostAtRestart = options_.framesLostAtRestart;
        serialBoard_->setFaults(faults);
        auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", kFlyCapSerial,
                                            sim::SimInterface::Usb3);
        config.sensorWidth = options_.width;
        config.sensorHeight = options_.height;
        auto& source = std::get<sim::SimSceneSource>(config.source);
        if (options_.width != camtest::kSensorWidth || options_.height != camtest::kSensorHeight)
            source.sensor = sim::SimSensor::small(options_.width, options_.height);
        source.renderThreads = options_.renderThreads;
        model_ = serialBoard_->addCamera(config);
        FlyCapture2::BusManager bus;
        FlyCapture2::PGRGuid guid;
        EXPECT_EQ(bus.GetCameraFromIndex(0, &guid), FlyCapture2::ErrorType::Ok);
        FlyCapture2::InterfaceType type = FlyCapture2::InterfaceType::Unknown;
        EXPECT_EQ(bus.GetInterfaceTypeFromGuid(&guid, &type), FlyCapture2::ErrorType::Ok);
        SerialPortFlyCapOptions link;
        link.readyTimeout = 2000ms;
        link.pollPeriod = 1ms;
        link.transmitReadyPeriod = 1ms;
        auto device = std::make_shared<StopHolding<DeviceFlyCapImpl>>(guid, kFlyCapSerial, type, link);
        device_ = device;
        captureStops_ = device.get();
        device->SetSettings(std::make_shared<SensorSettingsImpl>());
        for (const char* mode : {"Regular_28", "Regular_16", "HS2_28", "HS2_16"})
            device->SetCamSettings(mode, {0, 0, options_.width, options_.height});
        device->Connect();
        EXPECT_TRUE(device->Connected());
        device->SetImageCounter();  // the frames' time stamps are the camera's frame counter
        serialBoard_->waitIdle(camtest::kWait);
    }

    const Vendor vendor_;
    const RigOptions options_;
    sim::SimCameraRegistryScope scope_;
    std::unique_ptr<corvane_sim::SimProjectorBoard> limaBoard_;
    std::unique_ptr<sim::SimSerialBoard> serialBoard_;
    std::shared_ptr<sim::SimCameraModel> model_;
    Spinnaker::SystemPtr system_;
    Spinnaker::CameraList cameras_;
    Spinnaker::CameraPtr spinCamera_;
    std::shared_ptr<DeviceImpl> device_;
    CaptureStops* captureStops_ = nullptr;  // the device's
};

}  // namespace iqs::test
