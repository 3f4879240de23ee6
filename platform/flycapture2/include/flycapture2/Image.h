// FlyCapture2 image: pixels (own or borrowed), size, pixel format, metadata, conversion and saving.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "flycapture2/Error.h"

namespace FlyCapture2 {

enum class PixelFormat : uint32_t {
    Raw12 = 0x80000,
    Raw16 = 0x200000,
    Raw8 = 0x400000,
    Mono8 = 0x80000000,
};

/// Bits per pixel of a format; 0 for a format the layer does not know.
unsigned BitsPerPixel(PixelFormat format);

/// Words the camera embeds in an image; word 6 is the frame counter. All zero by default.
struct ImageMetadata {
    std::array<uint32_t, 10> words{};
    uint32_t FrameCounter() const { return words[6]; }
};

/// Packed 12-bit images have no row padding: pixel i of the image lies in byte group i / 2.
/// Thread safety: none. Copying an image copies its pixels into memory the copy owns.
class Image {
public:
    Image() = default;
    /// Allocates rows x cols pixels of \p format (zeroed).
    Image(unsigned rows, unsigned cols, PixelFormat format);
    /// Lies over \p data (not owned): \p dataSize bytes in rows of \p stride bytes.
    Image(unsigned rows, unsigned cols, unsigned stride, unsigned char* data, unsigned dataSize, PixelFormat format);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    /// Makes this image an owning copy of \p source.
    Error DeepCopy(const Image* source);
    /// Converts into \p destination: Raw12 to Raw16 (left-aligned, value x 16), Raw16 to Mono8 or Raw8 (the high
    /// byte, value >> 8), Raw12 to Mono8 or Raw8 (value >> 4), and any format to itself.
    Error Convert(PixelFormat format, Image* destination) const;
    /// Writes the pixels as an image file whose format follows the extension (8- or 16-bit grey).
    Error Save(const char* fileName) const;

    unsigned GetRows() const { return rows_; }
    unsigned GetCols() const { return cols_; }
    unsigned GetStride() const { return stride_; }
    unsigned GetDataSize() const { return dataSize_; }
    /// Bytes of the image that arrived: below GetDataSize() for an image that lost data on its way (the rest reads
    /// 0).
    unsigned GetReceivedDataSize() const { return dataSize_ - std::min(lostBytes_, dataSize_); }
    void SetReceivedDataSize(unsigned size) { lostBytes_ = dataSize_ - std::min(size, dataSize_); }
    unsigned GetBitsPerPixel() const { return BitsPerPixel(format_); }
    PixelFormat GetPixelFormat() const { return format_; }
    unsigned char* GetData() const { return data_; }
    /// Address of the pixel at \p row, \p col (8- and 16-bit formats).
    unsigned char* GetPixelAddress(unsigned row, unsigned col) const;

    ImageMetadata GetMetadata() const { return metadata_; }
    void SetMetadata(const ImageMetadata& metadata) { metadata_ = metadata; }

private:
    void adopt(unsigned rows, unsigned cols, unsigned stride, PixelFormat format);

    unsigned rows_ = 0;
    unsigned cols_ = 0;
    unsigned stride_ = 0;
    unsigned dataSize_ = 0;
    unsigned lostBytes_ = 0;  // of dataSize_, not received
    PixelFormat format_ = PixelFormat::Mono8;
    std::vector<unsigned char> own_;
    unsigned char* data_ = nullptr;
    ImageMetadata metadata_;
};

}  // namespace FlyCapture2
