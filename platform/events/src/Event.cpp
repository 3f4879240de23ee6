// An event a thread can wait on: auto-reset (one wait consumes it) or manual-reset (stays set until Reset).
#include "events/Event.h"

namespace events {

void Event::Set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    if (mode_ == ResetMode::Auto)
        changed_.notify_one();
    else
        changed_.notify_all();
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::TakeLocked() {
    if (!set_) return false;
    if (mode_ == ResetMode::Auto) set_ = false;
    return true;
}

void Event::Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return set_; });
    TakeLocked();
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return set_; })) return false;
    return TakeLocked();
}

}  // namespace events
