// Camera models, their camera SDK and the camera record per acquisition mode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "devices/CameraSettings.h"

namespace iqs {

/// Lookups of the sensor model and camera SDK of a camera model text, and of the built-in camera record of an
/// acquisition mode. The records a sensor's factory settings give belong to that sensor (CameraModeRecords, kept by
/// its settings object); nothing here changes after the library is loaded.
/// Thread safety: every member may be called from any thread.
class DeviceModeHelper {
public:
    /// Camera sensor of a camera model; 0 carries only the region-of-interest modes. 5 is unused, 6 and 11 occur
    /// only in sensor database files.
    enum ESensorModel : int32_t {
        RoiOnly = 0,
        GS3_U3_23S6M = 1,
        GS3_U3_5xS5M = 2,
        GS3_U3_120S6M = 3,
        GS3_U3_123S6M = 4,
        GS3_PGE_23S6M = 7,
        ORX_10G_123S6 = 8,
        ORX_10G_51S5M = 9,
        BFS_PGE_50S5M = 10,
    };

    /// Camera SDK that drives a camera model.
    enum EDeviceVendor : int32_t { FlyCapture = 0, Spinnaker = 1 };

    DeviceModeHelper() = default;
    DeviceModeHelper(const DeviceModeHelper&) = default;
    DeviceModeHelper& operator=(const DeviceModeHelper&) = default;

    /// \return the sensor model of \p cameraModel (exact text). Throws "Unsupported sensor type <text>".
    static ESensorModel GetSensorModel(const std::string& cameraModel);
    /// \return the camera SDK of \p cameraModel. Throws "Unsupported sensor type <text>".
    static EDeviceVendor GetSensorVendor(const std::string& cameraModel);
    /// \return the built-in camera record of \p mode for the sensor model of \p cameraModel. Throws "Unsupported
    /// sensor type ..." or "Mode \"<mode>\" is not supported" (kind Generic) when there is none.
    static CameraSettings GetCamSettings(const std::string& mode, const std::string& cameraModel);

    /// Camera model text to sensor model and camera SDK.
    static const std::map<std::string, std::pair<ESensorModel, EDeviceVendor>> camModelTypes_;
    /// Built-in records per sensor model and mode name.
    static const std::map<ESensorModel, std::map<std::string, CameraSettings>> CAM_SETTINGS;
};

}  // namespace iqs
