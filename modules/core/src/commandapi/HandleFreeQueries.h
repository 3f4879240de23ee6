// The ReadData queries answered without a connection, and the raw image-stack dump of Corvane_GetImageStack.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "devices/LimaDeviceScanner.h"

namespace iqs::commandapi {

/// \brief Answers "ListDevices" (anywhere in the text, optionally "=" and a local address), "GetVersion" and
/// "GetCameraSerialList" into \p answer. Only the camera list uses the factory: it holds \p factoryLock (which keeps
/// the factory from being disposed of) while it lists; the network scan and the version take no lock.
/// \return std::nullopt for any other text, else the query's result.
std::optional<int> AnswerHandleFreeQuery(const std::string& text, std::string& answer, std::mutex& factoryLock);

/// \brief Grabs one stack of \p count (28 or 42) images from the first listed camera and writes its pixels, 12-bit
/// values unpacked to 16 bits, image after image into \p buffer. A connection to that camera cannot start an
/// acquisition while the dump runs. \return 0, -4 without camera, -11 for a null buffer, -120 for another count,
/// -30 while a connection to that camera acquires, -101 without stack, -102 for a stack of another size or frames
/// that are not packed 12-bit data.
int DumpImageStack(short* buffer, int count);

/// \brief Scan options of "ListDevices" (local addresses, broadcast target, reply wait); std::nullopt restores the
/// scanner's defaults (the host's addresses, the protocol's broadcast). For tests, which scan 127.0.0.1 only.
/// Thread safety: any thread; a scan takes a copy when it starts.
void SetListDevicesScanOptions(std::optional<LimaScanOptions> options);

}  // namespace iqs::commandapi
