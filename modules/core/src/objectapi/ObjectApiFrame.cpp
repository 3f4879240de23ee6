// Object API exports of the frame family.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/IFrame.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

static_assert(sizeof(void*) == 8, "the frame record holds a 64-bit data pointer");
static_assert(sizeof(FrameParams) == 32);
static_assert(offsetof(FrameParams, width) == 0);
static_assert(offsetof(FrameParams, height) == 4);
static_assert(offsetof(FrameParams, bitsPerPixel) == 8);
static_assert(offsetof(FrameParams, dataSize) == 12);
static_assert(offsetof(FrameParams, data) == 16);
static_assert(offsetof(FrameParams, minimum) == 24);
static_assert(offsetof(FrameParams, maximum) == 26);

namespace {

using iqs::IFrame;
using iqs::objectapi::handles;
using iqs::objectapi::ObjectApiFailure;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArgs;

/// The caller's record must reach the dynamic range; the size handed back covers the whole record.
constexpr uint32_t kFrameParamsMinimumSize = 28;
constexpr uint32_t kFrameParamsSize = 32;

/// \brief Registers the frame that \p make derives from the frame under \p frame; its handle goes to *out.
template <typename Make>
int derivedFrame(const char* exportName, void* frame, void** out, Make&& make) {
    return objectApiCall(exportName, [&] {
        requireArgs(frame);
        const auto found = handles().get<IFrame>(frame);
        requireArgs(out);
        *out = handles().add(make(*found));
    });
}

}  // namespace

extern "C" {

int FrameGetParams(void* frame, FrameParams* params, uint32_t* size) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, params, size);
        const auto found = handles().get<IFrame>(frame);
        if (*size < kFrameParamsMinimumSize) throw ObjectApiFailure::recordTooSmall();
        params->height = found->GetHeight();
        params->width = found->GetWidth();
        params->bitsPerPixel = found->GetBitsPerPixel();
        params->dataSize = found->GetDataSize();
        params->data = found->GetData();
        found->GetDynamicRange(params->minimum, params->maximum);
        *size = kFrameParamsSize;
    });
}

int FrameClone(void* frame, void** out) {
    return derivedFrame(__func__, frame, out, [](const IFrame& f) { return f.Clone(); });
}

int FrameSetDataBuffer(void* frame, const void* data, uint32_t size) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, data);
        handles().get<IFrame>(frame)->SetDataBuffer(const_cast<void*>(data), uint64_t{size});
    });
}

int FrameGet8Bit(void* frame, void** out) {
    return derivedFrame(__func__, frame, out, [](const IFrame& f) { return f.Get8Bit(); });
}

int FrameGetDataBufferCopy(void* frame, void* buffer) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, buffer);
        handles().get<IFrame>(frame)->GetDataBufferCopy(buffer);
    });
}

int FrameSave(void* frame, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, path);
        handles().get<IFrame>(frame)->Save(path);
    });
}

int FrameLoad(void* frame, const char* path) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, path);
        handles().get<IFrame>(frame)->Load(path);
    });
}

int FrameNormalize(void* frame) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame);
        handles().get<IFrame>(frame)->Normalize();
    });
}

int FrameSubtract(void* frame, void* other, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(frame, other);
        const auto first = handles().get<IFrame>(frame);
        const auto second = handles().get<IFrame>(other);
        requireArgs(out);
        *out = handles().add(first->Subtract(second));
    });
}

}  // extern "C"
