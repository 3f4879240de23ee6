// Averager of image stacks: means, the rounding rule, mismatch messages in their order, clearing.
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "support/ErrorOf.h"
#include "support/UniformValue.h"

namespace {

using iqs::ImageStackAverageImpl;
using iqs::ImageStackImpl;

// A stack of matrix frames of \p type, frame i holding values[i] everywhere.
std::shared_ptr<ImageStackImpl> stackOf(const std::vector<double>& values, int type = CV_8U, int rows = 3,
                                        int cols = 4, unsigned serial = 0) {
    auto stack = std::make_shared<ImageStackImpl>();
    // Frames required is set before any Push to the number of values, so each value becomes
    // exactly one frame of the stack.
    stack->SetFramesRequired(unsigned(values.size()));
    stack->SetSerial(serial);
    // cv::Scalar(v) fills every pixel with v, saturated to the depth of type, so CV_8U would clip
    // 300 to 255 while CV_16U keeps it.
    for (double v : values) stack->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(rows, cols, type, cv::Scalar(v))));
    return stack;
}

// The value every pixel of a matrix holds, or -1 when they differ.
using iqs::test::uniformValue;

using iqs::test::genericErrorOf;

TEST(ImageStackAverageImplTest, MeansOfEightBitStacksAreSixteenBitFrames) {
    ImageStackAverageImpl average;
    // Only this first stack carries serial 4711; the second keeps the default 0, yet the result
    // reports 4711.
    average.Add(stackOf({10, 200}, CV_8U, 3, 4, 4711));
    average.Add(stackOf({12, 100}));
    const auto result = average.Get();
    // Size counts frames per stack (2), not stacks added, and BPP rises from 8 to 16 for the
    // means.
    EXPECT_EQ(result->Size(), 2u);
    EXPECT_EQ(result->BPP(), 16u);
    EXPECT_EQ(result->Width(), 4u);
    EXPECT_EQ(result->Height(), 3u);
    EXPECT_EQ(result->Serial(), 4711u);
    const cv::Mat first = result->GetReadyMat(0);
    EXPECT_EQ(first.type(), CV_16UC1);
    // Frame 0 means 10 and 12 to 11; frame 1 means 200 and 100 to 150.
    EXPECT_EQ(uniformValue(first), 11);
    EXPECT_EQ(uniformValue(result->GetReadyMat(1)), 150);
}

// Rounding rule: round(sum / stacks added) to the nearest integer, an exact half to the even neighbour.
TEST(ImageStackAverageImplTest, MeansRoundToNearestWithHalvesToEven) {
    struct Case {
        std::vector<double> values;  // one stack per value
        int mean;
    };
    const Case cases[] = {
        {{10, 10, 11}, 10},           // 10.33
        {{10, 11, 11}, 11},           // 10.67
        {{10, 11}, 10},               // 10.5: even neighbour below
        {{11, 12}, 12},               // 11.5: even neighbour above
        {{0, 0, 0, 1}, 0},            // 0.25
        {{1, 1, 1, 0}, 1},            // 0.75
        {{1, 1, 1, 2, 2, 2}, 2},      // 9 / 6 = 1.5
        {{2, 2, 2, 3, 3, 3}, 2},      // 15 / 6 = 2.5
    };
    for (const Case& c : cases) {
        ImageStackAverageImpl average;
        // Each value is its own one-frame stack, so the mean is the sum over the number of values,
        // e.g. {10, 10, 11} gives 31 / 3.
        for (double v : c.values) average.Add(stackOf({v}));
        // PrintToString names the failing case by its values.
        EXPECT_EQ(uniformValue(average.Get()->GetReadyMat(0)), c.mean) << testing::PrintToString(c.values);
    }
}

TEST(ImageStackAverageImplTest, PackedFramesAreWidenedAndFullValuesStay) {
    ImageStackAverageImpl packed;
    for (int i = 0; i < 2; ++i) {
        auto stack = std::make_shared<ImageStackImpl>();
        stack->SetFramesRequired(1);
        // Two 12-bit pixels 0x064 (100) per three bytes.
        char* data = new char[3]{0x06, 0x44, 0x06};
        stack->Push(std::make_shared<iqs::FrameFlyCapImpl>(2, 1, FlyCapture2::PixelFormat::Raw12, data));
        packed.Add(stack);
    }
    // Each 12-bit value 100 comes out as 1600, that is 100 * 16, and two equal stacks mean to the
    // same 1600.
    EXPECT_EQ(uniformValue(packed.Get()->GetReadyMat(0)), 1600);

    ImageStackAverageImpl full;
    // Three stacks at 65535 sum to 196605, past 16 bits, so the mean only stays 65535 if the sum
    // is held wider than a pixel.
    for (int i = 0; i < 3; ++i) full.Add(stackOf({65535}, CV_16U));
    EXPECT_EQ(uniformValue(full.Get()->GetReadyMat(0)), 65535);
}

TEST(ImageStackAverageImplTest, MismatchesAreReportedInOrderAndAddNothing) {
    struct Case {
        const char* name;
        std::shared_ptr<ImageStackImpl> stack;
        const char* message;
    };
    // The checks run in a fixed order: a stack off in both frame count and depth reports the
    // count, and one off in both depth and size reports the bits per pixel.
    const Case cases[] = {
        {"one frame more", stackOf({1, 1, 1}), "Failed to add a stack: frames count mismatch"},
        {"frames and depth", stackOf({1, 1, 1}, CV_16U, 5, 5), "Failed to add a stack: frames count mismatch"},
        {"16 bits after 8", stackOf({1, 1}, CV_16U), "Failed to add a stack: Bit-per-pixel mismatch"},
        {"depth and size", stackOf({1, 1}, CV_16U, 5, 5), "Failed to add a stack: Bit-per-pixel mismatch"},
        {"wider", stackOf({1, 1}, CV_8U, 3, 5), "Failed to add a stack: Dimmensions mismatch"},
        {"taller", stackOf({1, 1}, CV_8U, 4, 4), "Failed to add a stack: Dimmensions mismatch"},
    };
    for (const Case& c : cases) {
        ImageStackAverageImpl average;
        // Each case starts with a fresh averager, so a refused stack from an earlier case cannot
        // leak in.
        average.Add(stackOf({10, 20}));
        EXPECT_EQ(genericErrorOf([&] { average.Add(c.stack); }), c.message) << c.name;
        average.Add(stackOf({12, 22}));
        const auto result = average.Get();
        // A refused stack adds nothing: the means stay those of the two accepted stacks, (10 + 12)
        // / 2 = 11 and (20 + 22) / 2 = 21.
        EXPECT_EQ(uniformValue(result->GetReadyMat(0)), 11) << c.name;
        EXPECT_EQ(uniformValue(result->GetReadyMat(1)), 21) << c.name;
    }
}

TEST(ImageStackAverageImplTest, OnlyStacksOfFramesAreAccepted) {
    ImageStackAverageImpl average;
    // An HdrImageStackImpl is refused as not a stack of frames, while null gets its own message
    // without the prefix.
    EXPECT_EQ(genericErrorOf([&] { average.Add(std::make_shared<iqs::HdrImageStackImpl>()); }),
              "Failed to add a stack: not a stack of frames");
    EXPECT_EQ(genericErrorOf([&] { average.Add(nullptr); }), "stack must not be null");
    // Get before any Add fails, as there is nothing to mean.
    EXPECT_EQ(genericErrorOf([&] { average.Get(); }), "Failed to get an averaged image stack: no frames");
}

TEST(ImageStackAverageImplTest, ClearEmptiesAndAcceptsANewShape) {
    ImageStackAverageImpl average;
    average.Add(stackOf({10, 20}));
    average.Get();
    average.Clear();
    EXPECT_EQ(genericErrorOf([&] { average.Get(); }), "Failed to get an averaged image stack: no frames");
    // After Clear the earlier shape is forgotten: three 16-bit 5 x 6 frames are accepted though
    // the first stack held two 8-bit 3 x 4 frames.
    average.Add(stackOf({300, 400, 500}, CV_16U, 5, 6));
    const auto result = average.Get();
    EXPECT_EQ(result->Size(), 3u);
    EXPECT_EQ(result->Width(), 6u);
    // One stack alone is its own mean, so frame 2 stays 500.
    EXPECT_EQ(uniformValue(result->GetReadyMat(2)), 500);
}

TEST(ImageStackAverageImplTest, GetLeavesTheAveragerUnchanged) {
    ImageStackAverageImpl average;
    average.Add(stackOf({10}));
    average.Add(stackOf({20}));
    EXPECT_EQ(uniformValue(average.Get()->GetReadyMat(0)), 15);
    // A second Get gives the same mean, and Add after Get keeps counting: (10 + 20 + 30) / 3 = 20.
    EXPECT_EQ(uniformValue(average.Get()->GetReadyMat(0)), 15);
    average.Add(stackOf({30}));
    EXPECT_EQ(uniformValue(average.Get()->GetReadyMat(0)), 20);
}

// An empty stack fixes no shape: counted, it would halve every later mean. Refused first or later, it counts nothing.
TEST(ImageStackAverageImplTest, EmptyStackIsRefusedAndCountsNothing) {
    ImageStackAverageImpl average;
    const auto empty = std::make_shared<ImageStackImpl>();
    EXPECT_EQ(genericErrorOf([&] { average.Add(empty); }), "Failed to add a stack: the stack holds no frames");
    average.Add(stackOf({10}));
    EXPECT_EQ(genericErrorOf([&] { average.Add(empty); }), "Failed to add a stack: the stack holds no frames");
    average.Add(stackOf({12}));
    // (10 + 12) / 2 = 11; had either empty stack counted, the divisor would be 3 or 4 instead of
    // 2.
    EXPECT_EQ(uniformValue(average.Get()->GetReadyMat(0)), 11);
}

}  // namespace
