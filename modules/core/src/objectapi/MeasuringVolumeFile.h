// Reader of the optional measuring-volume file "volume.xml".
#pragma once

#include <string>

#include "corvane/ObjectApi.h"

namespace iqs::objectapi {

/// \brief When \p path holds a well-formed XML document, replaces the six values of \p range by the texts of the
/// elements "min_x" ... "max_z" of the first top-level "cube" element (each read as its leading decimal number,
/// 0.0 when missing or not a number; all 0.0 without "cube"). A missing or malformed file leaves \p range as it is.
void ApplyMeasuringVolumeFile(const std::string& path, MeasuringRange& range);

/// \return the leading decimal number of \p text in the classic "C" form (leading blanks skipped), or 0.0.
double LeadingDecimal(const char* text);

}  // namespace iqs::objectapi
