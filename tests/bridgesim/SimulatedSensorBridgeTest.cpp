// The bridge against the real Corvane and the simulated sensor, the recording camera playing the client: the values
// it publishes are the documents the simulated board served, and the parts of its blocks are the processor's cloud
// of the same stack. Each case runs in a private network namespace: the board binds the sensor's fixed port.
#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "CMainClass.h"
#include "ObservedCamera.h"
#include "SimulatedSensor.h"
#include "corvane/CorvaneApi.h"
#include "gige/RecordingCamera.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;
using namespace std::chrono_literals;

/// A small sensor keeps the clouds quick under the sanitizers.
pellwick::SimulatedSensor::Options sensorOptions() {
    pellwick::SimulatedSensor::Options options;
    options.width = 640;
    options.height = 512;
    return options;
}

/// The text of the element at \p path ("device:general:producer") of \p xml; throws when it is missing.
std::string documentValue(const std::string& xml, const std::string& path) {
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error("the served document does not parse");
    const tinyxml2::XMLNode* node = &document;
    std::stringstream pieces(path);
    for (std::string piece; std::getline(pieces, piece, ':');) {
        node = node->FirstChildElement(piece.c_str());
        if (node == nullptr) throw std::runtime_error("the served document lacks " + path);
    }
    const char* text = node->ToElement()->GetText();
    return text != nullptr ? text : "";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The simulated sensor, and the bridge connected to it through Corvane and online on the recording camera. Before
/// each block goes out, the sensor connection saves its acquisition state (settings and the block's stack) as
/// "state-<n>.sta" and its last camera image as "image-<n>.png", n counting the blocks from 0.
class SimulatedChain {
public:
    SimulatedChain() {
        pellwick::BridgeEnvironment environment;
        environment.out = &out_;
        environment.err = &out_;
        environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
        // The sensor database downloaded from the sensor goes next to the program: here, the test's own folder.
        environment.programPath = [] { return (std::filesystem::current_path() / "Pellwick").string(); };
        // As PellwickSim does: the camera's first images are rendered before the bridge goes online.
        environment.beforeOnline = [this] { sensor_.prepareFirstAcquisition(); };
        environment.cameraFactory = [this] {
            auto camera = std::make_unique<bridgesim::ObservedCamera>(createRecordingCamera(), [this] { saveState(); });
            camera_ = &camera->recording();
            return std::unique_ptr<CGevCamera>(std::move(camera));
        };
        main_ = std::make_unique<pellwick::CMainClass>(environment);
    }
    ~SimulatedChain() { main_.reset(); }

    /// Connects and builds the model; false with the console in \p why.
    bool start(std::string& why) {
        if (!main_->ConnectSensor(sensor_.options().address, "")) return why = "no connection:\n" + console(), false;
        if (!main_->BuildFeatureModel("127.0.0.1", -1)) return why = "no model:\n" + console(), false;
        camera_->clientConnect();
        return true;
    }
    std::string console() {
        std::lock_guard lock(main_->outputMutex);
        return out_.str();
    }
    pellwick::SimulatedSensor& sensor() { return sensor_; }
    pellwick::CMainClass& main() { return *main_; }
    RecordingCamera& camera() { return *camera_; }
    /// What the sensor connection gave for each block: the results of the saves of the state and of the camera
    /// image, and the temperature it reports.
    struct BlockSource {
        int stateSaved = -1;
        int imageSaved = -1;
        int temperature = 0;
        bool temperatureRead = false;
    };
    std::vector<BlockSource> saves() {
        std::lock_guard lock(savesMutex_);
        return saves_;
    }

private:
    // On the acquisition thread, after the block's data was fetched and before the next frame is.
    void saveState() {
        std::lock_guard lock(savesMutex_);
        const std::string n = std::to_string(saves_.size());
        const std::string state = (std::filesystem::current_path() / ("state-" + n)).string();
        const std::string image = (std::filesystem::current_path() / ("image-" + n + ".png")).string();
        BlockSource source;
        source.stateSaved = Corvane_WriteData(main_->sensorHandle, ("SetSaveAcquisitionState=" + state).c_str());
        source.imageSaved = Corvane_WriteData(main_->sensorHandle, ("SaveCameraImage=" + image).c_str());
        char answer[100] = {};
        source.temperatureRead = Corvane_ReadData(main_->sensorHandle, "GetTemperature", answer, sizeof answer) == 0;
        source.temperature = std::atoi(answer);
        saves_.push_back(source);
    }

    pellwick::SimulatedSensor sensor_{sensorOptions()};
    std::ostringstream out_;
    RecordingCamera* camera_ = nullptr;
    std::mutex savesMutex_;  // guards saves_
    std::vector<BlockSource> saves_;
    std::unique_ptr<pellwick::CMainClass> main_;
};

using corvane_test::expectPassed;

/// Runs \p scenario with a chain that is online (\p prepare sets the sensor up before the bridge connects); a
/// failing scenario reports the bridge's console too.
template <class Scenario>
void runChain(Scenario scenario, const std::function<void(SimulatedChain&)>& prepare = {}) {
    expectPassed(corvane_test::runInPrivateNetwork([&](std::string& why) {
        SimulatedChain chain;
        if (prepare) prepare(chain);
        if (!chain.start(why)) return kChildFailed;
        const int code = scenario(chain, why);
        if (code != kChildPassed) why += "\nbridge console:\n" + chain.console().substr(0, 4000);
        return code;
    }));
}

std::string lineOf(const std::vector<std::string>& log, const std::string& start) {
    for (const auto& line : log)
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// ---------------------------------------------------------------------------------------------------------------
// Connection, descriptor and going online.

TEST(BridgeOnSimulatedSensorTest, PublishesTheValuesOfTheServedDocuments) {
    runChain([](SimulatedChain& chain, std::string& why) {
        const std::string& factory = chain.sensor().factoryDocument();
        const std::string& user = chain.sensor().userDocument();
        const auto general = [&](const std::string& key) { return documentValue(factory, "device:general:" + key); };
        const auto setting = [&](const std::string& key) { return documentValue(user, "device:settings:" + key); };
        RecordingCamera& client = chain.camera();
        std::ostringstream wrong;

        const std::pair<const char*, std::string> strings[] = {
            {"DeviceVendorName", general("producer")},
            {"DeviceModelName", general("ordernumber")},
            {"DeviceVersion", general("productversion")},
            {"DeviceSerialNumber", general("serialnumber")},
        };
        for (const auto& [name, expected] : strings) {
            std::string value;
            if (!client.clientReadString(name, value) || value != expected)
                wrong << name << " reads \"" << value << "\", the sensor served \"" << expected << "\"\n";
        }
        const std::pair<const char*, std::int64_t> integers[] = {
            {"SensorWidth", std::stoll(general("pixel_x_max"))},
            {"SensorHeight", std::stoll(general("pixel_y_max"))},
            {"LightBrightness", std::stoll(setting("ledpower:current"))},
        };
        for (const auto& [name, expected] : integers) {
            std::int64_t value = -1;
            if (!client.clientReadInt(name, value) || value != expected)
                wrong << name << " reads " << value << ", the sensor served " << expected << "\n";
        }
        const std::pair<const char*, float> floats[] = {
            {"ExposureTime", std::stof(setting("exposuretime:current"))},
            {"Gain", std::stof(setting("gain:current"))},
        };
        for (const auto& [name, expected] : floats) {
            float value = -1;
            if (!client.clientReadFloat(name, value) || value != expected)
                wrong << name << " reads " << value << ", the sensor served " << expected << "\n";
        }
        // The axes span the measuring volume of the general element; the board keeps half widths across, which the
        // connection doubles into full widths.
        const double rangeX = 2.0 * std::stod(general("measuringrange_x"));
        const double rangeY = 2.0 * std::stod(general("measuringrange_y"));
        const double rangeZ = std::stod(general("measuringrange_z"));
        const double zStart = std::stod(general("workingrange_z_start"));
        const struct {
            const char* coordinate;
            double min, max;
        } axes[] = {{"CoordinateA", -0.5 * rangeX, 0.5 * rangeX},
                    {"CoordinateB", -0.5 * rangeY, 0.5 * rangeY},
                    {"CoordinateC", zStart, zStart + rangeZ}};
        for (const auto& axis : axes) {
            float min = 0, max = 0;
            if (!client.clientWriteEnum("Scan3dCoordinateSelector", axis.coordinate) ||
                !client.clientReadFloat("Scan3dAxisMin", min) || !client.clientReadFloat("Scan3dAxisMax", max) ||
                min != static_cast<float>(axis.min) || max != static_cast<float>(axis.max))
                wrong << axis.coordinate << " spans " << min << " to " << max << ", the sensor served " << axis.min
                      << " to " << axis.max << "\n";
        }

        const auto log = client.log();
        const std::string identity = "setDeviceInfo(\"" + general("producer") + "\", \"" + general("ordernumber") +
                                     "\", \"2.1.0\", \"" + general("description") + "\", \"" + general("serialnumber") +
                                     "\")";
        if (lineOf(log, "setDeviceInfo(") != identity) wrong << "identity " << lineOf(log, "setDeviceInfo(") << "\n";
        const std::string mac = "setMacAddress(\"" + general("mac") + "\")";
        if (lineOf(log, "setMacAddress(") != mac) wrong << "MAC " << lineOf(log, "setMacAddress(") << "\n";
        if (lineOf(log, "goOnline(") != "goOnline(\"127.0.0.1\")" || !client.isOnline())
            wrong << "not online on 127.0.0.1: " << lineOf(log, "goOnline(") << "\n";
        const std::string console = chain.console();
        if (console.find("Lumetra 3D Sensor is connected\n") == std::string::npos ||
            console.find("GigeServer is online\n") == std::string::npos)
            wrong << "the console does not say connected and online\n";
        why = wrong.str();
        return why.empty() ? kChildPassed : kChildFailed;
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Texts a client passes to the sensor.

// A text that merely names a flash erase is an ordinary board command, and the erases themselves (the FPGA image,
// the sensor database, everything) are refused: none takes the sensor off the bridge, whose sensor connection
// answers the board's queries afterwards, and the board keeps its sensor database.
TEST(BridgeOnSimulatedSensorTest, AsciiCommandsNamingTheFlashEraseKeepTheSensorConnected) {
    runChain([](SimulatedChain& chain, std::string& why) {
        pellwick::CMainClass& m = chain.main();
        const std::vector<uint8_t> database = chain.sensor().board().SensorDatabase();
        if (database.empty()) return why = "the board serves no sensor database", kChildFailed;
        const char* const ordinary[] = {"XFPGAConfigurationSpiFlashErase", "SetLED=FPGAConfigurationSpiFlashErase",
                                        "XSdbSpiFlashErase", "SetLED=SpiFlashEraseAll"};
        const char* const erases[] = {"FPGAConfigurationSpiFlashErase", "SdbSpiFlashErase", "SpiFlashEraseAll",
                                      "SdbSpiFlashErase=1"};
        std::vector<const char*> texts(std::begin(ordinary), std::end(ordinary));
        texts.insert(texts.end(), std::begin(erases), std::end(erases));
        for (const char* text : texts) {
            // Answered once the sensor has taken or refused the line: an erase the sensor refuses fails the write.
            const bool taken = chain.camera().clientWriteString("AsciiCommand", text);
            if (taken && std::find(std::begin(erases), std::end(erases), std::string(text)) != std::end(erases))
                return why = std::string("the write of ") + text + " succeeded", kChildFailed;
            char answer[64] = {};
            const int code = Corvane_ReadData(m.sensorHandle, "GetFirmwareVersion", answer, sizeof answer);
            if (code != 0 || answer[0] == '\0' || m.sensorLost)
                return why = std::string("after ") + text + " the firmware version answers " + std::to_string(code) +
                             " \"" + answer + "\"" + (m.sensorLost ? ", the sensor is lost" : ""),
                       kChildFailed;
        }
        const auto received = chain.sensor().board().ReceivedCommands();
        const auto count = [&](const std::string& line) { return std::count(received.begin(), received.end(), line); };
        for (const char* text : ordinary)
            if (count(text) != 1) return why = std::string("the board did not receive ") + text + " once", kChildFailed;
        for (const char* text : erases)
            if (count(text) != 0) return why = std::string("the board received ") + text, kChildFailed;
        if (chain.sensor().board().SensorDatabase() != database)
            return why = "the board's sensor database changed", kChildFailed;
        return kChildPassed;
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Acquisition: the parts of each block against the processor's cloud of the block's stack.

/// The processor's cloud of a saved acquisition state, computed on an offline connection with the database the
/// sensor's connection downloaded.
struct ReferenceCloud {
    std::vector<double> xyz;
    std::vector<std::uint16_t> intensity;
};

bool referenceCloud(const std::string& state, std::size_t points, ReferenceCloud& cloud, std::string& why) {
    std::string database;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
        if (entry.path().filename().string().rfind("SDB_", 0) == 0) database = entry.path().string();
    if (database.empty()) return why = "no downloaded sensor database", false;
    void* offline = Corvane_Connect("OfflineMode", "32001", 0);
    if (offline == nullptr) return why = "no offline connection", false;
    struct Disconnect {
        void* handle;
        ~Disconnect() { Corvane_Disconnect(handle); }
    } disconnect{offline};
    // The database first: loaded from a file offline it brings its settings, which the state's settings replace.
    for (const std::string& command :
         {"SetLoadSdb=" + database, "SetLoadAcquisitionState=" + state, std::string("SetCameraMode=1")})
        if (const int code = Corvane_WriteData(offline, command.c_str()); code != 0)
            return why = command + " answers " + std::to_string(code), false;
    cloud.xyz.assign(3 * points, 0.0);
    cloud.intensity.assign(points, 0);
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    if (const int code = Corvane_GetPointCloud(offline, &buffers, static_cast<int>(points * 26), nullptr, 0); code != 0)
        return why = "the offline point cloud answers " + std::to_string(code), false;
    return true;
}

/// The Range part in RGB16 of one point, by the conversion rule: the measuring volume onto 0 to 65535 per axis,
/// truncated toward zero, clamped at both ends, (0, 0, 0) where nothing was measured.
std::array<std::uint16_t, 3> rgb16Of(const double* p, const pellwick::SensorDescriptor& d) {
    if (p[2] <= 0.0) return {0, 0, 0};
    const auto step = [](double value, double span) {
        const double s = std::trunc(value / (span / 65535.0));
        return static_cast<std::uint16_t>(s < 0.0 ? 0.0 : (s > 65535.0 ? 65535.0 : s));
    };
    return {step(p[0] + d.measuringRangeX * 0.5, d.measuringRangeX),
            step(p[1] + d.measuringRangeY * 0.5, d.measuringRangeY),
            step(p[2] - d.workingRangeZStart, d.measuringRangeZ)};
}

std::string chunkText(const std::vector<RecordedChunk>& chunks) {
    std::ostringstream text;
    text << chunks.size() << " chunks";
    for (const auto& chunk : chunks) {
        text << ", " << std::hex << chunk.id << ":";
        for (const auto byte : chunk.data) text << " " << static_cast<int>(byte);
        text << std::dec;
    }
    return text.str();
}

enum class Acquisition { SingleFrame, Continuous, Triggered };

struct AcquisitionCase {
    const char* name;
    Acquisition acquisition;
    bool cameraImage;
    bool intensity;
    const char* rangeFormat;  ///< null: no Range part
    bool temperatureChunk;
};

class BridgeOnSimulatedSensorStreamTest : public ::testing::TestWithParam<AcquisitionCase> {};

/// Enables the parts and the chunk of \p c and runs its acquisition until two blocks (one in SingleFrame) are out.
bool acquire(SimulatedChain& chain, const AcquisitionCase& c, std::string& why) {
    RecordingCamera& client = chain.camera();
    bool ok = client.clientWriteEnum("ComponentSelector", "CameraImage") &&
              client.clientWriteInt("ComponentEnable", c.cameraImage ? 1 : 0);
    ok = ok && client.clientWriteEnum("ComponentSelector", "Intensity") &&
         client.clientWriteInt("ComponentEnable", c.intensity ? 1 : 0);
    if (c.rangeFormat != nullptr)
        ok = ok && client.clientWriteEnum("ComponentSelector", "Range") &&
             client.clientWriteEnum("PixelFormat", c.rangeFormat) && client.clientWriteInt("ComponentEnable", 1);
    ok = ok && client.clientWriteInt("ChunkEnable", c.temperatureChunk ? 1 : 0);
    ok = ok && client.clientWriteEnum("AcquisitionMode",
                                      c.acquisition == Acquisition::SingleFrame ? "SingleFrame" : "Continuous");
    if (c.acquisition == Acquisition::Triggered)
        ok = ok && client.clientWriteEnum("TriggerMode", "On") && client.clientWriteEnum("TriggerSource", "Software");
    if (!ok || !client.clientExecute("AcquisitionStart")) return why = "a client write was refused", false;
    const auto blocks = [&] { return client.sentBlocks().size(); };
    const auto stopped = [&] { return chain.main().acquisitionStopped.load(); };
    constexpr auto kFrameLimit = 120s;
    switch (c.acquisition) {
        case Acquisition::SingleFrame:
            if (!waitUntil([&] { return blocks() == 1 && stopped(); }, kFrameLimit))
                return why = "no single frame, or the acquisition did not stop", false;
            return true;
        case Acquisition::Continuous:
            if (!waitUntil([&] { return blocks() >= 2; }, 2 * kFrameLimit)) return why = "fewer than two blocks", false;
            break;
        case Acquisition::Triggered:
            for (std::size_t n = 1; n <= 2; ++n) {
                if (!client.clientExecute("TriggerSoftware")) return why = "TriggerSoftware refused", false;
                if (!waitUntil([&] { return blocks() == n; }, kFrameLimit))
                    return why = "no block for trigger " + std::to_string(n), false;
            }
            break;
    }
    if (!client.clientExecute("AcquisitionStop") || !waitUntil(stopped, kFrameLimit))
        return why = "the acquisition did not stop", false;
    return true;
}

TEST_P(BridgeOnSimulatedSensorStreamTest, PartsAreTheProcessorsCloudOfTheSameStack) {
    const AcquisitionCase c = GetParam();
    // Below zero from the start, so that the chunk shows its sign extension.
    const auto belowZero = [](SimulatedChain& chain) { chain.sensor().board().SetValue("Temperature", "-7"); };
    runChain([&c](SimulatedChain& chain, std::string& why) {
        if (!acquire(chain, c, why)) return kChildFailed;
        const auto blocks = chain.camera().sentBlocks();
        const auto saves = chain.saves();
        const pellwick::SensorDescriptor d = chain.main().Descriptor();
        const auto& options = chain.sensor().options();
        const std::size_t points = static_cast<std::size_t>(options.width) * options.height;
        std::ostringstream wrong;
        if (c.acquisition == Acquisition::Triggered &&
            (blocks.size() != 2 || chain.sensor().board().TriggerCount() != 2))
            wrong << blocks.size() << " blocks and " << chain.sensor().board().TriggerCount()
                  << " sensor triggers for two client triggers\n";
        if (saves.size() != blocks.size()) wrong << saves.size() << " state saves for " << blocks.size() << " blocks\n";
        for (std::size_t b = 0; b < blocks.size() && b < saves.size() && wrong.str().empty(); ++b) {
            const auto& block = blocks[b];
            const std::string at = "block " + std::to_string(b) + ": ";
            const bool threeD = c.intensity || c.rangeFormat != nullptr;
            const auto& source = saves[b];
            // Without a camera image (3D blocks) the image save answers -101.
            if ((threeD && source.stateSaved != 0) || (c.cameraImage && source.imageSaved != 0) ||
                !source.temperatureRead) {
                wrong << at << "the saves answer " << source.stateSaved << " and " << source.imageSaved << "\n";
                continue;
            }
            if (c.temperatureChunk) {
                // The temperature the connection reports, as a big-endian 32-bit integer; below zero it is the
                // sign-extended form.
                const auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(source.temperature));
                const std::vector<std::uint8_t> expected{
                    static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                    static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
                if (source.temperature >= 0)
                    wrong << at << "the connection reports " << source.temperature << " degrees, not below zero\n";
                if (block.chunks.size() != 1 || block.chunks[0].id != 0xFFFFF0u || block.chunks[0].data != expected)
                    wrong << at << "no temperature chunk of " << source.temperature
                          << " degrees: " << chunkText(block.chunks) << "\n";
            } else if (!block.chunks.empty()) {
                wrong << at << "a chunk that was not enabled\n";
            }
            const std::size_t expectedParts =
                (c.cameraImage ? 1 : 0) + (c.intensity ? 1 : 0) + (c.rangeFormat != nullptr ? 1 : 0);
            if (block.parts.size() != expectedParts) {
                wrong << at << block.parts.size() << " parts\n";
                continue;
            }
            std::size_t next = 0;
            if (c.cameraImage) {
                // The camera image as the command API handed it to the bridge.
                const cv::Mat image =
                    cv::imread((std::filesystem::current_path() / ("image-" + std::to_string(b) + ".png")).string(),
                               cv::IMREAD_UNCHANGED);
                const auto& part = block.parts[next++];
                if (image.type() != CV_8UC1 || image.cols != options.width || image.rows != options.height ||
                    !image.isContinuous())
                    wrong << at << "no camera image of the sensor's size was saved\n";
                else if (part.part.partId != 0 || part.part.pixelFormat != "Mono8" || part.part.dataType != 1 ||
                         part.part.width != options.width || part.part.height != options.height ||
                         part.data.size() != points)
                    wrong << at << "camera image part " << part.part.pixelFormat << " of " << part.data.size()
                          << " bytes\n";
                else if (std::memcmp(part.data.data(), image.data, points) != 0)
                    wrong << at << "the camera image differs from the command API's\n";
                else if (cv::countNonZero(image) < static_cast<int>(points / 4))
                    wrong << at << "the camera image is dark\n";
            }
            if (!threeD) continue;
            ReferenceCloud reference;
            std::string failure;
            if (!referenceCloud((std::filesystem::current_path() / ("state-" + std::to_string(b) + ".sta")).string(),
                                points, reference, failure)) {
                wrong << at << failure << "\n";
                continue;
            }
            std::size_t measured = 0, lit = 0;
            for (std::size_t i = 0; i < points; ++i) {
                measured += reference.xyz[3 * i + 2] > 0.0;
                lit += reference.intensity[i] != 0;
            }
            // The scene fills most of the view: an empty cloud or a black texture would make the comparisons void.
            if (measured < points / 4 || lit < points / 4)
                wrong << at << "the reference cloud has only " << measured << " points and " << lit << " lit pixels\n";
            if (c.intensity) {
                const auto& part = block.parts[next++];
                if (part.part.partId != 1 || part.part.pixelFormat != "Mono16" || part.part.dataType != 1 ||
                    part.part.width != options.width || part.part.height != options.height ||
                    part.data.size() != 2 * points)
                    wrong << at << "intensity part " << part.part.pixelFormat << " of " << part.data.size()
                          << " bytes\n";
                else if (std::memcmp(part.data.data(), reference.intensity.data(), 2 * points) != 0)
                    wrong << at << "intensity differs from the cloud's\n";
            }
            if (c.rangeFormat != nullptr) {
                const auto& part = block.parts[next++];
                const bool coord3d = std::string(c.rangeFormat) == "Coord3D_ABC32f";
                const std::size_t bytes = (coord3d ? 12 : 6) * points;
                if (part.part.partId != 2 || part.part.pixelFormat != c.rangeFormat ||
                    part.part.dataType != (coord3d ? 5 : 1) || part.part.width != options.width ||
                    part.part.height != options.height || part.data.size() != bytes) {
                    wrong << at << "range part " << part.part.pixelFormat << " of " << part.data.size() << " bytes\n";
                } else {
                    std::size_t differing = 0;
                    for (std::size_t i = 0; i < points; ++i) {
                        const double* p = reference.xyz.data() + 3 * i;
                        if (coord3d) {
                            const float expected[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                                       static_cast<float>(p[2])};
                            differing += std::memcmp(part.data.data() + 12 * i, expected, 12) != 0;
                        } else {
                            const auto expected = rgb16Of(p, d);
                            differing += std::memcmp(part.data.data() + 6 * i, expected.data(), 6) != 0;
                        }
                    }
                    if (differing != 0) wrong << at << differing << " range points differ from the cloud's\n";
                }
            }
        }
        why = wrong.str();
        return why.empty() ? kChildPassed : kChildFailed;
    }, belowZero);
}

// The bridge never shows the board link's "no reading yet" (-1): right after going online DeviceTemperature is the
// board's reading, and so is the temperature chunk of the first block.
TEST(BridgeOnSimulatedSensorTest, FirstTemperatureIsTheBoards) {
    runChain(
        [](SimulatedChain& chain, std::string& why) {
            RecordingCamera& client = chain.camera();
            std::int64_t temperature = 0;
            if (!client.clientReadInt("DeviceTemperature", temperature) || temperature != 38)
                return why = "DeviceTemperature reads " + std::to_string(temperature) + ", the board says 38.5",
                       kChildFailed;
            if (!client.clientWriteInt("ChunkEnable", 1) || !client.clientWriteEnum("AcquisitionMode", "SingleFrame") ||
                !client.clientExecute("AcquisitionStart"))
                return why = "a client write was refused", kChildFailed;
            if (!waitUntil([&] { return !client.sentBlocks().empty(); }, 120s)) return why = "no block", kChildFailed;
            const auto chunks = client.sentBlocks().front().chunks;
            if (chunks.size() != 1 || chunks[0].data != std::vector<std::uint8_t>{0, 0, 0, 38})
                return why = "the first block carries " + chunkText(chunks), kChildFailed;
            return kChildPassed;
        },
        [](SimulatedChain& chain) { chain.sensor().board().SetValue("Temperature", "38.5"); });
}

// The simulated sensor renders its first images before the bridge announces itself online: the first acquisition a
// client starts, camera images or point clouds, takes every frame from the camera's cache and renders none, so a
// loaded machine does not keep the client waiting for them.
TEST(BridgeOnSimulatedSensorTest, TheFirstAcquisitionFindsItsImagesRendered) {
    const AcquisitionCase cases[] = {
        {"CameraImage", Acquisition::SingleFrame, true, false, nullptr, false},
        {"Intensity", Acquisition::SingleFrame, false, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runChain([&c](SimulatedChain& chain, std::string& why) {
            const auto rendered = chain.sensor().camera().stats().frameSetsRendered;
            if (rendered == 0) return why = "nothing was rendered before the bridge went online", kChildFailed;
            if (!acquire(chain, c, why)) return kChildFailed;
            const auto after = chain.sensor().camera().stats().frameSetsRendered;
            if (after != rendered)
                return why = "the first acquisition rendered " + std::to_string(after - rendered) + " frame sets",
                       kChildFailed;
            return kChildPassed;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Acquisitions, BridgeOnSimulatedSensorStreamTest,
    ::testing::Values(
        AcquisitionCase{"SingleFrameIntensityCoord3dAndTemperature", Acquisition::SingleFrame, false, true,
                        "Coord3D_ABC32f", true},
        AcquisitionCase{"ContinuousRgb16Range", Acquisition::Continuous, false, false, "RGB16", false},
        AcquisitionCase{"TriggeredIntensityAndCoord3d", Acquisition::Triggered, false, true, "Coord3D_ABC32f", true},
        AcquisitionCase{"ContinuousCameraImageAndTemperature", Acquisition::Continuous, true, false, nullptr, true},
        AcquisitionCase{"SingleFrameCameraImage", Acquisition::SingleFrame, true, false, nullptr, false}),
    [](const ::testing::TestParamInfo<AcquisitionCase>& info) { return std::string(info.param.name); });

}  // namespace
