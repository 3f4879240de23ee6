// A device without hardware for tests: answers Connected() as told and records nothing else.
#pragma once

#include <atomic>

#include "corvane/IDevice.h"
#include "support/DeviceStubs.h"

namespace iqs::test {

class FakeDevice : public DeviceStubs<IDevice> {
public:
    explicit FakeDevice(bool connected = true) : connected_(connected) {}
    void setConnected(bool connected) { connected_ = connected; }

    void Connect(const char*, const char*) override { connected_ = true; }
    void Connect() override { connected_ = true; }
    void Disconnect() override { connected_ = false; }
    bool Connected() const override { return connected_; }
    double MaxExposureTime() const override { return 0; }
    double MinExposureTime() const override { return 0; }

private:
    std::atomic<bool> connected_;
};

}  // namespace iqs::test
