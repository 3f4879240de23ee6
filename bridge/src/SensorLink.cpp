// The sensor connection: connect, make sure the sensor database is loaded, read and parse the descriptor.
#include "CMainClass.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "corvane/CorvaneApi.h"

#include "LocalPaths.h"

namespace pellwick {

namespace {

// Connects to the sensor, makes sure its database is loaded, reads and parses the XML descriptor
// and opens the optional debug file; ParseSensorDescriptor also reads the temperature and the five
// multi-exposure times and gains. Every failure after the connect goes through fail, which
// disconnects and sets sensorHandle to null, so a false result leaves sensorHandle null. When the
// kStatusDatabaseLoaded bit of the status word is clear, the database is loaded from the program's
// folder. If that load reports a database error or an exception, it is downloaded from the sensor
// instead, and the bit is then checked again.
constexpr int kStatusDatabaseLoaded = 0x02;
constexpr int kAnswerSize = 100;

std::string ownProgramPath() {
    char path[1024] = {};
    // readlink does not terminate its result, so the returned length builds the string; a failure
    // or an empty result gives an empty path.
    const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The folder of \p programPath up to and including its last separator; empty without one.
std::string folderOf(const std::string& programPath) {
    const auto slash = programPath.find_last_of('/');
    // For example, /a/b/prog gives /a/b/, and a path without a slash gives an empty folder.
    return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

// One query's answer as a leading decimal integer; nothing when the query fails.
std::optional<int> queryInteger(void* handle, const char* command) {
    char answer[kAnswerSize] = {};
    if (Corvane_ReadData(handle, command, answer, kAnswerSize) != 0) return std::nullopt;
    answer[kAnswerSize - 1] = '\0';
    const auto value = leadingInteger(answer);
    // A failed query gives nothing, but an answer without a leading integer, or one outside int,
    // gives 0, which callers store.
    if (!value || *value < INT_MIN || *value > INT_MAX) return 0;
    return static_cast<int>(*value);
}

}  // namespace

bool CMainClass::ConnectSensor(const std::string& sensorIp, const std::string& userName) {
    Say("Connecting to Lumetra 3D Sensor...Please wait!\n");
    sensorHandle = Corvane_Connect(sensorIp.c_str(), "32001", 0);
    if (sensorHandle == nullptr) {
        Say("ERROR: failed to connect to Lumetra 3D Sensor\nPlease check the IP address\n");
        return false;
    }
    const auto fail = [this] {
        Corvane_Disconnect(sensorHandle);
        sensorHandle = nullptr;
        return false;
    };
    // A failed read keeps the last word (its database bit clear here), so the load counts as failed; the console
    // says why.
    const auto readStatus = [this](int& status) {
        int word = 0;
        const int code = Corvane_GetSensorStatus(sensorHandle, &word);
        if (code == 0) {
            status = word;
            return;
        }
        Say("ERROR: Failed reading SensorStatus. Error code " + std::to_string(code) + "\n");
        Debug("WARNING: Failed GetSensorStatus. Error code " + std::to_string(code) + "\n");
    };

    int status = 0;
    // This first status read does not use readStatus because its failure ends the connection at
    // once.
    const int statusCode = Corvane_GetSensorStatus(sensorHandle, &status);
    if (statusCode != 0) {
        Say("ERROR: Failed reading SensorStatus. Error code " + std::to_string(statusCode) + "\n");
        Debug("WARNING: Failed GetSensorStatus. Error code " + std::to_string(statusCode) + "\n");
        return fail();
    }
    if ((status & kStatusDatabaseLoaded) == 0) {
        const std::string folder =
            folderOf(environment.programPath ? environment.programPath() : ownProgramPath());
        const std::string pathCommand = "SetSdbPath=" + folder;
        // A failed path command is only logged; the load that follows reports whether the database
        // is usable.
        if (const int code = Corvane_WriteData(sensorHandle, pathCommand.c_str()); code != 0) {
            Debug("ERROR: Failed WriteData [SetSdbPath]. Error code " + std::to_string(code) + "\n");
        }
        const int loadCode = Corvane_WriteData(sensorHandle, "SetLoadSdb");
        // A file that fails its checks against the sensor's checksum is out of date: the sensor has the current one.
        if (loadCode == CommandApiResult_SensorDatabaseError || loadCode == CommandApiResult_SensorDatabaseInvalid ||
            loadCode == CommandApiResult_Exception) {
            Debug("WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
                  "WARNING: It might take up to 10 minutes\n");
            if (const int code = Corvane_WriteData(sensorHandle, "SetLoadSdbFromSensor"); code != 0) {
                Say("ERROR: Failed loading SDB from Lumetra 3D Sensor\n");
                Debug("ERROR: Failed WriteData [SetLoadSdbFromSensor]. Error code " + std::to_string(code) + "\n");
                return fail();
            }
            // After a download the bit is checked here and again below.
            readStatus(status);
            if ((status & kStatusDatabaseLoaded) == 0) {
                Say("ERROR: Failed to load database from Lumetra 3D Sensor\n");
                return fail();
            }
        } else if (loadCode != 0) {
            Say("ERROR: Failed Loading SDB. Error code " + std::to_string(loadCode) + "\n");
            Debug("ERROR: Failed WriteData [SetLoadSdb]. Error code " + std::to_string(loadCode) + "\n");
            return fail();
        }
        readStatus(status);
        if ((status & kStatusDatabaseLoaded) == 0) {
            Say("ERROR: Failed to load database from Lumetra 3D Sensor\n");
            return fail();
        }
    }

    userDefinedName = userName;
    // The buffer holds kDescriptorSize bytes and its last byte is forced to zero, so
    // descriptorText stops there even when the answer fills the buffer.
    std::vector<char> text(kDescriptorSize, '\0');
    if (const int code = Corvane_ReadData(sensorHandle, "GetXmlDescriptor", text.data(), kDescriptorSize); code != 0) {
        Say("ERROR: failed to read 3D Sensor settings. Error code " + std::to_string(code) + "\n");
        return fail();
    }
    text.back() = '\0';
    descriptorText = text.data();
    if (!ParseSensorDescriptor(descriptorText)) {
        Say("ERROR: failed to parse 3D Sensor settings\n");
        return fail();
    }
    Say("Lumetra 3D Sensor is connected\n");

    if (!debugFilePath.empty()) {
        std::lock_guard lock(outputMutex);
        const auto refuse = [&](const std::string& cause) {
            out() << "failed to open the debug file\n"
                  << "ERROR: cannot open the debug file " << debugFilePath << " (-f): " << cause << "\n"
                  << std::flush;
            return false;
        };
        // A FIFO or a device would block the open, or the bridge's every debug line.
        if (const std::string refusal = whyNotAFileToWrite(debugFilePath); !refusal.empty()) return refuse(refusal);
        // The first open also seeks to the end and marks the file with slash lines. If it fails,
        // errno is cleared and a plain truncating open is tried, marked with x lines, so the
        // message names the retry's error.
        debugFile.open(debugFilePath, std::ios::out | std::ios::ate | std::ios::trunc);
        if (debugFile.is_open()) {
            debugFile << "///////////\n///////////\n";
        } else {
            debugFile.clear();
            errno = 0;
            debugFile.open(debugFilePath, std::ios::out | std::ios::trunc);
            if (!debugFile.is_open())
                return refuse(errno != 0 ? std::generic_category().message(errno) : std::string("unknown cause"));
            debugFile << "xxxxxxxxxxxxxx\nxxxxxxxxxxxxx\n";
        }
        debugFile.flush();
        debugFileOpen = true;
    }
    return true;
}

bool CMainClass::ParseSensorDescriptor(const std::string& text) {
    // Parsing starts from the current descriptor, which parseDescriptorValues leaves untouched on
    // failure; only an XML parse failure is logged.
    SensorDescriptor values = Descriptor();
    std::string failure;
    if (!parseDescriptorValues(text, values, failure)) {
        if (failure == "Failed to read the XML data") Debug("Failed to read the XML data\n");
        return false;
    }
    for (auto& filter : values.filters) {
        // A ResizeFactor whose factor is 1 is marked disabled.
        if (filter.name == "ResizeFactor" && filter.properties[0].current == 1.0f) filter.enabled = false;
    }
    // The temperature is stored only when the query succeeds; a failed query keeps the previous
    // value.
    if (const auto value = queryInteger(sensorHandle, "GetTemperature")) {
        temperature.store(static_cast<std::int16_t>(*value));
    }
    // The sensor queries run before stateMutex is taken, and under the lock only successful
    // answers replace the stored times and gains.
    std::array<std::optional<int>, 5> times;
    std::array<std::optional<int>, 5> gains;
    for (int i = 0; i < 5; ++i) {
        times[static_cast<std::size_t>(i)] =
            queryInteger(sensorHandle, ("GetMultiExposureTime" + std::to_string(i + 1)).c_str());
    }
    for (int i = 0; i < 5; ++i) {
        gains[static_cast<std::size_t>(i)] =
            queryInteger(sensorHandle, ("GetMultiExposureGain" + std::to_string(i + 1)).c_str());
    }
    {
        std::lock_guard lock(stateMutex);
        descriptor = std::move(values);
        for (std::size_t i = 0; i < 5; ++i) {
            if (times[i]) multiExposureTimes[i] = *times[i];
            if (gains[i]) multiExposureGains[i] = *gains[i];
        }
    }
    // The cache is renewed after the new descriptor is stored and the lock is released.
    descriptorCache.renew();
    return true;
}

}  // namespace pellwick
