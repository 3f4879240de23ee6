// The processing and output settings a connection keeps for its lifetime: point-cloud format, camera-image mode,
// mask path and the multi-exposure lists (written by the multi-exposure and state-file commands, read by the
// multi-exposure trigger and the ReadData queries).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    /// \return entry \p k (from 1) of the gain or time list, or empty when the list is shorter.
    std::optional<std::string> MultiExposureGain(size_t k) const;
    std::optional<std::string> MultiExposureTime(size_t k) const;
    /// \return copies of the whole lists (empty on a new connection).
    std::vector<std::string> MultiExposureGains() const;
    std::vector<std::string> MultiExposureTimes() const;
    /// \brief Replaces both multi-exposure lists at once, so that readers never see one list changed alone.
    void SetMultiExposureLists(std::vector<std::string> gains, std::vector<std::string> times);

    /// An exposure time that a load's automatic stack-mode fit lowered: the time before and the time it became.
    struct FitExposure {
        std::string before;
        std::string lowered;
    };
    std::optional<FitExposure> ExposureLoweredByFit() const;
    void SetExposureLoweredByFit(std::optional<FitExposure> exposure);

private:
    mutable std::mutex mutex_;  // leaf
    std::string pointCloudFormat_ = "XYZ";
    int cameraImageMode_ = 0;
    std::string maskImagePath_;
    std::vector<std::string> multiExposureGains_;
    std::vector<std::string> multiExposureTimes_;
    std::optional<FitExposure> exposureLoweredByFit_;
};

}  // namespace iqs::commandapi
