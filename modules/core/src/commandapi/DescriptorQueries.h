// The intrinsic camera parameter document of a connection's camera matrix and distortion coefficients.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace iqs::commandapi {

/// \return the "Camera" document: focal lengths, principal point, Alpha 0 and the distortion k1, k2, k3 (always 0),
/// p1, p2, every number with six decimals. \p cameraMatrix is 3 by 3 and \p distortion 4 by 1, both CV_32F.
/// Throws ExceptionImpl when either has another shape or type.
std::string IntrinsicCameraParameterXml(const cv::Mat& cameraMatrix, const cv::Mat& distortion);

}  // namespace iqs::commandapi
