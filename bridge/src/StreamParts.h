// Pixel formats of the stream parts and the conversions of a point cloud into range parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace pellwick
