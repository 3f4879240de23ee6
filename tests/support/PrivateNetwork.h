// Runs a test scenario in a child process inside a private network namespace that has only "lo" up, so that fixed
// protocol ports, broadcasts and third-party clients never reach the host's own interfaces.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/ChildScenario.h"

namespace corvane_test {

/// Moves the calling (single-threaded) process into a new network namespace, through a user namespace when it lacks
/// the privilege for a plain one.
inline bool enterPrivateNetwork(std::string& why) {
    return enterNamespaces(CLONE_NEWNET, "a network namespace", why);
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

/// Forks; the child enters a private network with only "lo" and runs scenario(why), whose result becomes its exit
/// code (an exception fails it). The parent waits and collects the message the child wrote to why.
inline ChildOutcome runInPrivateNetwork(const std::function<int(std::string&)>& scenario) {
    return runInChild([](std::string& why) { return enterPrivateNetwork(why) && loopbackOnly(why); }, scenario);
}

}  // namespace corvane_test
