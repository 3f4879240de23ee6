// Pellwick with a small simulated sensor in the test process, online on 127.0.0.1 (run it in a private network
// namespace: the simulated board binds the sensor's fixed port).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gige/GevServerOptions.h"

#include "CMainClass.h"
#include "SimulatedSensor.h"

namespace aravis_test {

/// The bridge online on 127.0.0.1 with the simulated sensor; a small sensor keeps its clouds quick.
class InProcessPellwick {
public:
    InProcessPellwick() {
        pellwick::SimulatedSensor::Options options;
        options.width = 320;
        options.height = 256;
        sensor_ = std::make_unique<pellwick::SimulatedSensor>(options);
        pellwick::BridgeEnvironment environment;
        environment.out = &out_;
        environment.err = &out_;
        environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
        environment.programPath = [] { return (std::filesystem::current_path() / "Pellwick").string(); };
        environment.cameraFactory = [] {
            GevServerOptions server;
            server.defaultAddress = "127.0.0.1";
            server.interfaceAddresses = {"127.0.0.1"};
            return std::unique_ptr<CGevCamera>(createNetworkCamera(server));
        };
        main_ = std::make_unique<pellwick::CMainClass>(environment);
    }
    bool start() {
        return main_->ConnectSensor(sensor_->options().address, "") && main_->BuildFeatureModel("127.0.0.1", -1);
    }
    /// Waits until the auto exposure a client started has ended, its end event sent.
    void waitForAutoExposure() {
        std::lock_guard workers(main_->workerMutex);
        if (main_->autoExposureThread && main_->autoExposureThread->joinable()) main_->autoExposureThread->join();
    }
    std::string console() {
        std::lock_guard lock(main_->outputMutex);
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::unique_ptr<pellwick::SimulatedSensor> sensor_;
    std::unique_ptr<pellwick::CMainClass> main_;
};

}  // namespace aravis_test
