// The processing and output settings a connection keeps for its lifetime.
#include "commandapi/ConnectionOptions.h"

namespace iqs::commandapi {

std::string ConnectionOptions::PointCloudFormat() const {
    std::lock_guard lock(mutex_);
    return pointCloudFormat_;
}

void ConnectionOptions::SetPointCloudFormat(const std::string& format) {
    std::lock_guard lock(mutex_);
    pointCloudFormat_ = format;
}

int ConnectionOptions::CameraImageMode() const {
    std::lock_guard lock(mutex_);
    return cameraImageMode_;
}

void ConnectionOptions::SetCameraImageMode(int mode) {
    std::lock_guard lock(mutex_);
    cameraImageMode_ = mode;
}

std::string ConnectionOptions::MaskImagePath() const {
    std::lock_guard lock(mutex_);
    return maskImagePath_;
}

void ConnectionOptions::SetMaskImagePath(const std::string& path) {
    std::lock_guard lock(mutex_);
    maskImagePath_ = path;
}

}  // namespace iqs::commandapi
