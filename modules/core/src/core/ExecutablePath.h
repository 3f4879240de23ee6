// The folder of the running executable, read from /proc/self/exe.
#pragma once

#include <string>

namespace iqs {

/// \return the folder of the host process's executable with a trailing '/', or an empty text when it cannot be
/// read (callers then look in the working directory).
std::string ExecutableFolder();

}  // namespace iqs
