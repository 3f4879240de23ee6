// Frame whose pixels live in an OpenCV matrix.
#include "core/FrameCVImpl.h"

#include <cmath>
#include <cstring>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <boost/throw_exception.hpp>

#include "core/ExceptionImpl.h"
#include "core/HugePageMatAllocator.h"
#include "core/InputFile.h"
#include "core/OutputFile.h"
#include "flycapture2/FlyCapture2.h"

namespace iqs {

std::string UnsupportedPixelFormatText(uint32_t code) {
    std::ostringstream text;
    text << "The pixel format " << std::hex << code << " is not supported";
    return text.str();
}

cv::Mat LoadGreyImage(const std::string& path) {
    std::vector<uint8_t> bytes;
    try {
        bytes = InputFile::ReadAll(path, "Frame load failed", kMaxImageFileBytes);
    } catch (const ExceptionImpl&) {
        return cv::Mat();  // missing, not a regular file or unreadable: no pixels
    }
    const cv::Mat colour = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
    cv::Mat grey;
    if (!colour.empty()) cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

bool SaveImageFile(const std::string& path, const cv::Mat& image) {
    // Encoded in memory and written through the output file, whose writes are all checked: OpenCV's own file
    // writer does not report a full disk or a file size limit.
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                      ? std::string()
                                      : path.substr(dot);
    std::vector<uchar> encoded;
    if (!cv::imencode(extension, image, encoded)) return false;
    try {
        OutputFile file(path, path);
        file.write(std::span<const uint8_t>(encoded.data(), encoded.size()));
        file.close();
    } catch (const ExceptionImpl&) {
        return false;
    }
    return true;
}

FrameCVImpl::FrameCVImpl(unsigned width, unsigned height, const void* data, int type)
    : mat_(cv::Mat::zeros(static_cast<int>(height), static_cast<int>(width), type)) {
    if (data != nullptr) std::memcpy(mat_.data, data, uint64_t{width} * height * mat_.elemSize1());
}

FrameCVImpl::FrameCVImpl(const cv::Mat& matrix) {
    // A deep copy; large ones in huge pages (a frame-sized copy otherwise costs a page fault every 4 KiB).
    mat_.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
    matrix.copyTo(mat_);
}

std::shared_ptr<FrameCVImpl> FrameCVImpl::Sharing(const cv::Mat& matrix) {
    auto frame = std::make_shared<FrameCVImpl>();
    frame->mat_ = matrix;
    return frame;
}

FrameCVImpl::FrameCVImpl(FlyCapture2::Image& image) {
    const int type = PixelFormatFCToOpenCV(static_cast<uint32_t>(image.GetPixelFormat()));
    FlyCapture2::Image wide;
    const FlyCapture2::Image* source = &image;
    if (image.GetPixelFormat() == FlyCapture2::PixelFormat::Raw12) {
        const FlyCapture2::Error error = image.Convert(FlyCapture2::PixelFormat::Raw16, &wide);
        if (error != FlyCapture2::ErrorType::Ok) throw ExceptionImpl(error);
        source = &wide;
    }
    mat_ = cv::Mat::zeros(static_cast<int>(source->GetRows()), static_cast<int>(source->GetCols()), type);
    const size_t rowBytes = mat_.cols * mat_.elemSize();
    for (int r = 0; r < mat_.rows; ++r)  // row by row: the camera image may pad its rows
        std::memcpy(mat_.ptr(r), source->GetData() + uint64_t(r) * source->GetStride(),
                    std::min<size_t>(rowBytes, source->GetStride()));
}

int FrameCVImpl::PixelFormatFCToOpenCV(uint32_t format) {
    switch (static_cast<FlyCapture2::PixelFormat>(format)) {
        case FlyCapture2::PixelFormat::Raw12:
        case FlyCapture2::PixelFormat::Raw16: return CV_16U;
        case FlyCapture2::PixelFormat::Raw8:
        case FlyCapture2::PixelFormat::Mono8: return CV_8U;
    }
    throw ExceptionImpl(UnsupportedPixelFormatText(format));
}

std::shared_ptr<IFrame> FrameCVImpl::Clone() const { return std::make_shared<FrameCVImpl>(mat_); }

void FrameCVImpl::SetDataBuffer(void* data, uint64_t size) {
    if (size > GetDataSize()) throw ExceptionImpl(std::string("Invalid data size"));
    if (size > 0) std::memcpy(mat_.data, data, size);
}

std::shared_ptr<IFrame> FrameCVImpl::Get8Bit() const {
    cv::Mat narrow;
    mat_.convertTo(narrow, CV_8U, mat_.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
    auto frame = std::make_shared<FrameCVImpl>();
    frame->mat_ = narrow;
    return frame;
}

unsigned FrameCVImpl::GetWidth() const { return static_cast<unsigned>(mat_.cols); }
unsigned FrameCVImpl::GetHeight() const { return static_cast<unsigned>(mat_.rows); }

unsigned FrameCVImpl::GetBitsPerPixel() const {
    return (mat_.cols == 0 || mat_.rows == 0) ? 0 : static_cast<unsigned>(8 * mat_.elemSize1());
}

unsigned FrameCVImpl::GetDataSize() const {
    return static_cast<unsigned>(uint64_t{GetHeight()} * GetBitsPerPixel() * GetWidth() / 8);
}

void FrameCVImpl::GetDataBufferCopy(void* destination) const {
    if (GetDataSize() > 0) std::memcpy(destination, mat_.data, GetDataSize());
}

const char* FrameCVImpl::GetData() const { return reinterpret_cast<const char*>(mat_.data); }
unsigned char* FrameCVImpl::GetData() { return mat_.data; }
cv::Mat FrameCVImpl::GetMat(bool /*scale*/) { return mat_; }

void FrameCVImpl::Save(const std::string& path) const {
    cv::Mat narrow;
    const unsigned bits = GetBitsPerPixel();
    mat_.convertTo(narrow, CV_8U, bits > 8 ? 1.0 / double(uint64_t{1} << (bits - 8)) : 1.0);
    bool written = false;
    try {
        written = SaveImageFile(path, narrow);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) boost::throw_exception(std::runtime_error("Cannot save image " + path), BOOST_CURRENT_LOCATION);
}

void FrameCVImpl::Load(const std::string& path) {
    mat_ = LoadGreyImage(path);
    if (mat_.empty()) throw ExceptionImpl(std::string("Frame load failed"));
}

void FrameCVImpl::Normalize() const {
    if (mat_.type() == CV_8UC1) {
        Normalize8Bit();
        return;
    }
    double low = 0, high = 0;
    cv::minMaxLoc(mat_, &low, &high);
    if (high == low) return;  // a flat frame has nothing to stretch
    cv::Mat pixels = mat_;    // shares the pixel memory: the stretch is in place
    cv::subtract(pixels, cv::Scalar(low), pixels);
    pixels.convertTo(pixels, pixels.type(), std::ldexp(1.0, int(GetBitsPerPixel())) / (high - low));
}

void FrameCVImpl::Normalize8Bit() const {
    cv::Mat pixels = mat_;
    cv::equalizeHist(pixels, pixels);
}

void FrameCVImpl::SetPixel(unsigned row, unsigned column, uint16_t value) {
    if (row >= GetHeight() || column >= GetWidth()) return;
    switch (mat_.depth()) {
        case CV_8U: mat_.at<uint8_t>(row, column) = static_cast<uint8_t>(value / 255); break;
        case CV_32F: mat_.at<float>(row, column) = value; break;
        case CV_64F: mat_.at<double>(row, column) = value; break;
        default: mat_.at<uint16_t>(row, column) = value; break;
    }
}

uint16_t FrameCVImpl::GetPixel(unsigned row, unsigned column) const {
    if (row >= GetHeight() || column >= GetWidth()) return 0;
    switch (mat_.depth()) {
        case CV_8U: return mat_.at<uint8_t>(row, column);
        case CV_32F: return cv::saturate_cast<uint16_t>(mat_.at<float>(row, column));
        case CV_64F: return cv::saturate_cast<uint16_t>(mat_.at<double>(row, column));
        default: return mat_.at<uint16_t>(row, column);
    }
}

std::shared_ptr<IFrame> FrameCVImpl::Subtract(const std::shared_ptr<IFrame>& /*other*/) {
    boost::throw_exception(std::runtime_error("Method is not implemented"), BOOST_CURRENT_LOCATION);
}

void FrameCVImpl::GetDynamicRange(uint16_t& minimum, uint16_t& maximum) const {
    if (mat_.empty()) {
        minimum = maximum = 0;
    } else if (mat_.depth() == CV_8U) {
        BlockDynamicRange(GetWidth(), GetHeight(), [&](unsigned r, unsigned c) { return mat_.at<uint8_t>(r, c); },
                          minimum, maximum);
    } else if (mat_.depth() == CV_16U) {
        BlockDynamicRange(GetWidth(), GetHeight(), [&](unsigned r, unsigned c) { return mat_.at<uint16_t>(r, c); },
                          minimum, maximum);
    }
}

}  // namespace iqs
