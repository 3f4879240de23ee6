// What the point filters share: the largest spread, the thinning of cloud and mask, point matrices, the AVX2 check.
#include "reconstruction/SurfacePoints.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "core/PointCloudImpl.h"
#include "reconstruction/FilterParameters.h"

namespace iqs::filters {

float LargestSpread(const std::vector<double>& spread) {
    double largest = 0.0;
    for (double s : spread) largest = std::max(largest, s);
    return static_cast<float>(largest);
}

void ReduceCloudAndMask(PointCloudImpl& cloud, int factor, cv::Mat& mask) {
    const int rows = static_cast<int>(cloud.GetHeight());
    const int columns = static_cast<int>(cloud.GetWidth());
    cloud.Reduce(static_cast<unsigned int>(factor));
    if (mask.type() != CV_8UC1 || mask.rows != rows || mask.cols != columns) return;
    cv::Mat thinned(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_8UC1);
    for (int i = 0; i < thinned.rows; ++i)
        for (int j = 0; j < thinned.cols; ++j) thinned.at<uint8_t>(i, j) = mask.at<uint8_t>(factor * i, factor * j);
    mask = thinned;
}

cv::Mat PCToMat(const PointCloudImpl& cloud) {
    const std::vector<Point3d>& points = cloud;
    cv::Mat mat(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_64FC3);
    auto* out = mat.ptr<cv::Vec3d>();
    for (size_t i = 0; i < points.size(); ++i) out[i] = {points[i].x, points[i].y, points[i].z};
    return mat;
}

void MatToPC(const cv::Mat& mat, PointCloudImpl& cloud) {
    if (mat.type() != CV_64FC3 || mat.rows != static_cast<int>(cloud.GetHeight()) ||
        mat.cols != static_cast<int>(cloud.GetWidth()))
        FailFilter("Point matrix does not match the point cloud");
    std::vector<Point3d>& points = cloud;
    for (int r = 0; r < mat.rows; ++r) {
        const auto* in = mat.ptr<cv::Vec3d>(r);
        for (int c = 0; c < mat.cols; ++c) {
            Point3d& p = points[static_cast<size_t>(r) * mat.cols + c];
            p.x = static_cast<float>(in[c][0]);
            p.y = static_cast<float>(in[c][1]);
            p.z = static_cast<float>(in[c][2]);
        }
    }
}

bool ProcessorHasAvx2() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace iqs::filters
