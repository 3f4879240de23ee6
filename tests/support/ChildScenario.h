// Runs a test scenario in a forked child that first enters namespaces of its own (a network, a set of mounts), and
// reports the outcome and the child's message to the parent.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvane_test {

constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;
constexpr int kChildSkipped = 77;

inline bool writeProcText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

/// Moves the calling (single-threaded) process into new \p namespaces (CLONE_NEW... flags), through a user namespace
/// that maps the user to root when it lacks the privilege for plain ones. \p what names them in \p why on failure.
inline bool enterNamespaces(int namespaces, const char* what, std::string& why) {
    if (::unshare(namespaces) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | namespaces) != 0) {
        why = std::string("cannot create ") + what + ": " + std::strerror(errno);
        return false;
    }
    if (!writeProcText("/proc/self/setgroups", "deny") ||
        !writeProcText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = "cannot map the user into the namespace";
        return false;
    }
    return true;
}

/// The outcome of a scenario run in the child: kChildPassed, kChildFailed or kChildSkipped, and its message.
struct ChildOutcome {
    int code = kChildFailed;
    std::string message;
};

/// Forks; the child runs enter(why) and, when it succeeds, scenario(why), whose result becomes its exit code (an
/// exception fails it; an enter that fails skips it). The parent waits and collects the message the child wrote to
/// why.
inline ChildOutcome runInChild(const std::function<bool(std::string&)>& enter,
                               const std::function<int(std::string&)>& scenario) {
    int report[2];
    if (::pipe(report) != 0) return {kChildFailed, "no pipe"};
    const pid_t child = ::fork();
    if (child < 0) return {kChildFailed, "no fork"};
    if (child == 0) {
        ::close(report[0]);
        std::string why;
        int result = kChildSkipped;
        if (enter(why)) {
            try {
                result = scenario(why);
            } catch (const std::exception& error) {
                why = error.what();
                result = kChildFailed;
            } catch (...) {
                why = "unknown exception";
                result = kChildFailed;
            }
        }
        if (!why.empty() && ::write(report[1], why.data(), why.size()) < 0) result = kChildFailed;
        ::close(report[1]);
        ::_exit(result);
    }
    ::close(report[1]);
    ChildOutcome outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        outcome.message.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        outcome.code = kChildFailed;
        outcome.message += " (child ended abnormally)";
        return outcome;
    }
    outcome.code = WEXITSTATUS(status);
    return outcome;
}

/// Passes when the child passed, skips the test when it could not run, fails with its message otherwise.
inline void expectPassed(const ChildOutcome& outcome) {
    if (outcome.code == kChildSkipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.code, kChildPassed) << outcome.message;
}

}  // namespace corvane_test
