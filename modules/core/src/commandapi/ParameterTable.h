// The adjustable parameters of a connection: settings key, WriteData id and first ReadData id, as one data table.
#pragma once

#include <span>

namespace iqs::commandapi {

/// One adjustable parameter: its record index, its section in the user settings tree, the WriteData id bound to it
/// and the first of the seven ReadData ids of its query group.
struct ParameterRow {
    int index;
    const char* key;
    int writeId;
    int readBase;
    bool bindsSettingKey;  ///< whether the write id is also bound to the key (not for the acquisition commands)
    bool genericWrite;     ///< whether the write id takes the common parameter-command path
    /// Whether the parameter's users take a whole number (switches, counts, sizes, the LED power): a value with a
    /// fraction is refused before anything is stored. The camera mode keeps its own rule for "1.0".
    bool integer;
};

/// Key of the exposure-time record, whose maximum follows the current stack acquisition mode.
inline constexpr const char* kExposureTimeKey = "settings:exposuretime";
inline constexpr const char* kStackAcquisitionModeKey = "settings:stackacquisitionmode";

/// \return the 42 parameters in record-index order.
std::span<const ParameterRow> ParameterTable();

/// \return whether the parameter with record index \p index takes whole numbers only; false for an index not in the
/// table.
bool IntegerParameter(int index);

}  // namespace iqs::commandapi
