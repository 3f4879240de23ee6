// Paths that are not ordinary files (a FIFO, a directory, a link to /dev/zero, an unwritable place, an oversized
// file), a snapshot of a folder to show that nothing changed, and a guard that runs a call on one of them without
// letting a hang stop the tests.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace iqs::test {

/// \brief Moves the test into a new folder of its own inside the working directory for the life of the object, so
/// that what a test finds in "." is what it made, also when one process runs several tests.
class OwnFolder {
public:
    OwnFolder() : home_(std::filesystem::current_path()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info == nullptr ? std::string("scratch")
                                           : std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        std::filesystem::remove_all(home_ / name);
        std::filesystem::create_directories(home_ / name);
        std::filesystem::current_path(home_ / name);
    }
    ~OwnFolder() { std::filesystem::current_path(home_); }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

private:
    std::filesystem::path home_;
};

/// Makes a FIFO at \p path for the life of the object.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        std::filesystem::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    }
    ~Fifo() { std::filesystem::remove(path_); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const std::string& path() const { return path_; }

    /// Runs \p read on a thread of its own. When it has not returned within \p limit, the FIFO is opened for
    /// writing and closed, which ends a reader blocked on it, and a failure is recorded. \return what \p read
    /// threw (nullptr when nothing).
    std::exception_ptr readWithin(const std::function<void()>& read,
                                  std::chrono::seconds limit = std::chrono::seconds(10)) const {
        auto done = std::async(std::launch::async, [&] {
            try {
                read();
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        });
        if (done.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "reading " << path_ << " blocked";
            // A reader waits in open() for a writer; a writer that closes at once gives it end of file.
            while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        return done.get();
    }

private:
    std::string path_;
};

/// The kinds of path every path-taking entry is offered.
enum class SpecialPath { Fifo, Directory, DevZeroLink, Unwritable, Oversized };

inline const char* specialPathName(SpecialPath kind) {
    switch (kind) {
        case SpecialPath::Fifo: return "Fifo";
        case SpecialPath::Directory: return "Directory";
        case SpecialPath::DevZeroLink: return "DevZeroLink";
        case SpecialPath::Unwritable: return "Unwritable";
        case SpecialPath::Oversized: return "Oversized";
    }
    return "?";
}

/// One case of a table of path-taking entries: the entry, the kind of path offered and the code expected.
template <typename Entry>
struct SpecialPathRow {
    const Entry* entry;
    SpecialPath kind;
    int expected;
};

/// \brief The cases of \p entries, whose optional members fifo, directory, devZero, unwritable and oversized give
/// the code expected for each kind of path (no value: that kind is not offered).
template <typename Entry, std::size_t N>
std::vector<SpecialPathRow<Entry>> specialPathRows(const Entry (&entries)[N]) {
    std::vector<SpecialPathRow<Entry>> rows;
    for (const Entry& entry : entries) {
        const std::pair<SpecialPath, std::optional<int>> kinds[] = {{SpecialPath::Fifo, entry.fifo},
                                                                     {SpecialPath::Directory, entry.directory},
                                                                     {SpecialPath::DevZeroLink, entry.devZero},
                                                                     {SpecialPath::Unwritable, entry.unwritable},
                                                                     {SpecialPath::Oversized, entry.oversized}};
        for (const auto& [kind, code] : kinds)
            if (code) rows.push_back({&entry, kind, *code});
    }
    return rows;
}

/// A folder nobody can make files in, not even root.
inline std::string unwritablePath(const std::string& name) { return "/proc/corvane-no-such-folder/" + name; }

/// \brief Makes \p name in the working directory as \p kind: a FIFO; a directory holding one file; a symbolic link to
/// /dev/zero; for Unwritable nothing (the path is unwritablePath(name)); for Oversized a sparse regular file of
/// \p oversizedBytes zero bytes. \return the path to offer.
inline std::string makeSpecialPath(SpecialPath kind, const std::string& name, uint64_t oversizedBytes) {
    namespace fs = std::filesystem;
    switch (kind) {
        case SpecialPath::Fifo:
            if (::mkfifo(name.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << name;
            return name;
        case SpecialPath::Directory:
            fs::create_directory(name);
            { std::FILE* f = std::fopen((name + "/inside").c_str(), "wb"); if (f) std::fclose(f); }
            return name;
        case SpecialPath::DevZeroLink: fs::create_symlink("/dev/zero", name); return name;
        case SpecialPath::Unwritable: return unwritablePath(name);
        case SpecialPath::Oversized: {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(oversizedBytes)) != 0) ADD_FAILURE() << "sparse " << name;
            if (fd >= 0) ::close(fd);
            return name;
        }
    }
    return name;
}

/// What a folder holds: for each entry (recursively) its kind, size and modification time.
inline std::map<std::string, std::string> folderSnapshot(const std::string& folder = ".") {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::file_status status = it->symlink_status();
        std::string state = std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::regular) {
            struct stat s {};
            ::stat(it->path().c_str(), &s);
            state += " " + std::to_string(s.st_size) + " " + std::to_string(s.st_mtim.tv_sec) + "." +
                     std::to_string(s.st_mtim.tv_nsec);
        }
        entries[it->path().string()] = state;
    }
    return entries;
}

/// How long a call on a refused path may take before it counts as blocked. A refusal takes milliseconds, while an
/// open or a read that waits for a FIFO's other side never returns by itself: the bound only tells the two apart,
/// and a loaded machine (tests and builds side by side) keeps it far above any refusal.
inline constexpr std::chrono::seconds kBlockedCallBound{30};

/// \brief Runs \p call on a thread of its own and \return its result. When it has not returned within \p limit a
/// failure is recorded and every FIFO in \p fifos is opened for reading and writing (which ends a blocked open on
/// either side) and drained until the call returns.
template <typename Result>
Result callWithin(const std::function<Result()>& call, const std::vector<std::string>& fifos,
                  std::chrono::milliseconds limit = kBlockedCallBound) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return within " << limit.count() << " ms";
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            for (const std::string& fifo : fifos) {
                const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                if (fd < 0) continue;
                char sink[4096];
                while (::read(fd, sink, sizeof sink) > 0) {
                }
                ::close(fd);
            }
    }
    return done.get();
}

/// \brief While it lives, a write that makes a file larger than \p bytes fails (EFBIG) instead of raising SIGXFSZ:
/// a save that runs out of room part way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit";
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace iqs::test
