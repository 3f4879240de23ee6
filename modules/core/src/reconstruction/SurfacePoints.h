// What the point filters "SOR", "MSAL" and "MSAL2" share: their points as doubles, pixel normals, the spread of
// offsets and the pull-back after a pass, the thinning of cloud and mask, and what one band thread works on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "corvane/IPointCloud.h"

namespace iqs {

class PointCloudImpl;

namespace filters {

/// Three doubles: a point of MSAL's point list, a normal or a displacement.
using Vector3 = cv::Point3_<double>;

/// \brief What one band thread of SOR or MSAL2 works on.
struct Params {
    int32_t width = 0;
    int32_t height = 0;
    int32_t count = 0;       ///< SOR: index of the last band thread; MSAL2: elements of the window (side²)
    int64_t firstRow = 0;    ///< first row of the band
    int64_t endRow = 0;      ///< end of the band (SOR)
    int64_t rowCount = 0;    ///< rows of the band (MSAL2)
    double step = 1.0;       ///< step factor (MSAL2)
    int32_t side = 0;        ///< window side
    int32_t half = 0;        ///< window half-size
    double threshold = 0.0;  ///< largest depth change of the smoothing (SOR)
};

/// Threads a filter runs on at most.
inline constexpr unsigned kMaxFilterThreads = 100;
/// The spread of a neighbourhood never drops below this, so that the weights stay defined.
inline constexpr double kSpreadFloor = 1e-99;
/// MSAL's and MSAL2's step: a point moves by this many times its weighted offset.
inline constexpr double kStepFactor = 1.0;

/// The point's coordinates as doubles.
inline Vector3 Widen(const Point3d& p) { return {double{p.x}, double{p.y}, double{p.z}}; }

/// Stores \p v into the point's coordinates, rounded to floats.
inline void Store(Point3d& p, const Vector3& v) {
    p.x = static_cast<float>(v.x);
    p.y = static_cast<float>(v.y);
    p.z = static_cast<float>(v.z);
}

/// Normal of an interior pixel: (left - right) x (upper - lower), normalised (divided by 1 when its length is not
/// greater than 0).
inline Vector3 PixelNormal(const Point3d* points, int64_t row, int64_t column, int64_t width) {
    const Vector3 a = Widen(points[row * width + column - 1]) - Widen(points[row * width + column + 1]);
    const Vector3 b = Widen(points[(row - 1) * width + column]) - Widen(points[(row + 1) * width + column]);
    const Vector3 n = a.cross(b);
    const double length = std::sqrt(n.dot(n));
    return length > 0.0 ? n / length : n;
}

/// Twice the mean absolute deviation of \p r from its mean, at least the floor.
inline double Spread(const double* r, size_t n) {
    double mean = 0.0;
    for (size_t k = 0; k < n; ++k) mean += r[k];
    mean /= static_cast<double>(n);
    double deviation = 0.0;
    for (size_t k = 0; k < n; ++k) deviation += std::fabs(r[k] - mean);
    return std::max(2.0 * deviation / static_cast<double>(n), kSpreadFloor);
}

/// The largest spread rounded to a float; 0 when it rounds to 0 (every spread at the floor, or none computed),
/// in which case the pull-back is skipped: its factor would be infinite.
float LargestSpread(const std::vector<double>& spread);

/// How far a point moved with \p spread is pulled back towards where it started: its spread over the largest.
inline float PullBackFactor(double spread, float largest) {
    return static_cast<float>(spread / static_cast<double>(largest));
}

/// Thins the cloud (points, texture, confidence) and the mask alike, so that the mask keeps one byte per point.
void ReduceCloudAndMask(PointCloudImpl& cloud, int factor, cv::Mat& mask);

/// \brief height x width pixels of three doubles: x, y, z of the point of each pixel.
cv::Mat PCToMat(const PointCloudImpl& cloud);
/// \brief The reverse of PCToMat (narrowing to floats); \p mat must have the cloud's grid (checked).
void MatToPC(const cv::Mat& mat, PointCloudImpl& cloud);

/// Whether the processor runs AVX2 code (checked once).
bool ProcessorHasAvx2();

}  // namespace filters
}  // namespace iqs
