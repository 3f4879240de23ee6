// PellwickGrab's command line, read strictly: every refusal names the option and the value.
#pragma once

#include <stdexcept>
#include <string>

#include "RangeClient.h"

namespace pellwick_client {

/// What PellwickGrab was asked to do.
struct GrabOptions {
    std::string address;         ///< empty: the first device discovery finds
    std::string folder = ".";    ///< where cloud.asc and depth.png go
    int triggers = 1;            ///< 1 .. INT_MAX
    double exposure = 0.0;       ///< microseconds, finite and above 0; 0 keeps the device's
    Scene scene;                 ///< finite plane distance, finite radius not below 0
    bool help = false;           ///< -h or --help: print the usage and do nothing else
};

/// A command line PellwickGrab refuses; what() names the option and the value.
class GrabUsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The usage line.
const char* GrabUsage();

/// Reads argv[1 .. argc - 1]. Numbers are decimal in the "C" form, whole and within their range.
/// Throws GrabUsageError for an unknown option, a missing value or a value out of its range.
GrabOptions ParseGrabOptions(int argc, const char* const* argv);

/// Makes \p folder when it is missing and checks that files can be created in it (by creating and removing one).
/// Throws std::runtime_error naming the folder and the cause when they cannot.
void PrepareOutputFolder(const std::string& folder);

}  // namespace pellwick_client
