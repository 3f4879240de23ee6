// Runs a shell command and collects what it writes to standard output and standard error.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace corvane_test {

struct CommandResult {
    int exitCode = -1;  ///< -1 when the command could not run or did not exit normally
    std::string output;
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace corvane_test
