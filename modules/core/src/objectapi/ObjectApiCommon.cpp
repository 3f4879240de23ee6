// Object API exports shared by every family: destroy, last error text, Terminate, frame listeners.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "corvane/IKernel.h"
#include "corvane/ObjectApi.h"
#include "objectapi/FListener.h"
#include "objectapi/ObjectApiCall.h"
#include "objectapi/ObjectApiGrabberKinds.h"

namespace iqs::objectapi {

int translateCurrentException(ObjectApiState& state, const char* exportName) noexcept {
    int result = 3;
    const char* text = "Unspecified exception";
    std::string owned;
    try {
        throw;
    } catch (const ObjectApiFailure& failure) {
        result = failure.result;
        text = failure.text;
    } catch (const IException& error) {
        result = static_cast<int>(error.type());
        text = error.description();
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
    }
    if (text == nullptr) return result;  // 103 and -4 carry no text
    try {
        state.lastErrorDesc = text;
        Logger::Get().Log(LOG_ERROR, "[!]: %s: %d %s", exportName, result, text);
    } catch (...) {
        state.lastErrorDesc.clear();
    }
    return result;
}

namespace {

/// \brief Releases one handle's object; refuses to end, inside a frame callback, the grabber that delivers it (its
/// frame call is still on this thread's stack). Other grabbers, also those sharing the listener, may go.
int destroyHandle(const char* exportName, void* handle) {
    return objectApiCall(exportName, [&] {
        requireArg(handle);
        if (insideFrameCallback()) {
            const auto* delivering = ContinuousFrameGrabberImpl::DeliveringOnThisThread();
            const auto* entry = handles().find(handle);
            if (delivering != nullptr && entry != nullptr &&
                dynamic_cast<const IContinuousFrameGrabber*>(entry->object.get()) ==
                    static_cast<const IContinuousFrameGrabber*>(delivering))
                throw ExceptionImpl(std::string("A grabber cannot be destroyed inside its own frame callback"));
        }
        handles().take(handle).release();
    }, ListenerLock::Yes);
}

/// \brief Stops the started image-stack grabbers among \p objects. A grab in flight holds its grabber beyond its
/// handle, so its release alone would not stop it: the grab ends at once instead of waiting on with the device. Each
/// refuses the device's turn before any stops: stopped one by one, a grab waiting for the turn that a stopped grab
/// gives back would take the device back (stop and restart its capture, configure the camera, pause) first.
void stopStackGrabbers(ObjectApiState& state, const std::vector<std::shared_ptr<Instance>>& objects) {
    std::vector<std::shared_ptr<ImageStackGrabberImpl>> started;
    for (const auto& object : objects) {
        auto grabber = std::dynamic_pointer_cast<ImageStackGrabberImpl>(object);
        if (grabber && grabber->Started() && std::find(started.begin(), started.end(), grabber) == started.end())
            started.push_back(std::move(grabber));
    }
    for (const auto& grabber : started) grabber->RefuseTurn();
    for (const auto& grabber : started) {
        try {
            grabber->Stop();
        } catch (const IException& e) {
            Logger::Get().Log(LOG_ERROR, "Stopping an image stack grabber failed: %s", e.description());
        } catch (const std::exception& e) {
            Logger::Get().Log(LOG_ERROR, "Stopping an image stack grabber failed: %s", e.what());
        } catch (...) {
            Logger::Get().Log(LOG_ERROR, "Stopping an image stack grabber failed");
        }
        if (state.grabberStopped) state.grabberStopped(static_cast<IImageStackGrabber*>(grabber.get()));
    }
}

/// \brief Waits until every grab in flight (stopped) has returned, and releases the grabber and stack each left, so
/// that nothing of the session ends after Terminate (a device that disconnects its camera as it goes would disconnect
/// the camera of the next connection). A stopped grab returns without any export's help: frame callbacks cannot run
/// while Terminate holds listenerMutex.
void endGrabsInFlight(ObjectApiState& state) {
    std::vector<std::shared_ptr<Instance>> left;
    {
        std::unique_lock lock(state.grabsMutex);
        const auto allReturned = [&] {
            return std::all_of(state.grabsInFlight.begin(), state.grabsInFlight.end(),
                               [](const auto& grab) { return grab->returned; });
        };
        if (!allReturned() && state.grabsAwaited) state.grabsAwaited();
        state.grabReturned.wait(lock, allReturned);
        for (const auto& grab : state.grabsInFlight) {
            left.push_back(std::move(grab->grabber));
            left.push_back(std::move(grab->stack));
        }
    }
    state.grabsInFlight.clear();
}

/// \brief Releases every registered object: grabbers first (they stop, and the grabs in flight end), then frame
/// listeners, then the rest.
void releaseAll(ObjectApiState& state) {
    HandleRegistry& registry = state.handles;
    auto grabbers = takeGrabbers(registry);
    std::vector<std::shared_ptr<Instance>> toStop;
    for (const auto& entry : grabbers) toStop.push_back(entry.object);
    for (const auto& grab : state.grabsInFlight) toStop.push_back(grab->grabber);
    stopStackGrabbers(state, toStop);
    endGrabsInFlight(state);
    for (auto& entry : grabbers) entry.release();
    for (auto& entry : registry.takeAllOf<FListener>()) entry.release();
    for (auto& entry : registry.takeAll()) entry.release();
}

}  // namespace

}  // namespace iqs::objectapi

using iqs::objectapi::handles;
using iqs::objectapi::ListenerLock;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::requireArg;

extern "C" {

int DestroyObject(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int ContinuousFrameGrabberDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int DestroyFrameListener(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int FrameDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int ImageStackDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int ImageStackGrabberDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int PointCloudDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int PointCloudProcessorDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int SettingsDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }
int SingleFrameGrabberDestroy(void* handle) { return iqs::objectapi::destroyHandle(__func__, handle); }

void GetLastErrorDesc(const char** out) {
    auto& state = iqs::objectapi::objectApiState();
    const std::lock_guard<std::mutex> api(state.apiMutex);
    if (out != nullptr) *out = state.lastErrorDesc.c_str();
}

int Terminate(void) {
    return objectApiCall(__func__, [] {
        if (iqs::objectapi::insideFrameCallback())
            throw iqs::ExceptionImpl(std::string("Terminate is not allowed inside a frame callback"));
        auto& state = iqs::objectapi::objectApiState();
        iqs::objectapi::releaseAll(state);
        state.deviceList.clear();
        state.deviceHandleList.clear();
        state.lastErrorDesc.clear();
        iqs::Terminate();
    }, ListenerLock::Yes);
}

int CreateFrameListener(void** out, FrameCallback callback) {
    return objectApiCall(__func__, [&] {
        requireArg(reinterpret_cast<const void*>(callback));
        requireArg(out);
        *out = handles().add(std::make_shared<FListener>(callback));
    });
}

}  // extern "C"
