// Runs a test scenario in a child process inside a private network namespace that has only "lo" up, so that fixed
// protocol ports, broadcasts and third-party clients never reach the host's own interfaces.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

/// Moves the calling (single-threaded) process into a new network namespace, through a user namespace when it lacks
/// the privilege for a plain one.
inline bool enterPrivateNetwork(std::string& why) {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + std::strerror(errno);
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

/// Brings "lo" up and makes sure it is the only interface, so a broadcast cannot leave the namespace.
inline bool loopbackOnly(std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = "no socket";
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    if (!up) {
        why = std::string("cannot bring lo up: ") + std::strerror(errno);
        return false;
    }
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) {
        why = "cannot list interfaces";
        return false;
    }
    bool onlyLoopback = true;
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        if (std::string(i->if_name) != "lo") onlyLoopback = false;
    ::if_freenameindex(interfaces);
    if (!onlyLoopback) why = "the namespace has other interfaces than lo";
    return onlyLoopback;
}

/// The outcome of a scenario run in the child: kChildPassed, kChildFailed or kChildSkipped, and its message.
struct ChildOutcome {
    int code = kChildFailed;
    std::string message;
};

/// Forks; the child enters a private network with only "lo" and runs scenario(why), whose result becomes its exit
/// code (an exception fails it). The parent waits and collects the message the child wrote to why.
inline ChildOutcome runInPrivateNetwork(const std::function<int(std::string&)>& scenario) {
    int report[2];
    if (::pipe(report) != 0) return {kChildFailed, "no pipe"};
    const pid_t child = ::fork();
    if (child < 0) return {kChildFailed, "no fork"};
    if (child == 0) {
        ::close(report[0]);
        std::string why;
        int result = kChildSkipped;
        if (enterPrivateNetwork(why) && loopbackOnly(why)) {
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
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.message.append(buffer, static_cast<std::size_t>(n));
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
