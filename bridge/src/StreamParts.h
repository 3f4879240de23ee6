// Pixel formats of the stream parts and the conversions of a point cloud into range parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gige/GigeServerInterface.h"

namespace pellwick {

/// Bytes per pixel of a part's pixel format ("Mono8" 1, "Mono16" 2, "RGB16" 6, "Coord3D_ABC32f" 12); 0 for any
/// other name. Looking up never adds a name.
int PixelFormatBytes(const std::string& name);
/// The multi-part data type of a pixel format (1 2D image, 5 3D image); 0 for any other name.
int PixelFormatDataType(const std::string& name);

/// Each of the 3 x \p width x \p height doubles becomes a float, order kept.
void ConvertToCoord3D(std::size_t width, std::size_t height, const double* xyz, float* out);

/// The mapping of the measuring volume onto 0 to 65535 per axis.
struct Rgb16Mapping {
    double offsetX = 0.0;  ///< added before the scale: half the measuring range in x
    double offsetY = 0.0;
    double offsetZ = 0.0;  ///< minus the start of the working range
    double scaleX = 0.0;   ///< millimetres per step; 0 maps every value to 0
    double scaleY = 0.0;
    double scaleZ = 0.0;
};

/// Per point: (0, 0, 0) when z <= 0, else ((x + offsetX) / scaleX, ...) truncated toward zero and clamped to 0 to
/// 65535.
void ConvertToRgb16(std::size_t width, std::size_t height, const double* xyz, std::uint16_t* out,
                    const Rgb16Mapping& mapping);

/// One part of the stream and whether it is sent.
struct PartSlot {
    bool enabled = false;
    PartRecord record;
};

/// The frame buffers of the acquisition thread: sized once from the sensor, grown when a part needs more, reused
/// for every frame. The image, intensity and range buffers are shared so the server library can hold them.
struct FrameBuffers {
    std::size_t points = 0;
    std::vector<double> xyz;
    std::shared_ptr<std::uint16_t[]> intensity;
    std::shared_ptr<std::uint8_t[]> image;
    std::shared_ptr<std::uint8_t[]> range;  ///< 12 bytes per point: Coord3D_ABC32f, the largest range format
    GevBlockBuffer block;

    /// Makes room for \p count points (never shrinks).
    void reserve(std::size_t count);
};

/// What one block carries.
struct BlockContent {
    std::array<PartSlot, 3> parts;
    std::uint16_t enabledChunkCount = 0;
    bool temperatureChunk = false;
    std::int16_t temperature = 0;
    Rgb16Mapping rgb;
};

/// The temperature chunk's 4 data bytes: the value sign-extended to 32 bits, big-endian.
std::array<std::uint8_t, 4> TemperatureChunkBytes(std::int16_t temperature);

/// Hands the enabled parts of one frame, in part order, and the chunks to \p camera between beginBlock and
/// sendBlock, converting the range part from the frame's points. No part is given more bytes than its buffer holds.
void AssembleBlock(CGevCamera& camera, FrameBuffers& buffers, const BlockContent& content);

}  // namespace pellwick
