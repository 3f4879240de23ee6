// Fuzz target: the text of a settings file (".set"), taken as "SetLoadSettings" takes it: a "device" document parsed
// into the user settings of a settings object.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "settings/SensorSettingsImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    iqs::SensorSettingsImpl settings;
    try {
        settings.SetUserSettings(std::string(reinterpret_cast<const char*>(data), size));
        (void)settings.GetSensorSettingsBuffer();
    } catch (const std::exception&) {
        // Refused documents are the expected outcome of most inputs.
    }
    return 0;
}
