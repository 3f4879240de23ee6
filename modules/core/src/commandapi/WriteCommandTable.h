// The WriteData vocabulary: every command name with its WriteCommandId, as one data table.
#pragma once

#include <map>
#include <span>
#include <string>

namespace iqs::commandapi {

/// Id under which a WriteData name is dispatched (5 to 93; several names may share one).
using WriteCommandId = int;

/// One name of the WriteData vocabulary.
struct WriteCommandName {
    const char* name;
    WriteCommandId id;
};

inline constexpr WriteCommandId kFirstWriteCommandId = 5;
inline constexpr WriteCommandId kLastWriteCommandId = 93;

/// Well-known ids that code outside the table refers to.
namespace write_id {
inline constexpr WriteCommandId LoadSdb = 5;
inline constexpr WriteCommandId LoadSdbExpert = 6;
inline constexpr WriteCommandId LoadSdbFromSensor = 7;
inline constexpr WriteCommandId SdbPath = 8;
inline constexpr WriteCommandId SettingsDefault = 9;
inline constexpr WriteCommandId SaveAcquisitionState = 13;
inline constexpr WriteCommandId ExposureTime = 18;
inline constexpr WriteCommandId Gain = 19;
inline constexpr WriteCommandId ResizeFactorValue = 25;
inline constexpr WriteCommandId TriggerSoftware = 46;
inline constexpr WriteCommandId AcquisitionStart = 47;
inline constexpr WriteCommandId AcquisitionStop = 48;
inline constexpr WriteCommandId CameraMode = 49;
inline constexpr WriteCommandId StackAcquisitionMode = 50;
inline constexpr WriteCommandId BandwidthLimitEnabled = 75;
inline constexpr WriteCommandId BandwidthLimit = 76;
inline constexpr WriteCommandId MultiExposureEnabled = 77;
inline constexpr WriteCommandId MultiExposureNumber = 78;
}  // namespace write_id

/// \return the whole WriteData vocabulary (94 names), in the order InitWriteCommands inserts them.
std::span<const WriteCommandName> WriteCommandTable();

/// Names outside the vocabulary that WriteData takes as another spelling of a name in it: the user settings tree
/// spells the bandwidth commands "SetBandwith…".
std::span<const WriteCommandName> WriteCommandSpellings();

}  // namespace iqs::commandapi
