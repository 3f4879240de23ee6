// Pellwick with a small simulated sensor in this process, online on 127.0.0.1, against a libaravis client that
// switches the stream between camera images and range clouds from one acquisition to the next without a pause.
#ifdef PELLWICK_IN_PROCESS

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/GevServerOptions.h"

#include "CMainClass.h"
#include "ComponentCycleClient.h"
#include "SimulatedSensor.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;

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
    std::string console() {
        std::lock_guard lock(main_->outputMutex);
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::unique_ptr<pellwick::SimulatedSensor> sensor_;
    std::unique_ptr<pellwick::CMainClass> main_;
};

/// Six acquisitions, camera images and range clouds in turn, each switched from the last without a pause: every
/// acquisition delivers blocks, all of the kind in force at its start.
void expectEachAcquisitionStreamsItsOwnKind(bool newStream) {
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([newStream](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        constexpr int kCycles = 6;
        constexpr int kBlocks = 1;
        ComponentCycle cycles[kCycles];
        char error[256] = {};
        if (component_cycles_run("127.0.0.1", kCycles, kBlocks, 30000, newStream ? 1 : 0, cycles, error,
                                 sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        std::ostringstream wrong;
        for (int i = 0; i < kCycles; ++i) {
            const ComponentCycle& c = cycles[i];
            const char* kind = c.range ? "range" : "camera image";
            if (c.own < kBlocks) wrong << "acquisition " << i << " (" << kind << "): " << c.own << " blocks of its kind\n";
            if (c.foreign != 0)
                wrong << "acquisition " << i << " (" << kind << "): " << c.foreign << " blocks of another kind, first "
                      << c.first_foreign << "\n";
        }
        why = wrong.str();
        return why.empty() ? kChildPassed : kChildFailed;
    }));
}

TEST(PellwickComponentSwitchTest, EachAcquisitionOnOneStreamCarriesItsOwnKind) {
    expectEachAcquisitionStreamsItsOwnKind(false);
}

TEST(PellwickComponentSwitchTest, EachAcquisitionWithAStreamOfItsOwnCarriesItsOwnKind) {
    expectEachAcquisitionStreamsItsOwnKind(true);
}

}  // namespace

#endif
