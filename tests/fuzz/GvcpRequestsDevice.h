// The device of the gvcp_requests target, shared with the corpus writer so that its inputs name the registers the
// device serves: the features it describes, and their register addresses as its GenICam XML gives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "gige/GevServerOptions.h"

namespace corvane_fuzz::gvcp_requests {

/// A feature whose value the device keeps and a client's read shows after its write.
struct ValueFeature {
    const char* name;
    int type;
};

inline const std::vector<ValueFeature>& valueFeatures() {
    static const std::vector<ValueFeature> features = {
        {"LightBrightness", GEV_TYPE_INTEGER}, {"ExposureTime", GEV_TYPE_FLOAT},
        {"DeviceUserID", GEV_TYPE_STRING},     {"TriggerMode", GEV_TYPE_ENUMERATION},
        {"MultiExposure", GEV_TYPE_BOOLEAN},   {"TLParamsLocked", GEV_TYPE_INTEGER},
    };
    return features;
}

inline void describe(CGevCamera& camera) {
    camera.setDeviceInfo("Corvane", "CV-3D-100", "2.1.0", "Structured-light 3D sensor", "SN4711");
    camera.addCategory("DeviceControl", "Root");
    camera.addFeature(GEV_TYPE_INTEGER, "LightBrightness", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.setIntRange("LightBrightness", 0, 255, 1);
    camera.addFeature(GEV_TYPE_FLOAT, "ExposureTime", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
    camera.setFloatRange("ExposureTime", 10.0f, 100000.0f, 1.0f);
    camera.addFeature(GEV_TYPE_STRING, "DeviceUserID", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.addFeature(GEV_TYPE_ENUMERATION, "TriggerMode", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
    camera.addEnumEntry("TriggerMode", "Off", 0);
    camera.addEnumEntry("TriggerMode", "On", 1);
    camera.addFeature(GEV_TYPE_BOOLEAN, "MultiExposure", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
    camera.addFeature(GEV_TYPE_INTEGER, "TLParamsLocked", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.setIntRange("TLParamsLocked", 0, 1, 1);
    camera.addElement("ExposureTime", "pIsLocked", "regTLParamsLocked", true);
    camera.addFeature(GEV_TYPE_INTEGER, "DeviceTemperature", "DeviceControl", GEV_ACCESS_RO, 0, true);
    camera.addFeature(GEV_TYPE_COMMAND, "TriggerSoftware", "AcquisitionControl", GEV_ACCESS_WO, 0, true);
    camera.addPixelFormat("Mono16");
    camera.setImageSize(64, 48, 0);
}

/// The options the target serves with: loopback, an ephemeral port, and PENDING_ACK after 2 ms.
inline GevServerOptions options() {
    GevServerOptions o;
    o.controlPort = 0;
    o.defaultAddress = "127.0.0.1";
    o.receiveBroadcast = false;
    o.interfaceAddresses = {"127.0.0.1"};
    o.pollInterval = std::chrono::milliseconds(1);
    o.pendingAckAfter = std::chrono::milliseconds(2);
    return o;
}

/// The address of feature name's register in the served XML (reg<name>, or a string feature itself); throws when it
/// has none.
inline std::uint32_t registerAddress(const std::string& xml, const std::string& name) {
    pugi::xml_document doc;
    if (doc.load_string(xml.c_str())) {
        const std::string node = "reg" + name;
        for (const auto& n : doc.child("RegisterDescription").children())
            if (node == n.attribute("Name").value() || (name == n.attribute("Name").value() && n.child("Address")))
                return static_cast<std::uint32_t>(std::stoul(n.child_value("Address"), nullptr, 16));
    }
    throw std::runtime_error("no register of " + name + " in the served XML");
}

}  // namespace corvane_fuzz::gvcp_requests
