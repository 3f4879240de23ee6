// The console program's main logic, shared by Pellwick and the program that runs it against the simulated sensor.
#pragma once

#include <chrono>
#include <functional>

#include "CMainClass.h"

namespace pellwick {

/// The program's surroundings; tests replace the pauses and the console input.
struct ShellEnvironment {
    BridgeEnvironment bridge;
    /// Pauses before an early exit and between console polls (null: sleep).
    std::function<void(std::chrono::milliseconds)> pause;
    /// Console input (standard input by default).
    int inputFd = 0;
    /// Period of the console poll.
    std::chrono::milliseconds consolePoll{100};
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitSensorLost = 2;

/// Runs the program with its command line: prints the version, reads the options, connects the sensor, brings the
/// server online and waits on the console until Enter, end of input or a lost sensor. \return the exit code.
int RunPellwick(int argc, const char* const* argv, const ShellEnvironment& environment = {});

}  // namespace pellwick
