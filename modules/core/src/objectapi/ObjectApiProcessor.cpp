// Object API exports of the point-cloud-processor family.
#include <memory>

#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

namespace {

using iqs::IPointCloudProcessor;
using iqs::objectapi::handles;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArgs;

/// \brief Registers the image that \p make fetches from the processor under \p processor; its handle goes to *out.
template <typename Make>
int processorImage(const char* exportName, void* processor, void** out, Make&& make) {
    return objectApiCall(exportName, [&] {
        requireArgs(processor);
        const auto found = handles().get<IPointCloudProcessor>(processor);
        requireArgs(out);
        *out = handles().add(make(*found));
    });
}

}  // namespace

extern "C" {

int PointCloudProcessorGetGCImage(void* processor, void** out) {
    return processorImage(__func__, processor, out, [](IPointCloudProcessor& p) { return p.GetGCImage(); });
}
int PointCloudProcessorGetMaskImage(void* processor, void** out) {
    return processorImage(__func__, processor, out, [](IPointCloudProcessor& p) { return p.GetMaskImage(); });
}
int PointCloudProcessorGetPhaseImage(void* processor, void** out) {
    return processorImage(__func__, processor, out, [](IPointCloudProcessor& p) { return p.GetPhaseImage(); });
}

int PointCloudProcessorProcess(void* processor, void* stack, void* settings, void** cloud) {
    return objectApiCall(__func__, [&] {
        requireArgs(processor, stack, settings);
        const auto found = handles().get<IPointCloudProcessor>(processor);
        auto foundStack = handles().get<iqs::IImageStack>(stack);
        auto foundSettings = handles().get<iqs::ISettings>(settings);
        requireArgs(cloud);
        *cloud = handles().add(found->Process(std::move(foundStack), std::move(foundSettings)));
    });
}

int PointCloudProcessorProcessWithMask(void* processor, void* stack, void* settings, void* mask, void** cloud) {
    return objectApiCall(__func__, [&] {
        requireArgs(processor, stack, settings);
        const auto found = handles().get<IPointCloudProcessor>(processor);
        auto foundStack = handles().get<iqs::IImageStack>(stack);
        auto foundSettings = handles().get<iqs::ISettings>(settings);
        auto foundMask = handles().get<iqs::IFrame>(mask);
        requireArgs(cloud);
        *cloud = handles().add(found->Process(std::move(foundStack), std::move(foundSettings), std::move(foundMask)));
    });
}

}  // extern "C"
