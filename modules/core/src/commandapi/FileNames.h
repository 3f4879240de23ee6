// Default names of the files the save commands write, and their one answer to a file that cannot be written.
#pragma once

#include <ctime>
#include <string>

#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"

namespace iqs {
class ISettings;
}

namespace iqs::commandapi {

/// \return \p prefix, order number, "_", serial number, "_", then year_month_day_ and hour, minute and second run
/// together, every number without leading zeros (factory "general" settings of \p settings, the time \p local).
std::string TimeStampedName(const ISettings& settings, const std::string& prefix, const std::tm& local);

/// \return TimeStampedName at the local time of the call.
std::string TimeStampedName(const ISettings& settings, const std::string& prefix);

/// \return \p value, or the time-stamped name with \p prefix when \p value is empty.
std::string NameOrTimeStamped(const ISettings& settings, const std::string& value, const std::string& prefix);

/// \brief Runs \p save, a writer that throws the SDK's error when its file cannot be made or written (and then
/// leaves the destination as it was). \return 0, or -11 with the failure logged for \p command.
template <typename Save>
int SaveOrRefuse(Save save, const char* command) {
    try {
        save();
    } catch (const ExceptionImpl& error) {
        Logger::Get().Log(LOG_ERROR, "%s: %s", command, error.what());
        return CommandApiResult_NullArgument;
    }
    return CommandApiResult_Ok;
}

}  // namespace iqs::commandapi
