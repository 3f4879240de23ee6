// Runs a test scenario in a forked child inside a private network namespace whose only interface is "lo", so that
// fixed protocol ports and broadcasts never reach the host's interfaces.
#pragma once

#include <functional>
#include <string>

namespace corvane_test {

/// How a scenario ended in its namespace.
struct PrivateNetworkRun {
    enum class Outcome { Passed, Failed, Skipped };
    Outcome outcome = Outcome::Failed;
    /// Why it failed or was skipped (no namespace could be made).
    std::string message;
};

/// Forks; the child enters a new network namespace (through a user namespace when it lacks the privilege), brings
/// "lo" up, checks that it is the only interface, and runs \p scenario, which returns true when it passed and
/// otherwise says why. Exceptions of the scenario count as failures. Call it from a single-threaded test process.
PrivateNetworkRun runInPrivateNetwork(const std::function<bool(std::string& why)>& scenario);

}  // namespace corvane_test
