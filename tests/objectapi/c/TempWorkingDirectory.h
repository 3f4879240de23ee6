// A fresh temporary working directory for a C host program, entered before main and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace objapitest {

class TempWorkingDirectory {
public:
    TempWorkingDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-capi-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
        path_ = pattern;
    }
    ~TempWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempWorkingDirectory(const TempWorkingDirectory&) = delete;
    TempWorkingDirectory& operator=(const TempWorkingDirectory&) = delete;

private:
    std::string path_;
};

}  // namespace objapitest
