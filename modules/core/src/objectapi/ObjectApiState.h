// Process-wide state of the flat object API: handles, device lists, last error text and the two API mutexes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/IDevice.h"
#include "corvane/IImageStackGrabber.h"
#include "objectapi/HandleRegistry.h"

namespace iqs::objectapi {

/// \brief Everything the exports share. Made on first use and never destroyed, so no export depends on the order
/// in which static objects end at exit.
/// Thread safety: lock order listenerMutex, then apiMutex. apiMutex guards every other member; listenerMutex is held
/// around each frame callback and by the exports that can stop capture (taken first).
struct ObjectApiState {
    std::mutex listenerMutex;
    std::mutex apiMutex;
    HandleRegistry handles;
    std::string lastErrorDesc;
    /// The devices of the last listing and their raw addresses, in the same order.
    std::vector<std::shared_ptr<IDevice>> deviceList;
    std::vector<void*> deviceHandleList;
    /// One entry per ImageStackGrabberGrab waiting without the locks, so that Terminate stops its grabber also when
    /// its handle was destroyed meanwhile.
    std::vector<std::shared_ptr<IImageStackGrabber>> grabsInFlight;
    /// Counts the Terminate calls: a grab that began before one hands out no stack after it.
    uint64_t terminations = 0;

    /// \return the listed device under \p handle. Throws 102 when the handle is not listed, 2 when no device has it.
    std::shared_ptr<IDevice> device(void* handle) const;
    /// \brief Lists the devices now and rebuilds both lists.
    void refreshDevices();
};

/// \return the one state of the process.
ObjectApiState& objectApiState();

/// \return the registry (call only with apiMutex held).
inline HandleRegistry& handles() { return objectApiState().handles; }

/// \brief Marks the calling thread as running the frame callback of \p listener while it holds listenerMutex.
class FrameCallbackScope {
public:
    explicit FrameCallbackScope(const IFrameReadyEventListener* listener);
    ~FrameCallbackScope();
    FrameCallbackScope(const FrameCallbackScope&) = delete;
    FrameCallbackScope& operator=(const FrameCallbackScope&) = delete;
};

/// \return whether the calling thread runs a frame callback (and so holds listenerMutex).
bool insideFrameCallback();

}  // namespace iqs::objectapi
