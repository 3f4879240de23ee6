// Undistortion maps of a camera, computed once per camera matrix, distortion and image size.
#pragma once

#include <opencv2/core/mat.hpp>

namespace iqs::commandapi {

/// The two 32-bit float maps of cv::initUndistortRectifyMap (no rectification, the camera matrix kept as the new
/// one) for \p cameraMatrix, \p distortion and \p size, from a small process-wide cache.
/// Throws std::invalid_argument without a 3 x 3 camera matrix and distortion (before a sensor database was loaded).
/// Thread safety: any thread; the cache's mutex is a leaf and is not held while maps are computed.
struct UndistortionMaps {
    cv::Mat mapX;
    cv::Mat mapY;

    static UndistortionMaps For(const cv::Mat& cameraMatrix, const cv::Mat& distortion, cv::Size size);
};

/// \return \p image (8-bit or floating point) remapped through the undistortion maps: bilinear, border 0.
cv::Mat Undistort(const cv::Mat& image, const cv::Mat& cameraMatrix, const cv::Mat& distortion);

}  // namespace iqs::commandapi
