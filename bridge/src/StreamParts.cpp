// Pixel formats of the stream parts and the conversions of a point cloud into range parts.
#include "StreamParts.h"

#include <algorithm>
#include <cmath>

namespace pellwick {

namespace {

constexpr std::uint32_t kTemperatureChunk = 0xFFFFF0;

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

// (value + offset) / scale, truncated toward zero and clamped to 0 to 65535 (NaN gives 0); written without
// branches so the loop vectorises.
inline std::uint16_t toStep(double value, double offset, double scale) {
    double step = (value + offset) / scale;
    step = step > 0.0 ? step : 0.0;
    step = step < 65535.0 ? step : 65535.0;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(step));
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
    // A zero (or invalid) measuring range maps its axis to 0; the division by it is masked, never used.
    const std::uint16_t keepX = m.scaleX > 0.0 ? 0xFFFF : 0;
    const std::uint16_t keepY = m.scaleY > 0.0 ? 0xFFFF : 0;
    const std::uint16_t keepZ = m.scaleZ > 0.0 ? 0xFFFF : 0;
    const double scaleX = m.scaleX > 0.0 ? m.scaleX : 1.0;
    const double scaleY = m.scaleY > 0.0 ? m.scaleY : 1.0;
    const double scaleZ = m.scaleZ > 0.0 ? m.scaleZ : 1.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double* p = xyz + 3 * i;
        std::uint16_t* o = out + 3 * i;
        const std::uint16_t valid = p[2] > 0.0 ? 0xFFFF : 0;
        o[0] = static_cast<std::uint16_t>(toStep(p[0], m.offsetX, scaleX) & keepX & valid);
        o[1] = static_cast<std::uint16_t>(toStep(p[1], m.offsetY, scaleY) & keepY & valid);
        o[2] = static_cast<std::uint16_t>(toStep(p[2], m.offsetZ, scaleZ) & keepZ & valid);
    }
}

void FrameBuffers::reserve(std::size_t count) {
    if (count <= points) return;
    xyz.assign(3 * count, 0.0);
    intensity.reset(new std::uint16_t[count]());
    image.reset(new std::uint8_t[count]());
    range.reset(new std::uint8_t[12 * count]());
    points = count;
}

std::array<std::uint8_t, 4> TemperatureChunkBytes(std::int16_t temperature) {
    const auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(temperature));
    return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

void AssembleBlock(CGevCamera& camera, FrameBuffers& b, const BlockContent& content) {
    for (const auto& slot : content.parts) {
        if (!slot.enabled) continue;
        const auto& record = slot.record;
        const std::size_t points =
            std::min(static_cast<std::size_t>(record.width) * static_cast<std::size_t>(record.height), b.points);
        const auto bytesPerPixel = static_cast<std::size_t>(PixelFormatBytes(record.pixelFormat));
        std::shared_ptr<const void> data;
        std::size_t capacity = 0;
        switch (record.partId) {
        case 0:
            data = b.image;
            capacity = b.points;
            break;
        case 1:
            data = b.intensity;
            capacity = 2 * b.points;
            break;
        default:
            if (record.pixelFormat == "Coord3D_ABC32f") {
                ConvertToCoord3D(points, 1, b.xyz.data(), reinterpret_cast<float*>(b.range.get()));
            } else if (record.pixelFormat == "RGB16") {
                ConvertToRgb16(points, 1, b.xyz.data(), reinterpret_cast<std::uint16_t*>(b.range.get()), content.rgb);
            }
            data = b.range;
            capacity = 12 * b.points;
            break;
        }
        camera.addPartData(data, std::min(points * bytesPerPixel, capacity), record);
    }
    if (content.enabledChunkCount > 0) {
        if (content.temperatureChunk) {
            const auto bytes = TemperatureChunkBytes(content.temperature);
            camera.addChunkData(b.block, bytes.data(), 4, kTemperatureChunk, 0);
        }
        camera.addChunkData(b.block, nullptr, 0, 0, 0);
    }
    camera.sendBlock(b.block, 0, 0);
}

}  // namespace pellwick
