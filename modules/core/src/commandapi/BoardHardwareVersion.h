// The projector board's hardware-version rule: which boards take the projector exposure time and light the exposure
// mask of the auto exposure.
#pragma once

#include <string>

namespace iqs::commandapi {

/// \brief Whether a board of hardware version \p version (the factory "general:hardwareversion" text) is 3.5.3 or
/// newer. Versions of dot-separated numbers are compared part by part, so "4.0", "3.10" and "4" are newer and "3.5.2"
/// is older; any other text is read as its digits run together, its dots removed, with the leading number compared
/// to 353 ("3.5.3b" is new enough).
/// Throws std::invalid_argument for a text that holds no leading number either way.
bool BoardVersionAtLeast353(const std::string& version);

}  // namespace iqs::commandapi
