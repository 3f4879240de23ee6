// Object API exports of the image-stack family.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/IImageStack.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

static_assert(sizeof(ImageStackParams) == 24);
static_assert(offsetof(ImageStackParams, frameCount) == 12);
static_assert(offsetof(ImageStackParams, serial) == 16);
static_assert(offsetof(ImageStackParams, reserved) == 20);

namespace {

using iqs::IImageStack;
using iqs::objectapi::handles;
using iqs::objectapi::ObjectApiFailure;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArgs;

/// The record without and with its reserved word.
constexpr uint32_t kStackParamsSize = 20;
constexpr uint32_t kStackParamsFullSize = 24;

}  // namespace

extern "C" {

int ImageStackGetParams(void* stack, ImageStackParams* params, uint32_t* size) {
    return objectApiCall(__func__, [&] {
        requireArgs(stack, params, size);
        const auto found = handles().get<IImageStack>(stack);
        const uint32_t given = *size;
        if (given < kStackParamsSize) throw ObjectApiFailure::recordTooSmall();
        params->height = found->Height();
        params->width = found->Width();
        params->bitsPerPixel = found->BPP();
        params->frameCount = found->Size();
        params->serial = found->Serial();
        *size = kStackParamsSize;
        if (given >= kStackParamsFullSize) {
            params->reserved = 0;
            *size = kStackParamsFullSize;
        }
    });
}

int ImageStackFrame(void* stack, uint32_t index, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(stack);
        const auto found = handles().get<IImageStack>(stack);
        requireArgs(out);
        *out = handles().add(found->Frame(index));
    });
}

int ImageStackLoad(void* stack, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(stack, path);
        handles().get<IImageStack>(stack)->Load(std::string(path));
    });
}

int ImageStackSave(void* stack, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(stack, path);
        handles().get<IImageStack>(stack)->Save(std::string(path));
    });
}

int ImageStackClone(void* stack, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(stack);
        const auto found = handles().get<IImageStack>(stack);
        requireArgs(out);
        *out = handles().add(found->Clone());
    });
}

}  // extern "C"
