// Image-stack file and stream form: golden bytes, sizes per depth, round trips and malformed input.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Logger.h"
#include "support/FileBytes.h"

namespace {

using FlyCapture2::PixelFormat;
using iqs::ImageStackImpl;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

// Appends \p value as four bytes, lowest first.
void le32(Bytes& out, uint32_t value) {
    // Little-endian: 0x12345678 appends 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Height comes first, then width, bits per pixel and serial, 16 bytes in all.
Bytes header(uint32_t height, uint32_t width, uint32_t bits, uint32_t serial) {
    Bytes out;
    le32(out, height);
    le32(out, width);
    le32(out, bits);
    le32(out, serial);
    return out;
}

// a is taken by value, so chains such as header(...) + frames build a file left to right and leave
// every operand as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes filled(size_t count, uint8_t value = 0) { return Bytes(count, value); }

std::shared_ptr<iqs::FrameFlyCapImpl> frameOver(unsigned width, unsigned height, PixelFormat format,
                                                const Bytes& bytes) {
    // Each frame gets its own heap copy of its bytes rather than a view into the caller's vector.
    char* buffer = new char[bytes.size()];
    std::memcpy(buffer, bytes.data(), bytes.size());
    return std::make_shared<iqs::FrameFlyCapImpl>(width, height, format, buffer);
}

// Two frames of 4 rows by 3 columns, 16 bits: frame k holds 0x0100 * (k + 1) + pixel index.
Bytes twoSixteenBitFrames() {
    Bytes frames;
    // Each pixel is written low byte first, index i then k, giving 0x0100 * k + i; pixel 11 of
    // frame 1 is 0x010B.
    for (uint8_t k = 1; k <= 2; ++k)
        for (uint8_t i = 0; i < 12; ++i) frames.insert(frames.end(), {i, k});
    return frames;
}

std::shared_ptr<ImageStackImpl> stackOf(unsigned width, unsigned height, PixelFormat format, const Bytes& frames,
                                        size_t frameBytes, uint32_t serial) {
    auto stack = std::make_shared<ImageStackImpl>();
    // Frames required is frames.size() / frameBytes, e.g. 48 / 24 = 2 for twoSixteenBitFrames.
    stack->SetFramesRequired(unsigned(frames.size() / frameBytes));
    stack->SetSerial(serial);
    // The frames are cut into consecutive slices of frameBytes, one frame each.
    for (size_t at = 0; at < frames.size(); at += frameBytes)
        stack->Push(frameOver(width, height, format, Bytes(frames.begin() + at, frames.begin() + at + frameBytes)));
    return stack;
}

template <typename Call>
iqs::ExceptionImpl exceptionOf(Call call) {
    try {
        call();
    } catch (const iqs::ExceptionImpl& e) {
        return e;
    }
    ADD_FAILURE() << "no ExceptionImpl thrown";
    return iqs::ExceptionImpl(std::string());
}

// A loaded one-frame stack, to see that a refused file leaves it unchanged.
std::shared_ptr<ImageStackImpl> loadedSentinel() {
    // One row by two columns at 8 bits with serial 77: the header and then the pixel bytes 5 and
    // 6.
    writeFile("sentinel.stack", header(1, 2, 8, 77) + Bytes{5, 6});
    auto stack = std::make_shared<ImageStackImpl>();
    stack->Load("sentinel.stack");
    return stack;
}

void expectSentinel(const ImageStackImpl& stack, const std::string& label) {
    EXPECT_EQ(stack.Size(), 1u) << label;
    EXPECT_EQ(stack.Serial(), 77u) << label;
    EXPECT_EQ(stack.GetReadyMat(0).at<uint8_t>(0, 1), 6) << label;
}

TEST(ImageStackFileTest, SixteenBitStackMatchesGoldenBytesAndRoundTrips) {
    // 16 header bytes plus two frames of 12 pixels at 2 bytes each: 16 + 48 = 64.
    const Bytes golden = header(4, 3, 16, 0x12345678) + twoSixteenBitFrames();
    ASSERT_EQ(golden.size(), 64u);
    const auto stack = stackOf(3, 4, PixelFormat::Raw16, twoSixteenBitFrames(), 24, 0x12345678);
    stack->Save("a.stack");
    EXPECT_EQ(readFile("a.stack"), golden);

    ImageStackImpl loaded;
    loaded.Load("a.stack");
    EXPECT_EQ(loaded.Size(), 2u);
    EXPECT_EQ(loaded.BPP(), 16u);
    EXPECT_EQ(loaded.Height(), 4u);
    EXPECT_EQ(loaded.Width(), 3u);
    EXPECT_EQ(loaded.Serial(), 0x12345678u);
    // Loaded frames are FrameFlyCapImpl.
    EXPECT_TRUE(std::dynamic_pointer_cast<iqs::FrameFlyCapImpl>(loaded.Frame(0)));
    const cv::Mat second = loaded.GetReadyMat(1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(second.at<uint16_t>(r, c), 0x0200 + r * 3 + c);
    loaded.Save("b.stack");
    // Saving the loaded stack gives the golden bytes again, byte for byte.
    EXPECT_EQ(readFile("b.stack"), golden);
}

TEST(ImageStackFileTest, FileSizesPerDepthAndByteExactRoundTrips) {
    struct Case {
        PixelFormat format;
        unsigned width, height, frames;
        uint64_t frameBytes, fileBytes;
    };
    // Raw12 packs two pixels in three bytes, so 10 x 10 = 100 pixels take 150 bytes and 2 x 1
    // pixels take 3.
    const Case cases[] = {
        {PixelFormat::Raw8, 5, 3, 3, 15, 16 + 3 * 15},
        {PixelFormat::Raw12, 10, 10, 3, 150, 16 + 3 * 150},
        {PixelFormat::Raw16, 3, 4, 2, 24, 16 + 2 * 24},
        {PixelFormat::Raw12, 2, 1, 1, 3, 16 + 3},  // frames smaller than the header
    };
    for (const Case& c : cases) {
        Bytes frames;
        // The pattern i * 37 + 11, kept to its low byte, makes misplaced or swapped bytes show in
        // the comparison.
        for (uint64_t i = 0; i < c.frames * c.frameBytes; ++i) frames.push_back(uint8_t(i * 37 + 11));
        const auto stack = stackOf(c.width, c.height, c.format, frames, c.frameBytes, 9);
        stack->Save("c.stack");
        const Bytes saved = readFile("c.stack");
        EXPECT_EQ(saved.size(), c.fileBytes);
        // The bits field is whatever BPP the stack reports, and the frame bytes follow it
        // unchanged.
        EXPECT_EQ(saved, header(c.height, c.width, stack->BPP(), 9) + frames);
        ImageStackImpl loaded;
        loaded.Load("c.stack");
        EXPECT_EQ(loaded.Size(), c.frames);
        EXPECT_EQ(loaded.BPP(), stack->BPP());
        loaded.Save("d.stack");
        EXPECT_EQ(readFile("d.stack"), saved);
    }
}

TEST(ImageStackFileTest, WholeFramesAfterTheHeaderAreLoadedAndTrailingBytesIgnored) {
    // 2 x 2 8-bit frames (4 bytes each): the header is not counted as frames.
    writeFile("small.stack", header(2, 2, 8, 0) + filled(4, 1) + filled(4, 2) + filled(4, 3) + filled(3, 9));
    ImageStackImpl stack;
    stack.Load("small.stack");
    ASSERT_EQ(stack.Size(), 3u);
    EXPECT_EQ(stack.GetReadyMat(2).at<uint8_t>(1, 1), 3);
}

TEST(ImageStackFileTest, AtMost255FramesLoad) {
    // A 1 x 1 8-bit frame is one byte, so 255 bytes after the header are 255 frames, the largest
    // count accepted.
    writeFile("many.stack", header(1, 1, 8, 0) + filled(255, 4));
    ImageStackImpl stack;
    stack.Load("many.stack");
    EXPECT_EQ(stack.Size(), 255u);
    EXPECT_EQ(stack.GetReadyMat(254).at<uint8_t>(0, 0), 4);
}

TEST(ImageStackFileTest, MalformedFilesAreRefusedAndLeaveTheStackUnchanged) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // "huge side" is 40000 * 40000 * 2 = 3 200 000 000 bytes a frame and is refused as too large,
    // not as having no whole frame, so the size check comes before the frames are counted.
    const Case cases[] = {
        {"bpp 0", header(2, 2, 0, 0) + filled(16), "Invalid image stack file: unsupported bits per pixel"},
        {"bpp 5", header(2, 2, 5, 0) + filled(16), "Invalid image stack file: unsupported bits per pixel"},
        {"bpp 32", header(2, 2, 32, 0) + filled(64), "Invalid image stack file: unsupported bits per pixel"},
        {"zero height", header(0, 2, 8, 0) + filled(16), "Invalid image stack file: zero frame size"},
        {"zero width", header(2, 0, 8, 0) + filled(16), "Invalid image stack file: zero frame size"},
        {"huge side", header(40000, 40000, 16, 0) + filled(16), "Invalid image stack file: frame size too large"},
        {"empty file", {}, "Invalid image stack file: incomplete header"},
        {"short header", filled(10), "Invalid image stack file: incomplete header"},
        {"header only", header(2, 2, 8, 0), "Invalid image stack file: no whole frame"},
        {"part of a frame", header(2, 2, 8, 0) + filled(3), "Invalid image stack file: no whole frame"},
        {"256 frames", header(1, 1, 8, 0) + filled(256), "Invalid image stack file: more than 255 frames"},
    };
    for (const Case& c : cases) {
        // Each case starts from a freshly loaded sentinel, so a partial load of the bad file would
        // show in expectSentinel.
        auto stack = loadedSentinel();
        writeFile("bad.stack", c.bytes);
        const auto e = exceptionOf([&] { stack->Load("bad.stack"); });
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic) << c.name;
        EXPECT_STREQ(e.what(), c.message) << c.name;
        expectSentinel(*stack, c.name);
    }
}

TEST(ImageStackFileTest, RetiredFileSizeIsRefusedBeforeReading) {
    // A sparse file: only the header is written.
    writeFile("retired.stack", header(2, 2, 8, 0));
    // truncate grows the file to 129024000 bytes without writing them; Load refuses a file of this
    // size as a deprecated stack before reading its frames.
    ASSERT_EQ(::truncate("retired.stack", 129024000), 0);
    auto stack = loadedSentinel();
    const auto e = exceptionOf([&] { stack->Load("retired.stack"); });
    EXPECT_EQ(e.type(), iqs::ErrorType::DeprecatedImageStack);
    EXPECT_STREQ(e.what(), "Cannot load deprecated image stack (Database version conflict)");
    expectSentinel(*stack, "retired");
}

TEST(ImageStackFileTest, MissingFileOrDirectoryIsStackNotFound) {
    std::filesystem::create_directory("folder");
    // A directory gets the same Stack not found as a missing path.
    for (const char* path : {"missing.stack", "folder"}) {
        auto stack = loadedSentinel();
        const auto e = exceptionOf([&] { stack->Load(path); });
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        EXPECT_STREQ(e.what(), "Stack not found") << path;
        expectSentinel(*stack, path);
    }
}

TEST(ImageStackFileTest, SaveReportsAFileThatCannotBeCreated) {
    // The log is opened first so the error can be found in it once it is closed.
    Logger::Get().OpenFile("save.log");
    const auto stack = stackOf(3, 4, PixelFormat::Raw16, twoSixteenBitFrames(), 24, 1);
    const auto e = exceptionOf([&] { stack->Save("no/such/folder/x.stack"); });
    EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
    // The message ends in a space after the path, and the same text must appear in the log.
    EXPECT_STREQ(e.what(), "Failed to create a file no/such/folder/x.stack ");
    Logger::Get().CloseFile();
    const Bytes log = readFile("save.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Failed to create a file no/such/folder/x.stack "),
              std::string::npos);
}

TEST(ImageStackFileTest, SavingAFrameWithoutPixelsIsRefused) {
    ImageStackImpl stack;
    stack.SetFramesRequired(1);
    // A default FrameCVImpl has no pixels to save.
    stack.Push(std::make_shared<iqs::FrameCVImpl>());
    const auto e = exceptionOf([&] { stack.Save("empty.stack"); });
    EXPECT_STREQ(e.what(), "Image stack buffer is empty");
}

TEST(ImageStackFileTest, StreamFormMatchesGoldenBytesAndReadsToItsEnd) {
    // The stream form puts a four-byte frame count (2) after the header: 16 + 4 + 48 = 68 bytes.
    const Bytes golden = header(4, 3, 16, 5) + Bytes{2, 0, 0, 0} + twoSixteenBitFrames();
    ASSERT_EQ(golden.size(), 68u);
    const auto stack = stackOf(3, 4, PixelFormat::Raw16, twoSixteenBitFrames(), 24, 5);
    {
        std::ofstream out("s.bin", std::ios::binary);
        // Marker bytes on both sides show that Save writes only the stack and Load stops exactly
        // at its end, leaving Y as the next byte.
        out.put('X');
        stack->Save(out);
        out.put('Y');
    }
    EXPECT_EQ(readFile("s.bin"), Bytes{'X'} + golden + Bytes{'Y'});

    std::ifstream in("s.bin", std::ios::binary);
    ASSERT_EQ(in.get(), 'X');
    ImageStackImpl loaded;
    loaded.Load(in);
    EXPECT_EQ(in.get(), 'Y');
    EXPECT_EQ(loaded.Size(), 2u);
    EXPECT_EQ(loaded.Serial(), 5u);
    // (3, 2) is pixel index 11 of frame 1, so 0x0100 + 11 = 0x010B.
    EXPECT_EQ(loaded.GetReadyMat(0).at<uint16_t>(3, 2), 0x010B);
}

TEST(ImageStackFileTest, MalformedStreamsAreRefusedAndLeaveTheStackUnchanged) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Bytes frame = filled(4, 1);  // 2 x 2 pixels, 8 bits
    // In the count field {0, 1, 0, 0} is 256. 0xFFFFFFFF is refused as more than 255, not as fewer
    // frames than its count, so the count limit is checked before frames are read. A count of 0 is
    // refused though a frame follows.
    const Case cases[] = {
        {"no count", header(2, 2, 8, 0), "Invalid image stack file: incomplete header"},
        {"bpp 0", header(2, 2, 0, 0) + Bytes{1, 0, 0, 0} + frame,
         "Invalid image stack file: unsupported bits per pixel"},
        {"count 0", header(2, 2, 8, 0) + Bytes{0, 0, 0, 0} + frame, "Invalid image stack file: no whole frame"},
        {"count 256", header(1, 1, 8, 0) + Bytes{0, 1, 0, 0} + filled(256),
         "Invalid image stack file: more than 255 frames"},
        {"count beyond the data", header(2, 2, 8, 0) + Bytes{3, 0, 0, 0} + frame + frame,
         "Invalid image stack file: fewer frames than its count"},
        {"huge count", header(2, 2, 8, 0) + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + frame,
         "Invalid image stack file: more than 255 frames"},
    };
    for (const Case& c : cases) {
        auto stack = loadedSentinel();
        writeFile("bad.bin", c.bytes);
        std::ifstream in("bad.bin", std::ios::binary);
        // Streams give the same messages as files, plus the checks on the count.
        const auto e = exceptionOf([&] { stack->Load(in); });
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic) << c.name;
        EXPECT_STREQ(e.what(), c.message) << c.name;
        expectSentinel(*stack, c.name);
    }
}

// What Load refuses is refused on saving, before an existing file is touched.
TEST(ImageStackFileTest, StacksThatCannotBeLoadedBackAreNotSaved) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ImageStackImpl>()> make;
        const char* message;
    };
    const Case cases[] = {
        {"no frames", [] { return std::make_shared<ImageStackImpl>(); }, "Cannot save an image stack without frames"},
        {"32-bit frames",
         [] {
             auto stack = std::make_shared<ImageStackImpl>();
             stack->SetFramesRequired(1);
             stack->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_32F, cv::Scalar(1.5))));
             return stack;
         },
         "Cannot save an image stack of 32 bits per pixel"},
    };
    // kept.stack is rewritten before each case; a refused Save must leave its three bytes as they
    // were.
    const Bytes kept = {1, 2, 3};
    for (const Case& c : cases) {
        writeFile("kept.stack", kept);
        const auto stack = c.make();
        const auto e = exceptionOf([&] { stack->Save("kept.stack"); });
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic) << c.name;
        EXPECT_STREQ(e.what(), c.message) << c.name;
        EXPECT_EQ(readFile("kept.stack"), kept) << c.name;
        std::ofstream stream("stream.bin", std::ios::binary);
        // The stream overload refuses with the same message as the file one.
        EXPECT_STREQ(exceptionOf([&] { stack->Save(stream); }).what(), c.message) << c.name;
    }
}

}  // namespace
