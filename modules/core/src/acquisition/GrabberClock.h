// The clock and pauses of the grabbers: the system's by default, a test's own through the second constructors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace iqs {

/// \brief Time as the grabbers read it: a wrapping millisecond tick count for their frame time-outs, wall-clock
/// milliseconds for the grab rate, a steady nanosecond clock for throughput windows, and the fixed pauses of their
/// sequences. Tests give a clock of their own, so no test sleeps through a time-out.
/// Thread safety: every member from any thread.
class GrabberClock {
public:
    virtual ~GrabberClock() = default;
    /// \return a millisecond tick count that wraps at 2^32.
    virtual uint32_t TickMs() = 0;
    /// \return milliseconds of wall-clock time since the epoch.
    virtual int64_t WallMs() = 0;
    /// \return nanoseconds of a monotonic clock.
    virtual int64_t SteadyNs() = 0;
    /// \brief The fixed pauses (after StartCapture, after switching the LED on).
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
    /// \brief A fixed pause that ends early once \p ended holds: waits at most \p duration on \p wake, which is
    /// notified under the mutex of \p lock whenever \p ended may have become true. \p lock is held on entry and on
    /// return, released meanwhile. By default Sleep with the lock released (\p ended is not read).
    virtual void Pause(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock,
                       std::condition_variable& wake, const std::function<bool()>& ended);

    /// \return the system clock, shared by every grabber made without a clock of its own.
    static std::shared_ptr<GrabberClock> System();
};

}  // namespace iqs
