// What the per-stage benchmarks share: their sizes and timing, inputs made once per size, the counters.
#pragma once

#include <cstdint>
#include <tuple>

#include <opencv2/core.hpp>

#include <benchmark/benchmark.h>

#include "WholeRun.h"

namespace bench {

/// Binned 1224 x 1024 with 16 images (4 phase steps) and full 2448 x 2048 with 28 (16 steps), each on one thread,
/// two and every core; arguments width, height, images, threads; timed as the whole runs.
inline void StageSizes(benchmark::internal::Benchmark* b) {
    for (const auto& [width, height, images] : {std::tuple{1224, 1024, 16}, std::tuple{2448, 2048, 28}})
        for (const int threads : {1, 2, AllCores()}) b->Args({width, height, images, threads});
    b->ArgNames({"width", "height", "images", "threads"});
    WholeRunTiming(b);
}

/// One stage benchmark's inputs (a type with a member stackBytes) and arguments.
template <class Inputs>
struct StageSetup {
    const Inputs& in;
    int width;
    int height;
    int threads;
};

/// \brief The setup of a benchmark with StageSizes arguments; \p inputsFor(width, height, images) makes or finds
/// the inputs of a size.
template <class Inputs>
StageSetup<Inputs> BeginStage(benchmark::State& state, const Inputs& (*inputsFor)(int, int, int)) {
    const int width = int(state.range(0)), height = int(state.range(1)), images = int(state.range(2));
    return {inputsFor(width, height, images), width, height, int(state.range(3))};
}

/// Pixels and stack bytes processed.
template <class Inputs>
void FinishStage(benchmark::State& state, const StageSetup<Inputs>& s) {
    state.SetItemsProcessed(int64_t(state.iterations()) * s.width * s.height);
    state.SetBytesProcessed(int64_t(state.iterations()) * s.in.stackBytes);
}

/// Copies \p from into \p to outside the timed part: the input a stage changes in place, fresh for every pass.
inline void Restore(benchmark::State& state, const cv::Mat& from, cv::Mat& to) {
    state.PauseTiming();
    from.copyTo(to);
    state.ResumeTiming();
}

}  // namespace bench
