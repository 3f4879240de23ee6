// Object API exports of device discovery and of the device operations around a grabber.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "corvane/IDevice.h"
#include "corvane/ISettings.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiCall.h"

static_assert(sizeof(CamSettings) == sizeof(iqs::CamSettings));
static_assert(offsetof(CamSettings, offsetX) == offsetof(iqs::CamSettings, offsetX));
static_assert(offsetof(CamSettings, offsetY) == offsetof(iqs::CamSettings, offsetY));
static_assert(offsetof(CamSettings, width) == offsetof(iqs::CamSettings, width));
static_assert(offsetof(CamSettings, height) == offsetof(iqs::CamSettings, height));

namespace {

using iqs::objectapi::handles;
using iqs::objectapi::ListenerLock;
using iqs::objectapi::ObjectApiFailure;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::objectApiState;
using iqs::objectapi::requireArgs;

/// \brief Runs \p operation on the listed device under \p device (tested, then looked up).
template <typename Operation>
int onDevice(const char* exportName, void* device, Operation&& operation,
             ListenerLock listenerLock = ListenerLock::No) {
    return objectApiCall(exportName, [&] {
        requireArgs(device);
        operation(*objectApiState().device(device));
    }, listenerLock);
}

}  // namespace

extern "C" {

int GetDeviceList(void*** handleArray, int* count) {
    return objectApiCall(__func__, [&] {
        requireArgs(count);
        auto& state = objectApiState();
        state.refreshDevices();
        *count = static_cast<int>(state.deviceHandleList.size());
        if (!state.deviceHandleList.empty()) {
            requireArgs(handleArray);
            *handleArray = state.deviceHandleList.data();
        }
    });
}

int GetDevice(unsigned serial, void** out) {
    return objectApiCall(__func__, [&] {
        auto& state = objectApiState();
        state.refreshDevices();
        const auto found = std::find_if(state.deviceList.begin(), state.deviceList.end(),
                                        [serial](const auto& device) { return device->Serial() == serial; });
        if (found == state.deviceList.end()) throw ObjectApiFailure::deviceSerialNotFound();
        requireArgs(out);
        *out = static_cast<void*>(found->get());
    });
}

int DeviceConnect(void* device) {
    return onDevice(__func__, device, [](iqs::IDevice& d) { d.Connect(); });
}

int DeviceDisconnect(void* device) {
    return onDevice(__func__, device, [](iqs::IDevice& d) { d.Disconnect(); }, ListenerLock::Yes);
}

int DeviceConnected(void* device, bool* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, out);
        *out = objectApiState().device(device)->Connected();
    });
}

int DeviceSerial(void* device, unsigned* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, out);
        *out = objectApiState().device(device)->Serial();
    });
}

int DeviceWriteCameraSettings(void* device) {
    return onDevice(__func__, device, [](iqs::IDevice& d) { d.WriteCameraSettings(); });
}

int DeviceMaxExposureTime(void* device, double* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, out);
        *out = objectApiState().device(device)->MaxExposureTime();
    });
}

int DeviceMinExposureTime(void* device, double* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, out);
        *out = objectApiState().device(device)->MinExposureTime();
    });
}

int DeviceGetSettings(void* device, void** out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device);
        const auto found = objectApiState().device(device);
        requireArgs(out);
        *out = handles().add(found->GetSettings());
    });
}

int DeviceSetSettings(void* device, void* settings) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, settings);
        const auto found = objectApiState().device(device);
        found->SetSettings(handles().get<iqs::ISettings>(settings));
    });
}

int DeviceGetCamSettings(void* device, CamSettings* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(device, out);
        const iqs::CamSettings region = objectApiState().device(device)->GetCamSettings();
        std::memcpy(out, &region, sizeof region);
    });
}

int GetInfo(void* device, char* dst, int size, const char* key) {
    return objectApiCall(__func__, [&]() -> int {
        requireArgs(device, dst, key);
        const auto found = objectApiState().device(device);
        const std::string name(key);
        if (name != "XML" && name != "XMLexpert") throw ObjectApiFailure::infoUnavailable();
        std::string text;
        found->GetInfo(text, name);
        // The text and its NUL must fit.
        if (size <= 0 || static_cast<std::size_t>(size) <= text.size()) throw ObjectApiFailure::infoUnavailable();
        std::memcpy(dst, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size());
    });
}

}  // extern "C"
