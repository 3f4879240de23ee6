// Files written for callers: the destination is checked without blocking, the content is written aside in full,
// and only a complete file replaces the destination's content.
#include "core/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ExceptionImpl.h"

namespace iqs {

namespace {

constexpr int kTemporaryAttempts = 100;
// As the kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;
constexpr size_t kCopyBlockBytes = size_t{1} << 20;
std::atomic<unsigned> temporaryCounter{0};

// Closes a descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save to a path writes: the path itself, or what its links lead to, also when that does not exist yet.
struct Target {
    std::string path;
    bool exists = false;
    struct stat status {};
};

bool resolveTarget(const std::string& path, Target& target) {
    if (path.empty()) return false;
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) return false;
            target.path = current;
            target.exists = false;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            target.path = current;
            target.exists = true;
            target.status = status;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof link) return false;
        const std::string next(link, static_cast<size_t>(length));
        current = next.front() == '/' ? next : folderOf(current) + next;
    }
    return false;  // a loop of links
}

// A new file in `folder` whose name ends with `name`, so that writers choosing the format by extension see the same
// one. \return its descriptor, or -1 when no file can be made there.
int createTemporary(const std::string& folder, const std::string& name, mode_t mode, std::string& path) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const std::string prefix =
            ".~" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + "~";
        std::string ending = name;
        if (prefix.size() + ending.size() > NAME_MAX) {
            const size_t dot = ending.rfind('.');
            ending = dot == std::string::npos || ending.size() - dot > 32 ? std::string() : ending.substr(dot);
        }
        path = folder + prefix + ending;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

std::string systemTemporaryFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error || folder.empty() ? std::string("/tmp/") : folder.string() + "/";
}

// Gives the new file the owner and group of the one it replaces. \return false when that is not allowed.
bool keepOwner(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return true;
    return ::fchown(fd, old.st_uid, old.st_gid) == 0;
}

bool writeAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

}  // namespace

StagedFile::StagedFile(const std::string& path, const std::string& openFailureText) {
    Target target;
    if (!resolveTarget(path, target)) throw ExceptionImpl(openFailureText);
    if (target.exists &&
        (!S_ISREG(target.status.st_mode) || ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0))
        throw ExceptionImpl(openFailureText);
    destination_ = target.path;
    const std::string name = nameOf(destination_);
    fd_ = createTemporary(folderOf(destination_), name, 0666, temporary_);
    if (fd_ < 0) {
        // A folder that takes no new file: an existing file is still written, in place, from a copy made aside.
        if (!target.exists) throw ExceptionImpl(openFailureText);
        fd_ = createTemporary(systemTemporaryFolder(), name, 0600, temporary_);
        if (fd_ < 0) throw ExceptionImpl(openFailureText);
        inPlace_ = true;
    } else if (target.exists) {
        // A file with other names, or an owner the new file could not have, keeps its inode.
        inPlace_ = target.status.st_nlink > 1 || !keepOwner(fd_, target.status);
        // A replacing file keeps the old permissions (a new one has those the umask allows, as with fopen).
        if (!inPlace_) (void)::fchmod(fd_, target.status.st_mode & 07777);
    }
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

bool StagedFile::writeInPlace() const {
    const Descriptor in(::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat source {};
    if (in.get() < 0 || ::fstat(in.get(), &source) != 0) return false;
    // Never blocks on, or writes into, anything but a regular file, whatever took the destination's place.
    Descriptor out(::open(destination_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (out.get() < 0 || ::fstat(out.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int flags = ::fcntl(out.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    // Room for the whole content first: a full disk refuses the save before a byte of the file changes.
    const off_t size = source.st_size;
    if (size > 0 && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return false;
    std::vector<char> block(kCopyBlockBytes);
    for (off_t offset = 0; offset < size;) {
        const ssize_t got = ::read(in.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !writeAll(out.get(), block.data(), static_cast<size_t>(got), offset)) return false;
        offset += got;
    }
    return ::ftruncate(out.get(), size) == 0 && out.close();
}

void StagedFile::commit() {
    if (committed_) return;
    const bool closed = fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    committed_ = true;  // the temporary file is renamed or removed below, whatever happens
    const bool renamed = closed && !inPlace_ && ::rename(temporary_.c_str(), destination_.c_str()) == 0;
    // A rename the folder refuses (a sticky folder, a file mounted in place) falls back to writing in place.
    const bool written = renamed || (closed && writeInPlace());
    if (!renamed) ::unlink(temporary_.c_str());
    if (!written) throw ExceptionImpl("Failed to write " + destination_);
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
