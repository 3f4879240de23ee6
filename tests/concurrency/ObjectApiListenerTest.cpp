// Frame listeners of the object API: frames dropped while the API is busy, handle lifetime, listener lifetime, and
// exports (stop, destroy, Terminate) called from inside a callback or while one runs on the camera thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/FrameCVImpl.h"
#include "corvane/ObjectApi.h"
#include "objectapi/FListener.h"
#include "objectapi/ObjectApiCall.h"

namespace {

using namespace std::chrono_literals;

std::string lastError() {
    const char* text = nullptr;
    GetLastErrorDesc(&text);
    return text ? text : "<null>";
}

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
    auto camera = std::async(std::launch::async, [&] { object_->OnFrameReady(frame); });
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

TEST_F(ObjectApiListenerTest, ReplacedListenerStaysAliveUntilTheGrabberGoes) {
    void* second = nullptr;
    ASSERT_EQ(CreateFrameListener(&second, probeCallback), -1);
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, second), -1);
    std::weak_ptr<FListener> first = object_;
    object_.reset();
    ASSERT_EQ(DestroyFrameListener(listener_), -1);
    ASSERT_EQ(DestroyFrameListener(second), -1);
    EXPECT_FALSE(first.expired());
    int unknown = 0;
    EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(grabber_, &unknown), 102);
    ASSERT_EQ(ContinuousFrameGrabberDestroy(grabber_), -1);
    EXPECT_TRUE(first.expired());
}

}  // namespace
