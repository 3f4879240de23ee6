// Image-stack file commands on an offline connection: names, PNG frames, missing objects and files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "CommandApiTestSupport.h"
#include "corvane/CorvaneApi.h"
#include "support/FileBytes.h"

namespace {

using iqs::test::writeData;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

using iqs::test::le32;

/// A ".stack" file of \p frames 2 x 3 8-bit frames; frame k holds k + 1 + pixel index.
Bytes stackFile(uint32_t frames) {
    Bytes out;
    le32(out, 2);
    le32(out, 3);
    le32(out, 8);
    le32(out, 11);
    for (uint32_t k = 0; k < frames; ++k)
        for (uint8_t i = 0; i < 6; ++i) out.push_back(uint8_t(k + 1 + i));
    return out;
}

using StackFileCommandsTest = iqs::test::OfflineConnectionTest;

TEST_F(StackFileCommandsTest, SavesWithoutStackReportNoStackAndWriteNothing) {
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=s"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SaveImageStackPNG=p"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=h"), CommandApiResult_NoImageStack);
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(StackFileCommandsTest, GivenNameIsUsedExactlyAndTheEmptyNameEndsInStack) {
    writeFile("in.stack", stackFile(2));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=s"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("s"), stackFile(2));
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack="), CommandApiResult_Ok);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("Stack_", 0) == 0 && entry.path().extension() == ".stack") {
            ++found;
            EXPECT_EQ(readFile(entry.path().string()), stackFile(2));
        }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=missing/s"), CommandApiResult_NullArgument);
}

TEST_F(StackFileCommandsTest, SixteenFramesGiveSixteenPngFiles) {
    writeFile("in.stack", stackFile(16));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SaveImageStackPNG=p"), CommandApiResult_Ok);
    for (int i = 0; i < 16; ++i) {
        const cv::Mat image = cv::imread("p_" + std::to_string(i) + ".png", cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty()) << i;
        EXPECT_EQ(image.at<uint8_t>(1, 2), i + 1 + 5) << i;
    }
    EXPECT_FALSE(std::filesystem::exists("p_16.png"));
}

TEST_F(StackFileCommandsTest, MissingFilesAreReportedAndKeepTheStacks) {
    writeFile("in.stack", stackFile(2));
    ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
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
    EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=missing.txt"), CommandApiResult_NullArgument);
    for (const char* first : {"nrStacks=\n", "other=2\n"}) {
        std::ofstream("list.txt") << first << "100\nin.stack\n";
        EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Ok) << first;
        EXPECT_FALSE(std::filesystem::exists("list.txt.sta"));
    }
    std::ofstream("list.txt") << "nrStacks=x\n";
    EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Exception);
}

}  // namespace
