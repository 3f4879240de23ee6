// Corvane_GetPointCloud on an offline connection that reprocesses a rendered 2448 x 2048 stack of 28 images,
// beside the processor's own run on the same stack with the same settings: the difference is the cost of the
// command-API path (task, checks, copy into the caller's buffers). Also "SaveZMap" of the cloud it keeps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSetup.h"
#include "WholeRun.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"

namespace {

constexpr int kWidth = 2448;
constexpr int kHeight = 2048;
constexpr size_t kPoints = size_t{kWidth} * kHeight;

/// One offline connection holding the rendered stack, its database and the measurement's settings.
struct OfflineConnection {
    OfflineConnection() {
        corvane_sim::OfflineMeasurementOptions options;
        options.phaseSteps = 16;
        options.photometry = sim::Photometry::realistic();
        const bench::TemporaryFolder folder;
        options.databasePath = folder.file("measurement.sdb");
        measurement = corvane_sim::MakeOfflineMeasurement(bench::SensorOfSize(kWidth, kHeight), bench::WholeRunScene(),
                                                          options);
        handle = Corvane_Connect("OfflineMode", "", 0);
        connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle);
        connection->LoadSensorDatabase(options.databasePath);
        const std::string settingsPath = folder.file("settings.xml");
        measurement.settings->Save(settingsPath);
        connection->Settings()->Load(settingsPath);
        Corvane_WriteData(handle, "SetCameraMode=1");
        connection->SetLastImageStack(measurement.stack);
    }
    ~OfflineConnection() {
        connection.reset();
        Corvane_Disconnect(handle);
    }

    corvane_sim::OfflineMeasurement measurement;
    void* handle = nullptr;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection;
};

OfflineConnection& Connection() {
    static OfflineConnection connection;
    return connection;
}

void BM_ProcessorAlone(benchmark::State& state) {
    OfflineConnection& c = Connection();
    const std::shared_ptr<iqs::IPointCloudProcessor> processor = c.connection->Processor();
    processor->SetConfidenceComputation(false);
    for (auto _ : state) {
        const std::shared_ptr<iqs::IPointCloud> cloud = processor->Process(c.measurement.stack, c.connection->Settings());
        benchmark::DoNotOptimize(cloud.get());
    }
}

// Arg: 0 normal mode with intensity, 1 "XYZIC" with intensity and confidence.
void BM_GetPointCloud(benchmark::State& state) {
    OfflineConnection& c = Connection();
    std::vector<double> xyz(3 * kPoints);
    std::vector<uint16_t> intensity(kPoints);
    std::vector<float> confidence(kPoints);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), confidence.data()};
    const bool confidenceMode = state.range(0) != 0;
    const int size = static_cast<int>((confidenceMode ? 30 : 26) * kPoints);
    for (auto _ : state) {
        const int result = Corvane_GetPointCloud(c.handle, &buffers, size, confidenceMode ? "XYZIC" : nullptr, 60000);
        if (result != CommandApiResult_Ok) {
            state.SkipWithError("Corvane_GetPointCloud failed");
            break;
        }
        benchmark::DoNotOptimize(xyz.data());
    }
    state.counters["clouds_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// "SaveZMap" of the kept cloud of the stack: the resampling through the lens undistortion and the 16-bit TIFF.
void BM_SaveZMap(benchmark::State& state) {
    OfflineConnection& c = Connection();
    std::vector<double> xyz(3 * kPoints);
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    if (Corvane_GetPointCloud(c.handle, &buffers, static_cast<int>(24 * kPoints), nullptr, 60000) !=
        CommandApiResult_Ok) {
        state.SkipWithError("Corvane_GetPointCloud failed");
        return;
    }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("corvane-bench-zmap-" + std::to_string(::getpid()) + ".tif");
    const std::string command = "SaveZMap=" + path.string();
    for (auto _ : state) {
        if (Corvane_WriteData(c.handle, command.c_str()) != CommandApiResult_Ok) {
            state.SkipWithError("SaveZMap failed");
            break;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPoints));
}

BENCHMARK(BM_ProcessorAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetPointCloud)->Arg(0)->Arg(1)->ArgName("confidence")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SaveZMap)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
