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

/// \return the stack acquisition mode for a loaded stack of \p images images: the current one where it takes them,
/// else the lowest that does; the current one after a LOG_WARN line naming \p command when none does (the stack is
/// still loaded: its images serve other commands, and the cloud refuses it naming the mode).
int StackModeForLoadedStack(const DeviceInterface& connection, unsigned images, const char* command);

/// \return why the stack acquisition mode cannot change now: a 3D acquisition runs, or stacks that triggers queued
/// wait for their clouds (a mode that takes another image count would refuse each); nothing when it can.
std::optional<std::string> StackModeHeld(const DeviceInterface& connection);

/// \return 0, or -30 after a LOG_ERROR line naming \p command when \p mode would replace the current mode while
/// StackModeHeld says why not.
int StackModeChangeAllowed(const DeviceInterface& connection, int mode, const char* command);

/// \brief The end of a load that leaves the connection in stack acquisition mode \p mode: where \p before was
/// another, \p mode is entered with its consequences (EnterStackMode). \p fitted: the load chose the mode for its
/// stack, which a LOG_INFO line says. Where the file names no exposure time (\p exposureNamed false), an exposure time
/// that the mode lowers is remembered, and one that an earlier load lowered comes back (LOG_INFO) when a later load
/// enters a mode that allows it and nothing changed the exposure time since; a file's own exposure time ends that, as
/// the exposure time and stack acquisition mode commands do (the user's decision).
void EnterLoadedStackMode(DeviceInterface& connection, int before, int mode, bool fitted, bool exposureNamed,
                          const char* command);

/// \brief Puts the connection into stack acquisition mode \p mode (a mode number its check passed), whatever road
/// leads there (its command, a settings or state load, a loaded stack's fit): the mode's user setting and record, its
/// name for the grabber's next start, the exposure time's maximum, the exposure time and every multi-exposure list
/// time lowered to that maximum (a LOG_INFO line naming \p road, the values and the maximum), the projector board
/// handed the maximum (hardware version 3.5.3 on), and the user settings applied.
void EnterStackMode(DeviceInterface& connection, const std::string& mode, const char* road);

/// \return the LOG_ERROR text of a stack that no mode takes: the stack's image count and what mode \p mode takes.
std::string NoStackModeText(const DeviceInterface& connection, int mode, unsigned images);

}  // namespace iqs::commandapi
