// Pellwick's feature reads as GigE Vision clients meet them over loopback, against the simulated sensor in this
// process: a controller's plain read, its read-back after a selector write, both with other clients reading beside
// it, and a read after each frame of a range acquisition. The program first moves itself into a private network
// namespace with only "lo": the simulated board binds the sensor's fixed port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "BenchSetup.h"
#include "CMainClass.h"
#include "SimulatedSensor.h"
#include "gige/GevServerOptions.h"
#include "gige/GvcpTestClient.h"
#include "support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using gige_test::GvcpTestClient;

/// The simulated sensor and the bridge connected to it, online on 127.0.0.1 at an ephemeral GVCP port, with a folder
/// of its own for what the sensor connection writes; built once for every benchmark of the run.
class Bridge {
public:
    Bridge() : sensor_(pellwick::SimulatedSensor::Options{}) {
        pellwick::BridgeEnvironment environment;
        environment.out = &console_;
        environment.err = &console_;
        environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
        // The sensor database downloaded from the sensor goes next to the program: the run's own folder.
        environment.programPath = [this] { return folder_.file("Pellwick"); };
        environment.cameraFactory = [this] {
            GevServerOptions options;
            options.controlPort = 0;
            options.defaultAddress = "127.0.0.1";
            options.receiveBroadcast = false;
            options.interfaceAddresses = {"127.0.0.1"};
            options.heartbeatTimeout = 60s;
            options.pollInterval = 5ms;
            auto camera = createNetworkCamera(options);
            camera_ = camera.get();
            return std::unique_ptr<CGevCamera>(std::move(camera));
        };
        main_ = std::make_unique<pellwick::CMainClass>(environment);
        const auto start = std::chrono::steady_clock::now();
        if (!main_->ConnectSensor(sensor_.options().address, "")) {
            failure_ = "ConnectSensor(\"" + sensor_.options().address + "\") failed";
        } else if (!main_->BuildFeatureModel("127.0.0.1", -1) || !camera_->isOnline()) {
            failure_ = "BuildFeatureModel(\"127.0.0.1\", -1) did not bring the bridge online";
        } else {
            pugi::xml_document document;
            document.load_string(camera_->genicamXml().c_str());
            for (const auto node : document.child("RegisterDescription").children())
                if (node.child("Address"))
                    addresses_[node.attribute("Name").value()] =
                        static_cast<std::uint32_t>(std::stoul(node.child_value("Address"), nullptr, 16));
            controller_ = client();
            if (!controller_->takeControl()) failure_ = "the controller's write of the control register was refused";
        }
        if (!failure_.empty()) failure_ += " after " + bench::SecondsSince(start) + "; the bridge's console:\n" + console();
    }
    ~Bridge() { main_.reset(); }

    /// Why the bridge did not come up; empty when it did.
    const std::string& failure() const { return failure_; }
    std::string console() const {
        std::lock_guard lock(main_->outputMutex);
        return console_.str();
    }
    pellwick::CMainClass& main() { return *main_; }
    std::uint32_t address(const std::string& reg) const {
        const auto it = addresses_.find(reg);
        return it != addresses_.end() ? it->second : 0;
    }
    std::unique_ptr<GvcpTestClient> client() const {
        auto c = std::make_unique<GvcpTestClient>(camera_->controlPort());
        c->answerWait = 10s;
        return c;
    }
    GvcpTestClient& controller() { return *controller_; }

private:
    bench::TemporaryFolder folder_;
    pellwick::SimulatedSensor sensor_;
    std::ostringstream console_;
    CGevNetworkCamera* camera_ = nullptr;
    std::unique_ptr<pellwick::CMainClass> main_;
    std::map<std::string, std::uint32_t> addresses_;
    std::unique_ptr<GvcpTestClient> controller_;
    std::string failure_;
};

/// The bridge of every benchmark, built by the first one that runs (none when the filter selects none of them).
std::unique_ptr<Bridge> built;

Bridge& bridge() {
    if (!built) built = std::make_unique<Bridge>();
    return *built;
}

/// Clients that read features back to back on threads of their own until destroyed, counting their answers.
class Readers {
public:
    Readers(Bridge& b, int count) {
        const std::uint32_t features[] = {b.address("regExposureTime"), b.address("regLightBrightness"),
                                          b.address("regScan3dCoordinateScale"), b.address("regGain")};
        const std::uint16_t lengths[] = {4, 8, 4, 4};
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, client = b.client(), i, features, lengths] {
                for (int n = i; !stop_; ++n) {
                    const auto ack = client->readMem(features[n % 4], lengths[n % 4]);
                    if (ack && ack->status == 0)
                        ++answered_;
                    else if (ack && ack->status == GEV_STATUS_BUSY)
                        ++busy_;
                    else
                        ++failed_;
                }
            });
        }
    }
    ~Readers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    std::int64_t answered() const { return answered_; }
    std::int64_t busy() const { return busy_; }
    std::int64_t failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> answered_{0};
    std::atomic<std::int64_t> busy_{0};
    std::atomic<std::int64_t> failed_{0};
    std::vector<std::thread> threads_;
};

// The controller reads Scan3dCoordinateScale (arg 0 = 0), or first writes Scan3dCoordinateSelector and then reads it
// back (arg 0 = 1), with arg 1 other clients reading beside it. Items are the controller's cycles; the counters give
// the median of its reads, what the other clients were answered per second (without BUSY, and BUSY) and how many of
// their reads failed otherwise.
void BM_ControllerRead(benchmark::State& state) {
    Bridge& b = bridge();
    if (!b.failure().empty()) {
        state.SkipWithError(("the setup failed: " + b.failure()).c_str());
        return;
    }
    const bool selectorWrite = state.range(0) != 0;
    GvcpTestClient& controller = b.controller();
    const std::uint32_t selector = b.address("regScan3dCoordinateSelector");
    const std::uint32_t scale = b.address("regScan3dCoordinateScale");
    std::vector<double> readMs;
    std::int64_t failures = 0;
    Readers readers(b, static_cast<int>(state.range(1)));
    const auto start = std::chrono::steady_clock::now();
    const auto answeredBefore = readers.answered();
    const auto busyBefore = readers.busy();
    const auto failedBefore = readers.failed();
    std::uint32_t axis = 0;
    for (auto _ : state) {
        if (selectorWrite) {
            axis = (axis + 1) % 3;
            std::vector<std::uint8_t> value;
            gige_test::put32(value, axis);
            const auto written = controller.writeMem(selector, value);
            if (!written || written->status != 0) ++failures;
        }
        const auto readStart = std::chrono::steady_clock::now();
        const auto ack = controller.readMem(scale, 4);
        readMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - readStart).count());
        if (!ack || ack->status != 0) ++failures;
        benchmark::DoNotOptimize(ack);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto answered = readers.answered() - answeredBefore;
    const auto busy = readers.busy() - busyBefore;
    const auto readerFailures = readers.failed() - failedBefore;
    std::nth_element(readMs.begin(), readMs.begin() + static_cast<std::ptrdiff_t>(readMs.size() / 2), readMs.end());
    state.SetItemsProcessed(state.iterations());
    state.counters["read_median_ms"] = readMs.empty() ? 0.0 : readMs[readMs.size() / 2];
    state.counters["failed"] = static_cast<double>(failures);
    state.counters["readers_reads_per_s"] = static_cast<double>(answered) / seconds;
    state.counters["readers_busy_per_s"] = static_cast<double>(busy) / seconds;
    state.counters["readers_failed"] = static_cast<double>(readerFailures);
    state.SetLabel(selectorWrite ? "selector write, read-back" : "plain read");
}

BENCHMARK(BM_ControllerRead)
    ->ArgNames({"selector_write", "readers"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({0, 13})
    ->Args({1, 13})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// Counts the times \p text occurs in \p in.
std::int64_t occurrences(const std::string& in, const std::string& text) {
    std::int64_t n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
    return n;
}

// Waits for the trailer of the next block on \p stream. \return false when none came within the wait.
bool nextBlockEnd(const gige_test::UdpSocket& stream) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto packet = stream.receive(1s);
        if (packet && packet->size() > 4 && ((*packet)[4] & 0x7F) == 2) return true;
    }
    return false;
}

// A free-running range acquisition, multi-exposure off (arg 0 = 0) or on (1), and a controller that reads
// ExposureTime after each frame, as a program showing the exposure beside each cloud. Items are frames; the
// counters give the median of the reads and the descriptor fetches per frame.
void BM_ReadAfterRangeFrame(benchmark::State& state) {
    auto& b = bridge();
    if (!b.failure().empty()) {
        state.SkipWithError(("the setup failed: " + b.failure()).c_str());
        return;
    }
    GvcpTestClient& controller = b.controller();
    const auto set = [&](const std::string& feature, std::uint32_t value) {
        std::vector<std::uint8_t> bytes;
        gige_test::put32(bytes, value);
        const auto ack = controller.writeMem(b.address("reg" + feature), bytes);
        return ack && ack->status == 0;
    };
    const auto setRegister = [&](std::uint32_t address, std::uint32_t value) {
        const auto ack = controller.writeReg(address, value);
        return ack && ack->status == 0;
    };
    gige_test::UdpSocket stream;
    const bool multiExposure = state.range(0) != 0;
    if (!setRegister(0x0D18, 0x7F000001) || !setRegister(0x0D00, stream.port()) || !setRegister(0x0D24, 0x40) ||
        !set("ComponentSelector", 2) || !set("ComponentEnable", 1) || !set("TriggerMode", 0) ||
        !set("MultiExposure", multiExposure ? 1 : 0)) {
        state.SkipWithError(("the range acquisition could not be set up:\n" + b.console()).c_str());
        return;
    }
    const std::uint32_t exposure = b.address("regExposureTime");
    b.main().consoleDebug = true;
    std::vector<double> readMs;
    std::int64_t failures = 0;
    const auto fetchesBefore = occurrences(b.console(), "\nUpdating Data\n");
    if (!set("AcquisitionStart", 1)) state.SkipWithError("AcquisitionStart was refused");
    for (auto _ : state) {
        if (!nextBlockEnd(stream)) {
            state.SkipWithError(("no range frame within 60 s:\n" + b.console()).c_str());
            break;
        }
        const auto readStart = std::chrono::steady_clock::now();
        const auto ack = controller.readMem(exposure, 4);
        const auto took = std::chrono::steady_clock::now() - readStart;
        readMs.push_back(std::chrono::duration<double, std::milli>(took).count());
        if (!ack || ack->status != 0) ++failures;
    }
    const auto fetches = occurrences(b.console(), "\nUpdating Data\n") - fetchesBefore;
    if (!set("AcquisitionStop", 1) || !set("MultiExposure", 0)) ++failures;
    b.main().consoleDebug = false;
    std::nth_element(readMs.begin(), readMs.begin() + static_cast<std::ptrdiff_t>(readMs.size() / 2), readMs.end());
    state.SetItemsProcessed(state.iterations());
    state.counters["read_median_ms"] = readMs.empty() ? 0.0 : readMs[readMs.size() / 2];
    state.counters["read_max_ms"] = readMs.empty() ? 0.0 : *std::max_element(readMs.begin(), readMs.end());
    state.counters["fetches_per_frame"] = static_cast<double>(fetches) / static_cast<double>(state.iterations());
    state.counters["failed"] = static_cast<double>(failures);
    state.SetLabel(multiExposure ? "multi-exposure on" : "multi-exposure off");
}

BENCHMARK(BM_ReadAfterRangeFrame)
    ->ArgNames({"multi_exposure"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!corvane_test::enterPrivateNetwork(why) || !corvane_test::loopbackOnly(why)) {
        std::printf("BridgeReadBackBench skipped: %s\n", why.c_str());
        return bench::kSkipped;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string failure = built ? built->failure() : std::string();
    built.reset();
    if (failure.empty()) return 0;
    std::fprintf(stderr, "BridgeReadBackBench: the setup failed: %s\n", failure.c_str());
    return 1;
}
