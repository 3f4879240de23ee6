// Runs a test scenario in a child process that has a small file system of its own: a tmpfs of a given size mounted
// in a private mount namespace, so a save can meet a full disk while the host's file systems stay untouched.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "support/ChildScenario.h"

namespace corvane_test {

/// The size of a memory page, the unit in which a tmpfs counts its room.
inline std::size_t pageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

/// Moves the calling (single-threaded) process into a new mount namespace whose mounts never reach the host's.
inline bool enterPrivateMounts(std::string& why) {
    if (!enterNamespaces(CLONE_NEWNS, "a mount namespace", why)) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

/// Forks; the child mounts a tmpfs of \p pages memory pages on the folder \p folder (made when missing) in a private
/// mount namespace and runs scenario(why), whose result becomes its exit code (an exception fails it). The mount
/// ends with the child. The parent waits and collects the message the child wrote to why.
inline ChildOutcome runWithSmallFileSystem(const std::string& folder, std::size_t pages,
                                           const std::function<int(std::string&)>& scenario) {
    return runInChild(
        [&](std::string& why) {
            if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
                why = "cannot make " + folder;
                return false;
            }
            if (!enterPrivateMounts(why)) return false;
            const std::string options = "size=" + std::to_string(pages * pageBytes());
            if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                why = "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        scenario);
}

}  // namespace corvane_test
