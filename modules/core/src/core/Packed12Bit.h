// Unpacking of packed 12-bit camera data (two pixels in three bytes).
#pragma once

#include <cstdint>

/// Bytes of \p pixels pixels of \p bitsPerPixel bits, rounded down: the size of the pixel data of every frame,
/// camera image and stack-file frame. A packed 12-bit picture of an odd pixel count thus lacks the low nibble of
/// its last pixel, which every reader takes as 0.
constexpr uint64_t PixelDataBytes(uint64_t pixels, unsigned bitsPerPixel) { return pixels * bitsPerPixel / 8; }

/// For each whole group of three bytes b0 b1 b2 in \p packed (\p byteCount / 3 groups; remaining bytes are
/// ignored) writes (b0 * 16 + b1 / 16) * scale and (b2 * 16 + b1 % 16) * scale to the next two outputs.
/// The caller provides room for 2 * (byteCount / 3) values.
void Unpack12Bit(const unsigned char* packed, unsigned byteCount, uint16_t* out, unsigned char scale);
