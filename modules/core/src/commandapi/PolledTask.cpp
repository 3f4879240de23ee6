// Runs one command-API operation as an asynchronous task and polls it to completion in 10 ms slices.
#include "commandapi/PolledTask.h"

#include <future>

#include "corvane/CorvaneApi.h"

namespace iqs::commandapi {

PolledOutcome RunPolled(const std::function<int()>& operation) {
    PolledOutcome outcome;
    try {
        std::future<int> task = std::async(std::launch::async, operation);
        do {
            ++outcome.slices;
        } while (task.wait_for(kPollSlice) != std::future_status::ready);
        outcome.result = task.get();
    } catch (...) {
        // An exception that left the operation, or a task that could not be started: its future, once valid,
        // has been waited for, so nothing still runs.
        outcome.result = CommandApiResult_Exception;
    }
    return outcome;
}

bool BudgetUsedUp(int timeoutMs, int slices) {
    if (timeoutMs == 0) return false;
    const long long remaining = static_cast<long long>(timeoutMs) - static_cast<long long>(kPollSlice.count()) * slices;
    return remaining <= 0;
}

int RunPolledWithBudget(const std::function<int()>& operation, int timeoutMs) {
    const PolledOutcome outcome = RunPolled(operation);
    return BudgetUsedUp(timeoutMs, outcome.slices) ? CommandApiResult_Timeout : outcome.result;
}

}  // namespace iqs::commandapi
