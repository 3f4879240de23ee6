// Spinnaker image stand-in: pixel memory, conversions and file writing.
#include "spinnaker/Image.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "spinnaker/Exception.h"

namespace Spinnaker {

unsigned BitsPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::Mono8: return 8;
        case PixelFormat::Mono16: return 16;
        case PixelFormat::Mono12Packed: return 12;
    }
    return 0;
}

namespace {

// Pixels follow each other without row padding; packed 12-bit data puts two pixels in three bytes. Rounded
// down: a last odd pixel of packed data lacks its low nibble.
uint64_t imageBytes(size_t width, size_t height, PixelFormat format) {
    return uint64_t{width} * height * BitsPerPixel(format) / 8;
}

// Pixel i of packed 12-bit data as a left-aligned 16-bit value; 0 for a last odd pixel outside whole groups.
inline unsigned packed12As16(const unsigned char* data, uint64_t dataSize, uint64_t i) {
    if ((i / 2 + 1) * 3 > dataSize) return 0;
    const unsigned char* g = data + (i / 2) * 3;
    const unsigned v = (i % 2 == 0) ? (g[0] << 4) | (g[1] >> 4) : (g[2] << 4) | (g[1] & 0x0F);
    return v << 4;
}

}  // namespace

ImagePtr Image::Create() { return std::make_shared<Image>(); }

ImagePtr Image::Create(const ImagePtr& source) {
    if (!source) throw Exception(Error::InvalidParameter, "Spinnaker: cannot copy a null image");
    return std::make_shared<Image>(*source);
}

ImagePtr Image::Create(size_t width, size_t height, size_t offsetX, size_t offsetY, PixelFormat format,
                       const void* data) {
    if (BitsPerPixel(format) == 0) throw Exception(Error::InvalidParameter, "Spinnaker: unknown pixel format");
    auto image = std::make_shared<Image>();
    image->ResetImage(width, height, offsetX, offsetY, format);
    if (data != nullptr) std::memcpy(image->data_.data(), data, image->data_.size());
    return image;
}

void Image::ResetImage(size_t width, size_t height, size_t offsetX, size_t offsetY, PixelFormat format) {
    if (BitsPerPixel(format) == 0) throw Exception(Error::InvalidParameter, "Spinnaker: unknown pixel format");
    width_ = width;
    height_ = height;
    offsetX_ = offsetX;
    offsetY_ = offsetY;
    format_ = format;
    data_.assign(imageBytes(width, height, format), 0);
}

void Image::Release() { data_.clear(); }

ImagePtr Image::Convert(PixelFormat format, int /*colorProcessing*/) const {
    if (BitsPerPixel(format) == 0) throw Exception(Error::InvalidParameter, "Spinnaker: unknown pixel format");
    auto out = std::make_shared<Image>(*this);
    if (format == format_) return out;
    if (format == PixelFormat::Mono12Packed)
        throw Exception(Error::InvalidParameter, "Spinnaker: conversion to Mono12Packed is not supported");
    out->ResetImage(width_, height_, offsetX_, offsetY_, format);
    const unsigned char* src = data_.data();
    unsigned char* dst = out->data_.data();
    const uint64_t pixels = uint64_t{width_} * height_;
    for (uint64_t i = 0; i < pixels; ++i) {
        uint16_t value16 = 0;
        if (format_ == PixelFormat::Mono12Packed) value16 = static_cast<uint16_t>(packed12As16(src, data_.size(), i));
        else if (format_ == PixelFormat::Mono16) std::memcpy(&value16, src + 2 * i, 2);
        else value16 = static_cast<uint16_t>(src[i] << 8);
        if (format == PixelFormat::Mono8) dst[i] = static_cast<unsigned char>(value16 >> 8);
        else std::memcpy(dst + 2 * i, &value16, 2);
    }
    return out;
}

void Image::Save(const char* fileName) const {
    if (data_.empty()) throw Exception(Error::InvalidParameter, "Spinnaker: cannot save an empty image");
    ImagePtr wide;
    const Image* source = this;
    if (format_ == PixelFormat::Mono12Packed) {
        wide = Convert(PixelFormat::Mono16);
        source = wide.get();
    }
    const int type = source->format_ == PixelFormat::Mono16 ? CV_16UC1 : CV_8UC1;
    const cv::Mat view(static_cast<int>(height_), static_cast<int>(width_), type,
                       const_cast<unsigned char*>(source->data_.data()));
    // Encoded first, then written with every write checked: OpenCV's file writer does not report a full disk.
    const std::string name(fileName);
    const size_t dot = name.rfind('.');
    std::vector<unsigned char> encoded;
    bool written = false;
    try {
        written = dot != std::string::npos && cv::imencode(name.substr(dot), view, encoded);
    } catch (const cv::Exception& e) {
        throw Exception(Error::Io, std::string("Spinnaker: ") + e.what());
    }
    if (written) {
        std::FILE* file = std::fopen(fileName, "wb");
        written = file != nullptr && std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
        if (file != nullptr && std::fclose(file) != 0) written = false;
    }
    if (!written) throw Exception(Error::Io, std::string("Spinnaker: cannot write ") + fileName);
}

}  // namespace Spinnaker
