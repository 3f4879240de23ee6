// Checks on local paths, by stat() alone.
#include "LocalPaths.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace pellwick {

// Both checks use stat, which follows links and does not open the path; the read check adds access
// with R_OK.
bool isReadableRegularFile(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

std::string whyNotAFileToWrite(const std::string& path) {
    struct stat s {};
    // A missing path gives an empty reason, since the file can be created; any other stat error
    // gives errno's message.
    if (::stat(path.c_str(), &s) != 0)
        return errno == ENOENT ? std::string() : std::generic_category().message(errno);
    return S_ISREG(s.st_mode) ? std::string() : "not a regular file";
}

}  // namespace pellwick
