// Fuzz target: the text of a settings file (".set"), taken as "SetLoadSettings" takes it: a "device" document parsed
// into the user settings of a settings object, which then answers the descriptor. One settings object serves the
// inputs (building one takes far longer than parsing a document): after each input the default document is loaded
// back, and where that does not give the defaults back exactly (some user values outlive a load) a new object is
// made, so every input starts from the defaults.
// Invariant: a document that loads gives a descriptor that loads again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "settings/SensorSettingsImpl.h"

namespace {

// Made by the first input (so its construction counts in the coverage), kept to the end.
iqs::SensorSettingsImpl* settings = nullptr;
std::string defaults;

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
    std::fprintf(stderr, "%s\n--- expected:\n%s\n--- got:\n%s\n", what, first.c_str(), second.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (settings == nullptr) {
        settings = new iqs::SensorSettingsImpl;
        defaults = settings->GetSensorSettingsBuffer();
    }
    bool loaded = false;
    try {
        settings->SetUserSettings(std::string(reinterpret_cast<const char*>(data), size));
        loaded = true;
    } catch (const std::exception&) {
        // Refused documents are the expected outcome of most inputs; nothing changed.
    }
    if (loaded) {
        const std::string descriptor = settings->GetSensorSettingsBuffer();
        settings->SetUserSettings(descriptor);
        const std::string again = settings->GetSensorSettingsBuffer();
        if (again != descriptor) fail("the descriptor of a loaded document does not load to itself", descriptor, again);
        settings->SetUserSettings(defaults);
        if (settings->GetSensorSettingsBuffer() != defaults) {
            delete settings;
            settings = new iqs::SensorSettingsImpl;
        }
    }
    return 0;
}
