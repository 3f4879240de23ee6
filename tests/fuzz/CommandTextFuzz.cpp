// Fuzz target: texts of Corvane_WriteData and Corvane_ReadData on an offline connection, whole (framing, command
// names, values and the commands they run). Texts with a '/' are skipped, so that whatever a text saves stays in
// the scratch folder, which is emptied after each input.
// The offline device delivers no frames, so a software trigger in 3D camera mode with the stack grabber started
// always waits out the grabber's frame time-out (10 s, ImageStackGrabberImpl::kGrabWaitMs) and answers -101: a
// legitimate wait with nothing behind it to explore, which libFuzzer reports as a time-out. So every input starts in
// 2D camera mode with no acquisition running (both are reset after each input), and a text that names both a
// camera mode and a software trigger is skipped. Every other state (parameters, settings, stacks) stays across inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commandapi/CommandText.h"
#include "corvane/CorvaneApi.h"

namespace {

void* connection = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    connection = Corvane_Connect("OfflineMode", "", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (connection == nullptr || text.find('/') != std::string::npos) return 0;
    if (text.find("SetCameraMode") != std::string::npos && text.find("SetTriggerSoftware") != std::string::npos)
        return 0;
    for (const std::string& command : iqs::commandapi::SplitCommandList(text)) (void)iqs::commandapi::SplitCommand(command);
    Corvane_WriteData(connection, text.c_str());
    std::vector<char> answer(4096);
    Corvane_ReadData(connection, text.c_str(), answer.data(), static_cast<int>(answer.size()));
    Corvane_WriteData(connection, "SetAcquisitionStart=0");
    // Should loaded settings refuse 2D mode, a fresh connection takes the place of this one.
    if (Corvane_WriteData(connection, "SetCameraMode=0") != CommandApiResult_Ok) {
        Corvane_Disconnect(connection);
        connection = Corvane_Connect("OfflineMode", "", 0);
    }
    corvane_fuzz::ClearScratchFolder();
    return 0;
}
