// Polls a condition until it holds or a time limit passes, for tests that wait on other threads.
#pragma once

#include <chrono>
#include <thread>

namespace iqs::test {

/// Polls \p done every 2 ms until it holds (true) or \p limit has passed (false).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace iqs::test
