// Frame listeners of the object API: frames dropped while the API is busy, handle lifetime, listener lifetime (a
// replaced listener is kept only while a frame may still reach it), and exports (stop, destroy, Terminate) called
// from inside a callback or while one runs on the camera thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "core/FrameCVImpl.h"
#include "corvane/ObjectApi.h"
#include "objectapi/FListener.h"
#include "objectapi/ObjectApiCall.h"
#include "objectapi/ObjectApiTestSupport.h"

namespace {

using namespace std::chrono_literals;

using objapitest::lastError;

/// What the host callback of the current case does; a plain function pointer reaches it through this.
struct CallbackProbe {
    std::function<void(void*)> onFrame;
    std::atomic<int> calls{0};
};
CallbackProbe* gProbe = nullptr;

void probeCallback(void* frame) {
    ++gProbe->calls;
    if (gProbe->onFrame) gProbe->onFrame(frame);
}

// Calls of a second callback, to tell two listeners apart.
std::atomic<int> gOtherCalls{0};
void otherCallback(void*) { ++gOtherCalls; }

class ObjectApiListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Terminate(), -1);
        gProbe = &probe_;
        ASSERT_EQ(CreateFrameListener(&listener_, probeCallback), -1);
        ASSERT_EQ(CreateContinuousFrameGrabber(&grabber_), -1) << lastError();
        ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, listener_), -1) << lastError();
        object_ = listenerObject(listener_);
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(Terminate(), -1);
        gProbe = nullptr;
    }

    static std::shared_ptr<FListener> listenerObject(void* handle) {
        std::shared_ptr<FListener> found;
        iqs::objectapi::objectApiCall("test", [&] { found = iqs::objectapi::handles().get<FListener>(handle); });
        return found;
    }
    static std::shared_ptr<iqs::ContinuousFrameGrabberImpl> grabberObject(void* handle) {
        std::shared_ptr<iqs::ContinuousFrameGrabberImpl> found;
        iqs::objectapi::objectApiCall("test", [&] {
            found = std::dynamic_pointer_cast<iqs::ContinuousFrameGrabberImpl>(
                iqs::objectapi::handles().get<iqs::IContinuousFrameGrabber>(handle));
        });
        return found;
    }
    /// A new listener for probeCallback whose handle is destroyed at once: only grabbers keep it. \return it.
    static std::shared_ptr<FListener> setFreshListener(void* grabber) {
        void* handle = nullptr;
        EXPECT_EQ(CreateFrameListener(&handle, probeCallback), -1);
        auto object = listenerObject(handle);
        EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(grabber, handle), -1) << lastError();
        EXPECT_EQ(DestroyFrameListener(handle), -1);
        return object;
    }
    static size_t alive(const std::vector<std::weak_ptr<FListener>>& listeners) {
        return static_cast<size_t>(
            std::count_if(listeners.begin(), listeners.end(), [](const auto& l) { return !l.expired(); }));
    }
    /// Delivers one 16 x 12 frame on a thread of its own, as a camera thread does.
    void deliver() {
        auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
        std::thread camera([&] { object_->OnFrameReady(frame); });
        camera.join();
    }

    CallbackProbe probe_;
    void* listener_ = nullptr;
    void* grabber_ = nullptr;
    std::shared_ptr<FListener> object_;
};

TEST_F(ObjectApiListenerTest, CallbackGetsAFrameHandleValidOnlyDuringTheCall) {
    void* seen = nullptr;
    void* kept = nullptr;
    probe_.onFrame = [&](void* frame) {
        seen = frame;
        FrameParams params{};
        uint32_t size = sizeof params;
        EXPECT_EQ(FrameGetParams(frame, &params, &size), -1) << lastError();
        EXPECT_EQ(params.width, 16u);
        EXPECT_EQ(FrameClone(frame, &kept), -1);
    };
    deliver();
    EXPECT_EQ(probe_.calls, 1);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(FrameDestroy(seen), 102);  // released after the callback
    EXPECT_EQ(FrameDestroy(kept), -1);   // the clone outlives it
}

TEST_F(ObjectApiListenerTest, FramesAreDroppedWhileAnExportRuns) {
    std::promise<void> entered;
    std::promise<void> release;
    std::thread host([&] {
        iqs::objectapi::objectApiCall("Busy", [&] {
            entered.set_value();
            release.get_future().wait();
        });
    });
    entered.get_future().wait();
    deliver();
    release.set_value();
    host.join();
    EXPECT_EQ(probe_.calls, 0);
    deliver();
    EXPECT_EQ(probe_.calls, 1);
}

TEST_F(ObjectApiListenerTest, CallbackThatDestroysItsFrameLeavesNotFound) {
    probe_.onFrame = [](void* frame) { EXPECT_EQ(FrameDestroy(frame), -1); };
    DestroyObject(nullptr);
    deliver();
    EXPECT_EQ(lastError(), "Object with specified id not found");
}

TEST_F(ObjectApiListenerTest, StopAndDestroyListenerFromInsideTheCallbackDoNotDeadlock) {
    probe_.onFrame = [&](void*) {
        EXPECT_EQ(ContinuousFrameGrabberStop(grabber_), -1) << lastError();
        EXPECT_EQ(DestroyFrameListener(listener_), -1) << lastError();
        EXPECT_EQ(Terminate(), 3);
        EXPECT_EQ(lastError(), "Terminate is not allowed inside a frame callback");
        EXPECT_EQ(ContinuousFrameGrabberDestroy(grabber_), 3);
        EXPECT_EQ(lastError(), "A grabber cannot be destroyed inside its own frame callback");
    };
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    // The frame comes through the grabber, as from its camera.
    auto camera = std::async(std::launch::async, [grabber = grabberObject(grabber_), frame] {
        grabber->OnFrameReady(frame);
    });
    ASSERT_EQ(camera.wait_for(10s), std::future_status::ready) << "deadlock inside the callback";
    camera.get();
    EXPECT_EQ(probe_.calls, 1);
    // The grabber still holds the listener whose handle is gone.
    EXPECT_EQ(DestroyFrameListener(listener_), 102);
    std::weak_ptr<FListener> watch = object_;
    object_.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(ContinuousFrameGrabberDestroy(grabber_), -1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(ObjectApiListenerTest, StopFromAnotherThreadWaitsForTheRunningCallback) {
    std::promise<void> inCallback;
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> stopReturned{false};
    probe_.onFrame = [&](void*) {
        inCallback.set_value();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(stopReturned.load());
        callbackDone = true;
    };
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    std::thread camera([&] { object_->OnFrameReady(frame); });
    inCallback.get_future().wait();
    EXPECT_EQ(ContinuousFrameGrabberStop(grabber_), -1);
    stopReturned = true;
    EXPECT_TRUE(callbackDone.load());
    camera.join();
}

TEST_F(ObjectApiListenerTest, TerminateWaitsForTheCallbackAndReleasesTheListener) {
    std::promise<void> inCallback;
    std::atomic<bool> callbackDone{false};
    probe_.onFrame = [&](void*) {
        inCallback.set_value();
        std::this_thread::sleep_for(50ms);
        callbackDone = true;
    };
    std::weak_ptr<FListener> watch = object_;
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    std::thread camera([listener = std::move(object_), frame] { listener->OnFrameReady(frame); });
    inCallback.get_future().wait();
    EXPECT_EQ(Terminate(), -1);
    EXPECT_TRUE(callbackDone.load());
    camera.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ContinuousFrameGrabberStop(grabber_), 102);
}

TEST_F(ObjectApiListenerTest, GrabberThatOnlySharesTheListenerCanBeDestroyedInsideTheCallback) {
    void* sharing = nullptr;
    ASSERT_EQ(CreateContinuousFrameGrabber(&sharing), -1);
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(sharing, listener_), -1) << lastError();
    std::weak_ptr<iqs::ContinuousFrameGrabberImpl> sharingObject = grabberObject(sharing);
    probe_.onFrame = [&](void*) {
        EXPECT_EQ(ContinuousFrameGrabberDestroy(sharing), -1) << lastError();
        EXPECT_EQ(ContinuousFrameGrabberDestroy(grabber_), 3);
        EXPECT_EQ(lastError(), "A grabber cannot be destroyed inside its own frame callback");
    };
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    std::thread camera([grabber = grabberObject(grabber_), frame] { grabber->OnFrameReady(frame); });
    camera.join();
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_TRUE(sharingObject.expired());
    EXPECT_EQ(ContinuousFrameGrabberDestroy(sharing), 102);
    // The listener they shared stays with the delivering grabber.
    std::weak_ptr<FListener> listener = object_;
    object_.reset();
    ASSERT_EQ(DestroyFrameListener(listener_), -1);
    EXPECT_FALSE(listener.expired());
    EXPECT_EQ(ContinuousFrameGrabberDestroy(grabber_), -1);
    EXPECT_TRUE(listener.expired());
}

TEST_F(ObjectApiListenerTest, ReplacedListenersDoNotPileUp) {
    std::vector<std::weak_ptr<FListener>> listeners{object_};
    object_.reset();
    ASSERT_EQ(DestroyFrameListener(listener_), -1);
    for (int swap = 0; swap < 1000; ++swap) listeners.push_back(setFreshListener(grabber_));
    // Without a frame on its way, only the current listener is kept.
    EXPECT_EQ(alive(listeners), 1u);
    EXPECT_FALSE(listeners.back().expired());
    int unknown = 0;
    EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, &unknown), 102);
    EXPECT_FALSE(listeners.back().expired());
    ASSERT_EQ(ContinuousFrameGrabberDestroy(grabber_), -1);
    EXPECT_EQ(alive(listeners), 0u);
}

TEST_F(ObjectApiListenerTest, ListenerAFrameIsHandedToOutlivesItsReplacements) {
    std::promise<void> inCallback;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    probe_.onFrame = [&](void*) {
        inCallback.set_value();
        released.wait();
    };
    // Only the grabber keeps the first listener.
    std::vector<std::weak_ptr<FListener>> listeners{object_};
    object_.reset();
    ASSERT_EQ(DestroyFrameListener(listener_), -1);
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    std::thread camera([grabber = grabberObject(grabber_), frame] { grabber->OnFrameReady(frame); });
    inCallback.get_future().wait();
    // The host replaces it while its callback still runs on the camera thread (destroying handles would wait for
    // the callback, so they go afterwards).
    std::vector<void*> handles;
    for (int swap = 0; swap < 100; ++swap) {
        void* handle = nullptr;
        ASSERT_EQ(CreateFrameListener(&handle, probeCallback), -1);
        listeners.push_back(listenerObject(handle));
        ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, handle), -1) << lastError();
        handles.push_back(handle);
    }
    release.set_value();
    camera.join();
    EXPECT_EQ(probe_.calls, 1);
    for (void* handle : handles) ASSERT_EQ(DestroyFrameListener(handle), -1);
    EXPECT_EQ(alive(listeners), 2u);
    EXPECT_FALSE(listeners.front().expired());
    EXPECT_FALSE(listeners.back().expired());
    // Once the frame is through, the next swap lets the first listener go.
    listeners.push_back(setFreshListener(grabber_));
    EXPECT_EQ(alive(listeners), 1u);
}

TEST_F(ObjectApiListenerTest, ListenerReplacedWhileAFrameIsBetweenItsReadAndItsPublicationIsNeverCalled) {
    // Only the grabber keeps the first listener.
    std::weak_ptr<FListener> first = object_;
    object_.reset();
    ASSERT_EQ(DestroyFrameListener(listener_), -1);
    const auto grabber = grabberObject(grabber_);
    std::promise<void> paused;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    grabber->SetPublishPause([&] {
        paused.set_value();
        resumed.wait();
    });
    gOtherCalls = 0;
    auto frame = std::make_shared<iqs::FrameCVImpl>(cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)));
    std::thread camera([&] { grabber->OnFrameReady(frame); });
    // The camera thread has read the first listener and not yet published it: the host replaces it, and the
    // grabber lets it go, as no frame is known to be on its way to it.
    paused.get_future().wait();
    void* other = nullptr;
    ASSERT_EQ(CreateFrameListener(&other, otherCallback), -1);
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, other), -1) << lastError();
    EXPECT_TRUE(first.expired());
    resume.set_value();
    camera.join();
    grabber->SetPublishPause({});
    // The frame went to the listener in place when it was published, never to the released one.
    EXPECT_EQ(probe_.calls, 0);
    EXPECT_EQ(gOtherCalls, 1);
    EXPECT_EQ(DestroyFrameListener(other), -1);
}

}  // namespace
