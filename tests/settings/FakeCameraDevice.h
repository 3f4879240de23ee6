// A device base without hardware for tests: records the camera setters it runs, in order.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ExceptionImpl.h"
#include "devices/DeviceImpl.h"
#include "support/DeviceStubs.h"

namespace iqs::test {

class FakeCameraDevice : public DeviceStubs<DeviceImpl> {
public:
    using Call = std::pair<std::string, std::string>;

    explicit FakeCameraDevice(bool connected = true)
        : DeviceStubs(SerialPort::Dummy, 20.0, 1.0, Setters()), connected_(connected) {}

    void setConnected(bool connected) { connected_ = connected; }
    /// The next Connected() answers true, every later one false: a connection lost between check and setter.
    void loseConnectionAfterCheck() { checksBeforeLoss_ = 1; }
    /// The setter of \p name records its call, then throws a communication error.
    void throwOn(const std::string& name) {
        std::lock_guard lock(mutex_);
        throwOn_ = name;
    }
    /// \brief Runs \p hook inside every setter, after the call is recorded.
    void setHook(std::function<void()> hook) { hook_ = std::move(hook); }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    bool Connected() const override {
        if (checksBeforeLoss_ < 0) return connected_;
        return checksBeforeLoss_-- > 0;
    }

    void Connect(const char*, const char*) override { connected_ = true; }
    void Connect() override { connected_ = true; }
    void Disconnect() override { connected_ = false; }
    double MaxExposureTime() const override { return defaultMaxExposureTime_; }

private:
    static CameraSetterMap Setters() {
        auto as = [](void (FakeCameraDevice::*setter)(const std::string&)) {
            return static_cast<CameraSetter>(setter);
        };
        return {{"ExposureTime", as(&FakeCameraDevice::setExposureTime)},
                {"Brightness", as(&FakeCameraDevice::setBrightness)},
                {"Gain", as(&FakeCameraDevice::setGain)},
                {"LEDPWM", as(&FakeCameraDevice::setLedPwm)},
                {"BW_Limit_Enabled", as(&FakeCameraDevice::setBandwidthLimitEnabled)},
                {"BW_Limit", as(&FakeCameraDevice::setBandwidthLimit)},
                {"MultiExposureEnabled", as(&FakeCameraDevice::setMultiExposureEnabled)},
                {"MultiExposureNumber", as(&FakeCameraDevice::setMultiExposureNumber)}};
    }

    void record(const char* name, const std::string& value) {
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(name, value);
            if (throwOn_ == name) throw ExceptionImpl(ErrorType::CommunicationError, "camera refused " + throwOn_);
        }
        if (hook_) hook_();
    }
    void setExposureTime(const std::string& v) { record("ExposureTime", v); }
    void setBrightness(const std::string& v) { record("Brightness", v); }
    void setGain(const std::string& v) { record("Gain", v); }
    void setLedPwm(const std::string& v) { record("LEDPWM", v); }
    void setBandwidthLimitEnabled(const std::string& v) { record("BW_Limit_Enabled", v); }
    void setBandwidthLimit(const std::string& v) { record("BW_Limit", v); }
    void setMultiExposureEnabled(const std::string& v) { record("MultiExposureEnabled", v); }
    void setMultiExposureNumber(const std::string& v) { record("MultiExposureNumber", v); }

    std::function<void()> hook_;  // set before the device is shared
    std::atomic<bool> connected_;
    mutable std::atomic<int> checksBeforeLoss_{-1};
    mutable std::mutex mutex_;
    std::string throwOn_;      // guarded by mutex_
    std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace iqs::test
