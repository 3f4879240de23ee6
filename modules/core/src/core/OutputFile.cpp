// Files written for callers: the destination is checked without blocking, the content goes to a new file beside
// it, and only a complete file replaces the destination.
#include "core/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ExceptionImpl.h"

namespace iqs {

namespace {

constexpr int kTemporaryAttempts = 100;
std::atomic<unsigned> temporaryCounter{0};

// The file a write to `path` replaces: the path itself, or the regular file a link names. Empty when the path
// names something that is not a regular file or may not be written. `mode` receives the existing file's
// permissions (0 when there is none).
std::string destinationOf(const std::string& path, mode_t& mode) {
    mode = 0;
    if (path.empty()) return {};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? path : std::string();
    if (!S_ISREG(status.st_mode) || ::access(path.c_str(), W_OK) != 0) return {};
    mode = status.st_mode & 07777;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) return {};
        std::string target(real);
        std::free(real);
        return target;
    }
    return path;
}

// A new name in the destination's folder that ends with its file name, so that writers choosing the format by
// extension see the same one.
std::string temporaryName(const std::string& destination) {
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    const std::string prefix =
        ".~" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + "~";
    if (prefix.size() + name.size() > NAME_MAX) {
        const size_t dot = name.rfind('.');
        name = dot == std::string::npos || name.size() - dot > 32 ? std::string() : name.substr(dot);
    }
    return folder + prefix + name;
}

}  // namespace

StagedFile::StagedFile(const std::string& path, const std::string& openFailureText) {
    mode_t mode = 0;
    destination_ = destinationOf(path, mode);
    if (destination_.empty()) throw ExceptionImpl(openFailureText);
    for (int attempt = 0; attempt < kTemporaryAttempts && fd_ < 0; ++attempt) {
        temporary_ = temporaryName(destination_);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) throw ExceptionImpl(openFailureText);
    // A replaced file keeps its permissions; a new one gets those the process's mask allows, as with fopen.
    if (mode != 0) (void)::fchmod(fd_, mode);
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void StagedFile::commit() {
    if (committed_) return;
    const bool closed = fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    if (!closed || ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        committed_ = true;  // nothing left to remove
        throw ExceptionImpl("Failed to write " + destination_);
    }
    committed_ = true;
}

bool StagedFile::Writable(const std::string& path) {
    try {
        StagedFile probe(path, path);
        return true;
    } catch (const ExceptionImpl&) {
        return false;
    }
}

OutputFile::OutputFile(const std::string& path, const std::string& openFailureText) : staged_(path, openFailureText) {
    const int fd = ::dup(staged_.descriptor());
    if (fd >= 0) file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        if (fd >= 0) ::close(fd);
        throw ExceptionImpl(openFailureText);
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

void OutputFile::fail() const { throw ExceptionImpl("Failed to write " + staged_.destination()); }

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (file_ == nullptr) fail();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail();
}

void OutputFile::write(std::string_view text) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void OutputFile::close() {
    if (file_ == nullptr) fail();
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) fail();
    staged_.commit();
}

std::FILE* OutputFile::OpenForAppend(const std::string& path) {
    if (path.empty()) return nullptr;
    // An existing FIFO or device is not even opened; the check on the descriptor covers a swap in between.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "a+");
    if (file == nullptr) ::close(fd);
    return file;
}

}  // namespace iqs
