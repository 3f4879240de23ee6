// Runs one command-API operation as an asynchronous task and polls it to completion in 10 ms slices.
#pragma once

#include <chrono>
#include <functional>

namespace iqs::commandapi {

/// Length of one polling slice; the time-out budget counts in these.
inline constexpr std::chrono::milliseconds kPollSlice{10};

/// Result and number of polling slices of one finished task (the slice in which it finished included).
struct PolledOutcome {
    int result = 0;
    int slices = 0;
};

/// \brief Runs \p operation on a task of its own and waits for it in slices of kPollSlice; never abandons it.
/// \return its result; -1000 when it threw or no task could be started.
/// Thread safety: any thread; the operation runs on another thread while the caller waits.
PolledOutcome RunPolled(const std::function<int()>& operation);

/// \return whether a budget of \p timeoutMs is used up after \p slices slices: 0 means no limit; otherwise 10 ms
/// per slice, used up at or below 0 remaining (so 10 and any negative budget are always used up).
bool BudgetUsedUp(int timeoutMs, int slices);

/// \brief RunPolled with a time-out budget: the wait always lasts until the operation has finished; a used-up
/// budget only turns the result into -6.
int RunPolledWithBudget(const std::function<int()>& operation, int timeoutMs);

}  // namespace iqs::commandapi
