// ReadData queries that describe the sensor: factory settings, camera and stack modes, hardware and firmware versions.
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commandapi/BoardAnswer.h"
#include "commandapi/CommandHandlers.h"
#include "commandapi/CommandText.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "devices/DeviceImpl.h"

namespace iqs::commandapi {
namespace {

/// Where a factory query reads: section path and setting name.
using FactoryKey = std::pair<std::string, std::string>;

struct FactoryRow {
    const char* query;
    const char* section;
    const char* setting;
};

constexpr FactoryRow kFactoryRows[] = {
    {"GetCalibrationId", "factory:calib", "calibration_id"},
    {"GetDatabaseId", "factory:calib", "database_id"},
    {"GetCalibrationMeasurementTime", "factory:calib", "measurement_time"},
    {"GetCalibrationCreationTime", "factory:calib", "creation_time"},
    {"GetCalibrationGitHash", "factory:calib", "git_hash"},
    {"GetCalibrationVersion", "factory:calib", "version"},
    {"GetCalibrationDatabaseCRC", "factory:calib", "sdbcrc"},
    {"GetCameraType", "factory:camera", "type"},
    {"GetCameraSerialnumber", "factory:camera", "serialnumber"},
    {"GetCameraConnectionType", "factory:camera", "connection_type"},
    {"GetCameraSDK", "factory:camera", "sdk"},
    {"GetOrderNumber", "general", "ordernumber"},
    {"GetProductVersion", "general", "productversion"},
    {"GetProducer", "general", "producer"},
    {"GetDescription", "general", "description"},
    {"GetSerialNumber", "general", "serialnumber"},
    {"GetMacAddress", "general", "mac"},
    {"GetRevision", "general", "revision"},
    {"GetWorkingRangeZ", "general", "workingrange_z_start"},
    {"GetMeasuringRangeX", "general", "measuringrange_x"},
    {"GetMeasuringRangeY", "general", "measuringrange_y"},
    {"GetMeasuringRangeZ", "general", "measuringrange_z"},
    {"GetPixelXmax", "general", "pixel_x_max"},
    {"GetPixelYmax", "general", "pixel_y_max"},
    {"GetIpAddress", "network", "ip"},
    {"GetGateway", "network", "gw"},
    {"GetIpMask", "network", "ipmask"},
    {"GetDHCP", "network", "dhcp"},
    {"GetDataPort", "network", "data_port"},
    {"GetLimaPortClient", "network", "lima_port_cli"},
    {"GetLimaPortServer", "network", "lima_port_srv"},
};

/// Read id to the factory setting it answers; the camera-mode fields read the field's name in lower case from
/// "factory:camera:mode1" or "factory:camera:mode2".
const std::map<ReadCommandId, FactoryKey>& factoryKeys() {
    static const std::map<ReadCommandId, FactoryKey> keys = [] {
        const std::map<std::string, ReadCommandId> names = DeviceInterface::InitReadCommands();
        std::map<ReadCommandId, FactoryKey> result;
        for (const FactoryRow& row : kFactoryRows) result[names.at(row.query)] = {row.section, row.setting};
        for (const ReadCommandEntry& entry : ReadCommandTable()) {
            if (entry.kind != ReadEntryKind::CameraMode) continue;
            const std::string prefix = entry.name;
            const std::string section = "factory:camera:mode" + prefix.substr(prefix.size() - 1);
            for (const auto& [name, id] : names) {
                if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
                std::string setting = name.substr(prefix.size());
                for (char& c : setting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                result[id] = {section, setting};
            }
        }
        return result;
    }();
    return keys;
}

int factoryQuery(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    const auto key = factoryKeys().find(id);
    if (key == factoryKeys().end()) return CommandApiResult_UnknownCommand;
    answer = connection.Settings()->GetUserSetting(key->second.first, key->second.second, true);
    return CommandApiResult_Ok;
}

/// A mode beyond the sensor's count has no record: empty answer, result 0.
int stackModeQuery(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    answer = connection.Parameters().StackModeFieldForRead(id).value_or(std::string());
    return CommandApiResult_Ok;
}

/// The part of a board answer after its first '=' (up to a second one), or the whole text without '='.
std::string boardValue(const std::string& text) {
    const std::vector<std::string> pieces = SplitCommand(text);
    return pieces.size() >= 2 ? pieces[1] : text;
}

int versionQuery(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    const bool hardware = id == DeviceInterface::InitReadCommands().at("GetHardwareVersion");
    const std::string name = hardware ? "GetHardwareVersion" : "GetFirmwareVersion";
    std::vector<unsigned char> request(name.begin(), name.end());
    std::string text;
    SerialPort::BoardResponse response{};
    response.status = SerialPort::Bad;
    if (const std::shared_ptr<DeviceImpl> device = connection.DeviceImplementation())
        response = device->ReadSerialPort(request, text);
    // Every status but an answer is a failure: a link that is down answers SendFailed with no text at all.
    const bool answered = BoardAnswered(response.status);
    if (!answered && hardware) {
        answer = connection.Settings()->GetUserSetting("general:hardwareversion", "general", true);
        return CommandApiResult_Ok;
    }
    answer = boardValue(text);
    return answered ? CommandApiResult_Ok : CommandApiResult_UnknownCommand;
}

const bool registered = [] {
    for (const auto& [id, key] : factoryKeys()) CommandHandlers::Get().AddRead(id, &factoryQuery);
    for (const ReadCommandEntry& entry : ReadCommandTable())
        if (entry.kind == ReadEntryKind::StackMode)
            for (int k = 0; k < 16; ++k) CommandHandlers::Get().AddRead(entry.id + k, &stackModeQuery);
    const std::map<std::string, ReadCommandId> names = DeviceInterface::InitReadCommands();
    CommandHandlers::Get().AddRead(names.at("GetHardwareVersion"), &versionQuery);
    CommandHandlers::Get().AddRead(names.at("GetFirmwareVersion"), &versionQuery);
    return true;
}();

}  // namespace
}  // namespace iqs::commandapi
