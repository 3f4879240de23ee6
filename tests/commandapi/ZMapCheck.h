// Judges a saved Z map against the cloud it was made of and the simulated scene that cloud measured.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "corvane/IPointCloud.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace iqs::test {

/// What a judged map showed; `faults` names the first few pixels that broke a rule.
struct ZMapJudgement {
    int valued = 0;     ///< pixels with a value
    int empty = 0;      ///< pixels without a measured point next to their source: 0
    int compared = 0;   ///< valued pixels compared with the scene there
    double worstToScene = 0.0;
    std::vector<std::string> faults;
};

/// The map \p map (16-bit) of the cloud \p measured, a grid of the camera image divided by \p factor and thinned by
/// \p thinning (a filter's "rf"), is judged pixel by pixel. With f the factor and t the thinning, its pixel (c, r)
/// stands for the undistorted camera pixel ((t c + 1) f - 1, (t r + 1) f - 1), whose source in the camera image
/// OpenCV's undistortion maps give (camera matrix \p camera, \p distortion, image size \p imageSize, as for the
/// undistorted camera image); that source lies at grid position (x + 1 - f) / (t f) of the cloud, whose point (i, j)
/// the processor measured along the ray of pixel coordinates ((t i + 1) f, (t j + 1) f). The rules:
/// - a pixel with no measured point (z > -1) within one grid step of its source holds 0;
/// - a valued pixel lies between the smallest and the largest z of the measured points within one grid step (and a
///   rounding step), and within \p zLow .. \p zHigh;
/// - where the points around the source are all measured within \p tolerance of \p scene and all on one surface of
///   it, a valued pixel lies within \p tolerance of the scene's depth there, interpolated as the map interpolates.
inline ZMapJudgement JudgeZMap(const cv::Mat& map, const IPointCloud& measured, unsigned factor, const cv::Mat& camera,
                               const cv::Mat& distortion, cv::Size imageSize, const sim::SimSensor& sensor,
                               const sim::Scene& scene, double zLow, double zHigh, double tolerance,
                               unsigned thinning = 1) {
    ZMapJudgement judged;
    const int gridWidth = int(measured.GetWidth());
    const int gridHeight = int(measured.GetHeight());
    std::vector<Point3d> cloud(size_t(gridWidth) * size_t(gridHeight));
    measured.GetDataBuffer(cloud.data());
    const auto fault = [&](int r, int c, const std::string& what) {
        if (judged.faults.size() < 8)
            judged.faults.push_back("pixel (" + std::to_string(r) + ", " + std::to_string(c) + "): " + what);
    };
    if (map.type() != CV_16UC1 || map.cols != gridWidth || map.rows != gridHeight ||
        gridWidth != imageSize.width / int(factor) / int(thinning) ||
        gridHeight != imageSize.height / int(factor) / int(thinning)) {
        judged.faults.push_back(
            "the map is not a 16-bit image of the cloud's grid, the image divided by the factor and the thinning");
        return judged;
    }
    cv::Mat mapX, mapY;
    cv::initUndistortRectifyMap(camera, distortion, cv::Mat(), camera, imageSize, CV_32FC1, mapX, mapY);

    // The scene's depth and surface along the ray of every grid point. With a factor the processor reads the point's
    // images at the camera pixel (t i f, t j f): a grid point counts as on one surface only when that pixel sees the
    // same surface.
    const double f = double(factor);
    const double t = double(thinning);
    std::vector<double> sceneZ(cloud.size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<int> surface(cloud.size(), -1);
    const auto hitAt = [&](double x, double y) {
        return scene.intersect({0, 0, 0}, sensor.camera().ray({x, y}), 0.0, std::numeric_limits<double>::infinity());
    };
    for (int j = 0; j < gridHeight; ++j)
        for (int i = 0; i < gridWidth; ++i) {
            const auto hit = hitAt((t * i + 1) * f, (t * j + 1) * f);
            const auto read = hitAt(t * i * f + 1, t * j * f + 1);
            if (hit && read && hit->surface == read->surface) {
                sceneZ[size_t(j) * gridWidth + i] = hit->point[2];
                surface[size_t(j) * gridWidth + i] = hit->surface;
            }
        }

    constexpr double kReach = 1.0 + 1.0 / 16.0;  // one grid step, and the resampling's position rounding
    for (int r = 0; r < gridHeight; ++r)
        for (int c = 0; c < gridWidth; ++c) {
            const int u = (int(thinning) * c + 1) * int(factor) - 1;
            const int v = (int(thinning) * r + 1) * int(factor) - 1;
            const double x = (mapX.at<float>(v, u) + 1.0 - f) / (t * f);
            const double y = (mapY.at<float>(v, u) + 1.0 - f) / (t * f);
            const uint16_t value = map.at<uint16_t>(r, c);
            double low = std::numeric_limits<double>::max();
            double high = std::numeric_limits<double>::lowest();
            for (int j = int(std::floor(y - kReach)); j <= int(std::ceil(y + kReach)); ++j)
                for (int i = int(std::floor(x - kReach)); i <= int(std::ceil(x + kReach)); ++i) {
                    if (i < 0 || j < 0 || i >= gridWidth || j >= gridHeight) continue;
                    if (std::abs(i - x) > kReach || std::abs(j - y) > kReach) continue;
                    const float z = cloud[size_t(j) * gridWidth + i].z;
                    if (!(z > -1.0f)) continue;
                    low = std::min(low, double(z));
                    high = std::max(high, double(z));
                }
            if (value == 0) {
                ++judged.empty;
                continue;
            }
            ++judged.valued;
            if (low > high) {
                fault(r, c, std::to_string(value) + " without a measured point next to its source");
                continue;
            }
            if (value < low - 0.5 || value > high + 0.5)
                fault(r, c, std::to_string(value) + " outside the measured " + std::to_string(low) + " .. " +
                                std::to_string(high) + " around its source");
            if (value < zLow || value > zHigh)
                fault(r, c, std::to_string(value) + " outside the scene's " + std::to_string(zLow) + " .. " +
                                std::to_string(zHigh));

            // The four points the bilinear resampling weighs, with their exact weights.
            const int i0 = int(std::floor(x)), j0 = int(std::floor(y));
            const double fx = x - i0, fy = y - j0;
            double weight = 0.0, depth = 0.0, shallow = std::numeric_limits<double>::max(), deep = 0.0;
            int sameSurface = -2;
            bool usable = true;
            for (int dj = 0; dj <= 1 && usable; ++dj)
                for (int di = 0; di <= 1 && usable; ++di) {
                    const double w = (di ? fx : 1.0 - fx) * (dj ? fy : 1.0 - fy);
                    const int i = i0 + di, j = j0 + dj;
                    if (w == 0.0) continue;
                    if (i < 0 || j < 0 || i >= gridWidth || j >= gridHeight) {
                        usable = false;
                        break;
                    }
                    const size_t k = size_t(j) * gridWidth + i;
                    // Points the processor measured wrong (by more than the tolerance) say nothing of the map.
                    if (!(cloud[k].z > -1.0f) || surface[k] < 0 || (sameSurface != -2 && surface[k] != sameSurface) ||
                        std::abs(cloud[k].z - sceneZ[k]) > tolerance)
                        usable = false;
                    sameSurface = surface[k];
                    weight += w;
                    depth += w * sceneZ[k];
                    shallow = std::min(shallow, sceneZ[k]);
                    deep = std::max(deep, sceneZ[k]);
                }
            // Points next to an outline see both surfaces in part, and a steep stretch (a rim seen edge-on) changes
            // its depth much with a small shift: the scene is compared where the points one step further round lie
            // on the same surface, within 2 mm.
            for (int j = j0 - 1; j <= j0 + 2 && usable; ++j)
                for (int i = i0 - 1; i <= i0 + 2 && usable; ++i)
                    if (i >= 0 && j >= 0 && i < gridWidth && j < gridHeight &&
                        surface[size_t(j) * gridWidth + i] != sameSurface)
                        usable = false;
            if (!usable || weight <= 0.0 || deep - shallow > 2.0) continue;
            const double error = std::abs(value - depth / weight);
            ++judged.compared;
            judged.worstToScene = std::max(judged.worstToScene, error);
            if (error > tolerance)
                fault(r, c, std::to_string(value) + " where the scene lies at " + std::to_string(depth / weight));
        }
    return judged;
}

}  // namespace iqs::test
