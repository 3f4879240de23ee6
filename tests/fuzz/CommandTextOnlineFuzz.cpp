// Fuzz target: the command API on a connection to the measuring simulated sensor (a Spinnaker camera, its LIMA board
// on 127.0.0.1 and its sensor database), so that commands meet a live board link and triggered stacks reach the
// point-cloud processor. An input is one of:
// - a command text, for Corvane_WriteData and Corvane_ReadData; then Corvane_GetPointCloud takes the cloud of a stack
//   the text triggered. Texts with a '/' are skipped, so that whatever a text saves stays in the scratch folder. An
//   acquisition a text started is stopped after it.
// - "<load command>\n<file>", the load command one of kLoads: from the sensor's own settings (saved at the start),
//   acquisition stopped, in 3D mode, the file is written to the scratch folder and loaded by its command (the inputs
//   are files the same sensor's connection saved).
// Invariants:
// - whatever the input, the link stays in step: a query passed through to the board ("SdbGetChecksum") answers what
//   the board has just been given, and "GetTemperature" comes to answer the board's new temperature (the link's
//   watchdog asks for it whenever the link is idle). Two values in turn, so an old answer never passes.
// - the sensor's own settings file, loaded, saves the same file again.
// - after an accepted load, a start, a trigger and a cloud answer 0; every value the connection then reports is taken
//   by its command from the sensor's own settings; and when those commands leave the settings the load left (the
//   settings files they save are equal), their cloud equals the loaded one point for point, intensities included:
//   the simulated camera renders the same images for the same values. Values without a command make the files
//   differ; then only the first two hold.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "corvane/CorvaneApi.h"

namespace {

using namespace std::chrono_literals;
using corvane_fuzz::OnlineFuzzSensor;

constexpr const char* kTemperatures[] = {"37.25", "38.5"};
constexpr const char* kChecksums[] = {"1A2B3C4D", "5E6F7081"};
// Files the oracle keeps across inputs, in a folder that texts (which hold no '/') cannot name.
constexpr const char* kOracleFolder = "oracle";
constexpr const char* kOwnSettings = "oracle/own";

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

/// How far the load inputs went, for the line at exit: a run shows that its loads reach the comparison.
struct LoadCounts {
    unsigned files = 0;
    unsigned accepted = 0;
    unsigned compared = 0;
};
LoadCounts counts;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

int write(const std::string& text) { return Corvane_WriteData(connection, text.c_str()); }

void expectOk(const std::string& command, const std::string& context) {
    const int code = write(command);
    if (code != 0) fail(context + ": \"" + command + "\" answers " + std::to_string(code));
}

/// \return the answer of \p query, or nothing when it does not answer 0.
std::optional<std::string> read(const std::string& query) {
    char answer[512] = {};
    if (Corvane_ReadData(connection, query.c_str(), answer, sizeof answer) != 0) return std::nullopt;
    answer[sizeof answer - 1] = '\0';
    return std::string(answer);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

Cloud measure(const std::string& context) {
    expectOk("SetAcquisitionStart=1", context);
    expectOk("SetTriggerSoftware", context);
    Cloud cloud;
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    const int code = Corvane_GetPointCloud(connection, &buffers, 26 * OnlineFuzzSensor::kPoints, nullptr, 60000);
    if (code != 0) fail(context + ": Corvane_GetPointCloud answers " + std::to_string(code));
    expectOk("SetAcquisitionStart=0", context);
    return cloud;
}

void compareClouds(const Cloud& loaded, const Cloud& commanded, const std::string& context) {
    for (size_t i = 0; i < loaded.xyz.size(); ++i) {
        if (loaded.xyz[i] == commanded.xyz[i] || (std::isnan(loaded.xyz[i]) && std::isnan(commanded.xyz[i])))
            continue;
        fail(context + ": point " + std::to_string(i / 3) + " coordinate " + std::to_string(i % 3) + " is " +
             std::to_string(loaded.xyz[i]) + " after the load, " + std::to_string(commanded.xyz[i]) +
             " after the commands");
    }
    for (size_t i = 0; i < loaded.intensity.size(); ++i) {
        if (loaded.intensity[i] == commanded.intensity[i]) continue;
        fail(context + ": the intensity of point " + std::to_string(i) + " is " + std::to_string(loaded.intensity[i]) +
             " after the load, " + std::to_string(commanded.intensity[i]) + " after the commands");
    }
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

void loadFile(const LoadCommand& load, const uint8_t* data, size_t size) {
    const std::string file = std::string("input") + load.extension;
    if (!corvane_fuzz::WriteInput(file, data, size)) fail("cannot write " + file);
    const std::string command = std::string(load.command) + "=" + file;
    ++counts.files;
    if (write(command) != 0) return;
    ++counts.accepted;
    checkAcceptedLoad(command);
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
         " \"" + answer + "\", not \"" + expected + "\"");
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
    std::fprintf(stderr, "command_text_online: %u files loaded, %u accepted, %u clouds compared with commands\n",
                 counts.files, counts.accepted, counts.compared);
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
    expectOk("SetCameraMode=1", "the start");
    own.file = savedSettings(kOwnSettings, "the start");
    own.values = reportedValues();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const LoadCommand* load = nullptr;
    for (const LoadCommand& candidate : kLoads)
        if (input.size() > candidate.command.size() && input.substr(0, candidate.command.size()) == candidate.command &&
            input[candidate.command.size()] == '\n')
            load = &candidate;
    if (load != nullptr) {
        const size_t skip = load->command.size() + 1;
        startFromOwnSettings("before " + std::string(load->command));
        loadFile(*load, data + skip, size - skip);
    } else {
        runText(std::string(input));
    }
    write("SetAcquisitionStart=0");
    checkInStep(std::string(input));
    const std::string database = sensor->DatabaseFile();
    corvane_fuzz::ClearScratchFolder({kOracleFolder, database});
    return 0;
}
