// Frame and image-stack exports: parameter records and their sizes, pixel copies, derived frames, stack frames.
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "sim/OfflineMeasurement.h"

namespace {

using objapitest::lastError;

// Adds one helper to the shared API fixture. It writes an 8-bit image with known values to disk
// and loads it through FrameLoad, so each pixel check below can predict its value from the row and
// column.
class ObjectApiFrameTest : public objapitest::ObjectApiTest {
protected:
    /// A registered 64 x 48 8-bit frame loaded from a PNG of a ramp (value = column * 3 + row).
    void* rampFrame() {
        // cv::Mat takes rows before columns, so this is 48 rows of 64 columns, which matches the
        // width 64 and height 48 that the params tests expect.
        cv::Mat ramp(48, 64, CV_8UC1);
        for (int r = 0; r < ramp.rows; ++r)
            for (int c = 0; c < ramp.cols; ++c) ramp.at<uint8_t>(r, c) = static_cast<uint8_t>(c * 3 + r);
        // The path is relative to the working directory, and the load below reads the same
        // relative path.
        EXPECT_TRUE(cv::imwrite("ramp.png", ramp));
        void* frame = make(CreateFrame);
        // EXPECT rather than ASSERT because gtest's ASSERT returns early and so cannot be used in
        // a helper that returns a value. -1 is the API's success code in every test here.
        EXPECT_EQ(FrameLoad(frame, "ramp.png"), -1) << lastError();
        return frame;
    }
};

TEST_F(ObjectApiFrameTest, EmptyFrameReportsZeroGeometryAndNoData) {
    void* frame = make(CreateFrame);
    FrameParams params;
    // Filling the record with 0xAB makes any field the call leaves untouched visible afterwards.
    std::memset(&params, 0xAB, sizeof params);
    // The size is in and out: the caller offers 28 bytes, the call fills those and answers the
    // record's full 32.
    uint32_t size = 28;
    ASSERT_EQ(FrameGetParams(frame, &params, &size), -1) << lastError();
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(params.width, 0u);
    EXPECT_EQ(params.height, 0u);
    EXPECT_EQ(params.bitsPerPixel, 0u);
    EXPECT_EQ(params.dataSize, 0u);
    // An empty frame has no pixel buffer, so data is null rather than a pointer to zero bytes.
    EXPECT_EQ(params.data, nullptr);
    EXPECT_EQ(params.minimum, 0);
    EXPECT_EQ(params.maximum, 0);
    EXPECT_EQ(params.unused, 0xABABABABu);  // bytes 28 to 31 are not written
}

TEST_F(ObjectApiFrameTest, ParamsRecordTooSmallWritesNothingAndKeepsTheText) {
    void* frame = rampFrame();
    // This sets a known error text before the call under test, so the check below can show that a
    // refused size leaves the text alone.
    FrameDestroy(nullptr);  // sets "Null pointer arg"
    FrameParams params;
    std::memset(&params, 0xAB, sizeof params);
    // 27 is one byte short of the 28 the empty-frame test shows are enough, so the call answers
    // 103 and leaves size as given.
    uint32_t size = 27;
    EXPECT_EQ(FrameGetParams(frame, &params, &size), 103);
    EXPECT_EQ(size, 27u);
    EXPECT_EQ(params.width, 0xABABABABu);
    EXPECT_EQ(lastError(), "Null pointer arg");
    // The lookup comes first.
    int unknown = 0;
    // A pointer that was never registered answers 102 even with the too-small size, so the handle
    // check runs before the size check.
    EXPECT_EQ(FrameGetParams(&unknown, &params, &size), 102);
}

TEST_F(ObjectApiFrameTest, ParamsDescribeTheFramesOwnPixels) {
    void* frame = rampFrame();
    FrameParams params{};
    uint32_t size = sizeof params;
    ASSERT_EQ(FrameGetParams(frame, &params, &size), -1) << lastError();
    EXPECT_EQ(params.width, 64u);
    EXPECT_EQ(params.height, 48u);
    EXPECT_EQ(params.bitsPerPixel, 8u);
    EXPECT_EQ(params.dataSize, 64u * 48u);
    ASSERT_NE(params.data, nullptr);
    const auto* pixels = static_cast<const uint8_t*>(params.data);
    // Rows are packed 64 bytes apart, so row 1, column 3 is index 67, and its value is 3 * 3 + 1 =
    // 10.
    EXPECT_EQ(pixels[1 * 64 + 3], 10);  // row 1, column 3
    // Means of 3 x 3 blocks inside the margin: between the ramp's extremes.
    EXPECT_GT(params.minimum, 0);
    EXPECT_LT(params.minimum, params.maximum);
    // 236 is the bottom-right pixel, and a mean of blocks inside the margin stays strictly below
    // it.
    EXPECT_LT(params.maximum, 63 * 3 + 47);

    // dataSize is 64 * 48 = 3072 bytes at 8 bits, the amount FrameGetDataBufferCopy writes for
    // this frame.
    std::vector<uint8_t> copy(params.dataSize);
    ASSERT_EQ(FrameGetDataBufferCopy(frame, copy.data()), -1);
    EXPECT_EQ(std::memcmp(copy.data(), pixels, copy.size()), 0);
}

TEST_F(ObjectApiFrameTest, SetDataBufferReplacesLeadingBytesAndRefusesTooMany) {
    void* frame = rampFrame();
    const uint8_t head[3] = {7, 8, 9};
    // Three bytes overwrite only the start of the buffer; the frame keeps its loaded size.
    ASSERT_EQ(FrameSetDataBuffer(frame, head, 3), -1) << lastError();
    FrameParams params{};
    uint32_t size = 32;
    ASSERT_EQ(FrameGetParams(frame, &params, &size), -1);
    const auto* pixels = static_cast<const uint8_t*>(params.data);
    EXPECT_EQ(pixels[0], 7);
    // Pixel 2 was 6 in the ramp (column 2) and now holds the written 9.
    EXPECT_EQ(pixels[2], 9);
    // Index 3 is row 0, column 3, which is 3 * 3 = 9 in the ramp, so its match with pixel 2 comes
    // from the values chosen, not from a write.
    EXPECT_EQ(pixels[3], 9);  // unchanged
    std::vector<uint8_t> tooMany(params.dataSize + 1, 1);
    // One byte more than dataSize (3073) is refused with code 3.
    EXPECT_EQ(FrameSetDataBuffer(frame, tooMany.data(), static_cast<uint32_t>(tooMany.size())), 3);
    EXPECT_EQ(lastError(), "Invalid data size");
}

TEST_F(ObjectApiFrameTest, CloneIsANewFrameThatOutlivesTheOriginal) {
    void* frame = rampFrame();
    void* clone = nullptr;
    ASSERT_EQ(FrameClone(frame, &clone), -1);
    EXPECT_NE(clone, frame);
    ASSERT_EQ(FrameDestroy(frame), -1);
    // A destroyed handle is no longer known, so it answers 102, the same code as a pointer that
    // was never registered.
    EXPECT_EQ(FrameDestroy(frame), 102);
    FrameParams params{};
    uint32_t size = 32;
    ASSERT_EQ(FrameGetParams(clone, &params, &size), -1);
    // The clone still reads the ramp value 10 after its source is gone.
    EXPECT_EQ(static_cast<const uint8_t*>(params.data)[1 * 64 + 3], 10);
    void* eight = nullptr;
    // The result is a new handle in eight. The ramp is already 8-bit, and size still holds 32 from
    // the previous answer.
    ASSERT_EQ(FrameGet8Bit(clone, &eight), -1);
    ASSERT_EQ(FrameGetParams(eight, &params, &size), -1);
    EXPECT_EQ(params.bitsPerPixel, 8u);
}

TEST_F(ObjectApiFrameTest, SubtractIsRefusedByEveryFrame) {
    void* frame = rampFrame();
    void* out = nullptr;
    // The same frame is given as both operands. It is refused with code 3, out stays null, and an
    // error text is set.
    EXPECT_EQ(FrameSubtract(frame, frame, &out), 3);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(lastError().empty());
}

TEST_F(ObjectApiFrameTest, SaveAndLoadRoundTripThroughAFile) {
    void* frame = rampFrame();
    ASSERT_EQ(FrameSave(frame, "copy.png"), -1) << lastError();
    // IMREAD_UNCHANGED keeps the single 8-bit channel, so at<uint8_t> reads the saved pixel
    // directly.
    const cv::Mat read = cv::imread("copy.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.cols, 64);
    EXPECT_EQ(read.at<uint8_t>(1, 3), 10);
    void* other = make(CreateFrame);
    // Only failure is checked here; the exact code is left open.
    EXPECT_NE(FrameLoad(other, "missing.png"), -1);
}

// Writes three constant 16-bit images (1000, 2000 and 3000), each 16 wide and 12 high, to a stack
// file under serial 4711, then loads that file into a new stack handle.
class ObjectApiImageStackTest : public objapitest::ObjectApiTest {
protected:
    /// A registered stack of three 16 x 12 images, loaded from a stack file.
    void* smallStack() {
        std::vector<cv::Mat> images;
        for (int i = 0; i < 3; ++i) images.push_back(cv::Mat(12, 16, CV_16UC1, cv::Scalar(1000 * (i + 1))));
        // The serial given here is what ImageStackGetParams later reports as serial.
        corvane_sim::MakeImageStack(images, 4711)->Save(std::string("small.stack"));
        void* stack = make(CreateImageStack);
        EXPECT_EQ(ImageStackLoad(stack, "small.stack"), -1) << lastError();
        return stack;
    }
};

// One row of the size table: the capacity offered, the size answered, and whether the reserved
// word gets written.
struct StackSizeCase {
    uint32_t given;
    uint32_t answered;
    bool reservedWritten;
};

class ObjectApiImageStackSizeTest : public ObjectApiImageStackTest,
                                    public ::testing::WithParamInterface<StackSizeCase> {};

TEST_P(ObjectApiImageStackSizeTest, RecordSizeDecidesTheReservedWord) {
    const StackSizeCase& c = GetParam();
    void* stack = smallStack();
    ImageStackParams params;
    // 0xCD marks bytes the call leaves untouched, so an unwritten reserved word reads 0xCDCDCDCD.
    std::memset(&params, 0xCD, sizeof params);
    uint32_t size = c.given;
    ASSERT_EQ(ImageStackGetParams(stack, &params, &size), -1) << lastError();
    // The answered size covers only what was written: 20 without the reserved word, 24 with it.
    EXPECT_EQ(size, c.answered);
    EXPECT_EQ(params.width, 16u);
    EXPECT_EQ(params.height, 12u);
    EXPECT_EQ(params.frameCount, 3u);
    EXPECT_EQ(params.serial, 4711u);
    EXPECT_EQ(params.reserved, c.reservedWritten ? 0u : 0xCDCDCDCDu);
}

// 20 is the exact minimum. 23 answers 20 because the reserved word does not fit. 24 and anything
// larger answer 24 and write the reserved word as 0.
INSTANTIATE_TEST_SUITE_P(Sizes, ObjectApiImageStackSizeTest,
                         ::testing::Values(StackSizeCase{20, 20, false}, StackSizeCase{23, 20, false},
                                           StackSizeCase{24, 24, true}, StackSizeCase{100, 24, true}),
                         [](const auto& info) { return "Given" + std::to_string(info.param.given); });

TEST_F(ObjectApiImageStackTest, RecordBelowTwentyBytesIsRefused) {
    void* stack = smallStack();
    ImageStackParams params{};
    uint32_t size = 19;
    // 19 is one below the 20-byte minimum, so the call answers 103 and leaves size unchanged.
    EXPECT_EQ(ImageStackGetParams(stack, &params, &size), 103);
    EXPECT_EQ(size, 19u);
}

TEST_F(ObjectApiImageStackTest, FrameIsTheStacksOwnAndKeepsItsHandle) {
    void* stack = smallStack();
    void* first = nullptr;
    void* again = nullptr;
    ASSERT_EQ(ImageStackFrame(stack, 1, &first), -1) << lastError();
    ASSERT_EQ(ImageStackFrame(stack, 1, &again), -1);
    // Asking for the same index twice hands back the same handle, not a new frame.
    EXPECT_EQ(first, again);
    const uint16_t marker = 0x1234;
    // Two bytes overwrite the first 16-bit pixel of frame 1, which held 2000.
    ASSERT_EQ(FrameSetDataBuffer(first, &marker, sizeof marker), -1);
    ASSERT_EQ(FrameDestroy(first), -1);
    // first and again are the same handle, so after one destroy the other is unknown.
    EXPECT_EQ(FrameDestroy(again), 102);  // one handle, ended once
    void* third = nullptr;
    // A handle is handed out again after the destroy, and the check below shows it still sees the
    // earlier write.
    ASSERT_EQ(ImageStackFrame(stack, 1, &third), -1);
    std::vector<uint16_t> pixels(16 * 12);
    ASSERT_EQ(FrameGetDataBufferCopy(third, pixels.data()), -1);
    EXPECT_EQ(pixels[0], marker);  // the change reached the stack's frame
    void* none = nullptr;
    // Index 3 equals the frame count, one past the last frame, so it answers 3 and none stays
    // null.
    EXPECT_EQ(ImageStackFrame(stack, 3, &none), 3);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ObjectApiImageStackTest, CloneSaveAndFrameDestroyOfAStack) {
    void* stack = smallStack();
    void* clone = nullptr;
    ASSERT_EQ(ImageStackClone(stack, &clone), -1) << lastError();
    EXPECT_NE(clone, stack);
    ASSERT_EQ(ImageStackSave(clone, "clone.stack"), -1) << lastError();
    void* reread = make(CreateImageStack);
    ASSERT_EQ(ImageStackLoad(reread, "clone.stack"), -1);
    ImageStackParams params{};
    uint32_t size = 20;
    ASSERT_EQ(ImageStackGetParams(reread, &params, &size), -1);
    EXPECT_EQ(params.frameCount, 3u);
    // Loading a missing file on an already loaded handle answers 3 and sets the error text.
    EXPECT_EQ(ImageStackLoad(reread, "missing.stack"), 3);
    EXPECT_EQ(lastError(), "Stack not found");
    // The destroy exports do not test the kind.
    EXPECT_EQ(FrameDestroy(stack), -1);
    // FrameDestroy has already ended the stack handle, so ImageStackDestroy finds it unknown.
    EXPECT_EQ(ImageStackDestroy(stack), 102);
}

}  // namespace
