// Frame over a FlyCapture2 camera image.
#include "core/FrameFlyCapImpl.h"

#include <cstring>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/OutputFile.h"
#include "core/Packed12Bit.h"

namespace iqs {

FrameFlyCapImpl::FrameFlyCapImpl(const FlyCapture2::Image& image) { image_.DeepCopy(&image); }

FrameFlyCapImpl::FrameFlyCapImpl(unsigned width, unsigned height, FlyCapture2::PixelFormat format, char* data)
    : buffer_(data) {
    const unsigned bits = FlyCapture2::BitsPerPixel(format);
    if (bits == 0) throw ExceptionImpl(UnsupportedPixelFormatText(static_cast<uint32_t>(format)));
    if (data == nullptr) {
        image_ = FlyCapture2::Image(height, width, format);
        return;
    }
    image_ = FlyCapture2::Image(height, width, width * bits / 8, reinterpret_cast<unsigned char*>(data),
                                static_cast<unsigned>(PixelDataBytes(uint64_t{width} * height, bits)), format);
}

CameraPicture FrameFlyCapImpl::picture() const {
    return {GetWidth(), GetHeight(), image_.GetBitsPerPixel(), static_cast<uint32_t>(image_.GetPixelFormat()),
            image_.GetData(), image_.GetStride(), image_.GetDataSize()};
}

std::shared_ptr<IFrame> FrameFlyCapImpl::Clone() const {
    return std::make_shared<FrameFlyCapImpl>(image_);
}

void FrameFlyCapImpl::SetDataBuffer(void* data, uint64_t size) {
    if (size > GetDataSize()) throw ExceptionImpl(std::string("Invalid data size"));
    if (size > 0) std::memcpy(image_.GetData(), data, size);
}

void FrameFlyCapImpl::GetDataBufferCopy(void* destination) const {
    if (GetDataSize() > 0) std::memcpy(destination, image_.GetData(), GetDataSize());
}

std::shared_ptr<IFrame> FrameFlyCapImpl::Get8Bit() const {
    switch (image_.GetPixelFormat()) {
        case FlyCapture2::PixelFormat::Raw8:
        case FlyCapture2::PixelFormat::Mono8: return Clone();
        case FlyCapture2::PixelFormat::Raw12: return Make16BitFrame(*this, true)->Get8Bit();
        case FlyCapture2::PixelFormat::Raw16: {
            FlyCapture2::Image narrow;
            const FlyCapture2::Error error = image_.Convert(FlyCapture2::PixelFormat::Mono8, &narrow);
            if (error != FlyCapture2::ErrorType::Ok) throw ExceptionImpl(error);
            return std::make_shared<FrameFlyCapImpl>(narrow);
        }
    }
    throw ExceptionImpl(std::string("Cannot convert to 8-bit frame. Unsupported format"));
}

cv::Mat FrameFlyCapImpl::GetMat(bool scale) { return CameraPictureMat(*this, picture(), scale); }

void FrameFlyCapImpl::GetDynamicRange(uint16_t& minimum, uint16_t& maximum) const {
    CameraPictureDynamicRange(*this, picture(), minimum, maximum);
}

void FrameFlyCapImpl::Save(const std::string& path) const {
    // As a camera frame of the other SDK: a temporary file put in place when complete, and a file failure is
    // Generic, not the camera's communication error.
    StagedFile staged(path, "Cannot save image " + path);
    FlyCapture2::Image copy;
    copy.DeepCopy(&image_);
    const FlyCapture2::Error error = copy.Save(staged.path().c_str());
    if (error != FlyCapture2::ErrorType::Ok)
        throw ExceptionImpl("Cannot save image " + path + ": " + error.GetDescription());
    staged.commit();
}

void FrameFlyCapImpl::Load(const std::string& path) {
    const cv::Mat grey = LoadGreyImage(path);
    if (grey.empty()) throw ExceptionImpl(std::string("Frame load failed"));
    FlyCapture2::Image loaded(static_cast<unsigned>(grey.rows), static_cast<unsigned>(grey.cols),
                              FlyCapture2::PixelFormat::Raw8);
    for (int r = 0; r < grey.rows; ++r)
        std::memcpy(loaded.GetData() + uint64_t(r) * loaded.GetStride(), grey.ptr(r), grey.cols);
    image_ = std::move(loaded);
    buffer_.reset();
}

void FrameFlyCapImpl::Normalize() const {
    boost::throw_exception(std::runtime_error("FrameFlyCapImpl::Normalize is not implemented"),
                           BOOST_CURRENT_LOCATION);
}

void FrameFlyCapImpl::Normalize8Bit() const {
    boost::throw_exception(std::runtime_error("FrameFlyCapImpl::Normalize8Bit is not implemented"),
                           BOOST_CURRENT_LOCATION);
}

std::shared_ptr<IFrame> FrameFlyCapImpl::Subtract(const std::shared_ptr<IFrame>& /*other*/) {
    boost::throw_exception(std::runtime_error("FrameFlyCapImpl::Subtract Method is not implemented"),
                           BOOST_CURRENT_LOCATION);
}

void FrameFlyCapImpl::SetPixel(unsigned /*row*/, unsigned /*column*/, uint16_t /*value*/) {
    throw ExceptionImpl(std::string("FrameFlyCapImpl::SetPixel not implemented yet"));
}

uint16_t FrameFlyCapImpl::GetPixel(unsigned /*row*/, unsigned /*column*/) const {
    throw ExceptionImpl(std::string("FrameFlyCapImpl::GetPixel not implemented yet"));
}

}  // namespace iqs
