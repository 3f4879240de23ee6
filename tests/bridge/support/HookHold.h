// Holds the bridge at one of the fake sensor's hooks until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "FakeCorvane.h"

namespace pellwick::test {

/// \brief Holds the next call of one FakeCorvane hook (setAfterFrame, setAfterDescriptorQuery, setBeforeWrite)
/// until released. The fake runs the hook on a thread of the bridge, which may outlive the hold by a little: the hook
/// keeps the state alive. The waits are bounds for a failing test, which a loaded machine's slowest step stays well
/// within.
class HookHold {
public:
    /// Sets the fake's hook to the given call, or removes it (null).
    using Install = std::function<void(std::function<void()>)>;
    using Setter = void (FakeCorvane::*)(std::function<void()>);
    explicit HookHold(Setter setter)
        : install_([setter](std::function<void()> hook) { (FakeCorvane::instance().*setter)(std::move(hook)); }) {}
    explicit HookHold(Install install) : install_(std::move(install)) {}
    ~HookHold() {
        release();
        install_(nullptr);
    }
    HookHold(const HookHold&) = delete;
    HookHold& operator=(const HookHold&) = delete;

    void arm() {
        {
            std::lock_guard lock(state_->mutex);
            state_->armed = true;
        }
        install_([state = state_] {
            std::unique_lock lock(state->mutex);
            if (!state->armed) return;
            state->armed = false;
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
            state->holding = false;
        });
    }
    bool waitHolding() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->holding; });
    }
    bool holding() {
        std::lock_guard lock(state_->mutex);
        return state_->holding;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool holding = false;
        bool released = false;
    };
    Install install_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Holds the next frame the bridge fetches, so the acquisition cannot end meanwhile.
struct FrameHold : HookHold {
    FrameHold() : HookHold(&FakeCorvane::setAfterFrame) {}
};

/// Holds the next descriptor query the bridge makes after it has been answered, before the bridge stores it.
struct QueryHold : HookHold {
    QueryHold() : HookHold(&FakeCorvane::setAfterDescriptorQuery) {}
};

/// Holds the next WriteData of exactly \p text before the sensor takes it: what the command does comes after the
/// release.
struct WriteHold : HookHold {
    explicit WriteHold(std::string text)
        : HookHold(Install([text = std::move(text)](std::function<void()> hook) {
              if (!hook) return FakeCorvane::instance().setBeforeWrite(nullptr);
              FakeCorvane::instance().setBeforeWrite([text, hook](const std::string& written) {
                  if (written == text) hook();
              });
          })) {}
};

}  // namespace pellwick::test
