// Object API exports of the point-cloud family.
#include <cstddef>
#include <memory>
#include <string>

#include "corvane/IPointCloud.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

static_assert(sizeof(PointCloudParams) == 16);
static_assert(offsetof(PointCloudParams, width) == 0);
static_assert(offsetof(PointCloudParams, height) == 4);
static_assert(offsetof(PointCloudParams, validPointCount) == 8);

namespace {

using iqs::IPointCloud;
using iqs::objectapi::handles;
using iqs::objectapi::ObjectApiFailure;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArgs;

constexpr unsigned kPointCloudParamsSize = 16;

/// \brief Registers the frame that \p make returns for the cloud under \p cloud; its handle goes to *out.
template <typename Make>
int cloudFrame(const char* exportName, void* cloud, void** out, Make&& make) {
    return objectApiCall(exportName, [&] {
        requireArgs(cloud);
        const auto found = handles().get<IPointCloud>(cloud);
        requireArgs(out);
        *out = handles().add(make(*found));
    });
}

}  // namespace

extern "C" {

int PointCloudGetParams(void* cloud, PointCloudParams* params, unsigned* size) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, params, size);
        const auto found = handles().get<IPointCloud>(cloud);
        if (*size < kPointCloudParamsSize) throw ObjectApiFailure::recordTooSmall();
        params->width = found->GetWidth();
        params->height = found->GetHeight();
        params->validPointCount = found->GetNumberOfValidPoints();
        *size = kPointCloudParamsSize;
    });
}

int PointCloudGetPoint(void* cloud, int64_t index, double* xyz) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, xyz);
        const iqs::Point3d point = handles().get<IPointCloud>(cloud)->GetPoint(index);
        xyz[0] = point.x;
        xyz[1] = point.y;
        xyz[2] = point.z;
    });
}

int PointCloudGetTexture(void* cloud, void** out) {
    return cloudFrame(__func__, cloud, out, [](const IPointCloud& c) { return c.GetTexture(); });
}
int PointCloudGetXMap(void* cloud, void** out) {
    return cloudFrame(__func__, cloud, out, [](const IPointCloud& c) { return c.GetXMap(); });
}
int PointCloudGetYMap(void* cloud, void** out) {
    return cloudFrame(__func__, cloud, out, [](const IPointCloud& c) { return c.GetYMap(); });
}
int PointCloudGetZMap(void* cloud, void** out) {
    return cloudFrame(__func__, cloud, out, [](const IPointCloud& c) { return c.GetZMap(); });
}

int PointCloudGetDataBufferCopy(void* cloud, void* dst) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, dst);
        handles().get<IPointCloud>(cloud)->GetDataBuffer(dst);
    });
}

int PointCloudLoad(void* cloud, const char* path, int format) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, path);
        handles().get<IPointCloud>(cloud)->Load(path, static_cast<iqs::PointCloudFormat>(format));
    });
}

int PointCloudSave(void* cloud, const char* path, int format) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, path);
        handles().get<IPointCloud>(cloud)->Save(path, static_cast<iqs::PointCloudFormat>(format));
    });
}

int PointCloudAffineTransform(void* cloud, const float rotation[3][3], const float translation[3]) {
    return objectApiCall(__func__, [&] {
        requireArgs(cloud, static_cast<const void*>(rotation), translation);
        handles().get<IPointCloud>(cloud)->AffineTransform(rotation, translation);
    });
}

}  // extern "C"
