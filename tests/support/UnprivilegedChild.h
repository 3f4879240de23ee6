// Runs part of a test as an unprivileged user: a forked child that drops to the user and group nobody, in a folder
// that user may write in, and reports what it found through a pipe.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace iqs::test {

/// The user and group nobody.
constexpr uid_t kNobody = 65534;

/// \brief A new folder in the system's temporary folder that every user may write in, removed with its content
/// when the object goes.
class SharedScratch {
public:
    SharedScratch() {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "corvane-shared-XXXXXX").string();
        if (!error && ::mkdtemp(pattern.data()) != nullptr && ::chmod(pattern.c_str(), 0777) == 0) path_ = pattern;
    }
    ~SharedScratch() {
        if (path_.empty()) return;
        // Folders a test made read-only are opened again first, for a process that is not root.
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->symlink_status().type() == std::filesystem::file_type::directory) ::chmod(it->path().c_str(), 0700);
        std::filesystem::remove_all(path_, error);
    }
    SharedScratch(const SharedScratch&) = delete;
    SharedScratch& operator=(const SharedScratch&) = delete;
    /// Empty when no such folder could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// What an unprivileged child reported.
struct ChildOutcome {
    bool skipped = false;  // the child could not become unprivileged; report says why
    std::string report;    // otherwise the failures it found, one per line; empty when none
};

/// \brief Runs \p body in a forked child inside \p folder, as the user and group nobody when the process is root
/// (as the process's own user otherwise). \p body returns the failures it found, one per line. The child ends
/// within \p boundSeconds (a hang is reported, not waited out).
inline ChildOutcome runUnprivileged(const std::string& folder, const std::function<std::string()>& body,
                                    unsigned boundSeconds = 60) {
    constexpr int kCannotDrop = 77;
    int channel[2];
    if (::pipe(channel) != 0) return {false, "pipe: " + std::to_string(errno)};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return {false, "fork: " + std::to_string(errno)};
    }
    if (child == 0) {
        ::close(channel[0]);
        const auto send = [&](const std::string& text) {
            for (size_t sent = 0; sent < text.size();) {
                const ssize_t n = ::write(channel[1], text.data() + sent, text.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        };
        std::signal(SIGALRM, SIG_DFL);
        ::alarm(boundSeconds);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)) {
            send("privileges cannot be dropped to user 65534 here (errno " + std::to_string(errno) + ")");
            ::_exit(kCannotDrop);
        }
        if (folder.empty() || ::chdir(folder.c_str()) != 0) {
            send("an unprivileged user cannot reach the temporary folder \"" + folder + "\"");
            ::_exit(kCannotDrop);
        }
        std::string found;
        try {
            found = body();
        } catch (const std::exception& error) {
            found = std::string("unexpected exception: ") + error.what();
        } catch (...) {
            found = "unexpected exception";
        }
        send(found);
        ::_exit(found.empty() ? 0 : 1);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return {true, report};
    if (WIFSIGNALED(status)) report += "\nthe child ended by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0 && report.empty()) report = "the child failed without a report";
    return {false, report};
}

}  // namespace iqs::test
