// The ReadData queries answered without a connection, and the raw image-stack dump of Corvane_GetImageStack.
#pragma once

#include <optional>
#include <string>

namespace iqs::commandapi {

/// \brief Answers "ListDevices" (anywhere in the text, optionally "=" and a local address), "GetVersion" and
/// "GetCameraSerialList" into \p answer. \return std::nullopt for any other text, else the query's result.
std::optional<int> AnswerHandleFreeQuery(const std::string& text, std::string& answer);

/// \brief Grabs one stack of \p count (28 or 42) images from the first listed camera and writes its pixels, 12-bit
/// values unpacked to 16 bits, image after image into \p buffer. \return 0, -4 without camera, -11 for a null
/// buffer, -120 for another count, -101 without stack, -102 for a stack of another size or frames that are not
/// packed 12-bit data.
int DumpImageStack(short* buffer, int count);

}  // namespace iqs::commandapi
