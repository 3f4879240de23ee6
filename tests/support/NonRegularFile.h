// A FIFO in the working directory, and a guard that runs a file reader on it without letting a hang stop the tests.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace iqs::test {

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

}  // namespace iqs::test
