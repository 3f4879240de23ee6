// Values read from a settings or acquisition-state file, checked as the commands that set them check them.
#include "commandapi/LoadedSettingsCheck.h"

#include <cstdint>
#include <exception>
#include <memory>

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

}  // namespace

std::optional<CheckedSettings> CheckLoadedSettings(const DeviceInterface& connection,
                                                   const SensorSettingsImpl& settings, const std::string& document,
                                                   const std::vector<StateExposure>& exposures, const char* command) {
    const std::shared_ptr<SensorSettingsImpl> preview = settings.PreviewUserSettings(document);
    ParameterModel loaded;
    try {
        loaded.Fill(preview);
    } catch (const std::exception& error) {
        // The document names what the sensor does not have (a stack acquisition mode beyond its factory modes).
        logRefused(command, "settings document", error.what());
        return std::nullopt;
    }
    const ParameterModel& present = connection.Parameters();
    const std::optional<int> exposureIndex = loaded.IndexForWrite(write_id::ExposureTime);
    const std::optional<int> gainIndex = loaded.IndexForWrite(write_id::Gain);

    // A value must pass its command's check against the limits it will be read with and the connection's present
    // ones; the exposure time's maximum is the one of the stack mode the file names.
    const auto check = [&](int index, const std::string& value, bool integer) -> std::optional<std::string> {
        std::optional<std::string> checked = DeviceInterface::CheckedValue(loaded, index, value, integer);
        if (checked && index != exposureIndex && !DeviceInterface::CheckedValue(present, index, value, integer))
            checked.reset();
        return checked;
    };

    CheckedSettings result;
    for (const ParameterRow& row : ParameterTable()) {
        // The trigger and acquisition-start commands store no value of theirs.
        if (row.writeId == write_id::TriggerSoftware || row.writeId == write_id::AcquisitionStart) continue;
        const std::optional<ParameterInfo> record = loaded.Record(row.index);
        if (!record) continue;
        const std::string& value = record->current;
        std::optional<std::string> checked = check(row.index, value, row.integer);
        if (checked && row.writeId == write_id::CameraMode && value != "0" && value != "1") checked.reset();
        if (!checked) {
            logRefused(command, row.key, value);
            return std::nullopt;
        }
        if (*checked != value) result.normalized.emplace_back(row.key, *checked);
    }

    for (const StateExposure& exposure : exposures) {
        const std::string time = std::to_string(static_cast<uint32_t>(exposure.time));
        const std::string gain = FixedSixDecimals(exposure.gain);
        const std::optional<std::string> checkedTime =
            exposureIndex ? check(*exposureIndex, time, true) : std::optional<std::string>();
        if (!checkedTime) {
            logRefused(command, "multi-exposure time", time);
            return std::nullopt;
        }
        const std::optional<std::string> checkedGain =
            gainIndex ? check(*gainIndex, gain, false) : std::optional<std::string>();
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
