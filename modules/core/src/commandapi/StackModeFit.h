// The stack acquisition mode that takes a loaded image stack: the modes of a connection by their image counts.
#pragma once

#include <optional>
#include <string>

namespace iqs::commandapi {

class DeviceInterface;

/// \return the images a stack of stack acquisition mode \p mode (1, 2, ...) of the connection holds: the count its
/// name ends in ("Regular_28", "HS2_16"), as the point-cloud processor reads it, else its "stackimages"; nothing
/// for a mode the connection does not have or whose count is no whole number.
std::optional<unsigned> StackModeImages(const DeviceInterface& connection, int mode);

/// \return \p current when its stacks hold \p images images, else the lowest mode whose stacks do; nothing when no
/// mode of the connection takes \p images images.
std::optional<int> StackModeForImages(const DeviceInterface& connection, int current, unsigned images);

/// \return the stack acquisition mode the connection's user settings name (its "current" text as a number; 0 when
/// it is none).
int CurrentStackMode(const DeviceInterface& connection);

/// \brief Before a loaded image stack of \p images images becomes the connection's: where the current stack
/// acquisition mode does not take it, the mode that does is set as "SetStackAcquisitionMode" sets it.
/// \return 0; the mode command's refusal (nothing changed); or -12 after a LOG_ERROR line naming \p command, the
/// current mode and the stack's image count when no mode takes the stack.
int FitStackModeToStack(DeviceInterface& connection, unsigned images, const char* command);

/// \return the LOG_ERROR text of a stack that no mode takes: the stack's image count and what mode \p mode takes.
std::string NoStackModeText(const DeviceInterface& connection, int mode, unsigned images);

}  // namespace iqs::commandapi
