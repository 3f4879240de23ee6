// The one pattern of every object API export: locks, the call, and exceptions turned into results.
#pragma once

#include <mutex>
#include <type_traits>

#include "objectapi/ObjectApiState.h"

namespace iqs::objectapi {

/// \brief Whether an export can stop capture (or destroy what captures) and so takes listenerMutex first.
enum class ListenerLock { No, Yes };

/// \brief Classifies the exception in flight (call only inside a catch handler): ObjectApiFailure gives its own
/// result and text, an SDK exception its type and description, a std::exception 3 and its what() text, anything
/// else 3 "Unspecified exception". Stores the text in lastErrorDesc (not for 103 and -4) and logs the failure.
int translateCurrentException(ObjectApiState& state, const char* exportName) noexcept;

/// \brief Runs \p body as the export \p exportName: takes listenerMutex (with ListenerLock::Yes, unless the calling
/// thread runs a frame callback and holds it already), then apiMutex, for the whole call.
/// \return -1 when \p body returns nothing, its int result otherwise, or the translated failure.
template <typename Body>
int objectApiCall(const char* exportName, Body&& body, ListenerLock listenerLock = ListenerLock::No) noexcept {
    ObjectApiState& state = objectApiState();
    std::unique_lock<std::mutex> listeners(state.listenerMutex, std::defer_lock);
    if (listenerLock == ListenerLock::Yes && !insideFrameCallback()) listeners.lock();
    const std::lock_guard<std::mutex> api(state.apiMutex);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            return -1;
        } else {
            return static_cast<int>(body());
        }
    } catch (...) {
        return translateCurrentException(state, exportName);
    }
}

}  // namespace iqs::objectapi
