// Fuzz target: an acquisition-state file (".sta") read as "SetLoadAcquisitionState" reads it, its settings text
// then handed to a settings object. One settings object serves every input; the default document loaded back after
// each input sets every user value again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "commandapi/StateFile.h"
#include "core/InputFile.h"
#include "settings/SensorSettingsImpl.h"

namespace {

iqs::SensorSettingsImpl* settings = nullptr;
std::string defaults;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!corvane_fuzz::WriteInput("input.sta", data, size)) return 0;
    try {
        std::ifstream in;
        iqs::InputFile::OpenStream("input.sta", in, "input.sta");
        const iqs::commandapi::AcquisitionState state = iqs::commandapi::StateFileCodec::Read(in, size % 2 == 0);
        if (settings == nullptr) {
            settings = new iqs::SensorSettingsImpl;
            defaults = settings->GetSensorSettingsBuffer();
        }
        settings->SetUserSettings(state.settings);
        settings->SetUserSettings(defaults);
    } catch (const std::exception&) {
    }
    return 0;
}
