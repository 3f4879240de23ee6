// The debug switch file beside the executable and the names of the function log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace iqs::commandapi {

/// Name of the switch file whose presence turns the function log on at connect.
inline constexpr const char* kDebugSwitchFileName = "CorvaneDllDebug.txt";
/// The switch file holds a "filename" line or two; 16 KiB leaves room for long paths, and anything larger is taken
/// for no switch file.
inline constexpr uint64_t kMaxDebugSwitchFileBytes = uint64_t{16} << 10;

/// \return the log file name given by the switch file's text: the value of its last "filename" line with a
/// non-empty value (lines end at LF, a CR before it stays; a line is cut at its first '='), else empty.
std::string LogFileNameFromSwitchText(const std::string& text);

/// \return the folder the switch file is looked for in: the override when one is set, else the executable's
/// folder (empty, that is the working directory, when it cannot be read).
std::string DebugSwitchFolder();

/// \brief Replaces the folder of the switch file for this process (tests: parallel test processes share the
/// executable's folder); std::nullopt goes back to the executable's folder.
/// Thread safety: any thread.
void SetDebugSwitchFolder(std::optional<std::string> folder);

/// \return "CorvaneDllOutputFile_" + \p middle + the local time as "%Y-%m-%d_%H-%M" + ".log".
std::string DefaultLogFileName(const std::string& middle);

}  // namespace iqs::commandapi
