// The serial number a Spinnaker device takes from its camera's "DeviceSerialNumber" text.
#include "devices/SpinnakerSerial.h"

#include <cstdlib>

#include "settings/NumberText.h"

namespace iqs {

unsigned int SpinnakerSerialOfText(const std::string& text) {
    return static_cast<unsigned int>(std::llabs(LeadingInteger(text)));
}

bool ReadSpinnakerSerial(Spinnaker::GenApi::INodeMap& map, unsigned int& serial) {
    const Spinnaker::GenApi::CStringPtr node = map.GetNode("DeviceSerialNumber");
    if (!Spinnaker::GenApi::IsReadable(node)) return false;
    serial = SpinnakerSerialOfText(node->GetValue());
    return true;
}

}  // namespace iqs
