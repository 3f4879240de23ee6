// Fuzz target: texts of Corvane_WriteData and Corvane_ReadData on an offline connection, whole (framing, command
// names, values and the commands they run). Texts with a '/' are skipped, so that whatever a text saves stays in
// the scratch folder, which is emptied after each input.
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
    for (const std::string& command : iqs::commandapi::SplitCommandList(text)) (void)iqs::commandapi::SplitCommand(command);
    Corvane_WriteData(connection, text.c_str());
    std::vector<char> answer(4096);
    Corvane_ReadData(connection, text.c_str(), answer.data(), static_cast<int>(answer.size()));
    corvane_fuzz::ClearScratchFolder();
    return 0;
}
