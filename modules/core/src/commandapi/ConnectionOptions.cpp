// The processing and output settings a connection keeps for its lifetime.
#include "commandapi/ConnectionOptions.h"

#include <utility>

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

std::optional<std::string> ConnectionOptions::MultiExposureGain(size_t k) const {
    std::lock_guard lock(mutex_);
    if (k == 0 || k > multiExposureGains_.size()) return std::nullopt;
    return multiExposureGains_[k - 1];
}

std::optional<std::string> ConnectionOptions::MultiExposureTime(size_t k) const {
    std::lock_guard lock(mutex_);
    if (k == 0 || k > multiExposureTimes_.size()) return std::nullopt;
    return multiExposureTimes_[k - 1];
}

std::vector<std::string> ConnectionOptions::MultiExposureGains() const {
    std::lock_guard lock(mutex_);
    return multiExposureGains_;
}

std::vector<std::string> ConnectionOptions::MultiExposureTimes() const {
    std::lock_guard lock(mutex_);
    return multiExposureTimes_;
}

void ConnectionOptions::SetMultiExposureLists(std::vector<std::string> gains, std::vector<std::string> times) {
    std::lock_guard lock(mutex_);
    multiExposureGains_ = std::move(gains);
    multiExposureTimes_ = std::move(times);
}

std::optional<ConnectionOptions::FitExposure> ConnectionOptions::ExposureLoweredByFit() const {
    std::lock_guard lock(mutex_);
    return exposureLoweredByFit_;
}

void ConnectionOptions::SetExposureLoweredByFit(std::optional<FitExposure> exposure) {
    std::lock_guard lock(mutex_);
    exposureLoweredByFit_ = std::move(exposure);
}

}  // namespace iqs::commandapi
