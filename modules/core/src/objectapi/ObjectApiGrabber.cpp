// Object API exports of the single-frame, continuous and image-stack grabber families.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISingleFrameGrabber.h"
#include "corvane/ObjectApi.h"
#include "objectapi/FListener.h"
#include "objectapi/ObjectApiCall.h"

static_assert(sizeof(FrameGrabberStatistics) == sizeof(iqs::FrameGrabberStatistics));
static_assert(offsetof(FrameGrabberStatistics, frameCount) == offsetof(iqs::FrameGrabberStatistics, totalFrames));
static_assert(offsetof(FrameGrabberStatistics, byteCountPerFrameRate) ==
              offsetof(iqs::FrameGrabberStatistics, byteCountPerFrameRate));
static_assert(offsetof(FrameGrabberStatistics, byteCount) == offsetof(iqs::FrameGrabberStatistics, byteCount));
static_assert(offsetof(FrameGrabberStatistics, frameRate) == offsetof(iqs::FrameGrabberStatistics, frameRate));
static_assert(sizeof(StackGrabbingStatistics) == sizeof(iqs::StackGrabbingStatistics));
static_assert(offsetof(StackGrabbingStatistics, grabRate) == offsetof(iqs::StackGrabbingStatistics, grabRate));
static_assert(offsetof(StackGrabbingStatistics, grabCount) == offsetof(iqs::StackGrabbingStatistics, grabCount));

namespace {

using iqs::IContinuousFrameGrabber;
using iqs::IImageStackGrabber;
using iqs::ISingleFrameGrabber;
using iqs::objectapi::handles;
using iqs::objectapi::ListenerLock;
using iqs::objectapi::objectApiCall;
using iqs::objectapi::objectApiState;
using iqs::objectapi::requireArgs;

/// \brief Binds the grabber of kind \p Grabber under \p grabber to the listed device under \p device, which it
/// then shares. Binding stops capture, so the listener mutex is taken first.
template <typename Grabber>
int captureDevice(const char* exportName, void* grabber, void* device) {
    return objectApiCall(exportName, [&] {
        requireArgs(grabber, device);
        const auto found = handles().get<Grabber>(grabber);
        found->CaptureDevice(objectApiState().device(device));
    }, ListenerLock::Yes);
}

/// \brief Runs \p operation on the grabber of kind \p Grabber under \p grabber. Starting and stopping wait for the
/// camera thread, so they take the listener mutex first.
template <typename Grabber, typename Operation>
int onGrabber(const char* exportName, void* grabber, Operation&& operation,
              ListenerLock listenerLock = ListenerLock::Yes) {
    return objectApiCall(exportName, [&] {
        requireArgs(grabber);
        operation(*handles().get<Grabber>(grabber));
    }, listenerLock);
}

}  // namespace

extern "C" {

int SingleFrameGrabberCaptureDevice(void* grabber, void* device) {
    return captureDevice<ISingleFrameGrabber>(__func__, grabber, device);
}
int SingleFrameGrabberStart(void* grabber) {
    return onGrabber<ISingleFrameGrabber>(__func__, grabber, [](ISingleFrameGrabber& g) { g.Start(); });
}
int SingleFrameGrabberGrab(void* grabber, void** out) {
    return onGrabber<ISingleFrameGrabber>(__func__, grabber, [&](ISingleFrameGrabber& g) {
        requireArgs(out);
        *out = handles().add(g.Grab());
    });
}
int SingleFrameGrabberStop(void* grabber) {
    return onGrabber<ISingleFrameGrabber>(__func__, grabber, [](ISingleFrameGrabber& g) { g.Stop(); });
}

int ContinuousFrameGrabberCaptureDevice(void* grabber, void* device) {
    return captureDevice<IContinuousFrameGrabber>(__func__, grabber, device);
}
int ContinuousFrameGrabberSetFrameListener(void* grabber, void* listener) {
    return objectApiCall(__func__, [&] {
        requireArgs(grabber, listener);
        const auto found = handles().get<IContinuousFrameGrabber>(grabber);
        // Only listeners made by CreateFrameListener: a grabber is a frame listener too, but not one to forward to.
        const auto frameListener = handles().get<FListener>(listener);
        // The grabber holds the listener by address: its entry keeps it alive until the grabber is released or the
        // listener is replaced.
        handles().keepAlive(grabber, frameListener);
        found->SetFrameListener(frameListener.get());
        // Of the listeners it replaced, only the one a frame is being handed to may still be reached.
        const auto* impl = dynamic_cast<const iqs::ContinuousFrameGrabberImpl*>(found.get());
        if (impl == nullptr) return;
        const iqs::IFrameReadyEventListener* const inFlight = impl->ListenerInFlight();
        // The replaced listeners are released as this goes out of scope, after the registry has let go of them.
        const auto replaced = handles().dropKeptAlive(grabber, [&](const std::shared_ptr<iqs::Instance>& kept) {
            const auto* keptListener = dynamic_cast<const iqs::IFrameReadyEventListener*>(kept.get());
            return keptListener != frameListener.get() && keptListener != inFlight;
        });
    });
}
int ContinuousFrameGrabberStart(void* grabber) {
    return onGrabber<IContinuousFrameGrabber>(__func__, grabber, [](IContinuousFrameGrabber& g) { g.Start(); });
}
int ContinuousFrameGrabberGrabbing(void* grabber, bool* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(grabber, out);
        *out = handles().get<IContinuousFrameGrabber>(grabber)->Grabbing();
    });
}
int ContinuousFrameGrabberGetStatistics(void* grabber, FrameGrabberStatistics* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(grabber, out);
        const iqs::FrameGrabberStatistics statistics = handles().get<IContinuousFrameGrabber>(grabber)->GetStatistics();
        out->frameCount = statistics.totalFrames;
        out->byteCountPerFrameRate = statistics.byteCountPerFrameRate;
        out->byteCount = statistics.byteCount;
        out->frameRate = statistics.frameRate;
    });
}
int ContinuousFrameGrabberStop(void* grabber) {
    return onGrabber<IContinuousFrameGrabber>(__func__, grabber, [](IContinuousFrameGrabber& g) { g.Stop(); });
}

int ImageStackGrabberCaptureDevice(void* grabber, void* device) {
    return captureDevice<IImageStackGrabber>(__func__, grabber, device);
}
int ImageStackGrabberStart(void* grabber) {
    return onGrabber<IImageStackGrabber>(__func__, grabber, [](IImageStackGrabber& g) { g.Start(); });
}
// The grab waits for the board's sequence (up to its time-outs) without the API's locks, so that other calls go on
// meanwhile, a Stop among them. Its entry in flight, made under the locks, holds the grabber should its handle be
// destroyed during the wait, and takes over the stack or failure as the grab returns, so that this thread holds
// nothing of the grab afterwards: Terminate stops each grab in flight, waits until it has returned and releases what
// it left, and the grab then answers 101. Otherwise the grabber is let go under the locks again, as a destroy would.
int ImageStackGrabberGrab(void* grabber, void** out) {
    auto& state = objectApiState();
    std::shared_ptr<iqs::objectapi::GrabInFlight> grab;
    const int looked = objectApiCall(__func__, [&] {
        requireArgs(grabber);
        auto found = handles().get<IImageStackGrabber>(grabber);
        requireArgs(out);
        grab = std::make_shared<iqs::objectapi::GrabInFlight>();
        grab->grabber = std::move(found);
        state.grabsInFlight.push_back(grab);
    }, ListenerLock::Yes);
    if (looked != -1) return looked;
    {
        std::shared_ptr<iqs::IImageStack> stack;
        std::exception_ptr failure;
        try {
            stack = grab->grabber->Grab(false);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state.grabsMutex);
        grab->stack = std::move(stack);
        grab->failure = std::move(failure);
        grab->returned = true;
        state.grabReturned.notify_all();
    }
    if (state.grabReturnedPause) state.grabReturnedPause();
    return objectApiCall(__func__, [&] {
        auto& inFlight = state.grabsInFlight;
        if (const auto entry = std::find(inFlight.begin(), inFlight.end(), grab); entry != inFlight.end())
            inFlight.erase(entry);
        const auto release = std::move(grab->grabber);
        const auto stack = std::move(grab->stack);
        if (grab->failure) std::rethrow_exception(grab->failure);
        *out = handles().add(stack);  // none when Terminate ended the grab: 101
    }, ListenerLock::Yes);
}
int ImageStackGrabberGetGrabbingStatistics(void* grabber, StackGrabbingStatistics* out) {
    return objectApiCall(__func__, [&] {
        requireArgs(grabber, out);
        const iqs::StackGrabbingStatistics statistics =
            handles().get<IImageStackGrabber>(grabber)->GetGrabbingStatistics();
        out->grabRate = statistics.grabRate;  // bytes 12 to 15 stay as they were
        out->grabCount = statistics.grabCount;
    });
}
int ImageStackGrabberStop(void* grabber) {
    return onGrabber<IImageStackGrabber>(__func__, grabber, [](IImageStackGrabber& g) { g.Stop(); });
}

}  // extern "C"
