// Decodes the image-stack file and its stream form.
#include "core/StackFileReader.h"

#include <string>

#include "core/ExceptionImpl.h"
#include "core/LittleEndian.h"
#include "core/Packed12Bit.h"

namespace iqs {

namespace {

[[noreturn]] void refuse(const char* what) { throw ExceptionImpl(std::string("Invalid image stack file: ") + what); }

}  // namespace

StackHeader StackFileReader::ReadHeader(std::span<const uint8_t> bytes) {
    LittleEndianReader reader(bytes, "Invalid image stack file: incomplete header");
    StackHeader header;
    header.height = reader.u32();
    header.width = reader.u32();
    header.bitsPerPixel = reader.u32();
    header.serial = reader.u32();
    if (header.bitsPerPixel != 8 && header.bitsPerPixel != 12 && header.bitsPerPixel != 16)
        refuse("unsupported bits per pixel");
    if (header.height == 0 || header.width == 0) refuse("zero frame size");
    if (header.height > kMaxSide || header.width > kMaxSide) refuse("frame size too large");
    return header;
}

uint32_t StackFileReader::ReadCount(std::span<const uint8_t> bytes) {
    return LittleEndianReader(bytes, "Invalid image stack file: incomplete header").u32();
}

uint64_t StackFileReader::FrameBytes(const StackHeader& header) {
    return PixelDataBytes(uint64_t{header.height} * header.width, header.bitsPerPixel);
}

void StackFileReader::ValidateVersion(uint64_t fileSize) {
    if (fileSize == kRetiredFileSize) throw ExceptionImpl(ErrorType::DeprecatedImageStack);
}

uint32_t StackFileReader::FrameCountOfFile(const StackHeader& header, uint64_t fileSize) {
    const uint64_t frameBytes = FrameBytes(header);
    if (frameBytes == 0) refuse("zero frame size");
    const uint64_t count = fileSize < kHeaderBytes ? 0 : (fileSize - kHeaderBytes) / frameBytes;
    if (count == 0) refuse("no whole frame");
    if (count > kMaxFrames) refuse("more than 255 frames");
    return static_cast<uint32_t>(count);
}

void StackFileReader::CheckStreamCount(const StackHeader& header, uint32_t count, uint64_t remaining) {
    const uint64_t frameBytes = FrameBytes(header);
    if (frameBytes == 0) refuse("zero frame size");
    if (count == 0) refuse("no whole frame");
    if (count > kMaxFrames) refuse("more than 255 frames");
    if (remaining / frameBytes < count) refuse("fewer frames than its count");
}

uint64_t StackFileReader::RemainingBytes(std::istream& in) {
    const std::streampos start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(start);
    if (!in || start < 0 || end < start) refuse("stream size unknown");
    return static_cast<uint64_t>(end - start);
}

FlyCapture2::PixelFormat StackFileReader::PixelFormatOf(uint32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 8: return FlyCapture2::PixelFormat::Raw8;
        case 16: return FlyCapture2::PixelFormat::Raw16;
        default: return FlyCapture2::PixelFormat::Raw12;
    }
}

}  // namespace iqs
