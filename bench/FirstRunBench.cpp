// The first Process of a process beside the steady state: each measurement runs in a fresh child process (this
// program started again), which renders the measurement, times its first run and then the fastest of a few more.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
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

// Memory that a process has just freed is far cheaper to fault in for a few seconds (on virtual machines whose
// host takes freed memory back, the difference is tenfold and more): a child starts this long after the last one.
constexpr std::chrono::seconds kSettle{5};

// Starts this program again with \p args after the child flag and its pipe, and reads \p size bytes of its
// answer into \p out; false when the child fails or answers short. A fresh process inherits no OpenMP pool, no
// allocator cache and no memory of the parent's.
bool RunChild(const char* flag, const std::vector<std::string>& args, void* out, size_t size, int& status) {
    std::this_thread::sleep_for(kSettle);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::vector<std::string> words{"FirstRunBench", flag, std::to_string(pipeEnds[1])};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    const bool read = child > 0 && ::read(pipeEnds[0], out, size) == static_cast<ssize_t>(size);
    ::close(pipeEnds[0]);
    status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return read;
}

// Args: filters (0 off, 1 default), threads. The iteration time is the first run of a fresh process; "steady_ms"
// the fastest later one.
void BM_FirstProcess(benchmark::State& state) {
    ChildTimes last;
    for (auto _ : state) {
        ChildTimes times;
        int status = 0;
        const bool read = RunChild(kChildFlag, {std::to_string(state.range(0)), std::to_string(state.range(1))},
                                   &times, sizeof times, status);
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

constexpr const char* kFreshChildFlag = "--fresh-memory-child";
// As much fresh memory as the first run of the 2448 x 2048 measurement takes.
constexpr size_t kFreshBytes = size_t{191} << 20;

// Seconds to fault in kFreshBytes of huge-page memory on \p threads threads, as the allocator does for a new block.
double FaultIn(int threads) {
    void* block = std::aligned_alloc(size_t{2} << 20, kFreshBytes);
    if (block == nullptr) return 0.0;
    iqs::HugePageMatAllocator::AdviseHugePages(block, kFreshBytes);
    const double start = Now();
    iqs::HugePageMatAllocator::Prefault(block, kFreshBytes, threads);
    static_cast<unsigned char*>(block)[kFreshBytes - 1] = 1;  // faulted in on one thread when Prefault is refused
    const double seconds = Now() - start;
    std::free(block);
    return seconds;
}

// The child's side of BM_FreshMemory: the memory of a new process, then the same amount again once it was freed.
[[noreturn]] void FreshChildMain(int out, int threads) {
    double times[2] = {FaultIn(threads), 0.0};
    times[1] = FaultIn(threads);
    const bool written = ::write(out, times, sizeof times) == static_cast<ssize_t>(sizeof times);
    ::_exit(written ? 0 : 1);
}

// What fresh memory costs on this machine, against which the first run's extra time is measured. Arg: threads.
// The iteration time is faulting in kFreshBytes of memory new to a fresh process; "again_ms" the same amount once
// the process has freed it (memory the system has just had in use).
void BM_FreshMemory(benchmark::State& state) {
    double again = 0.0;
    for (auto _ : state) {
        double times[2] = {};
        int status = 0;
        if (!RunChild(kFreshChildFlag, {std::to_string(state.range(0))}, times, sizeof times, status) ||
            times[0] <= 0.0) {
            state.SkipWithError(("the child process failed, status " + std::to_string(status)).c_str());
            break;
        }
        state.SetIterationTime(times[0]);
        again = times[1];
    }
    state.counters["again_ms"] = again * 1e3;
    state.counters["MiB"] = double(kFreshBytes >> 20);
}

BENCHMARK(BM_FreshMemory)
    ->ArgsProduct({{1, 2, bench::AllCores()}})
    ->ArgNames({"threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
    // --fresh-memory-child <pipe> <threads>
    if (argc == 4 && std::string(argv[1]) == kFreshChildFlag) FreshChildMain(std::atoi(argv[2]), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
