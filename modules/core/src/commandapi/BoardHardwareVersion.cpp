// The projector board's hardware-version rule: which boards take the projector exposure time and light the exposure
// mask of the auto exposure.
#include "commandapi/BoardHardwareVersion.h"

#include <algorithm>
#include <stdexcept>

#include "devices/SerialPortSpin.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {

namespace {

constexpr const char* kFirstVersion = "3.5.3";
constexpr int kFirstVersionDigits = 353;

}  // namespace

bool BoardVersionAtLeast353(const std::string& version) {
    try {
        return SerialPortSpin::HardwareVersionAtLeast(version, kFirstVersion);
    } catch (const std::invalid_argument&) {
        // Not a dotted number ("3.5.3b", " 3.5.3"): its digits run together, as far as they form a leading number.
        std::string digits = version;
        digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
        return TextToInt(digits) >= kFirstVersionDigits;
    }
}

}  // namespace iqs::commandapi
