// WriteData service and processing commands: heartbeat, output forms, mask image, hardware acceleration, function
// log, temperature log and the free test parameter.
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "commandapi/CommandHandlers.h"
#include "commandapi/CommandText.h"
#include "commandapi/DeviceInterface.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"
#include "corvane/SerialPort.h"
#include "devices/DeviceImpl.h"

namespace iqs::commandapi {
namespace {

const std::map<std::string, WriteCommandId>& names() {
    static const std::map<std::string, WriteCommandId> all = DeviceInterface::InitWriteCommands();
    return all;
}

/// The integer of a value that is one whole number ("7", "7." and "7.000" give 7), or none for any other text
/// ("7.5", "5000.1.1", "12abc") or a number that does not fit: such a value is refused before anything changes.
std::optional<int> integerValue(const std::string& value) {
    const std::optional<std::string> whole = WholeNumberText(value);
    if (!whole) return std::nullopt;
    int number = 0;
    const char* end = whole->data() + whole->size();
    const auto [stop, error] = std::from_chars(whole->data(), end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    return number;
}

/// \return the integer of \p text by atoi rules (0 when it starts with no number).
int atoiValue(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    int number = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
    return error == std::errc() ? number : 0;
}

std::shared_ptr<IDevice> requireDevice(const DeviceInterface& connection) {
    std::shared_ptr<IDevice> device = connection.Device();
    ValidateDevice(device);
    return device;
}

int heartbeatTimeout(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::optional<int> timeout = integerValue(value);
    if (!timeout) return CommandApiResult_InvalidValue;
    // Only a camera that takes the value knows its range; devices without a heartbeat ignore any number.
    try {
        requireDevice(connection)->SetCameraHeartbeatTimeout(*timeout);
    } catch (const std::out_of_range& error) {
        Logger::Get().Log(LOG_ERROR, "SetCameraHeartbeatTimeout: %s", error.what());
        return CommandApiResult_InvalidValue;
    }
    return CommandApiResult_Ok;
}

int heartbeatEnable(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::optional<int> enable = integerValue(value);
    if (!enable) return CommandApiResult_InvalidValue;
    requireDevice(connection)->SetCameraHeartbeatTimeoutEnable(*enable == 1);
    return CommandApiResult_Ok;
}

int pointCloudFormat(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.Options().SetPointCloudFormat(value);
    return CommandApiResult_Ok;
}

int cameraImageDistortion(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (value == "normal")
        connection.Options().SetCameraImageMode(static_cast<int>(CameraImageMode::Normal));
    else if (value == "undistorted")
        connection.Options().SetCameraImageMode(static_cast<int>(CameraImageMode::Undistorted));
    else
        return CommandApiResult_InvalidValue;
    return CommandApiResult_Ok;
}

/// A file that cannot be read or has another size leaves the previous mask; the mask parameter goes on anyway.
int maskImagePath(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<IPointCloudProcessor> processor = connection.Processor();
    if (!processor) return CommandApiResult_Ok;
    const std::shared_ptr<ISettings> settings = connection.Settings();
    const int width = atoiValue(settings->GetUserSetting("general", "pixel_x_max", true));
    const int height = atoiValue(settings->GetUserSetting("general", "pixel_y_max", true));
    processor->LoadMaskImage(value, width, height);
    connection.Options().SetMaskImagePath(value);
    settings->SetUserSetting("settings:MaskImage", "current", "1", false);
    if (const std::optional<int> record = connection.Parameters().IndexForWrite(names().at("SetMaskImageEnabled")))
        connection.Parameters().SetCurrent(*record, "1");
    connection.ApplyUserSettings();
    return CommandApiResult_Ok;
}

int hardwareAcceleration(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.Settings()->Set("Processing:HardwareAcceleration", value);
    return CommandApiResult_Ok;
}

int functionLoggingEnabled(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::optional<int> on = integerValue(value);
    if (!on) return CommandApiResult_InvalidValue;
    connection.SetFunctionLogging(*on != 0);
    if (*on != 0)
        connection.OpenLogFile();
    else
        connection.CloseLogFile();
    return CommandApiResult_Ok;
}

int functionLogFilename(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.SetLogFileName(value);
    if (connection.FunctionLogging()) connection.OpenLogFile();
    return CommandApiResult_Ok;
}

/// Without a board link (offline) there is no temperature log: nothing happens and the result is 0.
int temperatureLoggingEnabled(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<DeviceImpl> device = connection.DeviceImplementation();
    const std::shared_ptr<SerialPort> link = device ? device->GetSerialPort() : nullptr;
    if (connection.Offline() || !link) return CommandApiResult_Ok;
    link->setTemperatureLoggingEnabled(value != "0");
    return CommandApiResult_Ok;
}

int genPar(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.Settings()->Set("Test:GenParam", value);
    return CommandApiResult_Ok;
}

const bool registered = [] {
    CommandHandlers& handlers = CommandHandlers::Get();
    const auto add = [&](const char* name, WriteHandler handler) { handlers.AddWrite(names().at(name), handler); };
    add("SetCameraHeartbeatTimeout", &heartbeatTimeout);
    add("SetCameraHeartbeatEnable", &heartbeatEnable);
    add("SetPointCloudFormat", &pointCloudFormat);
    add("SetCameraImageDistortion", &cameraImageDistortion);
    add("SetMaskImagePath", &maskImagePath);
    add("SetHardwareAcceleration", &hardwareAcceleration);
    add("SetFunctionLoggingEnabled", &functionLoggingEnabled);
    add("SetFunctionLogFilename", &functionLogFilename);
    add("SetTemperatureLoggingEnabled", &temperatureLoggingEnabled);
    add("SetGenPar", &genPar);
    return true;
}();

}  // namespace
}  // namespace iqs::commandapi
