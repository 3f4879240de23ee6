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
    // A FIFO or a device found by name is not even opened (opening some devices acts on them).
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    // The stream opens the file already checked through its descriptor, not the path again; without /proc the
    // path is opened again, after the check.
    stream.open("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
    if (!stream.is_open()) {
        stream.clear();
        stream.open(path, std::ios::binary);
    }
    ::close(fd);
    if (!stream.is_open()) throw ExceptionImpl(openFailureText);
    return size;
}

std::vector<uint8_t> InputFile::ReadAll(const std::string& path, const std::string& failureText, uint64_t maxBytes) {
    InputFile file(path, failureText);
    if (file.size() > maxBytes) throw ExceptionImpl(failureText);
    std::vector<uint8_t> bytes(file.size());
    if (file.read(bytes) != bytes.size()) throw ExceptionImpl(failureText);
    return bytes;
}

bool InputFile::Readable(const std::string& path) {
    uint64_t size = 0;
    const int fd = openRegular(path, size);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string InputFile::ReadText(const std::string& path, uint64_t maxBytes, const std::string& failureText) {
    InputFile file(path, failureText);
    if (file.size() > maxBytes) throw ExceptionImpl(failureText);
    std::string text(file.size(), '\0');
    if (file.read(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())) != text.size())
        throw ExceptionImpl(failureText);
    return text;
}

uint64_t InputFile::read(std::span<uint8_t> bytes) {
    if (bytes.empty()) return 0;
    const size_t count = std::fread(bytes.data(), 1, bytes.size(), file_);
    if (count < bytes.size() && std::ferror(file_) != 0) throw ExceptionImpl(failureText_);
    return count;
}

}  // namespace iqs
