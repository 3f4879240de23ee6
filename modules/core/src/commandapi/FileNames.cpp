// Default names of the files the save commands write.
#include "commandapi/FileNames.h"

#include <string>

#include "corvane/ISettings.h"

namespace iqs::commandapi {

std::string TimeStampedName(const ISettings& settings, const std::string& prefix, const std::tm& local) {
    std::string name = prefix;
    name += settings.GetUserSetting("general", "ordernumber", true);
    name += '_';
    name += settings.GetUserSetting("general", "serialnumber", true);
    name += '_';
    name += std::to_string(local.tm_year + 1900) + '_' + std::to_string(local.tm_mon + 1) + '_' +
            std::to_string(local.tm_mday) + '_';
    name += std::to_string(local.tm_hour) + std::to_string(local.tm_min) + std::to_string(local.tm_sec);
    return name;
}

std::string TimeStampedName(const ISettings& settings, const std::string& prefix) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return TimeStampedName(settings, prefix, local);
}

std::string NameOrTimeStamped(const ISettings& settings, const std::string& value, const std::string& prefix) {
    return value.empty() ? TimeStampedName(settings, prefix) : value;
}

}  // namespace iqs::commandapi
