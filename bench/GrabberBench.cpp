// Trigger to complete 28-image stack at 2448 x 2048 packed 12-bit through each vendor's simulated sensor: the
// image-stack grabber with the board's software trigger, the camera SDK layer and the device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchSetup.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "devices/DeviceFlyCapImpl.h"
#include "devices/DeviceSpinImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSerialBoard.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 2448;
constexpr int kHeight = 2048;
constexpr int kFrames = 28;
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 3 / 2;

// One renderer for all cameras (the ray casting takes seconds), built on first use.
std::shared_ptr<const sim::PatternRenderer> renderer() {
    static const auto shared = std::make_shared<const sim::PatternRenderer>(sim::SimSensor::standard(),
                                                                            sim::Scene::sphereOnPlane(480.0, 60.0));
    return shared;
}

sim::SimCameraConfig config(sim::SimSdk sdk, std::uint32_t serial) {
    sim::SimCameraConfig c;
    c.sdk = sdk;
    c.model = sdk == sim::SimSdk::Spinnaker ? "Oryx ORX-10G-51S5M" : "Grasshopper3 GS3-U3-51S5M";
    c.serial = serial;
    c.interface = sdk == sim::SimSdk::Spinnaker ? sim::SimInterface::GigE : sim::SimInterface::Usb3;
    c.sensorWidth = kWidth;
    c.sensorHeight = kHeight;
    sim::SimSceneSource source;
    source.renderer = renderer();
    c.source = source;
    return c;
}

/// What a Grab gave instead of a whole stack: no stack, or so many images.
std::string Shortfall(const std::shared_ptr<iqs::IImageStack>& stack) {
    return stack ? std::to_string(stack->Size()) + " of " + std::to_string(kFrames) + " images" : "no stack";
}

/// Grabs stacks from the started \p grabber; \p renderAhead renders the frames of its camera's sequence first.
void Run(benchmark::State& state, iqs::ImageStackGrabberImpl& grabber, const std::function<void()>& renderAhead) {
    grabber.Start();
    // The first Grab would render the camera's frames within its 10 s wait for a frame, longer than a busy machine
    // may take: they are rendered first, and every trigger copies them from the camera's cache.
    renderAhead();
    const auto start = std::chrono::steady_clock::now();
    const auto first = grabber.Grab(false);
    if (!first || first->Size() != kFrames) {
        state.SkipWithError(("the first Grab gave " + Shortfall(first) + " after " + bench::SecondsSince(start)).c_str());
        grabber.Stop();
        return;
    }
    for (auto _ : state) {
        auto stack = grabber.Grab(false);
        if (!stack || stack->Size() != kFrames) {
            state.SkipWithError(("a Grab gave " + Shortfall(stack)).c_str());
            break;
        }
        benchmark::DoNotOptimize(stack);
    }
    grabber.Stop();
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(state.iterations() * kFrames * kFrameBytes);
    state.counters["stacks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GrabStackSpinnaker(benchmark::State& state) {
    sim::SimCameraRegistryScope scope;
    corvane_sim::SimProjectorBoard board;
    board.SetFactorySettings(
        "<?xml version=\"1.0\"?>\n<device><factory><camera><serialnumber>1</serialnumber></camera></factory>"
        "<general><serialnumber>4321</serialnumber><ordernumber>QZVR410</ordernumber></general></device>");
    board.SetUserSettings(
        "<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current></ledpower></settings></device>");
    board.AttachCamera(sim::SimCameraRegistry::instance().add(config(sim::SimSdk::Spinnaker, 17001234)));
    auto system = Spinnaker::System::GetInstance();
    {
        auto cameras = system->GetCameras();
        auto camera = cameras.GetBySerial("17001234");
        iqs::SerialPortSpinOptions options;
        options.localAddresses = {"127.0.0.1"};
        options.broadcastAddress = "127.0.0.1";
        options.devicePort = board.UdpPort();
        options.hostPort = 0;
        options.watchdogIdle = 600000ms;
        auto device = std::make_shared<iqs::DeviceSpinImpl>(camera, camera->GetTLDeviceNodeMap(), options);
        const std::string port = std::to_string(board.TcpPort());
        int serial = 0;
        if (!device->CheckBoardAddress("127.0.0.1", port, serial, 2000)) {
            state.SkipWithError("no board");
            return;
        }
        device->Connect("127.0.0.1", port.c_str());
        iqs::ImageStackGrabberImpl grabber(0);
        grabber.CaptureDevice(device);
        Run(state, grabber, [&] { board.RenderSequenceAhead(); });
        device->Disconnect();
        cameras.Clear();
    }
    system->ReleaseInstance();
}

void BM_GrabStackFlyCapture2(benchmark::State& state) {
    sim::SimCameraRegistryScope scope;
    sim::SimSerialBoard board;
    board.addCamera(config(sim::SimSdk::FlyCapture2, 501));
    FlyCapture2::BusManager bus;
    FlyCapture2::PGRGuid guid;
    FlyCapture2::InterfaceType type = FlyCapture2::InterfaceType::Unknown;
    if (bus.GetCameraFromIndex(0, &guid) != FlyCapture2::ErrorType::Ok ||
        bus.GetInterfaceTypeFromGuid(&guid, &type) != FlyCapture2::ErrorType::Ok) {
        state.SkipWithError("no camera");
        return;
    }
    iqs::SerialPortFlyCapOptions link;
    link.pollPeriod = 1ms;
    link.transmitReadyPeriod = 1ms;
    auto device = std::make_shared<iqs::DeviceFlyCapImpl>(guid, 501, type, link);
    device->SetSettings(std::make_shared<iqs::SensorSettingsImpl>());
    device->Connect();
    iqs::ImageStackGrabberImpl grabber(0);
    grabber.CaptureDevice(device);
    Run(state, grabber, [&] { board.renderSequenceAhead(); });
    device->Disconnect();
}

BENCHMARK(BM_GrabStackSpinnaker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GrabStackFlyCapture2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
