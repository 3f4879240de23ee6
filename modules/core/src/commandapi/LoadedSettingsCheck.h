// Values read from a settings or acquisition-state file, checked as the commands that set them check them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commandapi/StateFile.h"

namespace iqs {
class SensorSettingsImpl;
}

namespace iqs::commandapi {

class DeviceInterface;

/// What a loaded file may change once every value in it passed its command's check.
struct CheckedSettings {
    /// The user settings to take: the connection's with the file's values over them, in the form their commands store
    /// ("7.000" of a whole-number parameter as "7"), the connection's own limits and camera mode kept. Empty for a
    /// file without settings text, which changes no setting.
    std::shared_ptr<SensorSettingsImpl> user;
    /// The exposure lists as the list commands store them (empty for a file without exposure pairs).
    std::vector<std::string> times;
    std::vector<std::string> gains;
};

/// \return whether \p document holds nothing but what an XML reader skips: a leading UTF-8 byte-order mark and
/// blanks (space, tab, CR, LF). Such a text holds no settings, as an empty one.
bool HoldsNoSettings(const std::string& document);

/// \return what makes \p document no "device" settings document (no XML, another document element), or nothing.
std::optional<std::string> NoDeviceDocument(const std::string& document);

/// \brief Reads the "device" document \p document over a copy of \p settings' user tree and checks every parameter
/// value it leaves, and every exposure pair, with the check of the command that sets it: a plain number within the
/// connection's limits (the file's own "min" and "max" must be numbers but are not taken; the exposure time's maximum
/// follows the stack acquisition mode the file names, and the returned tree carries it), a whole number where the
/// command takes one, "0" or "1" for the camera mode. An empty \p document, or one of blanks and a byte-order mark
/// only, holds no settings: only the exposure pairs are checked. The exposure times are checked against the maximum
/// of the stack acquisition mode the load enters: \p mode where the loaded stack chose it, else the one the document
/// names (or the connection's). Nothing is changed. \return the checked values, or std::nullopt after a LOG_ERROR
/// line naming \p command, the parameter and its value when any value is refused (an exposure time with the mode
/// whose maximum refused it; also when the records cannot be built from the document, such as for a stack
/// acquisition mode the factory settings lack), or naming \p source (the file, or what of it holds the text) when the
/// text is no "device" document.
std::optional<CheckedSettings> CheckLoadedSettings(const DeviceInterface& connection,
                                                   const SensorSettingsImpl& settings, const std::string& document,
                                                   const std::vector<StateExposure>& exposures, std::optional<int> mode,
                                                   const char* command, const std::string& source);

}  // namespace iqs::commandapi
