// A file read in blocks, with its size known before anything is allocated for its content.
#include "core/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ExceptionImpl.h"

namespace iqs {

namespace {

// A descriptor of the regular file at path, or -1. Opened without blocking and checked on the descriptor itself:
// opening a FIFO for reading would otherwise wait for a writer, and a check of the path before the open could
// be overtaken by a rename.
int openRegular(const std::string& path, uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Reads of a regular file never block; the flag is dropped all the same for the streams built on it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(status.st_size);
    return fd;
}

}  // namespace

InputFile::InputFile(const std::string& path, const std::string& openFailureText) : failureText_(openFailureText) {
    const int fd = openRegular(path, size_);
    if (fd < 0) throw ExceptionImpl(failureText_);
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        ::close(fd);
        throw ExceptionImpl(failureText_);
    }
}

InputFile::~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

uint64_t InputFile::OpenStream(const std::string& path, std::ifstream& stream, const std::string& openFailureText) {
    uint64_t size = 0;
    const int fd = openRegular(path, size);
    if (fd < 0) throw ExceptionImpl(openFailureText);
    // The stream opens the file already checked through its descriptor, not the path again.
    stream.open("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
    ::close(fd);
    if (!stream.is_open()) throw ExceptionImpl(openFailureText);
    return size;
}

std::vector<uint8_t> InputFile::ReadAll(const std::string& path, const std::string& failureText) {
    InputFile file(path, failureText);
    std::vector<uint8_t> bytes(file.size());
    if (file.read(bytes) != bytes.size()) throw ExceptionImpl(failureText);
    return bytes;
}

uint64_t InputFile::read(std::span<uint8_t> bytes) {
    if (bytes.empty()) return 0;
    const size_t count = std::fread(bytes.data(), 1, bytes.size(), file_);
    if (count < bytes.size() && std::ferror(file_) != 0) throw ExceptionImpl(failureText_);
    return count;
}

}  // namespace iqs
