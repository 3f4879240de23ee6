// Fuzz target: texts of Corvane_WriteData and Corvane_ReadData on a connection to the simulated sensor (a
// Spinnaker camera and its LIMA board on 127.0.0.1), so that every command, and every text passed through to the
// board, meets a live board link. Texts with a '/' are skipped, so that whatever a text saves stays in the scratch
// folder; an acquisition a text started is stopped after it.
// Invariant: whatever the text, the link stays in step: a query passed through to the board ("SdbGetChecksum")
// answers what the board has just been given, and "GetTemperature" comes to answer the board's new temperature
// (the link's watchdog asks for it whenever the link is idle). Two values in turn, so an old answer never passes.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "acquisition/KernelImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "devices/SerialPortSpinOptions.h"
#include "sim/Scene.h"
#include "sim/SimCameraRegistry.h"
#include "sim/SimProjectorBoard.h"
#include "sim/SimSensor.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTemperatures[] = {"37.25", "38.5"};
constexpr const char* kChecksums[] = {"1A2B3C4D", "5E6F7081"};
constexpr std::uint32_t kCameraSerial = 17009001;

corvane_sim::SimProjectorBoard* board = nullptr;
void* connection = nullptr;

std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// The board's factory document: the camera it drives and every mode reading the whole 64 x 48 sensor.
std::string factoryDocument() {
    const std::string size = element("width", "64") + element("height", "48");
    std::string modes;
    for (int mode = 1; mode <= 6; ++mode) modes += element("mode" + std::to_string(mode), size);
    return "<?xml version=\"1.0\"?>\n<device><factory><camera>" +
           element("serialnumber", std::to_string(kCameraSerial)) + element("mode1", size) + element("mode2", size) +
           "</camera>" + element("stackacquisitionmode", modes) + "</factory><general>" +
           element("ordernumber", "SIMFUZZ") + element("serialnumber", "4321") + "<hardwareversion>" +
           element("general", "3.5.3") + "</hardwareversion></general></device>";
}

void connect() {
    sim::SimCameraConfig config;
    config.sdk = sim::SimSdk::Spinnaker;
    config.model = "Oryx ORX-10G-51S5M";
    config.serial = kCameraSerial;
    config.interface = sim::SimInterface::GigE;
    config.sensorWidth = 64;
    config.sensorHeight = 48;
    sim::SimSceneSource source;
    source.sensor = sim::SimSensor::small(64, 48);
    source.scene = sim::Scene::plane(450.0);
    source.renderThreads = 1;
    config.source = source;
    static const std::shared_ptr<sim::SimCameraModel> camera = sim::SimCameraRegistry::instance().add(config);

    board = new corvane_sim::SimProjectorBoard;
    board->SetFactorySettings(factoryDocument());
    board->SetUserSettings("<?xml version=\"1.0\"?>\n<device><settings><ledpower><current>16</current></ledpower>"
                           "</settings></device>");
    board->AttachCamera(camera);

    iqs::SerialPortSpinOptions options;
    // Time-outs long enough for a board on a loaded machine: a late answer would read as a broken link.
    options.defaultTimeout = 2000ms;
    options.extraTimeout = 4000ms;
    options.findDeviceTimeout = 100ms;
    options.watchdogIdle = 20ms;
    options.watchdogPeriod = 5ms;
    options.stopGrace = 100ms;
    options.localAddresses = {"127.0.0.1"};
    options.broadcastAddress = "127.0.0.1";
    options.devicePort = board->UdpPort();
    options.hostPort = 0;
    options.defaultBoardAddress = "127.0.0.1";
    options.defaultBoardPort = std::to_string(board->TcpPort());
    iqs::KernelImpl::SetDeviceMgrOptions(options, {});
    connection = Corvane_Connect("127.0.0.1", std::to_string(board->TcpPort()).c_str(), 1000);
    if (connection == nullptr) {
        std::fprintf(stderr, "no connection to the simulated sensor\n");
        std::abort();
    }
}

[[noreturn]] void outOfStep(const std::string& text, const char* query, int code, const char* answer,
                            const char* expected) {
    std::fprintf(stderr, "after the text \"%s\" \"%s\" answers %d \"%s\", not \"%s\"\n", text.c_str(), query, code,
                 answer, expected);
    std::abort();
}

void checkInStep(const std::string& text) {
    static unsigned round = 0;
    const char* checksum = kChecksums[round % 2];
    const char* temperature = kTemperatures[round % 2];
    ++round;
    board->SetValue("SdbGetChecksum", checksum);
    board->SetValue("Temperature", temperature);
    char answer[64] = {};
    int code = Corvane_ReadData(connection, "SdbGetChecksum", answer, sizeof answer);
    answer[sizeof answer - 1] = '\0';
    if (code != 0 || std::string(answer) != checksum) outOfStep(text, "SdbGetChecksum", code, answer, checksum);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
        code = Corvane_ReadData(connection, "GetTemperature", answer, sizeof answer);
        answer[sizeof answer - 1] = '\0';
        if (code == 0 && std::fabs(std::strtod(answer, nullptr) - std::strtod(temperature, nullptr)) < 1e-6) return;
        if (std::chrono::steady_clock::now() > deadline) outOfStep(text, "GetTemperature", code, answer, temperature);
        std::this_thread::sleep_for(2ms);
    }
}

// The connection's threads end before the library's statics go.
void disconnect() {
    Corvane_Disconnect(connection);
    connection = nullptr;
    iqs::Terminate();
    iqs::KernelImpl::ResetDeviceMgrOptions();
    delete board;
    board = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    connect();
    std::atexit(disconnect);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('/') != std::string::npos) return 0;
    Corvane_WriteData(connection, text.c_str());
    std::vector<char> answer(4096);
    Corvane_ReadData(connection, text.c_str(), answer.data(), static_cast<int>(answer.size()));
    Corvane_WriteData(connection, "SetAcquisitionStart=0");
    checkInStep(text);
    corvane_fuzz::ClearScratchFolder();
    return 0;
}
