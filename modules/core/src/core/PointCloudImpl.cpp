// The point cloud: a grid of points with an optional texture and confidence map, its maps, transforms and files.
#include "core/PointCloudImpl.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/HugePageMatAllocator.h"
#include "core/PointCloudAscFile.h"
#include "core/PointCloudBinFile.h"
#include "core/PointCloudPcmFile.h"
#include "core/PointCloudRawFile.h"
#include "core/PointCloudTiffFile.h"
#include "core/Require.h"

namespace iqs {

namespace {

// Rows per piece of a texture copy: a piece of a camera-sized frame stays in the cache between its passes.
constexpr int kTextureRows = 16;

// FrameCVImpl's Clone and then Normalize of a 16-bit frame, on \p threads threads in pieces of rows: the range of the
// whole frame first, then each piece copied with the low end subtracted and scaled by Normalize's own OpenCV calls,
// which work pixel by pixel, so the pixels are those of Clone and Normalize.
std::shared_ptr<IFrame> Texture16(const cv::Mat& source, bool normalize, int threads) {
    cv::Mat copy;
    copy.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
    copy.create(source.size(), source.type());
    const int pieces = (source.rows + kTextureRows - 1) / kTextureRows;
    const int team = std::clamp(std::min(threads, pieces), 1, 100);
    const auto rowsOf = [&source](const cv::Mat& image, int piece) {
        return image.rowRange(piece * kTextureRows, std::min(source.rows, (piece + 1) * kTextureRows));
    };
    std::vector<std::exception_ptr> errors(static_cast<size_t>(pieces));
    double low = 0.0;
    double high = 0.0;
    if (normalize) {
        std::vector<double> lows(static_cast<size_t>(pieces));
        std::vector<double> highs(static_cast<size_t>(pieces));
#pragma omp parallel for num_threads(team) schedule(static)
        for (int piece = 0; piece < pieces; ++piece) {
            try {
                cv::minMaxLoc(rowsOf(source, piece), &lows[static_cast<size_t>(piece)],
                              &highs[static_cast<size_t>(piece)]);
            } catch (...) {
                errors[static_cast<size_t>(piece)] = std::current_exception();
            }
        }
        for (const std::exception_ptr& error : errors)
            if (error) std::rethrow_exception(error);
        low = *std::min_element(lows.begin(), lows.end());
        high = *std::max_element(highs.begin(), highs.end());
    }
    // A flat frame has nothing to stretch.
    const bool stretch = normalize && high != low;
    const double scale = stretch ? std::ldexp(1.0, 16) / (high - low) : 1.0;
#pragma omp parallel for num_threads(team) schedule(static)
    for (int piece = 0; piece < pieces; ++piece) {
        try {
            const cv::Mat from = rowsOf(source, piece);
            cv::Mat to = rowsOf(copy, piece);
            if (!stretch) {
                from.copyTo(to);
                continue;
            }
            cv::subtract(from, cv::Scalar(low), to);
            to.convertTo(to, to.type(), scale);
        } catch (...) {
            errors[static_cast<size_t>(piece)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    return FrameCVImpl::Sharing(copy);
}

}  // namespace

PointCloudImpl::PointCloudImpl(unsigned int width, unsigned int height, std::shared_ptr<IFrame> texture,
                               bool normalizeTexture, int threads)
    : width_(width), height_(height) {
    if (width >= kMaxCloudWidth || height >= kMaxCloudHeight)
        throw ExceptionImpl(std::string(kInvalidCloudDimensionsText));
    // Both on the caller's thread and its OpenMP team.
    initCloud(threads);
    initTexture(texture, normalizeTexture, threads);
}

PointCloudImpl::~PointCloudImpl() {
    confidence_.release();
    texture_.reset();
    HugePageMatAllocator::KeepPoints(std::move(points_));
}

void PointCloudImpl::initCloud(int threads) {
    const uint64_t count = uint64_t{width_} * height_;
    // A kept vector of a former cloud, or a new one in huge pages faulted in on the given threads: the first
    // writes into a fresh camera-sized cloud otherwise cost a page fault every 4 KiB (or 2 MiB), one at a time.
    points_ = HugePageMatAllocator::TakePoints(count, kInvalidPoint, threads);
}

void PointCloudImpl::initTexture(const std::shared_ptr<IFrame>& texture, bool normalize, int threads) {
    if (!texture) return;
    if (auto* frame = dynamic_cast<FrameCVImpl*>(texture.get())) {
        const cv::Mat pixels = frame->GetMat(false);
        if (pixels.type() == CV_16UC1 && !pixels.empty()) {
            texture_ = Texture16(pixels, normalize, threads);
            return;
        }
    }
    texture_ = texture->Clone();
    if (normalize) texture_->Normalize();
}

void PointCloudImpl::ValidateDimmentions() const { RequireCloudDimensions(width_, height_); }

void PointCloudImpl::PushPoint(const Point3d& point, int index) {
    assert(index >= 0 && static_cast<size_t>(index) < points_.size());
    points_[static_cast<size_t>(index)] = point;
}

Point3d PointCloudImpl::GetPoint(long long index) const {
    if (index < 0 || static_cast<unsigned long long>(index) >= points_.size())
        throw std::out_of_range("Point index outside the point cloud");
    return points_[static_cast<size_t>(index)];
}

void PointCloudImpl::SetTexture(std::shared_ptr<IFrame> texture) { texture_ = std::move(texture); }

std::shared_ptr<IFrame> PointCloudImpl::GetTexture() const { return texture_ ? texture_->Clone() : nullptr; }

void PointCloudImpl::SetConfidence(cv::Mat& confidence) {
    if (!confidence.empty() && confidence.type() != CV_32FC1)
        throw ExceptionImpl(std::string("Confidence map must hold 32-bit floats"));
    confidence_ = confidence;
}

cv::Mat PointCloudImpl::GetConfidences() const { return confidence_; }

void PointCloudImpl::GetConfidenceData(void* destination) const {
    if (confidence_.empty()) return;
    if (confidence_.rows != static_cast<int>(height_) || confidence_.cols != static_cast<int>(width_))
        throw ExceptionImpl(std::string("Confidence map does not match the point cloud"));
    requireNotNull(destination, "destination");
    const size_t rowBytes = size_t(confidence_.cols) * sizeof(float);
    auto* out = static_cast<unsigned char*>(destination);
    for (int r = 0; r < confidence_.rows; ++r) std::memcpy(out + r * rowBytes, confidence_.ptr(r), rowBytes);
}

void PointCloudImpl::SaveConfidenceImage(std::string path) const {
    if (confidence_.empty()) return;
    cv::Mat image(confidence_.rows, confidence_.cols, CV_16UC1);
    for (int r = 0; r < confidence_.rows; ++r) {
        const float* in = confidence_.ptr<float>(r);
        uint16_t* out = image.ptr<uint16_t>(r);
        for (int c = 0; c < confidence_.cols; ++c) {
            // Truncated toward zero; values outside 0..1 (and not-a-number, as 0) saturate.
            const float scaled = in[c] * 65535.0f;
            out[c] = !(scaled > 0.0f) ? 0 : scaled >= 65535.0f ? 65535 : static_cast<uint16_t>(scaled);
        }
    }
    path += ".png";
    if (!SaveImageFile(path, image)) throw ExceptionImpl(std::string(kCannotOpenFileText));
}

void PointCloudImpl::GetDataBuffer(void* destination) const {
    if (points_.empty()) return;
    requireNotNull(destination, "destination");
    std::memcpy(destination, points_.data(), points_.size() * sizeof(Point3d));
}

void PointCloudImpl::GetDataBuffer2(void* destination) const {
    const int64_t count = static_cast<int64_t>(points_.size());
    if (count == 0) return;
    requireNotNull(destination, "destination");
    auto* out = static_cast<unsigned char*>(destination);
    const Point3d* points = points_.data();
    // Each iteration writes only its own 24 bytes; the caller's array need not be aligned.
#pragma omp parallel for schedule(static) num_threads(kBulkThreads) if (count >= kParallelPoints)
    for (int64_t i = 0; i < count; ++i) {
        const Point3d& p = points[i];
        const double xyz[3] = {p.z < -1.0f ? 0.0 : double{p.x}, p.z < -1.0f ? 0.0 : double{p.y},
                               p.z < -1.0f ? -1.0 : double{p.z}};
        std::memcpy(out + i * sizeof(xyz), xyz, sizeof(xyz));
    }
}

std::shared_ptr<IFrame> PointCloudImpl::GetMemberMap(float Point3d::*member) const {
    ValidateDimmentions();
    // Only finite values of valid points span the range; others stay 0 like invalid points.
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    for (const Point3d& p : points_) {
        const double value = p.*member;
        if (p.z == -1.0f || !std::isfinite(value)) continue;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    auto frame = std::make_shared<FrameCVImpl>(width_, height_, nullptr, CV_16U);
    if (low == std::numeric_limits<double>::max()) return frame;
    const double range = high - low;
    if (range <= 0.0) return frame;
    cv::Mat pixels = frame->GetMat(false);
    for (uint32_t r = 0; r < height_; ++r) {
        uint16_t* row = pixels.ptr<uint16_t>(static_cast<int>(r));
        const Point3d* in = points_.data() + size_t{r} * width_;
        for (uint32_t c = 0; c < width_; ++c) {
            const double value = in[c].*member;
            if (in[c].z == -1.0f || !std::isfinite(value)) continue;
            row[c] = static_cast<uint16_t>((value - low) / range * 65534.0);
        }
    }
    return frame;
}

std::shared_ptr<IFrame> PointCloudImpl::GetXMap() const { return GetMemberMap(&Point3d::x); }
std::shared_ptr<IFrame> PointCloudImpl::GetYMap() const { return GetMemberMap(&Point3d::y); }
std::shared_ptr<IFrame> PointCloudImpl::GetZMap() const { return GetMemberMap(&Point3d::z); }

void PointCloudImpl::AffineTransform(const float (*rotation)[3], const float* translation) {
    requireNotNull(rotation, "rotation");
    requireNotNull(translation, "translation");
    const auto& r = rotation;
    const float* t = translation;
    for (Point3d& p : points_) {
        if (p.z == -1.0f) continue;
        const float x = p.x, y = p.y, z = p.z;
        p.x = r[0][0] * x + r[0][1] * y + r[0][2] * z + t[0];
        p.y = r[1][0] * x + r[1][1] * y + r[1][2] * z + t[1];
        p.z = r[2][0] * x + r[2][1] * y + r[2][2] * z + t[2];
    }
}

void PointCloudImpl::Reduce(unsigned int factor) {
    if (factor == 0) throw ExceptionImpl(std::string("Invalid reduce factor"));
    const uint32_t width = width_ / factor;
    const uint32_t height = height_ / factor;
    std::vector<Point3d> kept(size_t{width} * height);
    int64_t valid = 0;
    for (uint32_t i = 0; i < height; ++i) {
        for (uint32_t j = 0; j < width; ++j) {
            const Point3d& p = points_[size_t{factor} * i * width_ + size_t{factor} * j];
            kept[size_t{i} * width + j] = p;
            if (p.z > -1.0f) ++valid;
        }
    }
    // Texture and confidence keep the same rows and columns, so that they still describe the points.
    const auto thin = [&](const cv::Mat& full) {
        cv::Mat thinned(static_cast<int>(height), static_cast<int>(width), full.type());
        const size_t element = full.elemSize();
        for (uint32_t i = 0; i < height; ++i)
            for (uint32_t j = 0; j < width; ++j)
                std::memcpy(thinned.ptr(static_cast<int>(i), static_cast<int>(j)),
                            full.ptr(static_cast<int>(factor * i), static_cast<int>(factor * j)), element);
        return thinned;
    };
    std::shared_ptr<IFrame> texture = texture_;
    if (texture && texture->GetWidth() == width_ && texture->GetHeight() == height_) {
        if (auto* frame = dynamic_cast<FrameImpl*>(texture.get()))
            texture = std::make_shared<FrameCVImpl>(thin(frame->GetMat(false)));
    }
    cv::Mat confidence = confidence_;
    if (!confidence.empty() && confidence.rows == static_cast<int>(height_) &&
        confidence.cols == static_cast<int>(width_))
        confidence = thin(confidence);

    width_ = width;
    height_ = height;
    points_ = std::move(kept);
    validPoints_ = valid;
    texture_ = std::move(texture);
    confidence_ = confidence;
}

void PointCloudImpl::Load(const std::string& path, PointCloudFormat format) {
    switch (format) {
        case PointCloudFormat::PCM: LoadAsPCM(path); return;
        case PointCloudFormat::ASC: LoadAsASC(path); return;
        case PointCloudFormat::BIN: LoadAsBIN(path, false); return;
        case PointCloudFormat::SD2: LoadAsBIN(path, true); return;
        case PointCloudFormat::TIF:
        case PointCloudFormat::ASCPlusI:
        case PointCloudFormat::ASCValidOnly:
        case PointCloudFormat::ASCPlusIValidOnly:
        case PointCloudFormat::RAW: return;  // written only
    }
    throw ExceptionImpl(std::string("Unknown point cloud format"));
}

void PointCloudImpl::Save(const std::string& path, PointCloudFormat format) const {
    // No format reads back a cloud without points; refused before any file is made, like an empty stack.
    if (width_ == 0 || height_ == 0) throw ExceptionImpl("Cannot save an empty point cloud to " + path);
    switch (format) {
        case PointCloudFormat::PCM: SaveAsPCM(path); return;
        case PointCloudFormat::TIF: SaveAsTIF(path); return;
        case PointCloudFormat::ASC: SaveAsASC(path, true); return;
        case PointCloudFormat::ASCPlusI: SaveAsASCPlusI(path, true); return;
        case PointCloudFormat::ASCValidOnly: SaveAsASC(path, false); return;
        case PointCloudFormat::ASCPlusIValidOnly: SaveAsASCPlusI(path, false); return;
        case PointCloudFormat::RAW: SaveAsRAW(path); return;
        case PointCloudFormat::BIN: SaveAsBIN(path, false); return;
        case PointCloudFormat::SD2: SaveAsBIN(path, true); return;
    }
    throw ExceptionImpl(std::string("Unknown point cloud format"));
}

void PointCloudImpl::adopt(LoadedPointCloud&& loaded) {
    width_ = loaded.width;
    height_ = loaded.height;
    points_ = std::move(loaded.points);
    validPoints_ = loaded.validPoints;
}

void PointCloudImpl::LoadAsPCM(const std::string& path) { adopt(PointCloudPcmFile::Read(path)); }

void PointCloudImpl::LoadAsASC(const std::string& path) { adopt(PointCloudAscFile::Read(path)); }

void PointCloudImpl::LoadAsBIN(const std::string& path, bool withIntensity) {
    LoadedPointCloud loaded = PointCloudBinFile::Read(path, withIntensity);
    std::shared_ptr<IFrame> texture = texture_;
    if (withIntensity) {
        // A 16-bit camera frame whose image owns its pixel memory, one pixel per point.
        texture = std::make_shared<FrameFlyCapImpl>(loaded.width, loaded.height, FlyCapture2::PixelFormat::Raw16,
                                                    nullptr);
        texture->SetDataBuffer(loaded.intensity.data(), loaded.intensity.size() * sizeof(uint16_t));
    }
    adopt(std::move(loaded));
    texture_ = std::move(texture);
}

std::vector<uint16_t> PointCloudImpl::TextureIntensities() const {
    if (!texture_) throw ExceptionImpl(std::string("Texture is NULL"));
    if (texture_->GetBitsPerPixel() != 16) throw ExceptionImpl(std::string("Wrong frame depth"));
    const uint64_t count = points_.size();
    if (texture_->GetWidth() != width_ || texture_->GetHeight() != height_ ||
        texture_->GetDataSize() < count * sizeof(uint16_t))
        throw ExceptionImpl(std::string("Wrong frame dimensions"));
    // One copy of the pixel data; the pixel of point k is its k-th 16-bit value.
    std::vector<uint16_t> pixels((uint64_t{texture_->GetDataSize()} + 1) / 2);
    texture_->GetDataBufferCopy(pixels.data());
    pixels.resize(count);
    return pixels;
}

void PointCloudImpl::SaveAsPCM(const std::string& path) const { PointCloudPcmFile::Write(path, grid()); }

void PointCloudImpl::SaveAsTIF(const std::string& path) const { PointCloudTiffFile::Write(path, grid()); }

void PointCloudImpl::SaveAsASC(const std::string& path, bool invalidLines) const {
    PointCloudAscFile::Write(path, grid(), std::nullopt, invalidLines);
}

void PointCloudImpl::SaveAsASCPlusI(const std::string& path, bool invalidLines) const {
    const std::vector<uint16_t> intensity = TextureIntensities();
    PointCloudAscFile::Write(path, grid(), std::span<const uint16_t>(intensity), invalidLines);
}

void PointCloudImpl::SaveAsRAW(const std::string& path) const { PointCloudRawFile::Write(path, grid()); }

void PointCloudImpl::SaveAsBIN(const std::string& path, bool withIntensity) const {
    std::vector<uint16_t> intensity;
    if (withIntensity) intensity = TextureIntensities();
    PointCloudBinFile::Write(path, grid(), withIntensity, intensity);
}

}  // namespace iqs
