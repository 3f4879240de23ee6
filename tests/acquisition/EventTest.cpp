// The auto-reset and manual-reset events: what a wait consumes, time-outs, and wake-ups from another thread.
#include "events/Event.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using events::Event;
using events::ResetMode;

TEST(EventTest, AutoResetReleasesOneWaitPerSet) {
    Event event(ResetMode::Auto);
    // A zero wait on an unset event returns false at once.
    EXPECT_FALSE(event.WaitFor(0ms));
    event.Set();
    event.Set();  // still one
    EXPECT_TRUE(event.IsSet());
    // The one wait consumes the set state, so the next wait times out.
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.WaitFor(10ms));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
    // The second argument creates the event already set.
    Event event(ResetMode::Manual, true);
    EXPECT_TRUE(event.WaitFor(0ms));
    // A manual event is not consumed by a wait.
    EXPECT_TRUE(event.WaitFor(0ms));
    event.Wait();
    event.Reset();
    EXPECT_FALSE(event.WaitFor(5ms));
}

TEST(EventTest, WaitForTimesOutAfterItsDuration) {
    Event event(ResetMode::Auto);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(30ms));
    // The failed wait lasted at least its full duration.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(EventTest, SetFromAnotherThreadWakesEveryWaiterOfAManualEvent) {
    Event event(ResetMode::Manual);
    std::atomic<int> woken{0};
    // The 20 s limit far exceeds the 10 ms before Set, so a true result means Set woke the thread.
    std::thread a([&] { woken += event.WaitFor(20s); });
    std::thread b([&] { woken += event.WaitFor(20s); });
    std::this_thread::sleep_for(10ms);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST(EventTest, SetFromAnotherThreadWakesOneWaiterOfAnAutoEvent) {
    Event event(ResetMode::Auto);
    std::atomic<int> woken{0};
    // 300 ms lets the thread left unwoken time out with false, so exactly one counts.
    std::thread a([&] { woken += event.WaitFor(300ms); });
    std::thread b([&] { woken += event.WaitFor(300ms); });
    std::this_thread::sleep_for(20ms);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 1);
}

}  // namespace
