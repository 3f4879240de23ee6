// A command-API connection to a new driven sensor, for the suites that take live frames.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/DrivenSensor.h"
#include "corvane/IKernel.h"

namespace iqs::test {

class DrivenConnectionTest : public ::testing::Test {
protected:
    /// Starts a driven sensor made with \p options and connects to it over a link with a 1 s time-out.
    void connect(DrivenSensor::Options options) {
        sensor_ = std::make_unique<DrivenSensor>(std::move(options));
        SerialPortSpinOptions link = loopbackLinkOptions(*sensor_->board);
        link.defaultTimeout = std::chrono::milliseconds(1000);
        Terminate();
        KernelImpl::SetDeviceMgrOptions(link, {});
        handle_ = connection_.Connect("127.0.0.1", sensor_->port(), 1000, false);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) connection_.Disconnect(handle_);
        Terminate();
        KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
    }

    sim::SimCameraRegistryScope scope_;
    SwitchFolderScope folder_;
    std::unique_ptr<DrivenSensor> sensor_;
    commandapi::DeviceInterface connection_;
    void* handle_ = nullptr;
};

}  // namespace iqs::test
