// The function log of a connection: the switch file beside the executable, opening and closing the log file.
#include "commandapi/FunctionLog.h"

#include <ctime>
#include <mutex>

#include "commandapi/DeviceInterface.h"
#include "core/ExceptionImpl.h"
#include "core/ExecutablePath.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "corvane/ISettings.h"

namespace iqs::commandapi {
namespace {

std::mutex folderMutex;  // leaf; guards folderOverride
std::optional<std::string> folderOverride;

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", &local);
    return text;
}

}  // namespace

std::string LogFileNameFromSwitchText(const std::string& text) {
    std::string name;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::string::size_type equals = line.find('=');
        const std::string key = equals == std::string::npos ? line : line.substr(0, equals);
        const std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
        if (key == "filename" && !value.empty()) name = value;
        start = end + 1;
    }
    return name;
}

std::string DebugSwitchFolder() {
    {
        std::lock_guard lock(folderMutex);
        if (folderOverride) return *folderOverride;
    }
    return ExecutableFolder();
}

void SetDebugSwitchFolder(std::optional<std::string> folder) {
    std::lock_guard lock(folderMutex);
    folderOverride = std::move(folder);
}

std::string DefaultLogFileName(const std::string& middle) {
    return "CorvaneDllOutputFile_" + middle + localTimeText() + ".log";
}

void DeviceInterface::InitLogging() {
    std::string folder = DebugSwitchFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // A debugging aid never stops a connect: a FIFO, a directory, a device or an oversized file counts as no
    // switch file.
    std::string text;
    try {
        text = InputFile::ReadText(folder + kDebugSwitchFileName, kMaxDebugSwitchFileBytes, kDebugSwitchFileName);
    } catch (const ExceptionImpl&) {
        return;
    }
    {
        std::lock_guard lock(logMutex_);
        functionLogging_ = true;
        const std::string name = LogFileNameFromSwitchText(text);
        if (!name.empty()) logFileName_ = name;
        if (logFileName_.empty()) logFileName_ = DefaultLogFileName("");
    }
    OpenLogFile();
}

void DeviceInterface::OpenLogFile() {
    std::string name = LogFileName();
    if (name.empty()) {
        const std::shared_ptr<ISettings> settings = Settings();
        name = DefaultLogFileName(settings->GetUserSetting("general", "ordernumber", true) + "_" +
                                  settings->GetUserSetting("general", "serialnumber", true) + "_");
    }
    Logger::Get().OpenFile(name);
}

void DeviceInterface::CloseLogFile() {
    Logger::Get().Log(LOG_INFO, "Program terminated");
    Logger::Get().CloseFile();
}

bool DeviceInterface::FunctionLogging() const {
    std::lock_guard lock(logMutex_);
    return functionLogging_;
}

std::string DeviceInterface::LogFileName() const {
    std::lock_guard lock(logMutex_);
    return logFileName_;
}

void DeviceInterface::SetFunctionLogging(bool on) {
    std::lock_guard lock(logMutex_);
    functionLogging_ = on;
}

void DeviceInterface::SetLogFileName(const std::string& name) {
    std::lock_guard lock(logMutex_);
    logFileName_ = name;
}

}  // namespace iqs::commandapi
