// The system clock's pause that a Stop ends: it returns once its condition holds (checked first, and again when
// woken), or after its duration; the lock is held on return. The default form of other clocks sleeps unlocked.
#include "acquisition/GrabberClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using iqs::GrabberClock;

/// Longer than any wait of a test: a pause that lasts it was not ended by its condition.
constexpr auto kLong = 60s;

struct Waker {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;  // mutex
    std::atomic<int> checks{0};

    /// Pauses \p duration on another thread. \return whether the lock was held on return.
    std::future<bool> pause(GrabberClock& clock, std::chrono::milliseconds duration) {
        return std::async(std::launch::async, [this, &clock, duration] {
            std::unique_lock lock(mutex);
            clock.Pause(duration, lock, wake, [this] {
                ++checks;
                return ended;
            });
            return lock.owns_lock();
        });
    }
};

TEST(GrabberClockTest, SystemPauseEndsOnceItsConditionHolds) {
    GrabberClock& clock = *GrabberClock::System();
    {
        SCOPED_TRACE("the condition holds already");
        Waker waker;
        waker.ended = true;
        auto paused = waker.pause(clock, kLong);
        ASSERT_EQ(paused.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(paused.get());
    }
    {
        SCOPED_TRACE("the condition comes true during the pause");
        Waker waker;
        auto paused = waker.pause(clock, kLong);
        // Checked once under the lock: the pause waits once the lock is free again.
        ASSERT_TRUE(iqs::test::eventually([&] { return waker.checks.load() > 0; }));
        {
            std::lock_guard lock(waker.mutex);
            waker.ended = true;
            waker.wake.notify_all();
        }
        ASSERT_EQ(paused.wait_for(20s), std::future_status::ready) << "the pause ran on once its condition held";
        EXPECT_TRUE(paused.get());
        EXPECT_GE(waker.checks.load(), 2);
    }
    {
        SCOPED_TRACE("the condition never holds");
        Waker waker;
        auto paused = waker.pause(clock, 1ms);
        ASSERT_EQ(paused.wait_for(20s), std::future_status::ready) << "the pause outlasted its duration";
        EXPECT_TRUE(paused.get());
    }
}

TEST(GrabberClockTest, DefaultPauseSleepsWithTheLockReleased) {
    // A clock of its own sees its Sleep called, with the lock free meanwhile.
    struct SleepingClock : GrabberClock {
        uint32_t TickMs() override { return 0; }
        int64_t WallMs() override { return 0; }
        int64_t SteadyNs() override { return 0; }
        void Sleep(std::chrono::milliseconds duration) override {
            slept = duration;
            lockFree = mutex->try_lock();
            if (lockFree) mutex->unlock();
        }
        std::mutex* mutex = nullptr;
        std::chrono::milliseconds slept{0};
        bool lockFree = false;
    } clock;
    Waker waker;
    clock.mutex = &waker.mutex;
    auto paused = waker.pause(clock, 500ms);
    ASSERT_EQ(paused.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(paused.get());
    EXPECT_EQ(clock.slept, 500ms);
    EXPECT_TRUE(clock.lockFree);
}

}  // namespace
