// The SDK's process-wide diagnostic log.
#include "core/Logger.h"

#include <chrono>
#include <cstdarg>
#include <ctime>

#include "core/OutputFile.h"
#include "settings/NumberText.h"

namespace {

const char* levelName(int level) {
    switch (level) {
        case LOG_ERROR: return "LOG_ERROR";
        case LOG_WARN: return "LOG_WARN";
        case LOG_INFO: return "LOG_INFO";
        default: return "LOG_DEBUG";
    }
}

}  // namespace

Logger& Logger::Get() {
    // Never destroyed: destructors of other statics and threads still running at exit may log a late line.
    // The open file is flushed after every line and closed by the process's end.
    static Logger* const logger = new Logger;
    return *logger;
}

bool Logger::OpenFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    // Only a regular file: a FIFO or a device named as the log would block the connect that opens it.
    file_ = iqs::OutputFile::OpenForAppend(path);
    return file_ != nullptr;
}

void Logger::CloseFile() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

bool Logger::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

void Logger::Log(int level, const char* format, ...) {
    if (level > level_) return;
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    char message[kMessageBufferSize];
    {
        // A host's locale must not turn the numbers of a line into another form ("1,5").
        const iqs::ClassicNumbersScope classic;
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    const std::string stamp = TimeStamp();
    std::fprintf(file_, "%s [%s]: %s\r", stamp.c_str(), levelName(level), message);
    std::fflush(file_);
    std::fprintf(stdout, "%s [%s]: %s\r\n", stamp.c_str(), levelName(level), message);
    std::fflush(stdout);
}

std::string Logger::TimeStamp() {
    using namespace std::chrono;
    const auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(
                           system_clock::now().time_since_epoch())
                           .count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>((ticks / 10'000) % 1000));
    return text;
}
