// Process-wide state of the flat object API: handles, device lists, last error text and the two API mutexes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/IDevice.h"
#include "corvane/IImageStack.h"
#include "corvane/IImageStackGrabber.h"
#include "objectapi/HandleRegistry.h"

namespace iqs::objectapi {

/// \brief One image-stack grab that waits without the API's locks. The entry alone holds the grabber (its grab
/// runs on it); once the grab has returned, it holds the stack or failure until the export hands it out.
struct GrabInFlight {
    std::shared_ptr<IImageStackGrabber> grabber;  // apiMutex; not released while the grab runs
    std::shared_ptr<IImageStack> stack;           // grabsMutex until returned, then apiMutex
    std::exception_ptr failure;                   // the same
    bool returned = false;                        // grabsMutex
};

/// \brief Everything the exports share. Made on first use and never destroyed, so no export depends on the order
/// in which static objects end at exit.
/// Thread safety: lock order listenerMutex, then apiMutex, then grabsMutex. apiMutex guards every other member but
/// the fields of a GrabInFlight that its grab sets on return; listenerMutex is held around each frame callback and
/// by the exports that can stop capture (taken first).
struct ObjectApiState {
    std::mutex listenerMutex;
    std::mutex apiMutex;
    HandleRegistry handles;
    std::string lastErrorDesc;
    /// The devices of the last listing and their raw addresses, in the same order.
    std::vector<std::shared_ptr<IDevice>> deviceList;
    std::vector<void*> deviceHandleList;
    /// One entry per ImageStackGrabberGrab that waits without the locks above. Terminate stops the grab of each
    /// (also when its handle was destroyed meanwhile), waits until each has returned and releases what it left.
    std::vector<std::shared_ptr<GrabInFlight>> grabsInFlight;
    /// Guards the fields of GrabInFlight that its grab sets on return; a leaf. grabReturned: one has returned.
    std::mutex grabsMutex;
    std::condition_variable grabReturned;
    /// Test hook: runs on the thread of each ImageStackGrabberGrab once its grab has returned, before the export
    /// takes the locks again. Set only while no grab runs.
    std::function<void()> grabReturnedPause;
    /// Test hook: runs on Terminate's thread, under grabsMutex, as it begins to wait for grabs in flight that have
    /// not yet returned. It must not take grabsMutex. Set only while no grab runs.
    std::function<void()> grabsAwaited;
    /// Test hook: runs on Terminate's thread, under the API's locks, after it stopped each started image-stack
    /// grabber, with the grabber's handle. It must call no export. Set only while no grab runs.
    std::function<void(void*)> grabberStopped;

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
