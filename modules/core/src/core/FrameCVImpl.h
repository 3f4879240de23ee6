// Frame whose pixels live in an OpenCV matrix: the frame the SDK creates when it computes or loads an image.
#pragma once

#include "core/FrameImpl.h"

namespace FlyCapture2 {
class Image;
}

namespace iqs {

/// Thread safety: none (see IFrame). Copies share the pixel memory; Clone does not.
class FrameCVImpl : public FrameImpl {
public:
    FrameCVImpl() = default;
    /// A zeroed height x width matrix of OpenCV \p type; copies width * height * channel bytes from \p data.
    FrameCVImpl(unsigned width, unsigned height, const void* data, int type);
    /// A deep copy of \p matrix.
    explicit FrameCVImpl(const cv::Mat& matrix);
    /// A frame sharing \p matrix's pixels (no copy): what is written into either is seen by the other.
    static std::shared_ptr<FrameCVImpl> Sharing(const cv::Mat& matrix);
    /// The pixels of a camera image; packed 12-bit images are widened by the camera SDK first.
    explicit FrameCVImpl(FlyCapture2::Image& image);
    FrameCVImpl(const FrameCVImpl&) = default;
    FrameCVImpl& operator=(const FrameCVImpl&) = default;

    std::shared_ptr<IFrame> Clone() const override;
    void SetDataBuffer(void* data, uint64_t size) override;
    std::shared_ptr<IFrame> Get8Bit() const override;
    unsigned GetWidth() const override;
    unsigned GetHeight() const override;
    unsigned GetBitsPerPixel() const override;
    unsigned GetDataSize() const override;
    void GetDataBufferCopy(void* destination) const override;
    const char* GetData() const override;
    uint64_t GetTimeStamp() const override { return 0; }
    void Save(const std::string& path) const override;
    void Load(const std::string& path) override;
    void Normalize() const override;
    void Normalize8Bit() const override;
    void SetPixel(unsigned row, unsigned column, uint16_t value) override;
    uint16_t GetPixel(unsigned row, unsigned column) const override;
    std::shared_ptr<IFrame> Subtract(const std::shared_ptr<IFrame>& other) override;
    void GetDynamicRange(uint16_t& minimum, uint16_t& maximum) const override;

    unsigned char* GetData() override;
    cv::Mat GetMat(bool scale) override;

private:
    static int PixelFormatFCToOpenCV(uint32_t format);

    cv::Mat mat_;
};

/// The grey image of a file read as colour, converted with OpenCV's RGB-to-grey code applied to the channels in
/// the order the reader delivers them. Empty when the file yields no pixels.
cv::Mat LoadGreyImage(const std::string& path);

/// \brief Writes \p image to \p path with OpenCV's encoder for the path's extension, through an OutputFile: false
/// when the destination is refused (not a regular file, not writable) or encoding or writing fails, and the
/// destination is then as it was. OpenCV's exception for an extension it has no encoder for passes.
bool SaveImageFile(const std::string& path, const cv::Mat& image);

/// "The pixel format <code in lower-case hexadecimal> is not supported".
std::string UnsupportedPixelFormatText(uint32_t code);

}  // namespace iqs
