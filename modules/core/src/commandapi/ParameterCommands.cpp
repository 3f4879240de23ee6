// WriteData parameter commands (range check, user setting, record, apply) and "SetSettingsDefault".
#include "commandapi/DeviceInterface.h"

#include "commandapi/CommandHandlers.h"
#include "commandapi/CommandText.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/StackModeFit.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

int parameterCommand(DeviceInterface& connection, WriteCommandId id, const std::string& value) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(id);
    const std::optional<std::string> key = connection.Parameters().SettingKeyForWrite(id);
    // A settings tree without the parameter: nothing to check against, nothing is changed.
    if (!index || !key) return CommandApiResult_UnknownCommand;
    const std::optional<std::string> stored = connection.CheckedParameterValue(*index, value);
    if (!stored) return CommandApiResult_InvalidValue;
    connection.Settings()->SetUserSetting(*key, "current", *stored, false);
    connection.Parameters().SetCurrent(*index, *stored);
    if (id == write_id::ResizeFactorValue) connection.SetFirstCloud(true);
    connection.ApplyUserSettings();
    return CommandApiResult_Ok;
}

int settingsDefault(DeviceInterface& connection, WriteCommandId, const std::string&) {
    // The default stack acquisition mode is refused and entered as the mode command's value would be.
    const ParameterModel& parameters = connection.Parameters();
    const std::optional<int> index = parameters.IndexForWrite(write_id::StackAcquisitionMode);
    const std::optional<ParameterInfo> record = index ? parameters.Record(*index) : std::nullopt;
    const std::optional<std::string> mode =
        record ? connection.CheckedParameterValue(*index, record->defaultValue) : std::nullopt;
    const int before = CurrentStackMode(connection);
    if (mode) {
        if (const int refused = StackModeChangeAllowed(connection, TextToInt(*mode), "SetSettingsDefault");
            refused != CommandApiResult_Ok)
            return refused;
    }
    connection.ApplyDefaultSettings(connection.Settings());
    // The records follow the user tree, which now holds the defaults as "current".
    connection.fillMaps();
    if (mode && TextToInt(*mode) != before) EnterStackMode(connection, *mode, "SetSettingsDefault");
    return CommandApiResult_Ok;
}

const bool registered = [] {
    for (const ParameterRow& row : ParameterTable())
        if (row.genericWrite) CommandHandlers::Get().AddWrite(row.writeId, &parameterCommand);
    CommandHandlers::Get().AddWrite(write_id::SettingsDefault, &settingsDefault);
    return true;
}();

}  // namespace

void DeviceInterface::fillMaps() { parameters_.Fill(Settings()); }

void DeviceInterface::ApplyDefaultSettings(const std::shared_ptr<ISettings>& settings) {
    parameters_.ApplyDefaults(settings);
}

bool DeviceInterface::CheckParameterValue(int recordIndex, const std::string& value) const {
    return CheckedParameterValue(recordIndex, value).has_value();
}

std::optional<std::string> DeviceInterface::CheckedParameterValue(int recordIndex, const std::string& value) const {
    return CheckedParameterValue(recordIndex, value, IntegerParameter(recordIndex));
}

std::optional<std::string> DeviceInterface::CheckedParameterValue(int recordIndex, const std::string& value,
                                                                   bool integer, const std::string& max) const {
    return CheckedValue(parameters_, recordIndex, value, integer, max);
}

std::optional<std::string> DeviceInterface::CheckedValue(const ParameterModel& model, int recordIndex,
                                                         const std::string& value, bool integer,
                                                         const std::string& max) {
    // The whole text must be one number: "5000.1.1" or "4000.." is refused, never stored as written.
    if (!model.CheckValue(recordIndex, value, max)) return std::nullopt;
    if (integer) return WholeNumberText(value);
    // The camera and the saved files take the exposure time in whole microseconds, the fraction dropped: it is
    // stored as they will carry it.
    const std::optional<ParameterInfo> record = model.Record(recordIndex);
    if (record && record->key == kExposureTimeKey) {
        const std::string whole = value.substr(0, value.find('.'));
        return WholeNumberText(whole.empty() ? "0" : whole);
    }
    return value;
}

}  // namespace iqs::commandapi
