// The processing and output settings a connection keeps for its lifetime: point-cloud format, camera-image mode and
// mask path.
#pragma once

#include <mutex>
#include <string>

namespace iqs::commandapi {

/// Camera-image forms of Corvane_GetCameraImage.
enum class CameraImageMode : int { Normal = 0, Undistorted = 1 };

/// Settings of one connection that are written to no settings file.
/// Thread safety: every member function from any thread; mutex_ is a leaf.
class ConnectionOptions {
public:
    std::string PointCloudFormat() const;
    void SetPointCloudFormat(const std::string& format);
    int CameraImageMode() const;
    void SetCameraImageMode(int mode);
    std::string MaskImagePath() const;
    void SetMaskImagePath(const std::string& path);

private:
    mutable std::mutex mutex_;  // leaf
    std::string pointCloudFormat_ = "XYZ";
    int cameraImageMode_ = 0;
    std::string maskImagePath_;
};

}  // namespace iqs::commandapi
