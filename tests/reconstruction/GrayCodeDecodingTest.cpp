// Gray-code decoding on tiny images: the table, binary images, stripe codes, jump and median checks, the offset and
// "offset.txt"; against hand-worked cases and a plain sequential reference on random inputs.
#include "reconstruction/GrayCodeDecoding.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "support/NonRegularFile.h"
#include "ReconstructionTestSupport.h"

namespace {

using iqs::decoding::ImageList;

// Inverse Gray code by the prefix XOR (independent of the table's construction).
unsigned InverseGray(unsigned gray) {
    unsigned binary = gray;
    for (unsigned shift = gray >> 1; shift != 0; shift >>= 1) binary ^= shift;
    return binary;
}

int Bits(int patternMode) { return patternMode == 3 ? 9 : 8; }

// Binary images whose accumulation gives \p sums (multiples of 4), one pixel per entry, in one row.
ImageList BinaryImagesFor(const std::vector<int>& sums, int patternMode, int rows = 1) {
    const int n = Bits(patternMode);
    const int top = n == 9 ? 10 : 9;
    const int columns = static_cast<int>(sums.size()) / rows;
    ImageList images;
    for (int k = 0; k < n; ++k) {
        cv::Mat bits(rows, columns, CV_8U);
        for (size_t i = 0; i < sums.size(); ++i) bits.ptr<uint8_t>()[i] = (sums[i] >> (top - k)) & 1;
        images.push_back(bits);
    }
    return images;
}

struct Sign {
    int sign;
    int base;
};
Sign SignOf(int offsetMode) {
    return offsetMode == 0 ? Sign{1, 0} : offsetMode == 1 ? Sign{-1, 911} : Sign{-1, 1919};
}

int ExpectedCode(int sum, int offsetMode) {
    const Sign s = SignOf(offsetMode);
    return std::max(0, s.sign * static_cast<int>(InverseGray(static_cast<unsigned>(sum))) + s.base);
}

cv::Mat Row(std::initializer_list<int> values, int type) {
    cv::Mat row(1, static_cast<int>(values.size()), type);
    int i = 0;
    for (int v : values) {
        if (type == CV_8U)
            row.at<uint8_t>(0, i++) = static_cast<uint8_t>(v);
        else
            row.at<uint16_t>(0, i++) = static_cast<uint16_t>(v);
    }
    return row;
}

using recontest::Values;

TEST(GrayCodeDecodingTest, TableDecodesEveryGrayCodeBelow2048AndNothingAbove) {
    const std::vector<uint16_t> table = iqs::decoding::MakeGrayToBinaryTable();
    ASSERT_EQ(table.size(), 65536u);
    for (unsigned gray = 0; gray < 65536; ++gray) {
        const unsigned expected = gray < 2048 ? InverseGray(gray) : 0;
        ASSERT_EQ(table[gray], expected) << gray;
    }
    EXPECT_EQ(table[512], 1023);  // Gray 1000000000
    EXPECT_EQ(table[3], 2);
}

TEST(GrayCodeDecodingTest, StripeCodeConstantsPerOffsetMode) {
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(0).sign, 1);
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(0).base, 0);
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(1).sign, -1);
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(1).base, 911);
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(2).sign, -1);
    EXPECT_EQ(iqs::decoding::StripeCodeConstantsFor(2).base, 1919);
    EXPECT_THROW(iqs::decoding::StripeCodeConstantsFor(3), iqs::ExceptionImpl);
    EXPECT_EQ(iqs::decoding::GrayCodeImageCount(2), 8);
    EXPECT_EQ(iqs::decoding::GrayCodeImageCount(3), 9);
}

// A pixel counts as 1 when it reaches the mean of bright and dark (rounded up); masked pixels are 0.
TEST(GrayCodeDecodingTest, BinaryImagesAgainstTheMeanOfBrightAndDark) {
    struct Case {
        int bright, dark, gray, mask, bit;
    };
    const std::vector<Case> cases{
        {100, 51, 76, 1, 1},          // threshold (100 + 51 + 1) / 2 = 76: equal counts as 1
        {100, 51, 75, 1, 0},
        {100, 50, 75, 1, 1},          // (151) / 2 = 75
        {65535, 65535, 65535, 1, 1},  // no 16-bit overflow in the sum
        {65535, 65535, 65534, 1, 0},
        {20, 30, 25, 1, 1},           // dark brighter than bright: still the mean
        {100, 51, 1000, 0, 0},        // outside the mask
        {0, 0, 0, 1, 1},
    };
    const int n = static_cast<int>(cases.size());
    ImageList stack(12);
    for (auto& image : stack) image = cv::Mat::zeros(1, n, CV_16U);
    cv::Mat mask(1, n, CV_8U);
    for (int i = 0; i < n; ++i) {
        stack[0].at<uint16_t>(0, i) = static_cast<uint16_t>(cases[i].bright);
        stack[1].at<uint16_t>(0, i) = static_cast<uint16_t>(cases[i].dark);
        for (int g = 2; g < 11; ++g) stack[g].at<uint16_t>(0, i) = static_cast<uint16_t>(cases[i].gray);
        mask.at<uint8_t>(0, i) = static_cast<uint8_t>(cases[i].mask);
    }
    for (int mode : {2, 3}) {
        const ImageList binary = iqs::decoding::ThreatBinaryImage(stack, mask, mode, 3);
        ASSERT_EQ(static_cast<int>(binary.size()), Bits(mode));
        for (const cv::Mat& bits : binary) {
            ASSERT_EQ(bits.type(), CV_8UC1);
            for (int i = 0; i < n; ++i) EXPECT_EQ(bits.at<uint8_t>(0, i), cases[i].bit) << "mode " << mode << " case " << i;
        }
    }
    // Each binary image belongs to its own stack image.
    stack[5].at<uint16_t>(0, 0) = 0;
    EXPECT_EQ(iqs::decoding::ThreatBinaryImage(stack, mask, 2, 1)[3].at<uint8_t>(0, 0), 0);
    EXPECT_EQ(iqs::decoding::ThreatBinaryImage(stack, mask, 2, 1)[2].at<uint8_t>(0, 0), 1);
}

TEST(GrayCodeDecodingTest, BinaryImagesNeedTheGrayCodeImages) {
    ImageList stack(10, cv::Mat::zeros(2, 2, CV_16U));
    const cv::Mat mask = cv::Mat::ones(2, 2, CV_8U);
    EXPECT_NO_THROW(iqs::decoding::ThreatBinaryImage(stack, mask, 2, 1));
    EXPECT_THROW(iqs::decoding::ThreatBinaryImage(stack, mask, 3, 1), std::out_of_range);
    stack.resize(9);
    EXPECT_THROW(iqs::decoding::ThreatBinaryImage(stack, mask, 2, 1), std::out_of_range);
}

struct DecodeCase {
    int patternMode;
    int offsetMode;
    int sum;  // accumulated Gray bits
    int code;
};

// Worked by hand: Gray 1000000000 (sum 512) is 1023; Gray 100 (sum 4) is 7; the descending modes clamp at 0.
TEST(GrayCodeDecodingTest, StripeCodesOfHandWorkedSums) {
    const std::vector<DecodeCase> cases{
        {2, 0, 512, 1023}, {2, 1, 512, 0},     {2, 2, 512, 896}, {2, 0, 0, 0},      {2, 1, 0, 911},
        {2, 2, 0, 1919},   {2, 0, 4, 7},       {2, 1, 4, 904},   {2, 0, 1020, 680}, {3, 0, 1024, 2047},
        {3, 2, 1024, 0},   {3, 2, 2044, 552},  {3, 1, 4, 904},   {3, 0, 12, 8},     {2, 1, 12, 903},
    };
    const std::vector<uint16_t> table = iqs::decoding::MakeGrayToBinaryTable();
    for (const DecodeCase& c : cases) {
        ASSERT_EQ(c.code, ExpectedCode(c.sum, c.offsetMode)) << "the case itself is wrong: sum " << c.sum;
        const ImageList binary = BinaryImagesFor({c.sum}, c.patternMode);
        cv::Mat gc;
        iqs::decoding::DecodeStripeCodes(binary, table, c.patternMode, c.offsetMode, cv::Mat::ones(1, 1, CV_8U), gc, 1);
        EXPECT_EQ(gc.at<uint16_t>(0, 0), c.code) << "mode " << c.patternMode << "/" << c.offsetMode << " sum " << c.sum;
    }
}

TEST(GrayCodeDecodingTest, PixelsOutsideTheMaskDecodeToZero) {
    const std::vector<uint16_t> table = iqs::decoding::MakeGrayToBinaryTable();
    const ImageList binary = BinaryImagesFor({512, 512, 4}, 2);
    cv::Mat gc;
    iqs::decoding::DecodeStripeCodes(binary, table, 2, 0, Row({1, 0, 1}, CV_8U), gc, 2);
    EXPECT_EQ(Values(gc), (std::vector<int>{1023, 0, 7}));
}

struct MaskCase {
    const char* name;
    std::vector<int> codes;
    std::vector<int> maskIn;
    std::vector<int> maskOut;
};

// Pixel order is row-major; the code before a pixel outside the mask counts as 0 (the image holds 0 there).
TEST(GrayCodeDecodingTest, JumpCheckCases) {
    const std::vector<MaskCase> cases{
        {"a step of 8 passes, 9 does not", {7, 15, 16, 25}, {1, 1, 1, 1}, {1, 1, 1, 0}},
        {"after a masked pixel: code 8 stays", {0, 8}, {0, 1}, {0, 1}},
        {"after a masked pixel: code 9 leaves", {0, 9}, {0, 1}, {0, 0}},
        {"decreases of any size pass", {1023, 0, 900, 5}, {1, 1, 1, 1}, {1, 1, 0, 1}},
        {"the first pixel is never checked", {500, 500}, {1, 1}, {1, 1}},
        {"a removed pixel still counts with its code", {100, 105, 110}, {0, 1, 1}, {0, 0, 1}},
        {"pixels outside the mask stay outside", {0, 0, 50}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const MaskCase& c : cases) {
        cv::Mat gc(1, static_cast<int>(c.codes.size()), CV_16U);
        cv::Mat mask(1, static_cast<int>(c.codes.size()), CV_8U);
        for (size_t i = 0; i < c.codes.size(); ++i) {
            gc.at<uint16_t>(0, static_cast<int>(i)) = static_cast<uint16_t>(c.maskIn[i] ? c.codes[i] : 0);
            mask.at<uint8_t>(0, static_cast<int>(i)) = static_cast<uint8_t>(c.maskIn[i]);
        }
        const cv::Mat before = gc.clone();
        iqs::decoding::ApplyJumpCheck(gc, mask, 2);
        EXPECT_EQ(Values(mask), c.maskOut) << c.name;
        EXPECT_EQ(cv::norm(gc, before, cv::NORM_INF), 0.0) << c.name;
    }
}

// The previous pixel of a row's first pixel is the last pixel of the row above.
TEST(GrayCodeDecodingTest, JumpCheckWrapsToThePreviousRow) {
    cv::Mat gc = (cv::Mat_<uint16_t>(2, 3) << 5, 6, 7, 16, 17, 18);
    cv::Mat mask = cv::Mat::ones(2, 3, CV_8U);
    iqs::decoding::ApplyJumpCheck(gc, mask, 1);
    EXPECT_EQ(Values(mask), (std::vector<int>{1, 1, 1, 0, 1, 1}));
    gc.at<uint16_t>(0, 2) = 8;
    mask.setTo(1);
    iqs::decoding::ApplyJumpCheck(gc, mask, 1);
    EXPECT_EQ(Values(mask), (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

// A code 11 away from its 3 x 3 median leaves the mask, 10 away stays.
TEST(GrayCodeDecodingTest, MedianCheckCases) {
    struct Case {
        int centre;
        int maskOut;
    };
    for (const Case& c : {Case{110, 1}, Case{111, 0}, Case{90, 1}, Case{89, 0}}) {
        cv::Mat gc(3, 3, CV_16U, cv::Scalar(100));
        gc.at<uint16_t>(1, 1) = static_cast<uint16_t>(c.centre);
        cv::Mat mask = cv::Mat::zeros(3, 3, CV_8U);
        mask.at<uint8_t>(1, 1) = 1;
        iqs::decoding::ApplyMedianCheck(gc, mask, 0, 1);
        EXPECT_EQ(mask.at<uint8_t>(1, 1), c.maskOut) << c.centre;
        EXPECT_EQ(gc.at<uint16_t>(1, 1), c.centre);
        // Pixels outside the mask are neither checked nor given the offset.
        EXPECT_EQ(cv::countNonZero(mask) - mask.at<uint8_t>(1, 1), 0);
    }
    // The border is replicated: a corner's median comes from itself and its three neighbours, repeated.
    cv::Mat gc = (cv::Mat_<uint16_t>(3, 3) << 40, 0, 0, 0, 0, 0, 0, 0, 0);
    cv::Mat mask = cv::Mat::ones(3, 3, CV_8U);
    iqs::decoding::ApplyMedianCheck(gc, mask, 0, 1);
    EXPECT_EQ(mask.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(cv::countNonZero(mask), 8);
}

// The offset goes to every pixel in the mask when the check begins, passed or not; a sum outside 0..65535 takes
// the pixel out of the mask and leaves its code.
TEST(GrayCodeDecodingTest, OffsetCases) {
    struct Case {
        const char* name;
        int code;
        int offset;
        int codeOut;
        int maskOut;
    };
    const std::vector<Case> cases{
        {"added", 100, 12, 112, 1},
        {"negative", 100, -40, 60, 1},
        {"to zero", 100, -100, 0, 1},
        {"below zero", 100, -101, 100, 0},
        {"to the top", 65435, 100, 65535, 1},
        {"beyond the top", 65436, 100, 65436, 0},
        {"huge", 0, 2147483647, 0, 0},
        {"huge negative", 5, -2147483647 - 1, 5, 0},
    };
    for (const Case& c : cases) {
        cv::Mat gc(3, 3, CV_16U, cv::Scalar(c.code));
        cv::Mat mask = cv::Mat::ones(3, 3, CV_8U);
        iqs::decoding::ApplyMedianCheck(gc, mask, c.offset, 2);
        EXPECT_EQ(gc.at<uint16_t>(1, 1), c.codeOut) << c.name;
        EXPECT_EQ(mask.at<uint8_t>(1, 1), c.maskOut) << c.name;
    }
    // A pixel that fails the median check still gets the offset.
    cv::Mat gc(3, 3, CV_16U, cv::Scalar(100));
    gc.at<uint16_t>(1, 1) = 200;
    cv::Mat mask = cv::Mat::ones(3, 3, CV_8U);
    iqs::decoding::ApplyMedianCheck(gc, mask, 12, 1);
    EXPECT_EQ(mask.at<uint8_t>(1, 1), 0);
    EXPECT_EQ(gc.at<uint16_t>(1, 1), 212);
    EXPECT_EQ(gc.at<uint16_t>(0, 0), 112);
}

// The whole decoding as written: one sequential pass per step over the pixels, median by sorting the replicated
// neighbourhood.
struct ReferenceResult {
    std::vector<int> gc;
    std::vector<int> mask;
};
ReferenceResult ReferenceDecode(const std::vector<int>& sums, std::vector<int> mask, int rows, int columns,
                                int patternMode, int offsetMode, int offset) {
    const int pixels = rows * columns;
    std::vector<int> g(static_cast<size_t>(pixels), 0);
    for (int i = 0; i < pixels; ++i)
        if (mask[i]) g[i] = ExpectedCode(sums[i], offsetMode);
    if (patternMode == 2)
        for (int i = 1; i < pixels; ++i)
            if (mask[i] && g[i] - g[i - 1] > 8) mask[i] = 0;
    std::vector<int> median(static_cast<size_t>(pixels));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            std::vector<int> window;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int rr = std::clamp(r + dr, 0, rows - 1);
                    const int cc = std::clamp(c + dc, 0, columns - 1);
                    window.push_back(g[rr * columns + cc]);
                }
            std::sort(window.begin(), window.end());
            median[r * columns + c] = window[4];
        }
    for (int i = 0; i < pixels; ++i) {
        if (!mask[i]) continue;
        mask[i] = std::abs(g[i] - median[i]) <= 10 ? 1 : 0;
        const long long sum = static_cast<long long>(g[i]) + offset;
        if (sum < 0 || sum > 65535)
            mask[i] = 0;
        else
            g[i] = static_cast<int>(sum);
    }
    return {g, mask};
}

TEST(GrayCodeDecodingTest, MatchesASequentialReferenceOnRandomImages) {
    std::mt19937 random(20240611);
    const std::vector<uint16_t> table = iqs::decoding::MakeGrayToBinaryTable();
    for (int trial = 0; trial < 60; ++trial) {
        const int patternMode = trial % 2 == 0 ? 2 : 3;
        const int offsetMode = (trial / 2) % 3;
        const int rows = 3 + trial % 5;
        const int columns = 4 + trial % 7;
        const int offsets[] = {0, 12, -30, 64000, -900};
        const int offset = offsets[trial % 5];
        const int largest = patternMode == 2 ? 255 : 511;
        // Smooth codes with random disturbances, so that the checks both keep and remove pixels.
        std::vector<int> sums(static_cast<size_t>(rows * columns));
        std::vector<int> mask(sums.size());
        int stripe = static_cast<int>(random() % 50);
        for (size_t i = 0; i < sums.size(); ++i) {
            if (random() % 3 == 0) stripe = std::min(largest, stripe + static_cast<int>(random() % 3));
            int value = stripe;
            if (random() % 9 == 0) value = static_cast<int>(random() % (largest + 1));
            value = std::clamp(value, 0, largest);
            sums[i] = static_cast<int>((value ^ (value >> 1)) * 4);
            mask[i] = random() % 6 == 0 ? 0 : 1 + static_cast<int>(random() % 2) * 254;
        }
        cv::Mat maskImage(rows, columns, CV_8U);
        for (size_t i = 0; i < mask.size(); ++i) maskImage.ptr<uint8_t>()[i] = static_cast<uint8_t>(mask[i]);
        // The binary images are 0 outside the mask, as ThreatBinaryImage makes them.
        std::vector<int> maskedSums = sums;
        for (size_t i = 0; i < sums.size(); ++i)
            if (!mask[i]) maskedSums[i] = 0;
        cv::Mat gc;
        const iqs::decoding::GrayCodeOptions options{patternMode, offsetMode, offset, 1 + trial % 4};
        iqs::decoding::GenerateGCImage(BinaryImagesFor(maskedSums, patternMode, rows), table, options, maskImage, gc);
        const ReferenceResult expected = ReferenceDecode(sums, mask, rows, columns, patternMode, offsetMode, offset);
        ASSERT_EQ(Values(gc), expected.gc) << "trial " << trial;
        ASSERT_EQ(Values(maskImage), expected.mask) << "trial " << trial;
    }
}

TEST(GrayCodeDecodingTest, ParseOffsetTextCases) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    const std::vector<Case> cases{
        {"12", 12},
        {"12 whatever follows", 12},
        {"12abc", 12},
        {" \t\n-7\n", -7},
        {"+3", 3},
        {"0x10", 0},
        {"1,000", 1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"abc 12", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"+ 3", std::nullopt},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(iqs::decoding::ParseOffsetText(in), c.value) << '"' << c.text << '"';
    }
}

// "offset.txt" in the working directory overrides the setting's offset; an unusable file is ignored.
TEST(GrayCodeDecodingTest, OffsetFileOverridesTheSetting) {
    std::filesystem::remove(iqs::decoding::kOffsetFileName);
    EXPECT_EQ(iqs::decoding::GrayCodeOffset(6), 6);
    struct Case {
        const char* content;
        int offset;
    };
    for (const Case& c : {Case{"12 and a comment", 12}, Case{"-4", -4}, Case{"abc", 6}, Case{"", 6},
                          Case{"123456789012", 6}}) {
        {
            std::ofstream file(iqs::decoding::kOffsetFileName, std::ios::trunc);
            file << c.content;
        }
        EXPECT_EQ(iqs::decoding::GrayCodeOffset(6), c.offset) << c.content;
    }
    std::filesystem::remove(iqs::decoding::kOffsetFileName);
    // A directory of that name cannot be read as a number either.
    std::filesystem::create_directory(iqs::decoding::kOffsetFileName);
    EXPECT_EQ(iqs::decoding::GrayCodeOffset(6), 6);
    std::filesystem::remove(iqs::decoding::kOffsetFileName);
}

// A FIFO of that name is no file to read: the run takes the setting's offset instead of waiting for a writer.
TEST(GrayCodeDecodingTest, OffsetFifoIsIgnoredWithoutBlocking) {
    const iqs::test::Fifo fifo(iqs::decoding::kOffsetFileName);
    int offset = 0;
    EXPECT_FALSE(fifo.readWithin([&] { offset = iqs::decoding::GrayCodeOffset(6); }));
    EXPECT_EQ(offset, 6);
}

}  // namespace
