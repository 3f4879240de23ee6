// The camera records per acquisition mode of one sensor, over the built-in records of its camera model.
#include "devices/CameraModeRecords.h"

#include "core/ExceptionImpl.h"
#include "devices/DeviceModeHelper.h"

namespace iqs {

void CameraModeRecords::Set(const std::string& mode, const CameraSettings& record) {
    std::lock_guard lock(mutex_);
    records_[mode] = record;
    setExternally_ = true;
}

void CameraModeRecords::SetLoaded(bool loaded) {
    std::lock_guard lock(mutex_);
    setExternally_ = !loaded;
}

bool CameraModeRecords::SetExternally() const {
    std::lock_guard lock(mutex_);
    return setExternally_;
}

// A mode missing from the stored records falls back to the built-in row instead of yielding an all-zero record,
// whose empty region and image count would reach the camera and the grabber.
CameraSettings CameraModeRecords::Get(const std::string& mode, const std::string& cameraModel) const {
    bool external = false;
    {
        std::lock_guard lock(mutex_);
        external = setExternally_;
        if (external) {
            const auto record = records_.find(mode);
            if (record != records_.end()) return record->second;
        }
    }
    if (!external) return DeviceModeHelper::GetCamSettings(mode, cameraModel);
    try {
        return DeviceModeHelper::GetCamSettings(mode, cameraModel);
    } catch (const ExceptionImpl&) {
        throw ExceptionImpl("Mode \"" + mode + "\" is not supported");
    }
}

}  // namespace iqs
