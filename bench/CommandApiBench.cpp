// ReadData and WriteData round trips per second through the Corvane_* exports on an offline connection.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"

namespace {

/// One offline connection for the run of a benchmark.
class OfflineConnection {
public:
    // Zero is passed as the last Corvane_Connect argument. The handle may be null, in which case
    // the benchmarks still call the exports with it.
    OfflineConnection() : handle_(Corvane_Connect("OfflineMode", "", 0)) {}
    // The connection is disconnected only when Corvane_Connect gave a handle, and copying is
    // deleted so the handle is disconnected exactly once.
    ~OfflineConnection() {
        if (handle_ != nullptr) Corvane_Disconnect(handle_);
    }
    OfflineConnection(const OfflineConnection&) = delete;
    OfflineConnection& operator=(const OfflineConnection&) = delete;
    void* handle() const { return handle_; }

private:
    void* handle_;
};

void BM_ReadDataParameter(benchmark::State& state) {
    OfflineConnection connection;
    // A 256-char answer buffer is used, and its size is passed as the limit.
    std::vector<char> answer(256);
    for (auto _ : state) {
        // The same query on every iteration; its result is kept from being optimized away but is
        // not checked.
        const int result = Corvane_ReadData(connection.handle(), "GetExposureTimeMax", answer.data(),
                                            static_cast<int>(answer.size()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetItemsProcessed(state.iterations());
}
// UseRealTime reports wall-clock time, which includes any waiting inside the export.
BENCHMARK(BM_ReadDataParameter)->UseRealTime();

void BM_ReadDataVocabulary(benchmark::State& state) {
    OfflineConnection connection;
    // A 20000-char buffer is used for the long answer.
    std::vector<char> answer(20000);
    for (auto _ : state) {
        const int result =
            Corvane_ReadData(connection.handle(), "GetGetCommands", answer.data(), static_cast<int>(answer.size()));
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    // Each call counts a fixed 19968 bytes, whatever the answer's actual length.
    state.SetBytesProcessed(state.iterations() * 19968);
}
BENCHMARK(BM_ReadDataVocabulary)->UseRealTime();

void BM_WriteDataParameter(benchmark::State& state) {
    OfflineConnection connection;
    for (auto _ : state) {
        // The same setting is written on every iteration, and its result is not checked.
        const int result = Corvane_WriteData(connection.handle(), "SetGain=2");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDataParameter)->UseRealTime();

void BM_WriteDataRefusedValue(benchmark::State& state) {
    OfflineConnection connection;
    for (auto _ : state) {
        // A non-numeric value, so this measures the path that answers a value error.
        const int result = Corvane_WriteData(connection.handle(), "SetGain=abc");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDataRefusedValue)->UseRealTime();

// The same query without the export's task: lookup, dispatch and record copy alone.
void BM_ReadDataDispatch(benchmark::State& state) {
    // Talks to DeviceInterface directly, with its own offline connection, instead of through the
    // Corvane_* exports.
    iqs::commandapi::DeviceInterface connection;
    void* handle = connection.Connect("OfflineMode", "", 0, true);
    std::string answer;
    for (auto _ : state) {
        // Clears the answer so that every call starts from an empty string.
        answer.clear();
        const int result = connection.ReadData(handle, "GetExposureTimeMax", answer);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(answer.data());
    }
    connection.Disconnect(handle);
    state.SetItemsProcessed(state.iterations());
}
// Without UseRealTime, these dispatch benchmarks report CPU time, unlike the export benchmarks
// above.
BENCHMARK(BM_ReadDataDispatch);

void BM_WriteDataDispatch(benchmark::State& state) {
    iqs::commandapi::DeviceInterface connection;
    void* handle = connection.Connect("OfflineMode", "", 0, true);
    for (auto _ : state) {
        const int result = connection.WriteData(handle, "SetGain=2");
        benchmark::DoNotOptimize(result);
    }
    // The handle from Connect is released here, after the timed loop.
    connection.Disconnect(handle);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDataDispatch);

}  // namespace

BENCHMARK_MAIN();
