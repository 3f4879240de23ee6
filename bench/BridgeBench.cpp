// Pellwick's part conversions and block assembly at the full sensor size (2448 x 2048).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "StreamParts.h"

namespace {

using namespace pellwick;

constexpr std::size_t kWidth = 2448;
constexpr std::size_t kHeight = 2048;

// A point cloud inside the fixture-like volume, every seventh point empty.
void fillCloud(std::vector<double>& xyz, std::size_t width, std::size_t height) {
    // Three doubles per point, so the full size of 2448 x 2048 = 5,013,504 points needs 15,040,512
    // values; the quarter size of 612 x 512 needs 940,032.
    xyz.resize(3 * width * height);
    for (std::size_t i = 0; i < width * height; ++i) {
        // Points with i = 3, 10, 17, … get x = y = 0 and z = -1, so every seventh point takes the
        // empty path through the conversions.
        const bool empty = i % 7 == 3;
        // x follows the column: from -160.0 at column 0 to 2447 * 0.13 - 160 = 158.11 at the last
        // full-size column.
        xyz[3 * i] = empty ? 0.0 : static_cast<double>(i % width) * 0.13 - 160.0;
        // y follows the row: from -130.0 to 2047 * 0.12 - 130 = 115.64. For example, i = 2449 at
        // width 2448 is row 1, column 1, giving x = -159.87 and y = -129.88.
        xyz[3 * i + 1] = empty ? 0.0 : static_cast<double>(i / width) * 0.12 - 130.0;
        // z repeats every 97 points between 400.0 and 448.0. For example, i = 2449 gives 2449 % 97
        // = 24, so z = 412.0.
        xyz[3 * i + 2] = empty ? -1.0 : 400.0 + static_cast<double>(i % 97) * 0.5;
    }
}

void BM_ConvertToCoord3D(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::size_t>(state.range(1));
    std::vector<double> xyz;
    // The cloud is built once, outside the timed loop, so only the conversion is measured.
    fillCloud(xyz, width, height);
    std::vector<float> out(3 * width * height);
    for (auto _ : state) {
        ConvertToCoord3D(width, height, xyz.data(), out.data());
        // Nothing reads out afterwards, so DoNotOptimize and ClobberMemory keep the conversion's
        // writes from being optimized away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const auto points = static_cast<std::int64_t>(width * height);
    state.SetItemsProcessed(state.iterations() * points);
    // Each point reads three doubles (24 bytes) and writes three floats (12 bytes).
    state.SetBytesProcessed(state.iterations() * points * (24 + 12));
}
// The two sizes are the full sensor and a quarter of each side (612 = 2448 / 4, 512 = 2048 / 4),
// which is 1/16 of the points.
BENCHMARK(BM_ConvertToCoord3D)->Args({2448, 2048})->Args({612, 512})->Unit(benchmark::kMillisecond);

void BM_ConvertToRgb16(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::size_t>(state.range(1));
    std::vector<double> xyz;
    fillCloud(xyz, width, height);
    std::vector<std::uint16_t> out(3 * width * height);
    // These are the same six values that BM_AssembleBlock puts in content.rgb, so both benchmarks
    // convert with one mapping.
    const Rgb16Mapping mapping{160.0, 130.125, -350.5, 320.0 / 65535.0, 260.25 / 65535.0, 190.0 / 65535.0};
    for (auto _ : state) {
        ConvertToRgb16(width, height, xyz.data(), out.data(), mapping);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const auto points = static_cast<std::int64_t>(width * height);
    state.SetItemsProcessed(state.iterations() * points);
    // Each point reads three doubles (24 bytes) and writes three 16-bit values (6 bytes).
    state.SetBytesProcessed(state.iterations() * points * (24 + 6));
}
BENCHMARK(BM_ConvertToRgb16)->Args({2448, 2048})->Args({612, 512})->Unit(benchmark::kMillisecond);

// A server camera that takes blocks and drops them, so only the bridge's part of a block is measured.
class DroppingCamera : public CGevCamera {
public:
    // Every setter and builder accepts and ignores its input: the bool ones answer true and the
    // getters answer false or empty, so no configuration work adds to the timing.
    void setOptionD(bool) override {}
    void setOptionA(bool) override {}
    void setOptionF(bool, int) override {}
    void setOptionE(int, int) override {}
    void setReadCallback(void*, GevFeatureCallback) override {}
    void setWriteCallback(void*, GevFeatureCallback) override {}
    void setConnectionCallback(void*, GevConnectionCallback) override {}
    void setOptionB(bool) override {}
    void setOptionC(bool, int) override {}
    bool addCategory(const std::string&, const std::string&) override { return true; }
    bool addFeature(int, const std::string&, const std::string&, int, int, bool) override { return true; }
    bool addNode(const std::string&, const std::string&, const std::string&, int) override { return true; }
    bool addElement(const std::string&, const std::string&, const std::string&, bool) override { return true; }
    bool addElementWithAttribute(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
        return true;
    }
    bool addEnumEntry(const std::string&, const std::string&, std::int64_t) override { return true; }
    bool addEnumEntryElement(const std::string&, const std::string&, const std::string&, const std::string&,
                             bool) override {
        return true;
    }
    bool removeElement(const std::string&, const std::string&, int) override { return true; }
    bool setFloatRange(const std::string&, float, float, float) override { return true; }
    bool setIntRange(const std::string&, std::int64_t, std::int64_t, std::int64_t) override { return true; }
    bool setDescription(const std::string&, const std::string&) override { return true; }
    bool setFeatureFlag(const std::string&, bool) override { return true; }
    bool addPixelFormat(const std::string&) override { return true; }
    bool setImageSize(std::int64_t, std::int64_t, int) override { return true; }
    bool setImageOffset(std::int64_t, std::int64_t, int) override { return true; }
    bool setPixelFormat(const std::string&, int, int, int) override { return true; }
    bool setChunkPayload(std::uint32_t, std::uint32_t, int) override { return true; }
    bool setIntValue(const std::string&, std::int64_t) override { return true; }
    bool setFloatValue(const std::string&, float) override { return true; }
    bool setStringValue(const std::string&, const std::string&) override { return true; }
    bool setEnumValueByName(const std::string&, const std::string&) override { return true; }
    // The getters report failure without touching their output arguments.
    bool getIntValue(const std::string&, std::int64_t&) override { return false; }
    bool getFloatValue(const std::string&, float&) override { return false; }
    bool getStringValue(const std::string&, char*, std::size_t) override { return false; }
    std::string getPixelFormatName(std::int64_t) override { return {}; }
    bool setDeviceInfo(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&) override {
        return true;
    }
    bool setMacAddress(const std::string&) override { return true; }
    bool setUserDefinedName(const std::string&) override { return true; }
    // The camera reports no interfaces and never goes online; the bench only drives it through
    // beginBlock, addPartData, addChunkData and sendBlock.
    int getInterfaceCount() override { return 0; }
    bool getInterfaceIp(int, char*) override { return false; }
    int addIpAddress(const std::string&, const std::string&, const std::string&) override { return 0; }
    int goOnline(const std::string&) override { return 0; }
    bool isOnline() override { return false; }
    void goOffline() override {}
    bool addEventCategory(const std::string&) override { return true; }
    bool addEvent(std::uint16_t, const std::string&, const std::string&, int, int, int) override { return true; }
    bool sendEvent(std::uint16_t, std::uint16_t, int) override { return true; }
    bool addChunkCategory(const std::string&) override { return true; }
    bool addChunk(std::uint32_t, const std::string&, const std::string&, int, std::uint32_t, int) override {
        return true;
    }
    bool addPart(PartRecord) override { return true; }
    bool removePart(PartRecord) override { return true; }
    bool beginBlock(int) override { return true; }
    // Keeps a reference to each part's data until sendBlock, so its buffer stays alive for the
    // whole block, and adds its size to the running total.
    bool addPartData(std::shared_ptr<const void> data, std::uint64_t size, PartRecord) override {
        held_.push_back(std::move(data));
        bytes_ += size;
        return true;
    }
    // Only sizes the block buffer to the chunk length; the chunk data pointer is ignored.
    bool addChunkData(GevBlockBuffer& block, const void*, std::uint32_t length, std::uint32_t, int) override {
        block.resize(length);
        return true;
    }
    bool sendBlock(GevBlockBuffer&, int, int) override {
        // Releases the parts held since the last block, so held_ never grows beyond one block's
        // parts.
        held_.clear();
        return true;
    }
    void setWriteRefusedCallback(void*, GevWriteRefusedCallback) override {}
    void setWriteStatus(int) override {}
    // A total over every block since construction; it is never reset.
    std::uint64_t bytes() const { return bytes_; }

private:
    std::vector<std::shared_ptr<const void>> held_;
    // This total is used as the whole run's byte count in BM_AssembleBlock.
    std::uint64_t bytes_ = 0;
};

// Builds the record for one part. Width and height are narrowed to 16 bits, so a size above 65535
// would wrap; 2448 and 2048 fit.
PartRecord part(std::uint8_t id, const char* format, std::size_t width, std::size_t height) {
    PartRecord record;
    record.partId = id;
    record.width = static_cast<std::uint16_t>(width);
    record.height = static_cast<std::uint16_t>(height);
    record.dataType = static_cast<std::uint16_t>(PixelFormatDataType(format));
    record.pixelFormat = format;
    return record;
}

// One block of intensity and range (arg 2: 0 Coord3D_ABC32f, 1 RGB16) with the temperature chunk.
void BM_AssembleBlock(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::size_t>(state.range(1));
    // Arg 2 value 0 selects Coord3D_ABC32f, and any other value selects RGB16.
    const char* format = state.range(2) == 0 ? "Coord3D_ABC32f" : "RGB16";
    FrameBuffers buffers;
    buffers.reserve(width * height);
    // The point cloud goes straight into the frame buffers' xyz, and the block is assembled from
    // it on every iteration.
    fillCloud(buffers.xyz, width, height);
    BlockContent content;
    // Slot 1 is the Mono16 part and slot 2 is the range part in the chosen format; both are
    // enabled, and their sizes match the filled cloud.
    content.parts[1] = PartSlot{true, part(1, "Mono16", width, height)};
    content.parts[2] = PartSlot{true, part(2, format, width, height)};
    content.enabledChunkCount = 1;
    content.temperatureChunk = true;
    content.temperature = 36;
    content.rgb = Rgb16Mapping{160.0, 130.125, -350.5, 320.0 / 65535.0, 260.25 / 65535.0, 190.0 / 65535.0};
    // One camera serves every iteration, so bytes() keeps adding up across the whole run.
    DroppingCamera camera;
    for (auto _ : state) {
        // Here beginBlock does nothing and answers true, so the timed work is AssembleBlock and
        // the camera's cheap bookkeeping.
        camera.beginBlock(0);
        AssembleBlock(camera, buffers, content);
        benchmark::DoNotOptimize(buffers.range.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // bytes() is already the total over all iterations, which is what SetBytesProcessed expects;
    // multiplying it by iterations() would count it twice.
    state.SetBytesProcessed(static_cast<std::int64_t>(camera.bytes()));
    state.SetLabel(format);
}
// Only the full sensor size is measured, once per range format.
BENCHMARK(BM_AssembleBlock)->Args({2448, 2048, 0})->Args({2448, 2048, 1})->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which parses the benchmark flags and runs every registered benchmark in this file.
BENCHMARK_MAIN();
