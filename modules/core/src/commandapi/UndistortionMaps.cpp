// Undistortion maps of a camera, computed once per camera matrix, distortion and image size.
#include "commandapi/UndistortionMaps.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace iqs::commandapi {
namespace {

constexpr size_t kCachedMaps = 4;

struct Entry {
    cv::Mat cameraMatrix;
    cv::Mat distortion;
    cv::Size size;
    UndistortionMaps maps;
};

bool sameMatrix(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    if (a.empty()) return true;
    return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

std::mutex cacheMutex;     // leaf; guards cache
std::deque<Entry> cache;  // newest first

}  // namespace

UndistortionMaps UndistortionMaps::For(const cv::Mat& cameraMatrix, const cv::Mat& distortion, cv::Size size) {
    // OpenCV reads an empty camera matrix out of bounds instead of refusing it.
    if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 || distortion.empty() || size.width <= 0 || size.height <= 0)
        throw std::invalid_argument("Undistortion needs the camera matrix and distortion of a loaded sensor database");
    {
        std::lock_guard lock(cacheMutex);
        for (const Entry& entry : cache)
            if (entry.size == size && sameMatrix(entry.cameraMatrix, cameraMatrix) &&
                sameMatrix(entry.distortion, distortion))
                return entry.maps;
    }
    UndistortionMaps maps;
    cv::initUndistortRectifyMap(cameraMatrix, distortion, cv::Mat(), cameraMatrix, size, CV_32FC1, maps.mapX,
                                maps.mapY);
    std::lock_guard lock(cacheMutex);
    cache.push_front(Entry{cameraMatrix.clone(), distortion.clone(), size, maps});
    if (cache.size() > kCachedMaps) cache.pop_back();
    return maps;
}

cv::Mat Undistort(const cv::Mat& image, const cv::Mat& cameraMatrix, const cv::Mat& distortion) {
    const UndistortionMaps maps = UndistortionMaps::For(cameraMatrix, distortion, image.size());
    cv::Mat result;
    cv::remap(image, result, maps.mapX, maps.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return result;
}

}  // namespace iqs::commandapi
