// Values read from a settings or acquisition-state file, checked as the commands that set them check them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commandapi/StateFile.h"

namespace iqs {
class SensorSettingsImpl;
}

namespace iqs::commandapi {

class DeviceInterface;

/// What a loaded file may change once every value in it passed its command's check.
struct CheckedSettings {
    /// Parameters whose command stores another text than the file's ("7.000" of a whole-number parameter as "7"):
    /// settings key and the text to store.
    std::vector<std::pair<std::string, std::string>> normalized;
    /// The exposure lists as the list commands store them (empty for a file without exposure pairs).
    std::vector<std::string> times;
    std::vector<std::string> gains;
};

/// \brief Reads the "device" document \p document over a copy of \p settings' user tree and checks every parameter
/// value it leaves, and every exposure pair, with the check of the command that sets it: a plain number within the
/// limits the loaded records give (the exposure time's maximum follows the stack acquisition mode the file names)
/// and within the connection's present limits, a whole number where the command takes one, "0" or "1" for the
/// camera mode. Nothing is changed. \return the checked values, or std::nullopt after a LOG_ERROR line naming
/// \p command, the parameter and its value when any value is refused (also when the records cannot be built from
/// the document, such as for a stack acquisition mode the factory settings lack). Throws what the settings throw for
/// a document they cannot parse.
std::optional<CheckedSettings> CheckLoadedSettings(const DeviceInterface& connection,
                                                   const SensorSettingsImpl& settings, const std::string& document,
                                                   const std::vector<StateExposure>& exposures, const char* command);

}  // namespace iqs::commandapi
