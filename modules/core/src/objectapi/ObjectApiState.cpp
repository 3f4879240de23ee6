// Process-wide state of the flat object API.
#include "objectapi/ObjectApiState.h"

#include <algorithm>

#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"

namespace iqs::objectapi {

namespace {
thread_local const IFrameReadyEventListener* callbackListener = nullptr;
}  // namespace

ObjectApiState& objectApiState() {
    static ObjectApiState* const state = new ObjectApiState;
    return *state;
}

std::shared_ptr<IDevice> ObjectApiState::device(void* handle) const {
    if (std::find(deviceHandleList.begin(), deviceHandleList.end(), handle) == deviceHandleList.end())
        throw ObjectApiFailure::objectNotFound();
    for (const auto& device : deviceList)
        if (static_cast<void*>(device.get()) == handle) return device;
    throw ObjectApiFailure::deviceIdNotFound();
}

void ObjectApiState::refreshDevices() {
    const auto rebuildHandles = [this] {
        deviceHandleList.clear();
        for (const auto& device : deviceList) deviceHandleList.push_back(static_cast<void*>(device.get()));
    };
    try {
        Kernel().GetDeviceMgr()->GetDeviceList(deviceList);
    } catch (...) {
        rebuildHandles();  // the two lists match on every path
        throw;
    }
    rebuildHandles();
}

FrameCallbackScope::FrameCallbackScope(const IFrameReadyEventListener* listener) { callbackListener = listener; }
FrameCallbackScope::~FrameCallbackScope() { callbackListener = nullptr; }

bool insideFrameCallback() { return callbackListener != nullptr; }

}  // namespace iqs::objectapi
