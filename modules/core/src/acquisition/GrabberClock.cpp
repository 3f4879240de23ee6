// The clock and pauses of the grabbers: the system's by default, a test's own through the second constructors.
#include "acquisition/GrabberClock.h"

#include <thread>

namespace iqs {

namespace {

class SystemGrabberClock final : public GrabberClock {
public:
    // Steady milliseconds cut to 32 bits, so the count wraps; callers take unsigned differences,
    // e.g. 5 - 4294967290 gives 11 across the wrap.
    uint32_t TickMs() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    int64_t WallMs() override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    }
    int64_t SteadyNs() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    }
    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    void Pause(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               const std::function<bool()>& ended) override {
        // Returns once ended holds, checked on each notification or spurious wake, or after
        // duration; the lock is released meanwhile and held on return.
        wake.wait_for(lock, duration, ended);
    }
};

}  // namespace

void GrabberClock::Pause(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock,
                         std::condition_variable& /*wake*/, const std::function<bool()>& /*ended*/) {
    // The mutex stays free for the whole pause so another thread, such as a Stop, can take it.
    lock.unlock();
    Sleep(duration);
    lock.lock();
}

std::shared_ptr<GrabberClock> GrabberClock::System() {
    // Function-local static, built once even with concurrent first calls, so every caller shares
    // one instance.
    static const std::shared_ptr<GrabberClock> clock = std::make_shared<SystemGrabberClock>();
    return clock;
}

}  // namespace iqs
