// The measurement road through Corvane_* against a simulated 2448 x 2048 Spinnaker sensor: trigger to filled
// point-cloud buffers, the cloud call alone, and the processor's own Process time for the same stack.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSetup.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSensor.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 2448;
constexpr int kHeight = 2048;
constexpr int kPoints = kWidth * kHeight;
constexpr int kCloudBytes = 26 * kPoints;  // xyz and intensity
constexpr int kTimeoutMs = 60000;
constexpr int kConnectMs = 10000;
constexpr std::uint32_t kCameraSerial = 17009001;

std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

/// One sensor for the whole program: camera, board, the database file in a folder of the run's own, and the
/// connection measuring in 3D once Measure has run.
class Sensor {
public:
    Sensor() : sensor_(sim::SimSensor::small(kWidth, kHeight)) {
        sim::SimCameraRegistry::instance().clear();
        sim::SimCameraConfig config;
        config.sdk = sim::SimSdk::Spinnaker;
        config.model = "Oryx ORX-10G-51S5M";
        config.serial = kCameraSerial;
        config.interface = sim::SimInterface::GigE;
        config.sensorWidth = kWidth;
        config.sensorHeight = kHeight;
        sim::SimSceneSource source;
        source.sensor = sensor_;
        source.scene = sim::Scene::sphereOnPlane(480.0, 60.0);
        source.gcOffset = 52;  // the settings' "gc_offset"
        config.source = source;
        camera_ = sim::SimCameraRegistry::instance().add(config);

        board_ = std::make_unique<corvane_sim::SimProjectorBoard>();
        const std::string order = "SIM" + std::to_string(sensor_.identity().sensorModel);
        const std::string serial = std::to_string(sensor_.identity().serialNumber);
        const std::string size = element("width", std::to_string(kWidth)) + element("height", std::to_string(kHeight));
        std::string modes;
        for (int mode = 1; mode <= 6; ++mode) modes += element("mode" + std::to_string(mode), size);
        board_->SetFactorySettings("<?xml version=\"1.0\"?>\n<device><factory><camera>" +
                                   element("serialnumber", std::to_string(config.serial)) + element("mode1", size) +
                                   element("mode2", size) + "</camera>" + element("stackacquisitionmode", modes) +
                                   "</factory><general>" + element("ordernumber", order) +
                                   element("serialnumber", serial) + "<hardwareversion>" +
                                   element("general", "3.5.3") + "</hardwareversion></general></device>");
        board_->SetUserSettings(
            "<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current></ledpower><gain><current>0"
            "</current></gain><exposuretime><current>5000</current></exposuretime></settings></device>");
        databaseFile_ = folder_.file("SDB_" + order + "_" + serial + ".bin");
        const auto database = corvane_sim::SensorDatabaseWriter::WriteFile(
            corvane_sim::DatabaseContent(sensor_, true, kCameraSerial), databaseFile_);
        board_->SetSensorDatabase(database.bytes);
        board_->AttachCamera(camera_);

        iqs::SerialPortSpinOptions options;
        options.findDeviceTimeout = 10s;
        options.watchdogIdle = 60000ms;
        options.localAddresses = {"127.0.0.1"};
        options.broadcastAddress = "127.0.0.1";
        options.devicePort = board_->UdpPort();
        options.hostPort = 0;
        options.defaultBoardAddress = "127.0.0.1";
        options.defaultBoardPort = std::to_string(board_->TcpPort());
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
    }
    ~Sensor() {
        if (handle_ != nullptr) {
            Corvane_WriteData(handle_, "SetAcquisitionStart=0");
            connection_.reset();
            Corvane_Disconnect(handle_);
        }
        iqs::Terminate();
        board_.reset();
        camera_.reset();
        sim::SimCameraRegistry::instance().clear();
    }
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    /// \brief Connects and measures the first point cloud as a host does: the sensor database, 3D mode, the
    /// acquisition, a trigger and its cloud. Throws std::runtime_error naming the call that failed, its answer and
    /// the time waited.
    void Measure() {
        const std::string port = std::to_string(board_->TcpPort());
        const auto start = std::chrono::steady_clock::now();
        handle_ = Corvane_Connect("127.0.0.1", port.c_str(), kConnectMs);
        if (handle_ == nullptr)
            throw std::runtime_error("Corvane_Connect(\"127.0.0.1\", \"" + port + "\") found no sensor after " +
                                     bench::SecondsSince(start));
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        for (const std::string& command : {"SetLoadSdb=" + databaseFile_, std::string("SetCameraMode=1"),
                                          std::string("SetAcquisitionStart=1")})
            bench::Require("\"" + command + "\"", [&] { return Corvane_WriteData(handle_, command.c_str()); });
        // The first trigger would render the camera's frames within the grabber's 10 s wait for a frame, longer
        // than a busy machine may take: they are rendered first, and every trigger copies them from the cache.
        board_->RenderSequenceAhead();
        bench::Require("\"SetTriggerSoftware\"", [&] { return Trigger(); });
        bench::Require("Corvane_GetPointCloud", [&] { return Cloud(); });
    }

    int Trigger() { return Corvane_WriteData(handle_, "SetTriggerSoftware"); }
    int Cloud() {
        PointCloudBuffers buffers{xyz_.data(), intensity_.data(), nullptr};
        return Corvane_GetPointCloud(handle_, &buffers, kCloudBytes, nullptr, kTimeoutMs);
    }
    iqs::commandapi::DeviceInterface& Connection() { return *connection_; }
    /// What Corvane_GetPointCloud writes after processing: the doubles and the texture of the newest cloud.
    void CopyLastCloud(iqs::commandapi::DeviceInterface& connection) {
        const std::shared_ptr<iqs::IPointCloud> cloud = connection.LastPointCloud();
        cloud->GetDataBuffer2(xyz_.data());
        cloud->GetTexture()->GetDataBufferCopy(intensity_.data());
        benchmark::ClobberMemory();
    }

private:
    bench::TemporaryFolder folder_;
    sim::SimSensor sensor_;
    std::shared_ptr<sim::SimCameraModel> camera_;
    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
    std::string databaseFile_;
    void* handle_ = nullptr;
    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
    std::vector<double> xyz_ = std::vector<double>(3 * static_cast<size_t>(kPoints));
    std::vector<uint16_t> intensity_ = std::vector<uint16_t>(static_cast<size_t>(kPoints));
};

/// The sensor of every benchmark, set up by the first one that runs (none when the filter selects none of them);
/// when that fails, setupFailure says why and every benchmark fails with it.
std::unique_ptr<Sensor> connected;
std::string setupFailure;

Sensor* SensorFor(benchmark::State& state) {
    if (!connected && setupFailure.empty()) {
        try {
            auto sensor = std::make_unique<Sensor>();
            sensor->Measure();
            connected = std::move(sensor);
        } catch (const std::exception& error) {
            setupFailure = std::string("the setup failed: ") + error.what();
        }
    }
    if (!connected) state.SkipWithError(setupFailure.c_str());
    return connected.get();
}

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Fails the benchmark, naming \p what and its answer, when that is not 0. \return whether it was 0.
bool Check(benchmark::State& state, const char* what, int answer) {
    if (answer != 0) state.SkipWithError((std::string(what) + " answered " + std::to_string(answer)).c_str());
    return answer == 0;
}

/// "SetTriggerSoftware" then Corvane_GetPointCloud: the host's whole road per cloud.
void BM_TriggerToBuffers(benchmark::State& state) {
    Sensor* sensor = SensorFor(state);
    if (sensor == nullptr) return;
    double triggerMs = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!Check(state, "\"SetTriggerSoftware\"", sensor->Trigger())) break;
        triggerMs += milliseconds(std::chrono::steady_clock::now() - start);
        if (!Check(state, "Corvane_GetPointCloud", sensor->Cloud())) break;
    }
    state.counters["trigger_ms"] = benchmark::Counter(triggerMs / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCloudBytes));
}
BENCHMARK(BM_TriggerToBuffers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

/// Corvane_GetPointCloud alone, from one queued stack: task, checks, processing and the copy into the buffers.
void BM_GetPointCloud(benchmark::State& state) {
    Sensor* sensor = SensorFor(state);
    if (sensor == nullptr) return;
    const std::shared_ptr<iqs::IImageStack> stack = sensor->Connection().LastImageStack();
    for (auto _ : state) {
        state.PauseTiming();
        sensor->Connection().PushStack(stack);
        state.ResumeTiming();
        if (!Check(state, "Corvane_GetPointCloud", sensor->Cloud())) break;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCloudBytes));
}
BENCHMARK(BM_GetPointCloud)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

/// The connection's processor on the same stack with the same settings, without the API around it.
void BM_ProcessorProcess(benchmark::State& state) {
    Sensor* sensor = SensorFor(state);
    if (sensor == nullptr) return;
    iqs::commandapi::DeviceInterface& connection = sensor->Connection();
    const std::shared_ptr<iqs::IImageStack> stack = connection.LastImageStack();
    const auto processor = connection.Processor();
    const auto settings = connection.Settings();
    for (auto _ : state) {
        std::shared_ptr<iqs::IPointCloud> cloud = processor->Process(stack, settings);
        benchmark::DoNotOptimize(cloud.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessorProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

/// The two side by side in each iteration, so that a loaded machine slows both alike: the connection's processor
/// on the stack, then Corvane_GetPointCloud on the same stack queued again. Counters: their mean times and the API
/// path's share above the processing time, the copy into the caller's columns alone, and Process on a new thread.
void BM_ApiOverhead(benchmark::State& state) {
    Sensor* sensor = SensorFor(state);
    if (sensor == nullptr) return;
    iqs::commandapi::DeviceInterface& connection = sensor->Connection();
    const std::shared_ptr<iqs::IImageStack> stack = connection.LastImageStack();
    const auto processor = connection.Processor();
    const auto settings = connection.Settings();
    double processMs = 0.0;
    double apiMs = 0.0;
    double copyMs = 0.0;
    double taskMs = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::shared_ptr<iqs::IPointCloud> cloud = processor->Process(stack, settings);
        benchmark::DoNotOptimize(cloud.get());
        processMs += milliseconds(std::chrono::steady_clock::now() - start);
        cloud.reset();
        // Process on a thread of its own, as the export's task runs it (a new thread, with a new OpenMP team).
        start = std::chrono::steady_clock::now();
        std::async(std::launch::async, [&] { benchmark::DoNotOptimize(processor->Process(stack, settings).get()); })
            .get();
        taskMs += milliseconds(std::chrono::steady_clock::now() - start);
        connection.PushStack(stack);
        start = std::chrono::steady_clock::now();
        if (!Check(state, "Corvane_GetPointCloud", sensor->Cloud())) break;
        apiMs += milliseconds(std::chrono::steady_clock::now() - start);
        // The part of the API path that writes the caller's columns, timed once more on its own.
        start = std::chrono::steady_clock::now();
        sensor->CopyLastCloud(connection);
        copyMs += milliseconds(std::chrono::steady_clock::now() - start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["process_ms"] = benchmark::Counter(processMs / n);
    state.counters["api_ms"] = benchmark::Counter(apiMs / n);
    state.counters["copy_ms"] = benchmark::Counter(copyMs / n);
    state.counters["process_new_thread_ms"] = benchmark::Counter(taskMs / n);
    state.counters["overhead_pct"] = benchmark::Counter(100.0 * (apiMs - processMs) / processMs);
}
BENCHMARK(BM_ApiOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    connected.reset();
    benchmark::Shutdown();
    if (setupFailure.empty()) return 0;
    std::fprintf(stderr, "CommandApiOnlineBench: %s\n", setupFailure.c_str());
    return 1;
}
