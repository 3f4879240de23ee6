// The serial number a Spinnaker device takes from its camera's "DeviceSerialNumber" text.
#pragma once

#include <string>

#include "spinnaker/Spinnaker.h"

namespace iqs {

/// |atoi| of the transport layer's serial-number text: its leading decimal number without sign, 0 when there is
/// none or it does not fit.
unsigned int SpinnakerSerialOfText(const std::string& text);

/// Reads "DeviceSerialNumber" of \p map into \p serial. \return false (serial unchanged) when the node is not
/// readable.
bool ReadSpinnakerSerial(Spinnaker::GenApi::INodeMap& map, unsigned int& serial);

}  // namespace iqs
