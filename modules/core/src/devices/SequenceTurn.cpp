// The turn of one device's image-stack grabs: one grab at a time runs a sequence on the device.
#include "devices/SequenceTurn.h"

namespace iqs {

bool SequenceTurn::Take(const void* holder, const std::function<bool()>& wanted) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return holder_ == nullptr || !wanted(); });
    --waiting_;
    if (!wanted()) return false;
    holder_ = holder;
    return true;
}

bool SequenceTurn::TryTake(const void* holder) {
    std::lock_guard lock(mutex_);
    if (holder_ != nullptr) return false;
    holder_ = holder;
    return true;
}

void SequenceTurn::Give(const void* holder) {
    {
        std::lock_guard lock(mutex_);
        if (holder_ != holder) return;
        holder_ = nullptr;
    }
    changed_.notify_all();
}

const void* SequenceTurn::Holder() const {
    std::lock_guard lock(mutex_);
    return holder_;
}

unsigned SequenceTurn::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void SequenceTurn::Wake() {
    // Taking the mutex orders the caller's change of `wanted` before a waiter's next check.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

}  // namespace iqs
