// Object API exports that make new objects through the object factory.
#include <memory>

#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/IKernel.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"
#include "corvane/ISingleFrameGrabber.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

namespace {

using iqs::objectapi::handles;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArg;

/// \brief Makes one object with \p make and registers it; its handle goes to *out.
template <typename Make>
int create(const char* exportName, void** out, Make&& make) {
    return objectApiCall(exportName, [&] {
        requireArg(out);
        *out = handles().add(make(iqs::Kernel()));
    });
}

}  // namespace

extern "C" {

int CreateImageStack(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateImageStack(); });
}
int CreatePointCloud(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreatePointCloud(); });
}
int CreateContinuousFrameGrabber(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateContinuousFrameGrabber(); });
}
int CreateImageStackGrabber(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateImageStackGrabber(); });
}
int CreateCalibrationStackGrabber(void** out, bool extended) {
    return create(__func__, out,
                  [extended](iqs::IKernel& kernel) { return kernel.CreateCalibrationStackGrabber(extended); });
}
int CreateSingleFrameGrabber(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateSingleFrameGrabber(); });
}
int CreateSensorSettings(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateSensorSettings(); });
}
int CreatePointCloudProcessor(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreatePointCloudProcessor(); });
}
int CreateFrame(void** out) {
    return create(__func__, out, [](iqs::IKernel& kernel) { return kernel.CreateFrame(); });
}

}  // extern "C"
