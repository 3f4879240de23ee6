// The bridge against the real Corvane and the simulated sensor, the recording camera playing the client: the values
// it publishes are the documents the simulated board served, and the parts of its blocks are the processor's cloud
// of the same stack. Each case runs in a private network namespace: the board binds the sensor's fixed port.
#include <tiffio.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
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

#include "CMainClass.h"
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

/// The simulated sensor, and the bridge connected to it through Corvane and online on the recording camera.
class SimulatedChain {
public:
    SimulatedChain() {
        pellwick::BridgeEnvironment environment;
        environment.out = &out_;
        environment.err = &out_;
        environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
        // The sensor database downloaded from the sensor goes next to the program: here, the test's own folder.
        environment.programPath = [] { return (std::filesystem::current_path() / "Pellwick").string(); };
        environment.cameraFactory = [this] {
            auto camera = createRecordingCamera();
            camera_ = camera.get();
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

private:
    pellwick::SimulatedSensor sensor_{sensorOptions()};
    std::ostringstream out_;
    RecordingCamera* camera_ = nullptr;
    std::unique_ptr<pellwick::CMainClass> main_;
};

void expectPassed(const corvane_test::ChildOutcome& outcome) {
    if (outcome.code == kChildSkipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.code, kChildPassed) << outcome.message;
}

/// Runs \p scenario with a chain that is online; a failing scenario reports the bridge's console too.
template <class Scenario>
void runChain(Scenario scenario) {
    expectPassed(corvane_test::runInPrivateNetwork([&](std::string& why) {
        SimulatedChain chain;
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
            {"DeviceVendorName", general("producer")},       {"DeviceModelName", general("ordernumber")},
            {"DeviceVersion", general("productversion")},    {"DeviceSerialNumber", general("serialnumber")},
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
                                     "\", \"2.1.0\", \"" + general("description") + "\", \"" +
                                     general("serialnumber") + "\")";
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
// Acquisition: the parts against the processor's cloud of the same stack.

/// The processor's cloud of the stack the connection grabbed last, computed again on an offline connection from the
/// acquisition state (settings and stack) the sensor's connection saves.
struct ReferenceCloud {
    std::vector<double> xyz;
    std::vector<std::uint16_t> intensity;
};

bool referenceCloud(void* sensor, std::size_t points, ReferenceCloud& cloud, std::string& why) {
    const std::string folder = std::filesystem::current_path().string() + "/";
    if (const int code = Corvane_WriteData(sensor, ("SetSaveAcquisitionState=" + folder + "state").c_str()); code != 0)
        return why = "SetSaveAcquisitionState: " + std::to_string(code), false;
    void* offline = Corvane_Connect("OfflineMode", "32001", 0);
    if (offline == nullptr) return why = "no offline connection", false;
    // The database the sensor's connection downloaded lies in the program's folder.
    std::string database;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("SDB_", 0) == 0) database = entry.path().string();
    bool done = false;
    for (const std::string command : {"SetLoadSdb=" + database, "SetLoadAcquisitionState=" + folder + "state.sta",
                                      std::string("SetCameraMode=1")}) {
        if (const int code = Corvane_WriteData(offline, command.c_str()); code != 0) {
            why = command + ": " + std::to_string(code);
            Corvane_Disconnect(offline);
            return false;
        }
    }
    cloud.xyz.assign(3 * points, 0.0);
    cloud.intensity.assign(points, 0);
    PointCloudBuffers buffers{cloud.xyz.data(), cloud.intensity.data(), nullptr};
    if (const int code = Corvane_GetPointCloud(offline, &buffers, static_cast<int>(points * 26), nullptr, 0); code != 0)
        why = "offline GetPointCloud: " + std::to_string(code);
    else
        done = true;
    Corvane_Disconnect(offline);
    return done;
}

TEST(BridgeOnSimulatedSensorTest, SingleFrameExperiment) {
    runChain([](SimulatedChain& chain, std::string& why) {
        RecordingCamera& client = chain.camera();
        bool ok = client.clientWriteEnum("ComponentSelector", "CameraImage") && client.clientWriteInt("ComponentEnable", 0) &&
                  client.clientWriteEnum("ComponentSelector", "Intensity") && client.clientWriteInt("ComponentEnable", 1) &&
                  client.clientWriteEnum("ComponentSelector", "Range") &&
                  client.clientWriteEnum("PixelFormat", "Coord3D_ABC32f") && client.clientWriteInt("ComponentEnable", 1) &&
                  client.clientWriteInt("ChunkEnable", 1) && client.clientWriteEnum("AcquisitionMode", "SingleFrame") &&
                  client.clientExecute("AcquisitionStart");
        if (!ok) return why = "client writes refused", kChildFailed;
        if (!waitUntil([&] { return client.sentBlocks().size() == 1 && chain.main().acquisitionStopped.load(); }, 120s))
            return why = "no block", kChildFailed;
        const auto block = client.sentBlocks().at(0);
        const std::size_t points = 640 * 512;
        ReferenceCloud reference;
        if (!referenceCloud(chain.main().sensorHandle, points, reference, why)) return kChildFailed;
        const auto& intensity = block.parts.at(0).data;
        const auto& range = block.parts.at(1).data;
        std::size_t badI = 0, badR = 0, valid = 0;
        for (std::size_t i = 0; i < points; ++i) {
            std::uint16_t g;
            std::memcpy(&g, intensity.data() + 2 * i, 2);
            badI += g != reference.intensity[i];
            float xyz[3];
            std::memcpy(xyz, range.data() + 12 * i, 12);
            for (int k = 0; k < 3; ++k) badR += xyz[k] != static_cast<float>(reference.xyz[3 * i + k]);
            valid += reference.xyz[3 * i + 2] > 0;
        }
        why = "intensity differs at " + std::to_string(badI) + ", range at " + std::to_string(badR) + ", valid " + std::to_string(valid);
        return badI == 0 && badR == 0 ? kChildPassed : kChildFailed;
    });
}

}  // namespace
