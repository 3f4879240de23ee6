// ReadData queries on the state of a connection: output forms, function log, multi-exposure lists, database,
// camera connection, temperature and stack rate.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commandapi/CommandHandlers.h"
#include "commandapi/CommandText.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorDatabaseCommands.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

const std::map<std::string, ReadCommandId>& names() {
    static const std::map<std::string, ReadCommandId> all = DeviceInterface::InitReadCommands();
    return all;
}

std::shared_ptr<IDevice> requireDevice(const DeviceInterface& connection) {
    std::shared_ptr<IDevice> device = connection.Device();
    ValidateDevice(device);
    return device;
}

int cameraImageDistortion(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    const int mode = connection.Options().CameraImageMode();
    answer = mode == 0 ? "normal" : mode == 1 ? "undistorted" : "unknown";
    return CommandApiResult_Ok;
}

int functionLogFilename(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer = connection.LogFileName();
    return CommandApiResult_Ok;
}

int functionLoggingEnabled(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer.assign(1, connection.FunctionLogging() ? '1' : '0');
    return CommandApiResult_Ok;
}

/// Entry k of a multi-exposure list, "not initialized" while the list is shorter.
int multiExposureEntry(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    const ReadCommandId firstGain = names().at("GetMultiExposureGain1");
    const ReadCommandId firstTime = names().at("GetMultiExposureTime1");
    const bool gain = id >= firstGain && id < firstGain + 5;
    const size_t k = static_cast<size_t>(id - (gain ? firstGain : firstTime)) + 1;
    const std::optional<std::string> entry =
        gain ? connection.Options().MultiExposureGain(k) : connection.Options().MultiExposureTime(k);
    answer = entry.value_or("not initialized");
    return CommandApiResult_Ok;
}

int pointCloudFormat(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer = connection.Options().PointCloudFormat();
    return CommandApiResult_Ok;
}

int sdbPath(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer = connection.Settings()->GetSensorDatabasePath();
    return CommandApiResult_Ok;
}

int maskImagePath(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer = connection.Options().MaskImagePath();
    return CommandApiResult_Ok;
}

int connectionStatus(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer.assign(1, requireDevice(connection)->Connected() ? '1' : '0');
    return CommandApiResult_Ok;
}

int sdbLoaded(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer.assign(1, connection.Settings()->SensorDatabase()->Loaded() ? '1' : '0');
    return CommandApiResult_Ok;
}

/// The offline device reports "-1.0".
int temperature(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    const std::string text = requireDevice(connection)->GetTemperature();
    const std::vector<std::string> pieces = SplitCommand(text);
    answer = pieces.size() >= 2 ? pieces[1] : text;
    return CommandApiResult_Ok;
}

int sdbDownloadProgress(DeviceInterface&, ReadCommandId, std::string& answer) {
    answer = std::to_string(SdbDownloadProgress());
    return CommandApiResult_Ok;
}

/// Empty without a stack grabber.
int stacksPerSecond(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    const std::shared_ptr<IImageStackGrabber> grabber = connection.StackGrabber();
    if (!grabber) return CommandApiResult_Ok;
    answer = FixedSixDecimals(grabber->GetGrabbingStatistics().grabRate);
    return CommandApiResult_Ok;
}

const bool registered = [] {
    CommandHandlers& handlers = CommandHandlers::Get();
    const auto add = [&](const char* name, ReadHandler handler) { handlers.AddRead(names().at(name), handler); };
    add("GetCameraImageDistortion", &cameraImageDistortion);
    add("GetFunctionLogFilename", &functionLogFilename);
    add("GetFunctionLoggingEnabled", &functionLoggingEnabled);
    for (int k = 1; k <= 5; ++k) {
        add(("GetMultiExposureGain" + std::to_string(k)).c_str(), &multiExposureEntry);
        add(("GetMultiExposureTime" + std::to_string(k)).c_str(), &multiExposureEntry);
    }
    add("GetPointCloudFormat", &pointCloudFormat);
    add("GetSdbPath", &sdbPath);
    add("GetMaskImagePath", &maskImagePath);
    add("GetConnectionStatus", &connectionStatus);
    add("GetSdbLoaded", &sdbLoaded);
    add("GetTemperature", &temperature);
    add("GetSdbDownloadProgress", &sdbDownloadProgress);
    add("GetStacksPerSecond", &stacksPerSecond);
    return true;
}();

}  // namespace
}  // namespace iqs::commandapi
