// Formats calls of the camera interface as text lines, e.g. `setIntRange("Gain", 0, 48, 1)`.
#pragma once

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "gige/GigeServerInterface.h"

namespace gige {

// Builds text lines that record calls to the camera interface and keeps them in a list that any
// thread may use. formatCall writes the name, then each argument through the formatArgument
// overload matching its type, comma separated inside parentheses. Strings are quoted, a null C
// string prints as the bare word null, booleans print as true or false, and a PartRecord prints as
// a brace list of its fields. CallLog::add keeps a line only if the log was built enabled.
inline std::string formatArgument(const std::string& text) {
    return "\"" + text + "\"";
}
inline std::string formatArgument(const char* text) {
    return text == nullptr ? "null" : formatArgument(std::string(text));
}
inline std::string formatArgument(bool value) {
    return value ? "true" : "false";
}
inline std::string formatArgument(float value) {
    char buffer[32];
    // With no format given, std::to_chars writes the shortest text that reads back as the same
    // float, and 32 characters holds any such form.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}
// The requires clause keeps floats and class types out of this template; for bool the non-template
// overload above is preferred.
template <typename T>
    requires std::is_integral_v<T>
std::string formatArgument(T value) {
    return std::to_string(value);
}
inline std::string formatArgument(const PartRecord& part) {
    return "{" + std::to_string(part.partId) + ", " + std::to_string(part.reserved1) + ", " +
           std::to_string(part.reserved2) + ", " + std::to_string(part.width) + ", " + std::to_string(part.height) +
           ", " + std::to_string(part.dataType) + ", " + formatArgument(part.pixelFormat) + "}";
}

template <typename... Args>
std::string formatCall(const char* name, const Args&... args) {
    std::string line = name;
    line += '(';
    bool first = true;
    ((line += (first ? "" : ", ") + formatArgument(args), first = false), ...);
    line += ')';
    return line;
}

/// The lines of the calls made, when enabled. Thread safety: any thread.
class CallLog {
public:
    explicit CallLog(bool enabled) : enabled_(enabled) {}
    void add(std::string line) {
        // enabled_ is const, so it can be read before taking the lock.
        if (!enabled_) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy, so callers can keep reading while other threads add lines.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    const bool enabled_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace gige
