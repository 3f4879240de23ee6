// The polled task of the exports and the time-out budget of the output exports.
#include "commandapi/PolledTask.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/CorvaneApi.h"

namespace {

using namespace std::chrono_literals;
using iqs::commandapi::BudgetUsedUp;
using iqs::commandapi::RunPolled;
using iqs::commandapi::RunPolledWithBudget;

struct BudgetCase {
    const char* name;
    int timeoutMs;
    int slices;
    bool usedUp;
};

class PolledTaskBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// The budget counts 10 ms per slice and is used up once the slices reach the timeout: 20 ms is
// used up after 2 slices (20 ≥ 20) but not after 1.
TEST_P(PolledTaskBudgetTest, CountsTenMillisecondsPerSlice) {
    EXPECT_EQ(BudgetUsedUp(GetParam().timeoutMs, GetParam().slices), GetParam().usedUp);
}

// A timeout of 0 means no limit, negatives are always used up, and the last case needs a count
// whose ten-fold product exceeds int.
INSTANTIATE_TEST_SUITE_P(
    Budgets, PolledTaskBudgetTest,
    ::testing::Values(BudgetCase{"ZeroIsNoLimit", 0, 1000, false}, BudgetCase{"TenAlwaysUsedUp", 10, 1, true},
                      BudgetCase{"TwentyWithinFirstSlice", 20, 1, false}, BudgetCase{"TwentyAfterTwoSlices", 20, 2, true},
                      BudgetCase{"NegativeAlwaysUsedUp", -5, 1, true}, BudgetCase{"LargerKeepsResult", 1000, 99, false},
                      BudgetCase{"LargerUsedUpAtZero", 1000, 100, true},
                      BudgetCase{"HugeSliceCountDoesNotWrap", 2147483647, 2147483647, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolledTaskTest, WaitsForTheTaskAndReturnsItsResult) {
    std::atomic<bool> finished{false};
    // The outcome pairs the task's return value with the number of 10 ms slices waited.
    const auto outcome = RunPolled([&] {
        std::this_thread::sleep_for(35ms);
        finished = true;
        return 7;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(outcome.result, 7);
    // A 35 ms task takes at least one slice.
    EXPECT_GE(outcome.slices, 1);
}

TEST(PolledTaskTest, ExceptionBecomesMinusThousand) {
    // Both a standard exception and a thrown int become the same result code.
    EXPECT_EQ(RunPolled([]() -> int { throw std::runtime_error("boom"); }).result, CommandApiResult_Exception);
    EXPECT_EQ(RunPolled([]() -> int { throw 5; }).result, CommandApiResult_Exception);
}

// A slow task: the budget decides only the code, never when the wait ends.
TEST(PolledTaskTest, BudgetTurnsASlowResultIntoTimeoutAfterTheTaskFinished) {
    std::atomic<bool> finished{false};
    const auto slow = [&] {
        std::this_thread::sleep_for(45ms);
        finished = true;
        return 3;
    };
    // A 10 ms budget is used up after the first slice, yet the 45 ms task still ran to its end.
    EXPECT_EQ(RunPolledWithBudget(slow, 10), CommandApiResult_Timeout);
    EXPECT_TRUE(finished);
    finished = false;
    EXPECT_EQ(RunPolledWithBudget(slow, -1), CommandApiResult_Timeout);
    EXPECT_TRUE(finished);
    // 20 ms covers two slices, fewer than the 45 ms task takes.
    EXPECT_EQ(RunPolledWithBudget(slow, 20), CommandApiResult_Timeout);
    // 0 sets no limit, and 60000 ms outlasts the task, so both return its 3.
    EXPECT_EQ(RunPolledWithBudget(slow, 0), 3);
    EXPECT_EQ(RunPolledWithBudget(slow, 60000), 3);
}

}  // namespace
