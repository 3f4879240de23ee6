// Every parameter value a connection holds, as one list of texts, to show that a refused command changed nothing.
#pragma once

#include <string>
#include <vector>

#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterTable.h"
#include "corvane/ISettings.h"

namespace iqs::test {

/// Per parameter its record (current, min, max) and its user setting "current"; the multi-exposure lists and the
/// camera mode.
inline std::vector<std::string> parameterSnapshot(const commandapi::DeviceInterface& connection) {
    std::vector<std::string> values;
    for (const commandapi::ParameterRow& row : commandapi::ParameterTable()) {
        const auto record = connection.Parameters().Record(row.index);
        values.push_back(std::string(row.key) + " record " +
                         (record ? record->current + " [" + record->min + ", " + record->max + "]" : "none"));
        values.push_back(std::string(row.key) + " user " +
                         connection.Settings()->GetUserSetting(row.key, "current", false));
    }
    for (const std::string& time : connection.MultiExposureTimes()) values.push_back("time " + time);
    for (const std::string& gain : connection.MultiExposureGains()) values.push_back("gain " + gain);
    values.push_back("camera mode " + std::to_string(connection.CameraMode()));
    return values;
}

}  // namespace iqs::test
