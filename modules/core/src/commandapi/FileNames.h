// Default names of the files the save commands write.
#pragma once

#include <ctime>
#include <string>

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

}  // namespace iqs::commandapi
