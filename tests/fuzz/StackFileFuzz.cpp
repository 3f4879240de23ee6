// Fuzz target: an image-stack file (".stack"), read by path and in its stream form (the form a state file embeds).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>

#include "FuzzSupport.h"
#include "core/ImageStackImpl.h"
#include "core/InputFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!corvane_fuzz::WriteInput("input.stack", data, size)) return 0;
    try {
        iqs::ImageStackImpl stack;
        stack.Load("input.stack");
        if (stack.Size() > 0) (void)stack.GetReadyMat(stack.Size() - 1);
    } catch (const std::exception&) {
    }
    try {
        std::ifstream in;
        iqs::InputFile::OpenStream("input.stack", in, "input.stack");
        iqs::ImageStackImpl stack;
        stack.Load(in);
    } catch (const std::exception&) {
    }
    return 0;
}
