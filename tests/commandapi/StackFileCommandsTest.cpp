// Image-stack file commands on an offline connection: names, PNG frames, missing objects and files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "corvane/CorvaneApi.h"
#include "sim/PixelPacking.h"
#include "support/FileBytes.h"

namespace {

using iqs::test::writeData;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

using iqs::test::le32;

/// A ".stack" file of \p frames 2 x 3 8-bit frames; frame k holds k + 1 + pixel index.
Bytes stackFile(uint32_t frames) {
    // The header is four little-endian 32-bit words: 2 rows, 3 columns, 8 bits per pixel, and a
    // fourth word of 11, which every stack file built in these tests also carries.
    Bytes out;
    le32(out, 2);
    le32(out, 3);
    le32(out, 8);
    le32(out, 11);
    // Byte i of frame k is k + 1 + i, so frame 0 holds 1..6 and frame 15 holds 16..21; each value
    // fits in a byte, and no two frames are equal.
    for (uint32_t k = 0; k < frames; ++k)
        for (uint8_t i = 0; i < 6; ++i) out.push_back(uint8_t(k + 1 + i));
    return out;
}

using StackFileCommandsTest = iqs::test::OfflineConnectionTest;

// With no stack loaded, each save returns NoImageStack and creates no file, so the working folder
// stays empty.
TEST_F(StackFileCommandsTest, SavesWithoutStackReportNoStackAndWriteNothing) {
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=s"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SaveImageStackPNG=p"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=h"), CommandApiResult_NoImageStack);
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(StackFileCommandsTest, GivenNameIsUsedExactlyAndTheEmptyNameEndsInStack) {
    writeFile("in.stack", stackFile(2));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    // The name is used as given, with no extension added, and the saved bytes equal the loaded
    // file.
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=s"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("s"), stackFile(2));
    // An empty name makes the command pick its own name; the loop below finds exactly one file
    // starting with "Stack_" and ending in ".stack". Neither "in.stack" nor "s" matches that
    // pattern.
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack="), CommandApiResult_Ok);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("Stack_", 0) == 0 && entry.path().extension() == ".stack") {
            ++found;
            EXPECT_EQ(readFile(entry.path().string()), stackFile(2));
        }
    EXPECT_EQ(found, 1);
    // A path into a folder that does not exist is reported as NullArgument.
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=missing/s"), CommandApiResult_NullArgument);
}

TEST_F(StackFileCommandsTest, SixteenFramesGiveSixteenPngFiles) {
    writeFile("in.stack", stackFile(16));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    // Frames are written as p_0.png upward. Pixel (1, 2) of a 2 x 3 frame is pixel index 5, so
    // frame i holds i + 1 + 5 there; for example, frame 15 holds 21.
    EXPECT_EQ(writeData(handle_, "SaveImageStackPNG=p"), CommandApiResult_Ok);
    for (int i = 0; i < 16; ++i) {
        const cv::Mat image = cv::imread("p_" + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty()) << i;
        EXPECT_EQ(image.at<uint8_t>(1, 2), i + 1 + 5) << i;
    }
    // Sixteen frames give exactly sixteen files, the last being p_15.png.
    EXPECT_FALSE(std::filesystem::exists("p_16.png"));
}

// Each image goes into its PNG as the stack holds it: 12-bit images (packed in the stack file as the cameras send
// them) as 16-bit PNGs of each value shifted up by four bits (multiples of 16, 4095 written as 65520), 8-bit and
// 16-bit images at their own depth with their own values.
TEST_F(StackFileCommandsTest, PngsHoldTwelveBitValuesShiftedUpByFourAndOtherDepthsAsTheyAre) {
    struct Case {
        uint32_t bits;
        int maximum;       // the largest value of the depth
        int pngType;
        double pngFactor;  // PNG value per image value
    };
    // The 12-bit factor of 16 takes the maximum 4095 to 65520, which still fits in a 16-bit PNG.
    const Case cases[] = {{12, 4095, CV_16UC1, 16.0}, {8, 255, CV_8UC1, 1.0}, {16, 65535, CV_16UC1, 1.0}};
    constexpr int kRows = 4;
    constexpr int kColumns = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes file;
        le32(file, kRows);
        le32(file, kColumns);
        le32(file, c.bits);
        le32(file, 11);
        std::vector<cv::Mat> frames;
        for (int k = 0; k < 2; ++k) {
            cv::Mat values(kRows, kColumns, CV_16U);
            for (int i = 0; i < kRows * kColumns; ++i)
                values.at<uint16_t>(i / kColumns, i % kColumns) = uint16_t((i * 2683 + k * 1000) % (c.maximum + 1));
            // The last pixel is forced to the depth's maximum so that the top of the range is
            // always checked.
            values.at<uint16_t>(kRows - 1, kColumns - 1) = uint16_t(c.maximum);
            cv::Mat narrow;
            values.convertTo(narrow, CV_8U);  // exact: the 8-bit case's values are at most 255
            const std::vector<uint8_t> pixels = c.bits == 12 ? sim::packRaw12(values, sim::Raw12Source::Plain)
                                                : c.bits == 16 ? sim::packRaw16(values)
                                                               : sim::packRaw8(narrow);
            file.insert(file.end(), pixels.begin(), pixels.end());
            frames.push_back(values);
        }
        writeFile("in.stack", file);
        ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SaveImageStackPNG=p"), CommandApiResult_Ok);
        for (size_t k = 0; k < frames.size(); ++k) {
            const cv::Mat image = cv::imread("p_" + std::to_string(k) + ".png", cv::IMREAD_UNCHANGED);
            ASSERT_EQ(image.type(), c.pngType) << k;
            cv::Mat expected;
            // The expected image is scaled by the case's factor, and an infinity norm of 0 means
            // every pixel matches exactly.
            frames[k].convertTo(expected, c.pngType, c.pngFactor);
            EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << k;
        }
    }
}

TEST_F(StackFileCommandsTest, MissingFilesAreReportedAndKeepTheStacks) {
    writeFile("in.stack", stackFile(2));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    // A load of a missing file fails with NullArgument, and a 10-byte file (shorter than the
    // 16-byte header) fails with Exception. Saving afterwards still reproduces in.stack, so no
    // failed load replaced the stack.
    EXPECT_EQ(writeData(handle_, "SetLoadImageStack=missing.stack"), CommandApiResult_NullArgument);
    EXPECT_EQ(writeData(handle_, "SetLoadHDRImageStack=missing.hdrstack"), CommandApiResult_NullArgument);
    writeFile("bad.stack", Bytes(10, 0));
    EXPECT_EQ(writeData(handle_, "SetLoadImageStack=bad.stack"), CommandApiResult_Exception);
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=kept"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("kept"), stackFile(2));
}

}  // namespace

namespace {

using ResultFileCommandsTest = iqs::test::OfflineConnectionTest;

// Each result save returns NoImageStack when nothing has been loaded, and leaves the folder empty.
TEST_F(ResultFileCommandsTest, WithoutResultsNothingIsWritten) {
    EXPECT_EQ(writeData(handle_, "SaveConfidenceImage=c"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SaveTIFF=t.tif"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SaveCameraImage=i.png"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SavePointCloud=p.txt"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SaveZMap=z.png"), CommandApiResult_NoImageStack);
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

}  // namespace

namespace {

TEST_F(StackFileCommandsTest, StackListWithoutCountLoadsNoStack) {
    // A missing list file is reported as NullArgument.
    EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=missing.txt"), CommandApiResult_NullArgument);
    // A first line with an empty count, or with a key other than nrStacks, is accepted but loads
    // nothing, so no list.txt.sta is written.
    for (const char* first : {"nrStacks=\n", "other=2\n"}) {
        std::ofstream("list.txt") << first << "100\nin.stack\n";
        EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Ok) << first;
        EXPECT_FALSE(std::filesystem::exists("list.txt.sta"));
    }
    // A count that is not a number makes the command fail with Exception.
    std::ofstream("list.txt") << "nrStacks=x\n";
    EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Exception);
}

}  // namespace
