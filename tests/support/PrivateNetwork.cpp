// Runs a test scenario in a forked child inside a private network namespace whose only interface is "lo".
#include "support/PrivateNetwork.h"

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

namespace corvane_test {

namespace {

// Exit codes from the child, which the parent maps back: 0 passes, 77 skips, and any other code
// fails.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kSkipped = 77;

// Checks the stream only after close, so a write error that shows up when the buffer is flushed
// still counts as a failure.
bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// Moves the calling (single-threaded) process into a new network namespace, through a user namespace when it lacks
// the privilege for a plain one.
bool enterPrivateNetwork(std::string& why) {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    // Read before the user namespace is entered, because until the maps below are written the
    // caller's ids appear unmapped inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return false;
    }
    // "deny" must be written before gid_map for an unprivileged writer. Each map gives id 0 inside
    // to the one outside id, e.g. uid 1000 becomes "0 1000 1".
    if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = "cannot map the user into the namespace";
        return false;
    }
    return true;
}

// Brings "lo" up and makes sure it is the only interface, so a broadcast cannot leave the namespace.
bool loopbackOnly(std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = "no socket";
        return false;
    }
    ifreq request{};
    // Copies at most IFNAMSIZ-1 bytes, so the last byte of the zeroed request stays a terminator.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so adding IFF_UP keeps the others.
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
    // The list ends at the entry whose index is 0.
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        if (std::string(i->if_name) != "lo") onlyLoopback = false;
    ::if_freenameindex(interfaces);
    if (!onlyLoopback) why = "the namespace has other interfaces than lo";
    return onlyLoopback;
}

int runInChild(int reportFd, const std::function<bool(std::string& why)>& scenario) {
    std::string why;
    // Starts as skipped, so a host that cannot make the namespace skips the test rather than
    // failing it.
    int result = kSkipped;
    if (enterPrivateNetwork(why) && loopbackOnly(why)) {
        try {
            result = scenario(why) ? kPassed : kFailed;
        } catch (const std::exception& error) {
            why = error.what();
            result = kFailed;
        } catch (...) {
            why = "unknown exception";
            result = kFailed;
        }
    }
    // The message is sent whatever the result. If it cannot reach the parent, the run fails.
    if (!why.empty() && ::write(reportFd, why.data(), why.size()) < 0) result = kFailed;
    return result;
}

}  // namespace

PrivateNetworkRun runInPrivateNetwork(const std::function<bool(std::string& why)>& scenario) {
    PrivateNetworkRun run;
    int report[2];
    if (::pipe(report) != 0) {
        run.message = "no pipe";
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        run.message = "cannot fork";
        return run;
    }
    // The child leaves through _exit, so the inherited atexit handlers and static destructors do
    // not run twice.
    if (child == 0) {
        ::close(report[0]);
        ::_exit(runInChild(report[1], scenario));
    }
    ::close(report[1]);
    char buffer[256];
    // Reads to end of file before waiting, so a long message cannot block the child on a full
    // pipe. End of file comes only because the parent closed its own write end above.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) run.message.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    // A child killed by a signal, or a failed wait, keeps the default outcome.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        run.message += " (child ended abnormally)";
        return run;
    }
    run.outcome = WEXITSTATUS(status) == kPassed    ? PrivateNetworkRun::Outcome::Passed
                  : WEXITSTATUS(status) == kSkipped ? PrivateNetworkRun::Outcome::Skipped
                                                    : PrivateNetworkRun::Outcome::Failed;
    return run;
}

}  // namespace corvane_test
