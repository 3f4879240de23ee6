// The SDK's process-wide diagnostic log: one time-stamped line per message while a file is open.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

/// Message levels, each printed by name.
enum LogLevel : int { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

/// Thread safety: every member may be called from any thread; lines, opening and closing are serialised
/// by one mutex, so no line is written to a stream being replaced.
class Logger {
public:
    /// The process-wide logger, created on first use without a file and never destroyed, so a line logged
    /// during the process's exit still finds it.
    static Logger& Get();

    /// Closes the open file, then opens \p path for appending. \return whether the file opened.
    bool OpenFile(const std::string& path);
    /// Closes the open file, if any; afterwards nothing is written.
    void CloseFile();
    bool IsOpen() const;

    /// Writes one line (file: ends in CR; standard output: CR LF) while a file is open; the message is cut
    /// to 2047 characters.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    /// Local time of day "HH:MM:SS.mmm".
    static std::string TimeStamp();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    ~Logger() = delete;  // lives until the process ends

    static constexpr size_t kMessageBufferSize = 2048;

    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;  // guarded by mutex_
    const int level_ = LOG_DEBUG;
};
