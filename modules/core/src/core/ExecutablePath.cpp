// The folder of the running executable, read from /proc/self/exe.
#include "core/ExecutablePath.h"

#include <boost/filesystem.hpp>

namespace iqs {

std::string ExecutableFolder() {
    boost::system::error_code error;
    const boost::filesystem::path executable = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return {};
    const std::string folder = executable.parent_path().string();
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace iqs
