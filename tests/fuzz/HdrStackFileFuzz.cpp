// Fuzz target: a multi-exposure stack file (".hdrstack") as "SetLoadHDRImageStack" loads it.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "FuzzSupport.h"
#include "core/HdrImageStackImpl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!corvane_fuzz::WriteInput("input.hdrstack", data, size)) return 0;
    try {
        iqs::HdrImageStackImpl stack;
        stack.Load("input.hdrstack");
        if (stack.Size() > 0) (void)stack.GetReadyMat(0);
    } catch (const std::exception&) {
    }
    return 0;
}
