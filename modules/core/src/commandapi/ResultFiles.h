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

/// \return the z of \p cloud resampled through the lens undistortion onto its own grid, as the undistorted camera
/// image is (bilinear, border 0), as a 16-bit image: each pixel interpolates only between the measured points
/// (z > -1) among its source neighbours, their weights renormalised; a pixel without a measured neighbour holds 0,
/// the map's "no value". Values are rounded to the nearest integer and saturated at 0 and 65535. \p cameraMatrix is
/// the camera's on the cloud's grid (GridCameraMatrix). Throws std::invalid_argument without a 3 x 3 camera matrix
/// and distortion coefficients.
cv::Mat UndistortedZMap(const IPointCloud& cloud, const cv::Mat& cameraMatrix, const cv::Mat& distortionCoefficients);

/// \return the thinning t of \p cloud on a grid of \p gridWidth x \p gridHeight points (the image divided by the
/// resize factor): 1 when the cloud is that grid, t when a filter's "rf" kept every t-th point of it in both
/// directions, 0 when the cloud is neither.
unsigned GridThinning(const IPointCloud& cloud, unsigned gridWidth, unsigned gridHeight);

/// \return \p cameraMatrix (3 x 3) on the grid of a cloud computed with \p resizeFactor and thinned by \p thinning:
/// its point (c, r) stands for the camera pixel ((t c + 1) * factor - 1, (t r + 1) * factor - 1), as the
/// triangulation takes it. A factor and thinning of 1, or a matrix that is not 3 x 3, is returned as it is.
cv::Mat GridCameraMatrix(const cv::Mat& cameraMatrix, unsigned resizeFactor, unsigned thinning = 1);

}  // namespace iqs::commandapi
