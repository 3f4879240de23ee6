// PellwickGrab's command line and its check of the output folder.
#include "GrabOptions.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace pellwick_client {

namespace {

[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& expected) {
    throw GrabUsageError(option + " " + (value.empty() ? "\"\"" : value) + ": " + expected);
}

// The whole text as a decimal number, or false (no leading space or sign "+", nothing after it).
template <typename Number>
bool readNumber(std::string_view text, Number& number) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && stop == end;
}

int readTriggers(const std::string& option, const std::string& value) {
    long long number = 0;
    if (!readNumber(value, number) || number < 1 || number > INT_MAX)
        refuse(option, value, "the number of triggers is a whole number from 1 to " + std::to_string(INT_MAX));
    return static_cast<int>(number);
}

double readFinite(const std::string& option, const std::string& value, const std::string& expected) {
    double number = 0.0;
    if (!readNumber(value, number) || !std::isfinite(number)) refuse(option, value, expected);
    return number;
}

}  // namespace

const char* GrabUsage() {
    return "usage: PellwickGrab [-a address] [-o folder] [-n triggers] [-e exposure_us] [--plane z_mm] "
           "[--radius mm]";
}

GrabOptions ParseGrabOptions(int argc, const char* const* argv) {
    GrabOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            options.help = true;
            continue;
        }
        if (option != "-a" && option != "-o" && option != "-n" && option != "-e" && option != "--plane" &&
            option != "--radius")
            throw GrabUsageError("unknown option " + option);
        if (i + 1 >= argc) throw GrabUsageError(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "-a") {
            if (value.empty()) refuse(option, value, "the address is empty");
            options.address = value;
        } else if (option == "-o") {
            if (value.empty()) refuse(option, value, "the folder is empty");
            options.folder = value;
        } else if (option == "-n") {
            options.triggers = readTriggers(option, value);
        } else if (option == "-e") {
            options.exposure = readFinite(option, value, "the exposure time is a number of microseconds above 0");
            if (!(options.exposure > 0.0))
                refuse(option, value, "the exposure time is a number of microseconds above 0");
        } else if (option == "--plane") {
            options.scene.planeZ = readFinite(option, value, "the plane's distance is a finite number of mm");
        } else {
            options.scene.sphereRadius =
                readFinite(option, value, "the sphere's radius is a finite number of mm, not below 0");
            if (options.scene.sphereRadius < 0.0)
                refuse(option, value, "the sphere's radius is a finite number of mm, not below 0");
        }
    }
    return options;
}

void PrepareOutputFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    const auto fail = [&folder](const std::string& cause) {
        throw std::runtime_error("cannot write into the output folder " + folder + ": " + cause);
    };
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail(error.message());
    if (!fs::is_directory(folder, error)) fail("not a folder");
    // Whether a file can be made there (permissions, a read-only file system), by making one.
    std::string probe = (fs::path(folder) / ".PellwickGrab-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) fail(std::generic_category().message(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

}  // namespace pellwick_client
