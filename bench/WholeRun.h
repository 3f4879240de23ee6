// Whole reconstruction runs for the benchmarks: a rendered measurement per camera size, made once, and the timed
// loop over IPointCloudProcessor::Process.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSetup.h"
#include "corvane/IPointCloudProcessor.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/OfflineMeasurement.h"

namespace bench {

/// The scene of every whole run: a sphere of 60 mm radius on a plane at 480 mm, with the renderer's noise.
inline sim::Scene WholeRunScene() { return sim::Scene::sphereOnPlane(480.0, 60.0); }

/// The standard sensor at \p width x \p height (2448 x 2048 is its own size; others are binned).
inline sim::SimSensor SensorOfSize(int width, int height) {
    const sim::SimSensor standard = sim::SimSensor::standard();
    return width == standard.camera().width() && height == standard.camera().height()
               ? standard
               : standard.resampled(width, height);
}

/// The filters a run may enable, and those a new device has on ("SOR/FOutliers/PMedian/MSAL2", FOutliers and
/// PMedian with their default parameters).
inline const char* const kFilterNames[] = {"SOR", "FOutliers", "PMedian", "MSAL2", "Mean", "Median", "MSAL"};
inline const char* const kDefaultFilters[] = {"FOutliers", "PMedian"};

/// \brief A rendered measurement of WholeRunScene() at \p width x \p height with \p images images (16: 4 phase
/// steps, 28: 16), made once per size and kept for the process. Its database file lives in a temporary folder
/// only while the settings load it.
inline const corvane_sim::OfflineMeasurement& MeasurementOfSize(int width, int height, int images) {
    static std::map<std::vector<int>, corvane_sim::OfflineMeasurement> cache;
    const std::vector<int> key{width, height, images};
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    corvane_sim::OfflineMeasurementOptions options;
    options.phaseSteps = images == 28 ? 16 : 4;
    options.photometry = sim::Photometry::realistic();
    const TemporaryFolder folder;
    options.databasePath = folder.file("measurement.sdb");
    corvane_sim::OfflineMeasurement measurement =
        corvane_sim::MakeOfflineMeasurement(SensorOfSize(width, height), WholeRunScene(), options);
    return cache.emplace(key, std::move(measurement)).first->second;
}

/// \brief Times Process of the measurement of \p width x \p height with \p images images, with the default filters
/// (\p defaultFilters) or none, on \p threads threads ("Test:NumThreads"). The counter "points" is the valid-point
/// count of the last run.
inline void TimeWholeRun(benchmark::State& state, int width, int height, int images, bool defaultFilters,
                         int threads) {
    const corvane_sim::OfflineMeasurement& m = MeasurementOfSize(width, height, images);
    m.settings->Set("Test:NumThreads", std::to_string(threads));
    m.settings->Set("Processing:FilterOrder", "SOR/FOutliers/PMedian/MSAL2");
    for (const char* name : kFilterNames) m.settings->Set(std::string("Processing/") + name + ":Enabled", "0");
    if (defaultFilters)
        for (const char* name : kDefaultFilters) m.settings->Set(std::string("Processing/") + name + ":Enabled", "1");
    const std::shared_ptr<iqs::IPointCloudProcessor> processor = std::make_shared<iqs::PointCloudProcessor>();
    long long points = 0;
    for (auto _ : state) {
        const std::shared_ptr<iqs::IPointCloud> cloud = processor->Process(m.stack, m.settings);
        points = cloud->GetNumberOfValidPoints();
        benchmark::DoNotOptimize(cloud.get());
    }
    state.counters["points"] = double(points);
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
    state.SetBytesProcessed(int64_t(state.iterations()) * width * height * images * int64_t(sizeof(uint16_t)));
}

/// Every core of the machine (at least 1).
inline int AllCores() { return std::max(1, int(std::thread::hardware_concurrency())); }

/// Milliseconds of wall time, the CPU column the whole process's; with repetitions, the fastest one as "min".
inline void WholeRunTiming(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

}  // namespace bench
