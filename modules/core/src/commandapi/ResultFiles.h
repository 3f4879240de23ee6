// Writers of a connection's result files: the point-cloud text table and the Z map.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace iqs {
class IPointCloud;
}

namespace iqs::commandapi {

/// \brief Writes one line per point of \p cloud (row after row): for each character of \p format its column
/// ('X', 'Y', 'Z', 'C' with 4 decimals, 'I' the texture value as an integer, any other character nothing), each
/// followed by a tab. Points with z < 0 are left out unless \p writeAllPoints. Confidences are read only when
/// \p withConfidence (there is a stack); otherwise, and where the cloud has none, the column holds 0.0000; a
/// cloud without texture writes 0 for 'I'. Throws ExceptionImpl when the file cannot be written.
void WritePointCloudText(const std::string& path, const IPointCloud& cloud, const std::string& format,
                         bool writeAllPoints, bool withConfidence);

/// \return the h x w depth matrix \p depth (doubles) resampled through the lens undistortion (bilinear, border 0)
/// and converted to 16-bit unsigned: nearest integer, saturated at 0 and 65535. Throws std::invalid_argument
/// without a 3 x 3 camera matrix and distortion coefficients.
cv::Mat UndistortedZMap(const cv::Mat& depth, const cv::Mat& cameraMatrix, const cv::Mat& distortionCoefficients);

/// \return the z values of \p cloud's first \p height x \p width points as an h x w matrix of doubles. Throws
/// std::out_of_range when the cloud has fewer points.
cv::Mat DepthOnPixelGrid(const IPointCloud& cloud, int width, int height);

}  // namespace iqs::commandapi
