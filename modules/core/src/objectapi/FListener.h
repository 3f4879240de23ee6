// Frame listener of the object API: hands each camera frame to a host callback as a short-lived frame handle.
#pragma once

#include <functional>
#include <memory>

#include "corvane/IDevice.h"
#include "corvane/IFrame.h"

/// \brief Made by CreateFrameListener and set on a continuous grabber. OnFrameReady runs on the camera SDK's
/// thread: it only tries the object API's two mutexes (a frame is dropped while either is held), registers the
/// frame, calls the host's callback with listenerMutex held and apiMutex released, then destroys the frame handle.
/// Thread safety: OnFrameReady from one delivering thread at a time; the callback is set once at construction.
class FListener : public iqs::IFrameReadyEventListener {
public:
    explicit FListener(std::function<void(void*)> callback);
    ~FListener() override;

    void OnFrameReady(std::shared_ptr<iqs::IFrame> frame) override;

private:
    std::function<void(void*)> callback_;
};
