// Clouds, a stand-in for the processor's filter state and error checks shared by the filter tests.
#pragma once

#include <limits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/PointCloudImpl.h"
#include "reconstruction/FilterContext.h"
#include "support/ErrorOf.h"

namespace filtertest {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using iqs::Point3d;
using iqs::PointCloudImpl;

constexpr float kMissing = -1.0f;

/// A width x height cloud with x = column × pitch, y = row × pitch and the given depths (row-major); its
/// valid-point count is the number of depths above -1, as the triangulation would set it.
inline std::unique_ptr<PointCloudImpl> DepthCloud(int width, int height, const std::vector<float>& depths,
                                                  float pitch = 1.0f) {
    auto cloud = std::make_unique<PointCloudImpl>(width, height);
    std::vector<Point3d>& points = *cloud;
    long long valid = 0;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const size_t i = static_cast<size_t>(r) * width + c;
            points[i] = {c * pitch, r * pitch, depths[i], 0};
            if (depths[i] > -1.0f) ++valid;
        }
    }
    cloud->SetNumberOfValidPoints(valid);
    return cloud;
}

/// A cloud of the given points (row-major), its count set from z above -1.
inline std::unique_ptr<PointCloudImpl> PointsCloud(int width, int height, const std::vector<Point3d>& given) {
    auto cloud = std::make_unique<PointCloudImpl>(width, height);
    std::vector<Point3d>& points = *cloud;
    points = given;
    long long valid = 0;
    for (const Point3d& p : given)
        if (p.z > -1.0f) ++valid;
    cloud->SetNumberOfValidPoints(valid);
    return cloud;
}

inline std::vector<Point3d> Points(const PointCloudImpl& cloud) { return cloud; }

inline std::vector<float> Depths(const PointCloudImpl& cloud) {
    std::vector<float> z;
    for (const Point3d& p : static_cast<const std::vector<Point3d>&>(cloud)) z.push_back(p.z);
    return z;
}

inline std::vector<uint8_t> MaskBytes(const cv::Mat& mask) { return {mask.begin<uint8_t>(), mask.end<uint8_t>()}; }

/// The members of the processor that the filters read, with the context that refers to them.
struct Processor {
    explicit Processor(int width = 0, int height = 0, uint8_t fill = 1)
        : mask(height, width, CV_8UC1, cv::Scalar(fill)) {}
    iqs::FilterContext context() { return {mask, postMedianErosion, postMedianErosionKernel, threads}; }

    cv::Mat mask;
    bool postMedianErosion = false;
    int postMedianErosionKernel = 0;
    unsigned int threads = 4;
};

using iqs::test::ExpectGenericError;

/// Bit-exact comparison of two point lists (x, y and z; NaN equals NaN).
inline bool SamePoints(const std::vector<Point3d>& a, const std::vector<Point3d>& b) {
    if (a.size() != b.size()) return false;
    const auto same = [](float u, float v) { return u == v || (std::isnan(u) && std::isnan(v)); };
    for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i].x, b[i].x) || !same(a[i].y, b[i].y) || !same(a[i].z, b[i].z)) return false;
    return true;
}

/// Random depths in [low, high) with the given share of missing (-1) points.
inline std::vector<float> RandomDepths(size_t count, std::mt19937& random, float low, float high, double missingShare) {
    std::uniform_real_distribution<float> depth(low, high);
    std::bernoulli_distribution missing(missingShare);
    std::vector<float> z(count);
    for (float& v : z) v = missing(random) ? kMissing : depth(random);
    return z;
}

}  // namespace filtertest
