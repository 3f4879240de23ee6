// Fuzz target: an acquisition-state file (".sta") read as "SetLoadAcquisitionState" reads it, its settings text
// then handed to a settings object.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>

#include "FuzzSupport.h"
#include "commandapi/StateFile.h"
#include "core/InputFile.h"
#include "settings/SensorSettingsImpl.h"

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
        iqs::SensorSettingsImpl settings;
        settings.SetUserSettings(state.settings);
    } catch (const std::exception&) {
    }
    return 0;
}
