// Multi-exposure lists and the multi-exposure grab sequence of a connection.
#pragma once

#include <string>

namespace iqs::commandapi {

class DeviceInterface;

/// \brief Pads each list shorter than 5 entries (empty after connecting, shorter after a loaded state) with the
/// defaults of its missing entries and keeps the entries it holds: times min + q, min + 2q, min + 3q, max, min with
/// q = (max - min) / 4 of the exposure-time range; gains at the gain's current value.
void InitMultiExposureLists(DeviceInterface& connection);

/// \brief Replaces every list time above \p maxExposure (an integer text) by it (a new stack mode's maximum).
/// \return whether a time was lowered.
bool LowerMultiExposureTimes(DeviceInterface& connection, const std::string& maxExposure);

/// \return whether "SetMultiExposureNumber" takes \p count.
bool MultiExposureCountAllowed(const DeviceInterface& connection, unsigned count);

/// \brief Switches multi-exposure on with \p count exposures (a count MultiExposureCountAllowed takes), or off, as
/// "SetMultiExposureEnabled" and "SetMultiExposureNumber" set them: user settings, records, the grabber's flag, usable
/// lists, applied. The stacks are the caller's (DeviceInterface::TakeLoadedStack).
void SwitchMultiExposure(DeviceInterface& connection, bool on, unsigned count);

/// \brief One stack per exposure of the lists ("CameraSettings:MultiExposureNumber" of them), merged into the
/// connection's multi-exposure stack. \return 0, -12 for lists shorter than the number, -101 when a grab gave no
/// stack or an exposure or gain of the lists was refused (the multi-exposure stack is then released).
int TriggerMultiExposure(DeviceInterface& connection);

}  // namespace iqs::commandapi
