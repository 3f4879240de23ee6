// What the benchmarks' setups share: a folder of their own for the files they write, failures that name the call,
// its answer and the time waited, and the exit status of a program that cannot run here.
#pragma once

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

/// The exit status of a program that cannot run on this machine (it says why); scripts/bench names it as skipped.
constexpr int kSkipped = 77;

/// A fresh folder under the system's temporary folder, removed with its contents on destruction. The working
/// folder stays as it was, so that a relative --benchmark_out names a file where the caller ran the program.
class TemporaryFolder {
public:
    /// Throws std::runtime_error naming the folder it cannot make.
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a folder " + pattern + ": " +
                                     std::generic_category().message(errno));
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

/// Seconds since \p start, with one decimal.
inline std::string SecondsSince(std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1).ptr;
    return std::string(text, end) + " s";
}

/// \brief Runs \p call, a command-API call that answers 0 on success; any other answer throws std::runtime_error
/// naming \p what, the answer and the time it took.
template <class Call>
void Require(const std::string& what, Call call) {
    const auto start = std::chrono::steady_clock::now();
    const int answer = call();
    if (answer != 0)
        throw std::runtime_error(what + " answered " + std::to_string(answer) + " after " + SecondsSince(start));
}

}  // namespace bench
