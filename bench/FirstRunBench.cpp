// The first Process of a process beside the steady state: each measurement runs in a fresh child process (this
// program started again), which renders the measurement, times its first run and then the fastest of a few more.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "WholeRun.h"
#include "core/HugePageMatAllocator.h"

namespace {

constexpr const char* kChildFlag = "--first-run-child";

struct ChildTimes {
    double first = 0.0;   // seconds
    double steady = 0.0;  // seconds, the fastest later run
    double firstFaults = 0.0;   // page faults of the first run
    double steadyFaults = 0.0;  // page faults of the last run
    double firstFresh = 0.0;    // MiB of large buffers the first run took fresh from the system
    double steadyFresh = 0.0;   // the same for the last run
};

double FreshMiB() { return double(iqs::HugePageMatAllocator::Statistics().freshBytes) / double(1 << 20); }

double PageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt + usage.ru_majflt);
}

// Seconds on the monotonic clock (the one `perf record -k CLOCK_MONOTONIC` stamps its samples with).
double Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Times one run; the run's start and end go to the standard error, so that a profile can be cut to it.
double RunOnce(iqs::IPointCloudProcessor& processor, const corvane_sim::OfflineMeasurement& m) {
    const double start = Now();
    const std::shared_ptr<iqs::IPointCloud> cloud = processor.Process(m.stack, m.settings);
    benchmark::DoNotOptimize(cloud.get());
    const double end = Now();
    std::fprintf(stderr, "run %.6f,%.6f\n", start, end);
    return end - start;
}

// The child's work: a new processor, its first run, then steady runs (each by a new processor as well, so that
// buffers kept across processor objects count).
[[noreturn]] void Child(int out, const corvane_sim::OfflineMeasurement& m, int steadyRuns) {
    ChildTimes times;
    try {
        {
            iqs::PointCloudProcessor first;
            const double faults = PageFaults();
            const double fresh = FreshMiB();
            times.first = RunOnce(first, m);
            times.firstFaults = PageFaults() - faults;
            times.firstFresh = FreshMiB() - fresh;
        }
        times.steady = 1e9;
        for (int k = 0; k < steadyRuns; ++k) {
            iqs::PointCloudProcessor next;
            const double faults = PageFaults();
            const double fresh = FreshMiB();
            times.steady = std::min(times.steady, RunOnce(next, m));
            times.steadyFaults = PageFaults() - faults;
            times.steadyFresh = FreshMiB() - fresh;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "first run: %s\n", e.what());
        times = {};
    } catch (...) {
        times = {};
    }
    const bool written = ::write(out, &times, sizeof times) == static_cast<ssize_t>(sizeof times);
    ::_exit(written ? 0 : 1);
}

// The child's side: renders the measurement, sets the run's filters (\p filters 0 off, 1 default) and threads.
[[noreturn]] void ChildMain(int out, int filters, int threads, int steadyRuns) {
    const corvane_sim::OfflineMeasurement& m = bench::MeasurementOfSize(2448, 2048, 28);
    m.settings->Set("Test:NumThreads", std::to_string(threads));
    m.settings->Set("Processing:FilterOrder", "SOR/FOutliers/PMedian/MSAL2");
    for (const char* name : bench::kFilterNames) m.settings->Set(std::string("Processing/") + name + ":Enabled", "0");
    if (filters != 0)
        for (const char* name : bench::kDefaultFilters)
            m.settings->Set(std::string("Processing/") + name + ":Enabled", "1");
    Child(out, m, steadyRuns);
}

// Args: filters (0 off, 1 default), threads. The iteration time is the first run of a fresh process (this program
// started again, so that no OpenMP pool or allocator cache is inherited); "steady_ms" the fastest later one.
void BM_FirstProcess(benchmark::State& state) {
    ChildTimes last;
    for (auto _ : state) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            const std::string fd = std::to_string(pipeEnds[1]);
            const std::string filters = std::to_string(state.range(0));
            const std::string threads = std::to_string(state.range(1));
            ::execl("/proc/self/exe", "FirstRunBench", kChildFlag, fd.c_str(), filters.c_str(), threads.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        ChildTimes times;
        const bool read = child > 0 && ::read(pipeEnds[0], &times, sizeof times) == static_cast<ssize_t>(sizeof times);
        ::close(pipeEnds[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        if (!read || times.first <= 0.0) {
            state.SkipWithError(("the child process failed, status " + std::to_string(status)).c_str());
            break;
        }
        state.SetIterationTime(times.first);
        last = times;
    }
    state.counters["steady_ms"] = last.steady * 1e3;
    state.counters["first_faults"] = last.firstFaults;
    state.counters["steady_faults"] = last.steadyFaults;
    state.counters["first_fresh_MiB"] = last.firstFresh;
    state.counters["steady_fresh_MiB"] = last.steadyFresh;
}

BENCHMARK(BM_FirstProcess)
    ->ArgsProduct({{0, 1}, {1, 2, bench::AllCores()}})
    ->ArgNames({"filters", "threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

int main(int argc, char** argv) {
    // The child: --first-run-child <pipe> <filters> <threads> [<steady runs>, 5 unless given]
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == kChildFlag)
        ChildMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
