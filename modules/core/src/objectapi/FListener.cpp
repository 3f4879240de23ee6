// Frame listener of the object API.
#include "objectapi/FListener.h"

#include <mutex>
#include <utility>

#include "core/Logger.h"
#include "corvane/ObjectApi.h"
#include "objectapi/ObjectApiState.h"

FListener::FListener(std::function<void(void*)> callback) : callback_(std::move(callback)) {}

FListener::~FListener() = default;

void FListener::OnFrameReady(std::shared_ptr<iqs::IFrame> frame) {
    using iqs::objectapi::ObjectApiState;
    ObjectApiState& state = iqs::objectapi::objectApiState();
    if (!frame) return;
    std::unique_lock<std::mutex> listeners(state.listenerMutex, std::try_to_lock);
    if (!listeners.owns_lock()) return;  // a callback runs, or an export stops capture: drop the frame
    const iqs::objectapi::FrameCallbackScope callbackScope(this);
    void* handle = nullptr;
    {
        std::unique_lock<std::mutex> api(state.apiMutex, std::try_to_lock);
        if (!api.owns_lock()) return;  // an export runs: drop the frame
        try {
            handle = state.handles.add(frame);
        } catch (...) {
            return;  // nothing registered, nothing to hand out
        }
    }
    try {
        callback_(handle);
    } catch (...) {
        // A C callback cannot throw; a C++ one must not take the camera thread down with it.
        Logger::Get().Log(LOG_ERROR, "[!]: frame callback threw an exception");
    }
    DestroyObject(handle);
}
