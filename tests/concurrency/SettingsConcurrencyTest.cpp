// Many threads reading, writing, resetting, copying and applying one settings object while a device is bound,
// unbound and released.
#include <atomic>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/FakeCameraDevice.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/SensorSettingsPeer.h"

namespace {

using iqs::SensorSettingsImpl;
using iqs::test::FakeCameraDevice;

// Runs every body on its own thread, all starting together; the first exception of any is rethrown here after
// every thread has been joined.
class ThreadGroup {
public:
    void add(std::function<void()> body) { bodies_.push_back(std::move(body)); }
    void run() {
        std::latch start(static_cast<std::ptrdiff_t>(bodies_.size()));
        std::exception_ptr failure;
        std::mutex failureMutex;
        std::vector<std::thread> threads;
        for (auto& body : bodies_)
            threads.emplace_back([&, body] {
                start.arrive_and_wait();
                try {
                    body();
                } catch (...) {
                    std::lock_guard lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                }
            });
        for (auto& t : threads) t.join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::vector<std::function<void()>> bodies_;
};

TEST(SettingsConcurrencyTest, OperationsOnOneObjectFromManyThreads) {
    auto settings = std::make_shared<SensorSettingsImpl>();
    const std::set<std::string> gains{"0", "1", "2", "3", "7", "8"};
    const std::set<std::string> sigmas{"1.0", "8", "2.5", "4.5"};
    std::atomic<int> badReads{0};
    std::atomic<int> deviceCalls{0};

    ThreadGroup group;
    group.add([&] {  // readers of internal values and typed reads
        for (int i = 0; i < 3000; ++i) {
            if (!gains.count(settings->Get("CameraSettings:Gain"))) ++badReads;
            if (!sigmas.count(settings->Get("Processing/SOR:sigma"))) ++badReads;
            settings->GetBool("Processing/L2Optimization:Enabled");
            settings->GetInt("StackAcquisition:AdditionalTimeoutMs");
        }
    });
    group.add([&] {  // writers of internal values, camera values reaching the bound device
        for (int i = 0; i < 2000; ++i) {
            settings->Set("CameraSettings:Gain", i % 2 ? "1" : "2");
            settings->Set("Processing/SOR:sigma", i % 2 ? "2.5" : "4.5");
        }
    });
    group.add([&] {
        for (int i = 0; i < 300; ++i) settings->SetDefaults();
    });
    group.add([&] {
        for (int i = 0; i < 30; ++i) {
            const auto copy = settings->Copy();
            if (!sigmas.count(copy->Get("Processing/SOR:sigma"))) ++badReads;
        }
    });
    group.add([&] {  // user and factory values written and applied, and the reverse mapping
        for (int i = 0; i < 200; ++i) {
            settings->SetUserSetting("settings:gain", "current", i % 2 ? "7" : "8", false);
            settings->SetUserSetting("settings:ledpower", "current", i % 2 ? "20" : "21", false);
            settings->ApplySettings(false);
            iqs::test::SensorSettingsPeer::CopyInternalToUserSettings(*settings);
            if (i % 20 == 0) settings->ApplySettings(true);
        }
    });
    group.add([&] {  // devices bound, unbound and released while values reach them
        for (int i = 0; i < 300; ++i) {
            auto device = std::make_shared<FakeCameraDevice>();
            device->setHook([&] {
                ++deviceCalls;
                settings->GetUserSetting("settings:exposuretime", "max", false);  // a setter reading settings
            });
            settings->SetDevice(device);
            settings->Set("CameraSettings:Gain", "3");  // reaches this device: only this thread binds
            std::this_thread::yield();
            if (i % 3 == 0) settings->SetDevice(nullptr);
            settings->GetDevice();
        }
        settings->SetDevice(nullptr);
    });
    group.add([&] {  // the camera records and the small state
        for (int i = 0; i < 2000; ++i) {
            settings->GetCamSettings("Regular_28", "Oryx ORX-10G-51S5M");
            settings->SetSensorDatabasePath(i % 2 ? "a" : "b");
            settings->GetSensorDatabasePath();
            if (settings->GetProcessingMask().empty()) ++badReads;
        }
    });
    group.run();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(deviceCalls.load(), 0) << "no value reached a bound device";
    EXPECT_EQ(settings->GetDevice(), nullptr);
    const auto internal = iqs::test::SensorSettingsPeer::InternalRoot(*settings);
    EXPECT_EQ(internal->GetSections().size(), 5u);
    EXPECT_EQ(internal->GetSection("Processing")->GetSections().size(), 15u);
}

}  // namespace
