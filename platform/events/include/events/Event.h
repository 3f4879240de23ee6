// An event a thread can wait on: auto-reset (one wait consumes it) or manual-reset (stays set until Reset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace events {

enum class ResetMode {
    Auto,    ///< a successful wait clears the event, so each Set releases one wait
    Manual,  ///< the event stays set, releasing every wait, until Reset
};

/// \brief A binary signal with waits bounded by std::chrono durations.
/// Thread safety: every member from any thread. mutex_ is a leaf: nothing is called while it is held.
class Event {
public:
    explicit Event(ResetMode mode, bool initiallySet = false) : mode_(mode), set_(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// \brief Sets the event. Auto-reset: wakes one waiter (or lets the next wait through); manual: wakes all.
    void Set();
    /// \brief Clears the event.
    void Reset();
    /// \return whether the event is set now (does not consume it).
    bool IsSet() const;
    ResetMode Mode() const { return mode_; }

    /// \brief Waits until the event is set; an auto-reset event is cleared by the return.
    void Wait();
    /// \brief Waits until the event is set or \p deadline has passed. \return whether it was set (and, auto-reset,
    /// consumed).
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    /// \brief Waits at most \p timeout (zero or below: only tests). \return whether the event was set.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        return WaitUntil(std::chrono::steady_clock::now() +
                         std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
    }

private:
    bool TakeLocked();  // mutex_ held: whether set, clearing it for an auto-reset event

    const ResetMode mode_;
    mutable std::mutex mutex_;  // guards set_
    std::condition_variable changed_;
    bool set_;
};

}  // namespace events
