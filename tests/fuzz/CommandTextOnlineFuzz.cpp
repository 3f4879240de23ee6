// Fuzz target: the command API on a connection to the measuring simulated sensor (a Spinnaker camera, its LIMA board
// on 127.0.0.1 and its sensor database), so that commands meet a live board link and triggered stacks reach the
// point-cloud processor. An input is one of:
// - a command text, for Corvane_WriteData and Corvane_ReadData; then Corvane_GetPointCloud takes the cloud of a stack
//   the text triggered. Texts with a '/' are skipped, so that whatever a text saves stays in the scratch folder. An
//   acquisition a text started is stopped after it.
// - "<load command>\n<file>", the load command one of kLoads: from the sensor's own settings (saved at the start),
//   acquisition stopped, in 3D mode, the file is written to the scratch folder and loaded by its command (the inputs
//   are files the same sensor's connection saved).
// - loads in series, each "<load command>=<byte count>\n<file>", one after the other from the sensor's own settings.
// Invariants:
// - whatever the input, the link stays in step: a query passed through to the board ("SdbGetChecksum") answers what
//   the board has just been given, and "GetTemperature" comes to answer the board's new temperature (the link's
//   watchdog asks for it whenever the link is idle). Two values in turn, so an old answer never passes.
// - the sensor's own settings file, loaded, saves the same file again.
// - after an accepted stack-file or state load, a cloud taken without a trigger is refused with a non-zero code, or
//   answers 0 with the cloud of the loaded file itself: equal point for point, intensities included, to the cloud a
//   new offline connection with the sensor's database computes from that file alone, under the settings the
//   connection then has. Never the cloud of another measurement.
// - after an accepted last load, a start, a trigger and a cloud answer 0; every value the connection then reports is
//   taken by its command from the sensor's own settings; and when those commands leave the settings the load left
//   (the settings files they save are equal), their cloud equals the loaded one point for point, intensities
//   included: the simulated camera renders the same images for the same values. Values without a command make the
//   files differ; then only the first two hold.
// A command that finds the connection lost (-4) stops the run with the connection's state, the last commands and the
// end of the board link's trace, which is kept from the end of one input to the end of the next.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "OnlineFuzzSensor.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/SerialPort.h"
#include "devices/DeviceImpl.h"

namespace {

using namespace std::chrono_literals;
using corvane_fuzz::OnlineFuzzSensor;

constexpr const char* kTemperatures[] = {"37.25", "38.5"};
constexpr const char* kChecksums[] = {"1A2B3C4D", "5E6F7081"};
// Files the oracle keeps across inputs, in a folder that texts (which hold no '/') cannot name.
constexpr const char* kOracleFolder = "oracle";
constexpr const char* kOwnSettings = "oracle/own";
constexpr const char* kLinkTrace = "oracle/link.trace";
// Loads of one input taken at most: each load takes a cloud computed twice.
constexpr size_t kMaxLoads = 8;

/// The load commands an input may name, and the extension of the file it loads.
struct LoadCommand {
    std::string_view command;
    const char* extension;
};
constexpr LoadCommand kLoads[] = {
    {"SetLoadSettings", ".set"},
    {"SetLoadAcquisitionState", ".sta"},
    {"SetLoadImageStack", ".stack"},
    {"SetLoadHDRImageStack", ".hdrstack"},
};

/// The values a load may change that have a command, as "Get"/"Set" + name, in an order in which commands take them
/// from the sensor's own settings: the stack mode before the exposure time it bounds, the region's size before its
/// offsets, the multi-exposure switch and number before the lists (of which the first "number" entries follow).
const char* const kValues[] = {
    "StackAcquisitionMode", "Roi1Width", "Roi1Height", "Roi1OffsetX", "Roi1OffsetY", "LEDPower", "ExposureTime",
    "Gain", "SDKFadingCompensation", "SDKConfidenceFilter", "SDKConfidenceFilterThreshold", "SDKResizeFactor",
    "SDKResizeFactorValue", "SDKPhaseImagePrefilter", "SDKPhaseImagePrefilterKernelSize",
    "SDKContrastComparisonFilter", "SDKContrastComparisonFilterMinPhase", "SDKOutlierFilter",
    "SDKOutlierFilterKernelSize", "SDKOutlierFilterThreshold", "SDKOutlierFilterSubstitute", "SDKPMedianFilter",
    "SDKPMedianFilterKernelSize", "SDKMSAL2Filter", "SDKMSAL2FilterKernelSize", "SDKMSAL2FilterIteration",
    "SDKMSAL2FilterReductionFactor", "SDKSORFilter", "SDKSORFilterKernelSize", "SDKSORFilterSigma",
    "SDKSORFilterSmoothingEnabled", "SDKSORFilterSmoothingThreshold", "MaskImageEnabled", "BoundingBoxEnabled",
    "L2Enabled", "BandwidthLimitEnabled", "BandwidthLimit", "MultiExposureEnabled", "MultiExposureNumber"};

OnlineFuzzSensor* sensor = nullptr;
void* connection = nullptr;

/// How far the load inputs went, for the line at exit: a run shows that its loads reach the comparisons.
struct LoadCounts {
    unsigned files = 0;
    unsigned accepted = 0;
    unsigned loadedClouds = 0;
    unsigned compared = 0;
};
LoadCounts counts;

/// The last commands written, with their answers.
std::deque<std::string> lastCommands;
constexpr size_t kKeptCommands = 16;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

/// The last \p count lines of \p text.
std::string lastLines(const std::string& text, size_t count) {
    size_t start = text.size();
    for (size_t lines = 0; start > 0 && lines <= count;)
        if (text[--start] == '\n') ++lines;
    return text.substr(start);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// What the connection's state is, what was last written and what the board link traced.
std::string connectionReport() {
    int status = 0;
    const int statusCode = Corvane_GetSensorStatus(connection, &status);
    char word[16];
    std::snprintf(word, sizeof word, "0x%X", static_cast<unsigned>(status));
    std::string report =
        "\nconnection: status word " + std::string(word) + " (answer " + std::to_string(statusCode) + ")";
    if (const auto interface = iqs::commandapi::ConnectionRegistry::Get().Find(connection)) {
        const std::shared_ptr<iqs::IDevice> device = interface->Device();
        report += std::string(", device ") + (!device ? "none" : device->Connected() ? "connected" : "not connected");
        if (const auto implementation = std::dynamic_pointer_cast<iqs::DeviceImpl>(device))
            if (const auto link = implementation->GetSerialPort())
                report += std::string(", board link ") + (link->Running() ? "running" : "stopped");
    }
    report += ", board connections " + std::to_string(sensor->Board().ConnectionCount());
    report += "\nlast commands:";
    for (const std::string& command : lastCommands) report += "\n  " + command;
    const std::vector<std::string> received = sensor->Board().ReceivedCommands();
    report += "\nlast lines the board received:";
    for (size_t i = received.size() > kKeptCommands ? received.size() - kKeptCommands : 0; i < received.size(); ++i)
        report += "\n  " + received[i];
    return report + "\nboard link trace (end):\n" + lastLines(fileText(kLinkTrace), 40);
}

/// Stops the run: \p command of \p context answered \p code; a lost connection is reported.
[[noreturn]] void failAnswer(const std::string& context, const std::string& command, int code) {
    fail(context + ": \"" + command + "\" answers " + std::to_string(code) +
         (code == CommandApiResult_NotConnected ? connectionReport() : std::string()));
}

int write(const std::string& text) {
    const int code = Corvane_WriteData(connection, text.c_str());
    lastCommands.push_back("\"" + text.substr(0, 120) + "\" answers " + std::to_string(code));
    if (lastCommands.size() > kKeptCommands) lastCommands.pop_front();
    return code;
}

void expectOk(const std::string& command, const std::string& context) {
    const int code = write(command);
    if (code != 0) failAnswer(context, command, code);
}

/// The board link's trace starts anew: it then holds what the link did since.
void restartLinkTrace() {
    std::error_code ignored;
    std::filesystem::remove(kLinkTrace, ignored);
    const auto interface = iqs::commandapi::ConnectionRegistry::Get().Find(connection);
    const auto implementation = interface ? std::dynamic_pointer_cast<iqs::DeviceImpl>(interface->Device()) : nullptr;
    if (const auto link = implementation ? implementation->GetSerialPort() : nullptr) link->SetTraceLogFile(kLinkTrace);
}

/// \return the answer of \p query, or nothing when it does not answer 0.
std::optional<std::string> read(const std::string& query) {
    char answer[512] = {};
    if (Corvane_ReadData(connection, query.c_str(), answer, sizeof answer) != 0) return std::nullopt;
    answer[sizeof answer - 1] = '\0';
    return std::string(answer);
}

/// The connection's settings as its settings file holds them.
std::string savedSettings(const std::string& name, const std::string& context) {
    expectOk("SetSaveSettings=" + name, context);
    return fileText(name + ".set");
}

/// \p settings without the text of the elements that describe the link to the board, not the measurement: the
/// board's data port is one the connection picks.
std::string measurementSettings(std::string settings) {
    for (const std::string element : {"data_port"}) {
        const std::string open = "<" + element + ">";
        const size_t start = settings.find(open);
        const size_t end = settings.find("</" + element + ">", start);
        if (start != std::string::npos && end != std::string::npos)
            settings.erase(start + open.size(), end - start - open.size());
    }
    return settings;
}

using Values = std::vector<std::pair<std::string, std::string>>;

/// The values of kValues the connection reports, with the lists' entries that are measured with: those up to the
/// number of exposures when multi-exposure is on (a loaded state leaves no entries beyond).
Values reportedValues() {
    Values values;
    for (const std::string name : kValues)
        if (const auto value = read("Get" + name)) values.emplace_back(name, *value);
    int number = 0;
    if (const auto text = read("GetMultiExposureNumber"); text && read("GetMultiExposureEnabled") == "1")
        std::from_chars(text->data(), text->data() + text->size(), number);
    for (const std::string list : {"MultiExposureTime", "MultiExposureGain"}) {
        for (int k = 1; k <= number && k <= 5; ++k) {
            const std::string name = list + std::to_string(k);
            if (const auto value = read("Get" + name)) values.emplace_back(name, *value);
        }
    }
    return values;
}

/// What the sensor's own settings are: their file and the values they report.
struct OwnSettings {
    std::string file;
    Values values;
};
OwnSettings own;

/// The sensor's own settings, the acquisition stopped, 3D mode; the settings then save as they were saved.
void startFromOwnSettings(const std::string& context) {
    write("SetAcquisitionStart=0");
    expectOk("SetLoadSettings=" + std::string(kOwnSettings) + ".set", context);
    expectOk("SetCameraMode=1", context);
    if (savedSettings("oracle/again", context) != own.file)
        fail(context + ": the sensor's own settings file, loaded, saves another file");
}

/// A cloud of the whole camera: its points and their intensities; a smaller cloud leaves the rest as filled.
struct Cloud {
    std::vector<double> xyz = std::vector<double>(3 * static_cast<size_t>(OnlineFuzzSensor::kPoints), 7.0);
    std::vector<uint16_t> intensity = std::vector<uint16_t>(OnlineFuzzSensor::kPoints, 7);
};

/// \return the answer of Corvane_GetPointCloud on \p handle, the cloud in \p cloud.
int takeCloud(void* handle, Cloud& cloud) {
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    return Corvane_GetPointCloud(handle, &buffers, 26 * OnlineFuzzSensor::kPoints, nullptr, 60000);
}

Cloud measure(const std::string& context) {
    expectOk("SetAcquisitionStart=1", context);
    expectOk("SetTriggerSoftware", context);
    Cloud cloud;
    if (const int code = takeCloud(connection, cloud); code != 0) failAnswer(context, "Corvane_GetPointCloud", code);
    expectOk("SetAcquisitionStart=0", context);
    return cloud;
}

/// Stops the run unless the clouds \p first and \p second (named so) are equal point for point.
void compareClouds(const Cloud& first, const Cloud& second, const std::string& context,
                   const std::string& firstName = "after the load",
                   const std::string& secondName = "after the commands") {
    for (size_t i = 0; i < first.xyz.size(); ++i) {
        if (first.xyz[i] == second.xyz[i] || (std::isnan(first.xyz[i]) && std::isnan(second.xyz[i]))) continue;
        fail(context + ": point " + std::to_string(i / 3) + " coordinate " + std::to_string(i % 3) + " is " +
             std::to_string(first.xyz[i]) + " " + firstName + ", " + std::to_string(second.xyz[i]) + " " + secondName);
    }
    for (size_t i = 0; i < first.intensity.size(); ++i) {
        if (first.intensity[i] == second.intensity[i]) continue;
        fail(context + ": the intensity of point " + std::to_string(i) + " is " + std::to_string(first.intensity[i]) +
             " " + firstName + ", " + std::to_string(second.intensity[i]) + " " + secondName);
    }
}

/// \brief The cloud of the file \p load loaded alone: on a new offline connection with the sensor's database and the
/// settings file \p settings. \return the answer of the load, else of the cloud.
int cloudOfTheFileAlone(const std::string& load, const std::string& settings, Cloud& cloud) {
    void* const offline = Corvane_Connect("OfflineMode", "", 0);
    if (offline == nullptr) fail("no offline connection");
    for (const std::string& command : {"SetLoadSdb=" + sensor->DatabaseFile(), "SetLoadSettings=" + settings,
                                      std::string("SetCameraMode=1")}) {
        if (const int code = Corvane_WriteData(offline, command.c_str()); code != 0)
            fail("offline, for the cloud of " + load + ": \"" + command + "\" answers " + std::to_string(code));
    }
    int code = Corvane_WriteData(offline, load.c_str());
    if (code == 0) code = takeCloud(offline, cloud);
    Corvane_Disconnect(offline);
    return code;
}

/// The oracle of an accepted stack-file or state load: the cloud taken without a trigger (see the top of the file).
void checkLoadedCloud(const std::string& load) {
    Cloud loaded;
    const int code = takeCloud(connection, loaded);
    if (code == CommandApiResult_NotConnected) failAnswer("after " + load, "Corvane_GetPointCloud", code);
    if (code != 0) return;
    const std::string context = "the cloud without a trigger after " + load;
    expectOk("SetSaveSettings=oracle/alone", context);
    Cloud alone;
    if (const int reference = cloudOfTheFileAlone(load, "oracle/alone.set", alone); reference != 0)
        fail(context + " answers 0, the file alone " + std::to_string(reference));
    compareClouds(loaded, alone, context, "on the connection", "from the file alone");
    ++counts.loadedClouds;
}

/// The oracle of an accepted load (see the top of the file). On the way back from the sensor's own settings only the
/// values that differ from them are set.
void checkAcceptedLoad(const std::string& load) {
    const Cloud loaded = measure("after " + load);
    const Values values = reportedValues();
    const std::string loadedSettings = measurementSettings(savedSettings("oracle/loaded", "after " + load));

    const std::string context = "the values of " + load + " set by commands";
    startFromOwnSettings(context);
    for (const auto& value : values)
        if (std::find(own.values.begin(), own.values.end(), value) == own.values.end())
            expectOk("Set" + value.first + "=" + value.second, context);
    const Cloud commanded = measure(context);
    if (measurementSettings(savedSettings("oracle/commanded", context)) != loadedSettings) return;
    compareClouds(loaded, commanded, context);
    ++counts.compared;
}

/// One load of an input: its command and the file it loads.
struct Load {
    const LoadCommand* command;
    std::string_view file;
};

/// \return the load command \p input starts with, followed by \p next; null for none.
const LoadCommand* loadCommandAt(std::string_view input, char next) {
    for (const LoadCommand& candidate : kLoads)
        if (input.size() > candidate.command.size() && input.substr(0, candidate.command.size()) == candidate.command &&
            input[candidate.command.size()] == next)
            return &candidate;
    return nullptr;
}

/// \return the loads of \p input: "<load command>\n<file>", or "<load command>=<byte count>\n<file>" in series (a
/// count beyond the input takes the rest; the series ends at the first item that is none); empty for a text.
std::vector<Load> parseLoads(std::string_view input) {
    if (const LoadCommand* load = loadCommandAt(input, '\n')) return {{load, input.substr(load->command.size() + 1)}};
    std::vector<Load> loads;
    while (loads.size() < kMaxLoads) {
        const LoadCommand* load = loadCommandAt(input, '=');
        if (load == nullptr) break;
        input.remove_prefix(load->command.size() + 1);
        const size_t end = input.find('\n');
        size_t count = 0;
        if (end == std::string_view::npos) break;
        const auto [last, error] = std::from_chars(input.data(), input.data() + end, count);
        if (error != std::errc() || last != input.data() + end) break;
        input.remove_prefix(end + 1);
        count = std::min(count, input.size());
        loads.push_back({load, input.substr(0, count)});
        input.remove_prefix(count);
    }
    return loads;
}

/// The loads one after the other, each file written to the scratch folder; the oracles of an accepted load.
void runLoads(const std::vector<Load>& loads) {
    startFromOwnSettings("before " + std::string(loads.front().command->command));
    bool lastAccepted = false;
    std::string command;
    for (size_t k = 0; k < loads.size(); ++k) {
        const Load& load = loads[k];
        const std::string file = "input" + std::to_string(k) + load.command->extension;
        if (!corvane_fuzz::WriteInput(file, reinterpret_cast<const uint8_t*>(load.file.data()), load.file.size()))
            fail("cannot write " + file);
        command = std::string(load.command->command) + "=" + file;
        ++counts.files;
        lastAccepted = write(command) == 0;
        if (!lastAccepted) continue;
        ++counts.accepted;
        if (load.command->command != "SetLoadSettings") checkLoadedCloud(command);
    }
    if (lastAccepted) checkAcceptedLoad(command);
}

void runText(const std::string& text) {
    if (text.find('/') != std::string::npos) return;
    write(text);
    std::vector<char> answer(4096);
    Corvane_ReadData(connection, text.c_str(), answer.data(), static_cast<int>(answer.size()));
    // A stack the text triggered goes through the processor; any answer is allowed.
    std::vector<double> xyz(3 * static_cast<size_t>(OnlineFuzzSensor::kPoints));
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    Corvane_GetPointCloud(connection, &buffers, 24 * OnlineFuzzSensor::kPoints, nullptr, 60000);
}

[[noreturn]] void outOfStep(const std::string& input, const char* query, int code, const char* answer,
                            const char* expected) {
    fail("after the input \"" + input.substr(0, 200) + "\" \"" + query + "\" answers " + std::to_string(code) +
         " \"" + answer + "\", not \"" + expected + "\"" +
         (code == CommandApiResult_NotConnected ? connectionReport() : std::string()));
}

void checkInStep(const std::string& input) {
    static unsigned round = 0;
    const char* checksum = kChecksums[round % 2];
    const char* temperature = kTemperatures[round % 2];
    ++round;
    sensor->Board().SetValue("SdbGetChecksum", checksum);
    sensor->Board().SetValue("Temperature", temperature);
    char answer[64] = {};
    int code = Corvane_ReadData(connection, "SdbGetChecksum", answer, sizeof answer);
    answer[sizeof answer - 1] = '\0';
    if (code != 0 || std::string(answer) != checksum) outOfStep(input, "SdbGetChecksum", code, answer, checksum);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
        code = Corvane_ReadData(connection, "GetTemperature", answer, sizeof answer);
        answer[sizeof answer - 1] = '\0';
        if (code == 0 && std::fabs(std::strtod(answer, nullptr) - std::strtod(temperature, nullptr)) < 1e-6) return;
        if (std::chrono::steady_clock::now() > deadline) outOfStep(input, "GetTemperature", code, answer, temperature);
        std::this_thread::sleep_for(2ms);
    }
}

// The connection's threads end before the board and the library's statics go.
void disconnect() {
    std::fprintf(stderr,
                 "command_text_online: %u files loaded, %u accepted, %u clouds without a trigger compared with the "
                 "file's, %u clouds compared with commands\n",
                 counts.files, counts.accepted, counts.loadedClouds, counts.compared);
    OnlineFuzzSensor::Disconnect(connection);
    connection = nullptr;
    delete sensor;
    sensor = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    sensor = new OnlineFuzzSensor;
    iqs::SerialPortSpinOptions options = sensor->LinkOptions();
    options.watchdogIdle = 20ms;
    options.watchdogPeriod = 5ms;
    connection = sensor->Connect(options);
    if (connection == nullptr) fail("no connection to the simulated sensor");
    std::atexit(disconnect);
    std::filesystem::create_directory(kOracleFolder);
    restartLinkTrace();
    expectOk("SetCameraMode=1", "the start");
    own.file = savedSettings(kOwnSettings, "the start");
    own.values = reportedValues();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const std::vector<Load> loads = parseLoads(input); !loads.empty())
        runLoads(loads);
    else
        runText(std::string(input));
    write("SetAcquisitionStart=0");
    checkInStep(std::string(input));
    const std::string database = sensor->DatabaseFile();
    corvane_fuzz::ClearScratchFolder({kOracleFolder, database});
    restartLinkTrace();
    return 0;
}
