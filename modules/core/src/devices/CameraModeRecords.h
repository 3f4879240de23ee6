// The camera records per acquisition mode of one sensor, over the built-in records of its camera model.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "devices/CameraSettings.h"

namespace iqs {

/// The records one sensor's factory settings give per acquisition mode (and the regions a device stored for it). Until
/// a record is stored, or again after SetLoaded(true), the built-in records of the camera model serve
/// (DeviceModeHelper::GetCamSettings). Owned by a settings object: a device looks its modes up through the settings
/// bound to it, so one sensor's records never reach another.
/// Thread safety: every member from any thread; mutex_ is a leaf (nothing is called while it is held).
class CameraModeRecords {
public:
    /// \brief Stores \p record as the record of \p mode and lets the stored records serve.
    void Set(const std::string& mode, const CameraSettings& record);
    /// \brief With true the built-in records serve again; with false the stored ones.
    void SetLoaded(bool loaded);
    /// \return whether the stored records serve.
    bool SetExternally() const;
    /// \return the record of \p mode: the stored one when the stored records serve and hold the mode, else the
    /// built-in row of the camera model's sensor model. Throws as DeviceModeHelper::GetCamSettings, a missing mode as
    /// "Mode \"<mode>\" is not supported" (kind Generic).
    CameraSettings Get(const std::string& mode, const std::string& cameraModel) const;

private:
    mutable std::mutex mutex_;  // leaf
    std::map<std::string, CameraSettings> records_;  // guarded by mutex_
    bool setExternally_ = false;                     // guarded by mutex_
};

}  // namespace iqs
