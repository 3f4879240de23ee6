// Values read from a settings or acquisition-state file, checked as the commands that set them check them.
#include "commandapi/LoadedSettingsCheck.h"

#include <cstdint>
#include <exception>

#include <pugixml.hpp>

#include "commandapi/CommandText.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/WriteCommandTable.h"
#include "core/Logger.h"
#include "settings/NumberText.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs::commandapi {
namespace {

void logRefused(const char* command, const std::string& what, const std::string& value) {
    Logger::Get().Log(LOG_ERROR, "%s: %s value \"%s\" is refused", command, what.c_str(), value.c_str());
}

// The stack acquisition mode \p model's record names (std::stoi rules), 0 for none.
int modeOf(const ParameterModel& model) {
    const std::optional<int> index = model.IndexForWrite(write_id::StackAcquisitionMode);
    const std::optional<ParameterInfo> record = index ? model.Record(*index) : std::nullopt;
    try {
        return record ? TextToInt(record->current) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// The LOG_ERROR line of an exposure time refused by the maximum of stack acquisition mode \p mode.
void logRefusedTime(const DeviceInterface& connection, const char* command, const std::string& what,
                    const std::string& value, int mode) {
    const std::optional<StackAcquisitionModeInfo> info = connection.Parameters().StackMode(mode - 1);
    Logger::Get().Log(LOG_ERROR, "%s: %s value \"%s\" is refused in stack acquisition mode %d, whose maximum is %s us",
                      command, what.c_str(), value.c_str(), mode, info ? info->maxexposuretime.c_str() : "?");
}

// A limit as a settings document writes one: a plain decimal number, negative ones included.
bool isLimitText(const std::string& text) {
    return PlainDecimal(!text.empty() && text.front() == '-' ? text.substr(1) : text).has_value();
}

// The file's limits must be numbers; the connection's own stay in \p user. \return false after a LOG_ERROR line when
// a limit is refused.
bool keepOwnLimits(const SensorSettingsImpl& settings, SensorSettingsImpl& user, const char* command) {
    for (const ParameterRow& row : ParameterTable()) {
        for (const char* limit : {"min", "max"}) {
            const std::string own = settings.GetUserSetting(row.key, limit, false);
            const std::string read = user.GetUserSetting(row.key, limit, false);
            if (read != own && !isLimitText(read)) {
                logRefused(command, std::string(row.key) + " " + limit, read);
                return false;
            }
            user.SetUserSetting(row.key, limit, own, false);
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> NoDeviceDocument(const std::string& document) {
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed = xml.load_string(document.c_str());
    if (!parsed)
        return std::string("it is no XML document (") + parsed.description() + " at byte " +
               std::to_string(parsed.offset) + ")";
    const pugi::xml_node root = xml.document_element();
    if (!root) return std::string("it holds no element");
    if (std::string(root.name()) != "device")
        return std::string("its document element is \"") + root.name() + "\"";
    return std::nullopt;
}

bool HoldsNoSettings(const std::string& document) {
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    const size_t start = document.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    return document.find_first_not_of(" \t\r\n", start) == std::string::npos;
}

std::optional<CheckedSettings> CheckLoadedSettings(const DeviceInterface& connection,
                                                   const SensorSettingsImpl& settings, const std::string& document,
                                                   const std::vector<StateExposure>& exposures, std::optional<int> mode,
                                                   const char* command, const std::string& source) {
    CheckedSettings result;
    ParameterModel loaded;
    const ParameterModel* model = &connection.Parameters();
    if (!HoldsNoSettings(document)) {
        if (const std::optional<std::string> fault = NoDeviceDocument(document)) {
            Logger::Get().Log(LOG_ERROR, "%s: %s is no \"device\" settings document (as SetSaveSettings writes): %s",
                              command, source.c_str(), fault->c_str());
            return std::nullopt;
        }
        result.user = settings.PreviewUserSettings(document);
        try {
            if (!keepOwnLimits(settings, *result.user, command)) return std::nullopt;
            loaded.Fill(result.user);
            // The device checks the exposure time against the tree's maximum: that of the mode the file names, not
            // the one the connection is in.
            if (const std::optional<int> exposure = loaded.IndexForWrite(write_id::ExposureTime)) {
                const std::optional<ParameterInfo> record = loaded.Record(*exposure);
                if (record && isLimitText(record->max))
                    result.user->SetUserSetting(kExposureTimeKey, "max", record->max, false);
            }
        } catch (const std::exception& error) {
            // The document names what the sensor does not have (a stack acquisition mode beyond its factory modes).
            logRefused(command, "settings document", error.what());
            return std::nullopt;
        }
        model = &loaded;

        for (const ParameterRow& row : ParameterTable()) {
            // The trigger and acquisition-start commands store no value of theirs.
            if (row.writeId == write_id::TriggerSoftware || row.writeId == write_id::AcquisitionStart) continue;
            const std::optional<ParameterInfo> record = loaded.Record(row.index);
            if (!record) continue;
            const std::string& value = record->current;
            std::optional<std::string> checked = DeviceInterface::CheckedValue(loaded, row.index, value, row.integer);
            if (checked && row.writeId == write_id::CameraMode && value != "0" && value != "1") checked.reset();
            if (!checked) {
                if (row.writeId == write_id::ExposureTime)
                    logRefusedTime(connection, command, row.key, value, modeOf(loaded));
                else
                    logRefused(command, row.key, value);
                return std::nullopt;
            }
            // The camera mode is the connection's own state: a file does not change it, so the user settings keep
            // telling the mode the connection is in.
            if (row.writeId == write_id::CameraMode) checked = std::to_string(connection.CameraMode());
            if (*checked != value) result.user->SetUserSetting(row.key, "current", *checked, false);
        }
    }

    const std::optional<int> exposureIndex = model->IndexForWrite(write_id::ExposureTime);
    const std::optional<int> gainIndex = model->IndexForWrite(write_id::Gain);
    // The exposure times are checked against the maximum of the mode the load enters: the one its stack takes, else
    // the one the document names (or the connection's).
    const int pairMode = mode.value_or(modeOf(*model));
    const std::optional<StackAcquisitionModeInfo> modeInfo = connection.Parameters().StackMode(pairMode - 1);
    const std::string modeMax = mode && modeInfo ? modeInfo->maxexposuretime : std::string();
    for (const StateExposure& exposure : exposures) {
        const std::string time = std::to_string(static_cast<uint32_t>(exposure.time));
        const std::string gain = FixedSixDecimals(exposure.gain);
        const std::optional<std::string> checkedTime =
            exposureIndex ? DeviceInterface::CheckedValue(*model, *exposureIndex, time, true, modeMax)
                          : std::optional<std::string>();
        if (!checkedTime) {
            logRefusedTime(connection, command, "multi-exposure time", time, pairMode);
            return std::nullopt;
        }
        const std::optional<std::string> checkedGain =
            gainIndex ? DeviceInterface::CheckedValue(*model, *gainIndex, gain, false) : std::optional<std::string>();
        if (!checkedGain) {
            logRefused(command, "multi-exposure gain", gain);
            return std::nullopt;
        }
        result.times.push_back(*checkedTime);
        result.gains.push_back(*checkedGain);
    }
    return result;
}

}  // namespace iqs::commandapi
