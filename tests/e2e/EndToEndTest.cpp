// The simulated sensor, Corvane and Pellwick in one process with our Aravis client, inside a private network
// namespace that has only "lo": the board binds its fixed port and Aravis discovery broadcasts.
#include <sys/resource.h>
#include <cstddef>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PellwickShell.h"
#include "RangeClient.h"
#include "SimulatedSensor.h"
#include "sim/SimCameraRegistry.h"
#include "support/DecimalCommaLocale.h"
#include "support/PrivateNetwork.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define E2E_ASAN 1
#endif
#ifdef E2E_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;
using pellwick_client::RangeClient;

constexpr int kCloudTimeoutMs = 120000;
constexpr std::uint32_t kCameraSerial = 17001234;

/// The bridge's console output, readable while the bridge writes it.
class ConsoleLog : public std::streambuf {
public:
    bool waitFor(const std::string& text, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
        return n;
    }

private:
    std::mutex mutex_;  // guards text_
    std::condition_variable changed_;
    std::string text_;
};

/// The simulated sensor as PellwickSim makes it: its stack modes read out the whole small sensor.
pellwick::SimulatedSensor::Options sensorOptions() { return {}; }

/// The simulated sensor with Pellwick running against it on a thread, as PellwickSim runs it.
class Chain {
public:
    Chain() {
        if (::pipe(input_) != 0) throw std::runtime_error("no pipe");
        bridge_ = std::thread([this] {
            pellwick::ShellEnvironment env;
            env.bridge.out = &out_;
            env.bridge.err = &out_;
            env.inputFd = input_[0];
            env.pause = [](std::chrono::milliseconds) {};
            const char* argv[] = {"PellwickSim", "-i", "127.0.0.1"};
            exitCode_ = pellwick::RunPellwick(3, argv, env);
            out_ << "\n[bridge ended]\n" << std::flush;
        });
    }
    ~Chain() { finish(); }

    bool online() { return log_.waitFor("GigeServer is online", std::chrono::seconds(120)); }
    bool ended(std::chrono::seconds timeout) { return log_.waitFor("[bridge ended]", timeout); }
    bool said(const std::string& text, std::chrono::seconds timeout) { return log_.waitFor(text, timeout); }
    std::string console() { return log_.text(); }
    pellwick::SimulatedSensor& sensor() { return sensor_; }

    /// Ends the console input, as Enter does, and joins the bridge. \return its exit code.
    int finish() {
        if (input_[1] >= 0) ::close(std::exchange(input_[1], -1));
        if (bridge_.joinable()) bridge_.join();
        if (input_[0] >= 0) ::close(std::exchange(input_[0], -1));
        return exitCode_;
    }

private:
    pellwick::SimulatedSensor sensor_{sensorOptions()};
    ConsoleLog log_;
    std::ostream out_{&log_};
    int input_[2] = {-1, -1};
    int exitCode_ = -1;
    std::thread bridge_;
};

/// Live heap bytes (under AddressSanitizer its own count, which leaves its quarantine out).
std::size_t heapInUse() {
#ifdef E2E_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;  // blocks in use, the large ones mapped on their own included
#endif
}

using corvane_test::expectPassed;

/// The start of a console and its end, where the warnings of a failing scenario are.
std::string consoleExcerpt(const std::string& console) {
    if (console.size() <= 6000) return console;
    return console.substr(0, 2000) + "\n[...]\n" + console.substr(console.size() - 4000);
}

/// Runs \p scenario with a chain that came online; a chain that did not fails with its console output.
template <class Scenario>
void runChain(Scenario scenario) {
    expectPassed(corvane_test::runInPrivateNetwork([&](std::string& why) {
        Chain chain;
        if (!chain.online()) return why = "the bridge did not come online:\n" + chain.console(), kChildFailed;
        int code = kChildFailed;
        try {
            code = scenario(chain, why);
        } catch (const std::exception& error) {
            why = error.what();
        }
        if (code != kChildPassed) why += "\nbridge console:\n" + consoleExcerpt(chain.console());
        return code;
    }));
}

// The client's point file holds its numbers in the "C" form whatever the process locale, unmeasured points left out.
TEST(RangeClientFileTest, AscNumbersKeepTheCFormUnderADecimalCommaLocale) {
    pellwick_client::Cloud cloud;
    cloud.width = 3;
    cloud.height = 1;
    cloud.xyz = {1.5f, -2.25f, 450.125f, 0.0f, 0.0f, 0.0f, -0.5f, 3.0f, 451.0f};
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!iqs::test::UseDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << "no locale with a decimal comma";
    const bool written = pellwick_client::WriteAsc("cloud.asc", cloud);
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_TRUE(written);
    std::ifstream in("cloud.asc", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "1.5000 -2.2500 450.1250\n-0.5000 3.0000 451.0000\n");
}

TEST(EndToEndTest, DiscoveryFindsTheBridgeAndItsXmlDescribesTheRangeComponent) {
    runChain([](Chain& chain, std::string& why) {
        const auto found = pellwick_client::Discover();
        if (found.size() != 1 || found[0].address != "127.0.0.1")
            return why = "discovery found " + std::to_string(found.size()) + " devices", kChildFailed;
        RangeClient client(found[0].address);
        const std::string xml = client.Xml();
        for (const char* name : {"ComponentSelector", "ComponentEnable", "Coord3D_ABC32f", "TriggerSoftware",
                                 "ExposureTime"})
            if (xml.find(name) == std::string::npos) return why = std::string("the XML lacks ") + name, kChildFailed;
        if (client.Serial().empty()) return why = "no serial number", kChildFailed;
        (void)chain;
        return kChildPassed;
    });
}

TEST(EndToEndTest, ReceivedCloudMatchesTheScene) {
    runChain([](Chain& chain, std::string& why) {
        RangeClient client("127.0.0.1");
        client.SelectRange(true);
        client.Start();
        const auto cloud = client.Trigger(kCloudTimeoutMs);
        client.Stop();
        const auto& options = chain.sensor().options();
        if (cloud.width != options.width || cloud.height != options.height)
            return why = "range part of " + std::to_string(cloud.width) + " x " + std::to_string(cloud.height),
                   kChildFailed;
        if (cloud.intensity.empty()) return why = "no intensity part", kChildFailed;
        const auto d = pellwick_client::CompareWithScene(cloud, pellwick_client::Scene{});
        // Most of the view is measured, the plane within 0.02 mm everywhere away from the sphere; only pixels that
        // straddle the sphere's silhouette are further off.
        if (d.measured < static_cast<long long>(cloud.width) * cloud.height / 2 || d.planePoints < 1000)
            return why = "only " + std::to_string(d.measured) + " points, " + std::to_string(d.planePoints) +
                         " on the plane",
                   kChildFailed;
        if (d.planeLargest > 0.02 || d.median > 0.01)
            return why = "plane off by up to " + std::to_string(d.planeLargest) + " mm, median distance " +
                         std::to_string(d.median) + " mm",
                   kChildFailed;
        return kChildPassed;
    });
}

TEST(EndToEndTest, ExposureTimeWriteReachesTheSimulatedCamera) {
    runChain([](Chain&, std::string& why) {
        const auto camera = sim::SimCameraRegistry::instance().find(kCameraSerial);
        if (!camera) return why = "no simulated camera", kChildFailed;
        RangeClient client("127.0.0.1");
        client.SelectRange(false);
        const double before = camera->settings().exposureMs;
        const double wanted = before > 7.0 ? 4.0 : 8.0;  // milliseconds
        client.SetExposure(wanted * 1000.0);
        // The bridge hands the write to Corvane, which sets the camera on the call.
        for (int i = 0; i < 200 && std::abs(camera->settings().exposureMs - wanted) > 0.05; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = camera->settings().exposureMs;
        if (std::abs(now - wanted) > 0.05)
            return why = "camera exposure " + std::to_string(now) + " ms after writing " + std::to_string(wanted) +
                         " ms (was " + std::to_string(before) + ")",
                   kChildFailed;
        if (std::abs(client.Exposure() / 1000.0 - wanted) > 0.05)
            return why = "ExposureTime reads " + std::to_string(client.Exposure()), kChildFailed;
        return kChildPassed;
    });
}

TEST(EndToEndTest, AClientThatDisconnectsLeavesTheBridgeToTheNext) {
    runChain([](Chain& chain, std::string& why) {
        {
            RangeClient first("127.0.0.1");
            first.SelectRange(false);
            first.Start();
            // Gone with the acquisition started: the destructor stops it and gives up control.
        }
        if (!chain.said("Client is disconnected", std::chrono::seconds(30)))
            return why = "the bridge did not see the client go", kChildFailed;
        RangeClient second("127.0.0.1");
        second.SelectRange(true);
        second.SetExposure(6000.0);
        second.Start();
        second.Stop();
        if (chain.ended(std::chrono::seconds(0))) return why = "the bridge ended", kChildFailed;
        return kChildPassed;
    });
}

TEST(EndToEndTest, ALostSensorEndsTheBridgeWithItsCodeAndTheClientGetsAnError) {
    runChain([](Chain& chain, std::string& why) {
        RangeClient client("127.0.0.1");
        client.SelectRange(false);
        // The board falls silent and drops its connections, as a sensor that lost power.
        corvane_sim::FaultPlan silent;
        silent.silentCommands.insert("*");
        chain.sensor().board().SetFaultPlan(silent);
        chain.sensor().board().CloseConnections();
        if (!chain.ended(std::chrono::seconds(120))) return why = "the bridge did not notice", kChildFailed;
        const int code = chain.finish();
        if (code != pellwick::kExitSensorLost) return why = "exit code " + std::to_string(code), kChildFailed;
        if (chain.console().find("Connection to Lumetra 3D Sensor is lost") == std::string::npos)
            return why = "no message about the lost sensor", kChildFailed;
        try {
            client.SetExposure(7000.0);
        } catch (const std::exception&) {
            return kChildPassed;
        }
        return why = "a write to the ended bridge succeeded", kChildFailed;
    });
}

TEST(EndToEndTest, ManyTriggersInARowDoNotGrowTheHeap) {
    runChain([](Chain&, std::string& why) {
        RangeClient client("127.0.0.1");
        client.SelectRange(true);
        client.Start();
        // The first clouds fill the stack queue, the processor's buffers and the client's stream buffers.
        constexpr int kWarmUp = 5;
        constexpr int kTriggers = 24;
        // A trigger without its cloud names itself; the client's message says where the cloud was lost.
        const auto trigger = [&](const char* phase, int i) {
            try {
                return client.Trigger(kCloudTimeoutMs);
            } catch (const std::exception& error) {
                throw std::runtime_error(std::string(phase) + " trigger " + std::to_string(i + 1) + ": " + error.what());
            }
        };
        for (int i = 0; i < kWarmUp; ++i) trigger("warm-up", i);
        // The server keeps the blocks of its last 250 ms for resends and lets the older go when it sends the next:
        // a block sent after a longer pause leaves exactly one kept, so both counts hold the same history.
        const auto settle = [&](const char* phase) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            trigger(phase, 0);
        };
        settle("settling");
        const std::size_t before = heapInUse();
        long long measured = 0;
        for (int i = 0; i < kTriggers; ++i) measured += trigger("measured", i).Measured();
        settle("closing");
        const std::size_t after = heapInUse();
        client.Stop();
        if (measured == 0) return why = "no points measured", kChildFailed;
        // One range part is 640 x 512 x 12 bytes (4 MB); a leak of any frame buffer shows many times over.
        constexpr std::size_t kAllowed = 2u << 20;
        if (after > before + kAllowed)
            return why = "heap grew by " + std::to_string(after - before) + " bytes over " +
                         std::to_string(kTriggers) + " triggers",
                   kChildFailed;
        if (client.Failures() != 0) return why = "Aravis counted failed buffers", kChildFailed;
        return kChildPassed;
    });
}

}  // namespace
