// Writers of a connection's result files: the point-cloud text table and the Z map.
#include "commandapi/ResultFiles.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "commandapi/UndistortionMaps.h"
#include "core/OutputFile.h"
#include "core/PointCloudAscFile.h"
#include "corvane/IFrame.h"
#include "corvane/IPointCloud.h"

namespace iqs::commandapi {
namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;

char* appendUnsigned(char* out, uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }

}  // namespace

void WritePointCloudText(const std::string& path, const IPointCloud& cloud, const std::string& format,
                         bool writeAllPoints, bool withConfidence) {
    const size_t n = size_t{cloud.GetWidth()} * cloud.GetHeight();
    const bool wantsConfidence = format.find('C') != std::string::npos;
    const bool wantsIntensity = format.find('I') != std::string::npos;
    std::vector<float> confidence;
    if (wantsConfidence) {
        confidence.assign(n, 0.0f);
        // The map is copied whole only when it holds exactly one value per point.
        const cv::Mat map = withConfidence ? cloud.GetConfidences() : cv::Mat();
        if (!map.empty() && map.total() == n && map.type() == CV_32FC1) cloud.GetConfidenceData(confidence.data());
    }
    std::vector<uint16_t> intensity;
    if (wantsIntensity) {
        intensity.assign(n, 0);
        if (const auto texture = cloud.GetTexture()) {
            std::vector<uint8_t> bytes(std::max<size_t>(texture->GetDataSize(), n * 2));
            texture->GetDataBufferCopy(bytes.data());
            if (texture->GetDataSize() >= n * 2) std::memcpy(intensity.data(), bytes.data(), n * 2);
        }
    }

    OutputFile file(path, "Cannot open file " + path);
    // Each letter writes at most one number and a tab.
    const size_t maxLine = format.size() * (PointCloudAscFile::kMaxNumberChars + 1) + 1;
    std::vector<char> block(kBlockBytes + maxLine);
    char* out = block.data();
    const char* const flushAt = block.data() + kBlockBytes;
    for (size_t i = 0; i < n; ++i) {
        const Point3d p = cloud.GetPoint(static_cast<long long>(i));
        if (!writeAllPoints && p.z < 0.0f) continue;
        for (const char letter : format) {
            switch (letter) {
                case 'X': out = PointCloudAscFile::AppendFixed4(out, p.x); break;
                case 'Y': out = PointCloudAscFile::AppendFixed4(out, p.y); break;
                case 'Z': out = PointCloudAscFile::AppendFixed4(out, p.z); break;
                case 'C': out = PointCloudAscFile::AppendFixed4(out, confidence[i]); break;
                case 'I': out = appendUnsigned(out, intensity[i]); break;
                default: break;
            }
            *out++ = '\t';
        }
        *out++ = '\n';
        if (out >= flushAt) {
            file.write(std::string_view(block.data(), static_cast<size_t>(out - block.data())));
            out = block.data();
        }
    }
    file.write(std::string_view(block.data(), static_cast<size_t>(out - block.data())));
    file.close();
}

cv::Mat UndistortedZMap(const IPointCloud& cloud, const cv::Mat& cameraMatrix, const cv::Mat& distortionCoefficients) {
    const int width = static_cast<int>(cloud.GetWidth());
    const int height = static_cast<int>(cloud.GetHeight());
    // The same maps as the undistorted camera image; empty matrices are refused before anything else is done.
    const UndistortionMaps maps = UndistortionMaps::For(cameraMatrix, distortionCoefficients, cv::Size(width, height));
    // Each point as (z w, w) with w = 1 where it was measured and 0 elsewhere: the quotient of the two resampled
    // channels interpolates between measured points only, whatever the others hold.
    cv::Mat weighted(height, width, CV_32FC2);
    for (int r = 0; r < height; ++r) {
        auto* row = weighted.ptr<cv::Vec2f>(r);
        for (int c = 0; c < width; ++c) {
            const float z = cloud.GetPoint(static_cast<long long>(r) * width + c).z;
            row[c] = z > -1.0f ? cv::Vec2f(z, 1.0f) : cv::Vec2f(0.0f, 0.0f);
        }
    }
    cv::Mat resampled;
    cv::remap(weighted, resampled, maps.mapX, maps.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0));
    cv::Mat image(height, width, CV_16UC1);
    for (int r = 0; r < height; ++r) {
        const auto* in = resampled.ptr<cv::Vec2f>(r);
        auto* out = image.ptr<uint16_t>(r);
        for (int c = 0; c < width; ++c)
            out[c] = in[c][1] > 0.0f ? cv::saturate_cast<uint16_t>(double(in[c][0]) / double(in[c][1])) : uint16_t{0};
    }
    return image;
}

unsigned GridThinning(const IPointCloud& cloud, unsigned gridWidth, unsigned gridHeight) {
    const unsigned width = cloud.GetWidth();
    const unsigned height = cloud.GetHeight();
    if (width == 0 || height == 0) return 0;
    // Thinning by t leaves width / t and height / t points (integer division).
    const unsigned thinning = gridWidth / width;
    return thinning != 0 && gridWidth / thinning == width && gridHeight / thinning == height ? thinning : 0;
}

cv::Mat GridCameraMatrix(const cv::Mat& cameraMatrix, unsigned resizeFactor, unsigned thinning) {
    const unsigned step = resizeFactor * thinning;
    if (step <= 1 || cameraMatrix.rows != 3 || cameraMatrix.cols != 3) return cameraMatrix;
    cv::Mat grid;
    cameraMatrix.convertTo(grid, CV_64F);
    // x_grid = (x_camera - (factor - 1)) / (factor * thinning) on both sides of the lens model.
    const double scale = 1.0 / step;
    grid.row(0) *= scale;
    grid.row(1) *= scale;
    grid.at<double>(0, 2) -= (resizeFactor - 1.0) * scale;
    grid.at<double>(1, 2) -= (resizeFactor - 1.0) * scale;
    return grid;
}

}  // namespace iqs::commandapi
