// Pixel formats of the stream parts and the conversions of a point cloud into range parts.
#include "StreamParts.h"

#include <cmath>

namespace pellwick {

namespace {

struct FormatRow {
    const char* name;
    int bytes;
    int dataType;
};

constexpr FormatRow kFormats[] = {
    {"Mono8", 1, 1},
    {"Mono16", 2, 1},
    {"RGB16", 6, 1},
    {"Coord3D_ABC32f", 12, 5},
};

const FormatRow* findFormat(const std::string& name) {
    for (const auto& row : kFormats) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

std::uint16_t toStep(double value, double offset, double scale) {
    if (!(scale > 0.0)) return 0;
    const double step = std::trunc((value + offset) / scale);
    if (!(step > 0.0)) return 0;
    if (step >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(step);
}

}  // namespace

int PixelFormatBytes(const std::string& name) {
    const auto* row = findFormat(name);
    return row ? row->bytes : 0;
}

int PixelFormatDataType(const std::string& name) {
    const auto* row = findFormat(name);
    return row ? row->dataType : 0;
}

void ConvertToCoord3D(std::size_t width, std::size_t height, const double* xyz, float* out) {
    const std::size_t count = 3 * width * height;
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(xyz[i]);
}

void ConvertToRgb16(std::size_t width, std::size_t height, const double* xyz, std::uint16_t* out,
                    const Rgb16Mapping& m) {
    const std::size_t count = width * height;
    for (std::size_t i = 0; i < count; ++i) {
        const double* p = xyz + 3 * i;
        std::uint16_t* o = out + 3 * i;
        if (!(p[2] > 0.0)) {
            o[0] = o[1] = o[2] = 0;
            continue;
        }
        o[0] = toStep(p[0], m.offsetX, m.scaleX);
        o[1] = toStep(p[1], m.offsetY, m.scaleY);
        o[2] = toStep(p[2], m.offsetZ, m.scaleZ);
    }
}

}  // namespace pellwick
