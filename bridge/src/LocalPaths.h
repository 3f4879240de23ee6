// Checks on the local paths the bridge is given (its debug file, a client's mask path), made without opening them so
// that a FIFO or a device never blocks a thread.
#pragma once

#include <string>

namespace pellwick {

/// Whether \p path names a regular file (links followed) that this process may read.
bool isReadableRegularFile(const std::string& path);

/// Empty when \p path may be opened as a file to write (missing, or a regular file); otherwise why not.
std::string whyNotAFileToWrite(const std::string& path);

}  // namespace pellwick
