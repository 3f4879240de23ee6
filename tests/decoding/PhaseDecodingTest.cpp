// Phase, combination, monotony check and confidence on small hand-made images.
#include "reconstruction/PhaseDecoding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "sim/ReferenceDecoder.h"

namespace {

namespace decoding = iqs::decoding;
using decoding::ImageList;

constexpr double kPi = 3.14159265358979323846;

// A stack of \p count rows x cols images, all \p value.
ImageList Stack(size_t count, int rows, int cols, uint16_t value = 0) {
    // Each image is a CV_16U of the given size and value. The tests below put the bright image at
    // index 0, the dark one at 1 and the phase images from index 12 on, so a stack of 16 holds
    // four phase images and one of 28 holds sixteen.
    ImageList stack;
    for (size_t i = 0; i < count; ++i) stack.emplace_back(rows, cols, CV_16U, cv::Scalar(value));
    return stack;
}

// A mask in which every pixel is measured.
cv::Mat Ones(int rows, int cols) { return cv::Mat(rows, cols, CV_8U, cv::Scalar(1)); }


TEST(PhaseAngleTest, AgreesWithAtan2EverywhereAndOnZeros) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> wide(-1.0e6f, 1.0e6f);
    std::uniform_int_distribution<int> small(-40, 40);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        // Odd i draw y from the wide range and i divisible by 3 draws x from the small integers,
        // so every sixth draw pairs two small integers, zeros and exact ties among them.
        const float y = i % 2 ? wide(random) : static_cast<float>(small(random));
        const float x = i % 3 ? wide(random) : static_cast<float>(small(random));
        const double exact = std::atan2(double{y}, double{x});
        worst = std::max(worst, std::abs(static_cast<double>(decoding::PhaseAngle(y, x)) - exact));
    }
    // The bound is on the worst absolute error against double-precision atan2; near ±pi one float
    // step is about 2.4e-7.
    EXPECT_LT(worst, 4e-7);
    // Equality alone cannot tell -0 from +0, since they compare equal, so the sign bit is checked
    // as well for every pair of signed zeros and ones.
    for (const float y : {0.0f, -0.0f, 1.0f, -1.0f})
        for (const float x : {0.0f, -0.0f, 1.0f, -1.0f}) {
            EXPECT_EQ(decoding::PhaseAngle(y, x), std::atan2(y, x)) << y << " " << x;
            EXPECT_EQ(std::signbit(decoding::PhaseAngle(y, x)), std::signbit(std::atan2(y, x))) << y << " " << x;
        }
}

TEST(CalcPhaseTest, FourStepsGiveAtanOfDifferencesInsideTheMask) {
    ImageList stack = Stack(16, 1, 2);
    const uint16_t values[4] = {30, 10, 20, 40};
    for (int k = 0; k < 4; ++k) stack[12 + k].setTo(values[k]);
    cv::Mat mask = Ones(1, 2);
    // The second pixel is left out of the mask, and its phase must come out 0 in the freshly
    // allocated output.
    mask.at<uint8_t>(0, 1) = 0;
    cv::Mat phase;
    decoding::CalcPhase(stack, mask, false, decoding::PhaseTables::Make(), 1, phase);
    ASSERT_EQ(phase.type(), CV_32F);
    // Images 12..15 hold 30, 10, 20, 40, so the phase is atan2(I1 - I3, I0 - I2) = atan2(10 - 40,
    // 30 - 20) = atan2(-30, 10).
    EXPECT_NEAR(phase.at<float>(0, 0), std::atan2(10.0 - 40.0, 30.0 - 20.0), 4e-7);
    EXPECT_EQ(phase.at<float>(0, 1), 0.0f);
}

// I(k) = m + a cos(phi - k pi / 8) gives back phi; the reference decoder, written apart, agrees on every pixel.
TEST(CalcPhaseTest, SixteenStepsRecoverTheShiftAndMatchTheReference) {
    const int cols = 97;
    ImageList stack = Stack(28, 1, cols, 2000);
    for (int c = 0; c < cols; ++c) {
        // Each phase sits in the middle of one of 97 equal bins over (-pi, pi), so no column lands
        // exactly on ±pi, where the wrap could flip the sign.
        const double phi = -kPi + 2.0 * kPi * (c + 0.5) / cols;
        for (int k = 0; k < 16; ++k)
            stack[12 + k].at<uint16_t>(0, c) =
                static_cast<uint16_t>(std::lround(20000.0 + 15000.0 * std::cos(phi - k * kPi / 8.0)));
    }
    cv::Mat phase;
    decoding::CalcPhase(stack, Ones(1, cols), false, decoding::PhaseTables::Make(), 3, phase);
    sim::DecoderSettings settings;
    settings.contrastCheck = false;
    const sim::ReferenceDecoder reference(settings);
    for (int c = 0; c < cols; ++c) {
        const double phi = -kPi + 2.0 * kPi * (c + 0.5) / cols;
        EXPECT_NEAR(phase.at<float>(0, c), phi, 1e-4) << c;
        std::vector<uint16_t> values;
        for (const cv::Mat& image : stack) values.push_back(image.at<uint16_t>(0, c));
        values[0] = 40000;  // bright above dark, so the reference measures the pixel
        EXPECT_NEAR(phase.at<float>(0, c), reference.decodePixel(values).phase, 4e-7) << c;
    }
}

TEST(CalcPhaseTest, OtherStackSizesGiveZeroPhase) {
    for (const size_t size : {size_t{12}, size_t{15}, size_t{20}, size_t{29}}) {
        ImageList stack = Stack(size, 2, 3, 7);
        // Image 13 is made to differ from the others, so a stack that was decoded would give a
        // nonzero phase; only the step count keeps it at zero, even with fading compensation on.
        if (size > 13) stack[13].setTo(900);
        cv::Mat phase;
        decoding::CalcPhase(stack, Ones(2, 3), true, decoding::PhaseTables::Make(), 2, phase);
        // PhaseStepCount gives 0 for every stack size except 16 (four steps) and 28 (sixteen
        // steps).
        EXPECT_EQ(decoding::PhaseStepCount(size), 0);
        EXPECT_EQ(cv::countNonZero(phase), 0) << size;
        EXPECT_EQ(phase.size(), cv::Size(3, 2));
    }
    EXPECT_EQ(decoding::PhaseStepCount(16), 4);
    EXPECT_EQ(decoding::PhaseStepCount(28), 16);
}

TEST(CalcPhaseTest, ImagesThatDoNotFitTheMaskAreRefused) {
    ImageList stack = Stack(16, 2, 2);
    cv::Mat phase;
    // First refusal: the mask is 2 x 3 while the images are 2 x 2.
    EXPECT_THROW(decoding::CalcPhase(stack, Ones(2, 3), false, decoding::PhaseTables::Make(), 1, phase),
                 iqs::ExceptionImpl);
    // Second refusal: one phase image is CV_8U instead of CV_16U; the third call passes a CV_16U
    // mask.
    stack[13] = cv::Mat(2, 2, CV_8U, cv::Scalar(1));
    EXPECT_THROW(decoding::CalcPhase(stack, Ones(2, 2), false, decoding::PhaseTables::Make(), 1, phase),
                 iqs::ExceptionImpl);
    EXPECT_THROW(decoding::CalcPhase(stack, cv::Mat(2, 2, CV_16U), false, decoding::PhaseTables::Make(), 1, phase),
                 iqs::ExceptionImpl);
    ImageList otherBright = Stack(16, 2, 2);
    // Only the bright image differs in size here, and fading compensation is on for this call.
    otherBright[0] = cv::Mat(3, 2, CV_16U, cv::Scalar(1));
    EXPECT_THROW(decoding::CalcPhase(otherBright, Ones(2, 2), true, decoding::PhaseTables::Make(), 1, phase),
                 iqs::ExceptionImpl);
}

// ---- combination ----

struct CombinationInput {
    ImageList binary;
    cv::Mat grayCode;
    cv::Mat mask;
    cv::Mat phase;
    cv::Mat coordinates;
};

// A single pixel with bits binary images, all 0 except the last, which holds finestBit; the
// coordinates start at zero.
CombinationInput OnePixel(int finestBit, uint16_t grayCode, float phase, int bits = 8) {
    CombinationInput in;
    for (int k = 0; k < bits; ++k) in.binary.emplace_back(1, 1, CV_8U, cv::Scalar(0));
    in.binary[static_cast<size_t>(bits - 1)].setTo(finestBit);
    in.grayCode = cv::Mat(1, 1, CV_16U, cv::Scalar(grayCode));
    in.mask = Ones(1, 1);
    in.phase = cv::Mat(1, 1, CV_32F, cv::Scalar(phase));
    in.coordinates = cv::Mat::zeros(1, 1, CV_64FC3);
    return in;
}

// z = phi'' 8 / pi + 2 z0 - 0.5, with phi' = pi - phase unwrapped by the finest Gray bit.
TEST(CombinePhaseTest, FinestBitUnwrapsAtItsThresholds) {
    struct Case {
        int bit;
        double phiPrime;
        double unwrapped;
    };
    // The thresholds lie between 4.7 and 4.8 for bit 1 and between 2.6 and 2.7 for bit 0; for
    // example phi' = 2.7 with bit 0 stays as it is and gives z = 2.7 * 8 / pi + 8 - 0.5 ≈ 14.375.
    const Case cases[] = {{1, 4.7, 4.7 + kPi}, {1, 4.8, 4.8 - kPi}, {0, 2.6, 2.6 + 2 * kPi}, {0, 2.7, 2.7}};
    for (const Case& c : cases) {
        const uint16_t code = 7;  // z0 = 4
        CombinationInput in = OnePixel(c.bit, code, static_cast<float>(kPi - c.phiPrime));
        // The fourth argument is the resize factor and the fifth the pattern mode, as the tests
        // further down vary them.
        decoding::CombinePhase(in.binary, in.grayCode, in.mask, 1, 2, 1, in.phase, in.coordinates);
        const cv::Vec3d e = in.coordinates.at<cv::Vec3d>(0, 0);
        EXPECT_NEAR(e[2], c.unwrapped * 8.0 / kPi + 2.0 * 4 - 0.5, 1e-4) << c.phiPrime;
        EXPECT_NEAR(in.phase.at<float>(0, 0), c.phiPrime, 1e-6) << "pi - phase written back";
        // Camera coordinates count from 1, so pixel (0, 0) gives x = 1, y = 1.
        EXPECT_EQ(e[0], 1.0);
        EXPECT_EQ(e[1], 1.0);
    }
}

// From the two cases, z0 = (code + 1) / 2: 7 gives 4 and 65535 gives 32768; the sum 65536 does not
// fit in 16 bits, so a wrap would show as z near 0 instead of near 65543.
TEST(CombinePhaseTest, LargestGrayCodeHalvesWithoutOverflow) {
    CombinationInput in = OnePixel(0, 65535, static_cast<float>(kPi - 3.0));
    decoding::CombinePhase(in.binary, in.grayCode, in.mask, 1, 2, 1, in.phase, in.coordinates);
    EXPECT_NEAR(in.coordinates.at<cv::Vec3d>(0, 0)[2], 3.0 * 8.0 / kPi + 2.0 * 32768 - 0.5, 1e-2);
}

TEST(CombinePhaseTest, PatternModeThreeReadsTheNinthBit) {
    CombinationInput in = OnePixel(1, 7, static_cast<float>(kPi - 4.7), 9);
    decoding::CombinePhase(in.binary, in.grayCode, in.mask, 1, 3, 1, in.phase, in.coordinates);
    // With nine binary images mode 3 reads the last one, and the result matches the mode 2 case
    // with the same code: z0 = 4, so the offset is 2 * 4 - 0.5 = 7.5.
    EXPECT_NEAR(in.coordinates.at<cv::Vec3d>(0, 0)[2], (4.7 + kPi) * 8.0 / kPi + 7.5, 1e-4);
    // With only eight images there is no ninth bit, and std::out_of_range comes out.
    CombinationInput eight = OnePixel(1, 7, 0.0f, 8);
    EXPECT_THROW(decoding::CombinePhase(eight.binary, eight.grayCode, eight.mask, 1, 3, 1, eight.phase,
                                        eight.coordinates),
                 std::out_of_range);
}

TEST(CombinePhaseTest, NewProjectorCoordinatesAreZeroedThreeDoubles) {
    // cv::Size takes the width first, so this is 700 rows of 1000 columns; a NORM_INF of 0 shows
    // that every component of every element is zero.
    const cv::Mat coordinates = decoding::NewProjectorCoordinates({1000, 700}, 3);
    ASSERT_EQ(coordinates.type(), CV_64FC3);
    EXPECT_EQ(coordinates.size(), cv::Size(1000, 700));
    EXPECT_TRUE(coordinates.isContinuous());
    EXPECT_EQ(cv::norm(coordinates, cv::NORM_INF), 0.0);
}

// Camera coordinates count from 1 and scale with the resize factor; pixels outside the mask keep what the caller
// put there.
TEST(CombinePhaseTest, CameraCoordinatesScaleWithTheResizeFactor) {
    for (const unsigned factor : {1u, 2u, 3u}) {
        ImageList binary;
        for (int k = 0; k < 8; ++k) binary.emplace_back(2, 5, CV_8U, cv::Scalar(0));
        cv::Mat grayCode(2, 5, CV_16U, cv::Scalar(100));
        cv::Mat mask = Ones(2, 5);
        // The one pixel outside the mask must keep its zero coordinates and its phase of 0.25.
        mask.at<uint8_t>(1, 4) = 0;
        cv::Mat phase(2, 5, CV_32F, cv::Scalar(0.25f));
        cv::Mat coordinates = cv::Mat::zeros(2, 5, CV_64FC3);
        decoding::CombinePhase(binary, grayCode, mask, factor, 2, 4, phase, coordinates);
        const cv::Vec3d e = coordinates.at<cv::Vec3d>(0, 3);
        // Row 0, column 3 gives x = (3 + 1) * factor and y = (0 + 1) * factor.
        EXPECT_EQ(e[0], 4.0 * factor);
        EXPECT_EQ(e[1], 1.0 * factor);
        EXPECT_EQ(coordinates.at<cv::Vec3d>(1, 2)[0], 3.0 * factor);
        EXPECT_EQ(coordinates.at<cv::Vec3d>(1, 2)[1], 2.0 * factor);
        EXPECT_EQ(coordinates.at<cv::Vec3d>(1, 4), cv::Vec3d(0, 0, 0));
        EXPECT_EQ(phase.at<float>(1, 4), 0.25f) << "phase outside the mask unchanged";
    }
    // A hand-worked pixel: row 0, column 3 at factor 2 gives the camera coordinates x 8, y 2.
    ImageList binary;
    for (int k = 0; k < 8; ++k) binary.emplace_back(1, 4, CV_8U, cv::Scalar(0));
    cv::Mat coordinates = cv::Mat::zeros(1, 4, CV_64FC3);
    cv::Mat phase = cv::Mat::zeros(1, 4, CV_32F);
    decoding::CombinePhase(binary, cv::Mat::zeros(1, 4, CV_16U), Ones(1, 4), 2, 2, 1, phase, coordinates);
    EXPECT_EQ(coordinates.at<cv::Vec3d>(0, 3)[0], 8.0);
    EXPECT_EQ(coordinates.at<cv::Vec3d>(0, 3)[1], 2.0);
}

// ---- monotony check ----

cv::Mat Coordinates(int rows, int cols, const std::vector<double>& z) {
    cv::Mat coordinates = cv::Mat::zeros(rows, cols, CV_64FC3);
    // The z values are written in row-major order through the flat pointer, which relies on the
    // fresh zeros matrix being continuous.
    for (int i = 0; i < rows * cols; ++i) coordinates.ptr<cv::Vec3d>()[i][2] = z[static_cast<size_t>(i)];
    return coordinates;
}

// Copies the mask bytes in row-major order; this holds only for a continuous mask, as every mask
// here is.
std::vector<uint8_t> Flat(const cv::Mat& mask) { return std::vector<uint8_t>(mask.datastart, mask.dataend); }

TEST(AvoidNegativeSlopesTest, TableOfNeighbourCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<uint8_t> mask;
        std::vector<double> z;
        std::vector<uint8_t> expected;
    };
    // A measured pixel leaves the mask when the next pixel in row-major order, across row ends, is
    // unmeasured or when z[i + 1] - z[i] <= 0; a NaN difference fails that comparison, so the
    // pixel stays. Example "decided on the entry mask": z = 1, 3, 2 removes pixel 1 (2 - 3 < 0),
    // yet pixel 0 stays because it sees pixel 1 as measured.
    const Case cases[] = {
        {"growing row keeps all", 1, 4, {1, 1, 1, 1}, {1, 2, 3, 4}, {1, 1, 1, 1}},
        {"last measured pixel before a gap leaves", 1, 4, {1, 1, 1, 0}, {1, 2, 3, 0}, {1, 1, 0, 0}},
        {"equal neighbour leaves", 1, 3, {1, 1, 1}, {1, 5, 5}, {1, 0, 1}},
        {"very last pixel never changes", 1, 2, {1, 1}, {2, 1}, {0, 1}},
        {"not-a-number difference keeps", 1, 3, {1, 1, 1}, {1, nan, 3}, {1, 1, 1}},
        {"row end meets the next row's start", 2, 2, {1, 1, 1, 1}, {1, 2, 0.5, 1}, {1, 0, 1, 1}},
        {"decided on the entry mask", 1, 3, {1, 1, 1}, {1, 3, 2}, {1, 0, 1}},
        {"pixels outside stay outside", 1, 4, {0, 1, 0, 1}, {9, 1, 0, 2}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        cv::Mat mask(c.rows, c.cols, CV_8U);
        std::copy(c.mask.begin(), c.mask.end(), mask.ptr<uint8_t>());
        decoding::AvoidNegativeSlopes(Coordinates(c.rows, c.cols, c.z), mask);
        EXPECT_EQ(Flat(mask), c.expected) << c.name;
    }
}

// A brute-force pass over a copy of the entry mask agrees with the check on any thread count, across its
// chunk boundaries.
TEST(AvoidNegativeSlopesTest, AgreesWithOnePassOverTheEntryMaskOnAnyThreadCount) {
    const int rows = 300, cols = 517;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> coin(0, 9);
    cv::Mat entry(rows, cols, CV_8U);
    std::vector<double> z(static_cast<size_t>(rows * cols));
    for (int i = 0; i < rows * cols; ++i) {
        entry.ptr<uint8_t>()[i] = coin(random) != 0 ? 1 : 0;
        // z climbs by 0.01 per pixel, but about one pixel in ten drops by 1, which gives negative
        // slopes scattered over the image.
        z[static_cast<size_t>(i)] = i * 0.01 + (coin(random) == 0 ? -1.0 : 0.0);
    }
    const cv::Mat coordinates = Coordinates(rows, cols, z);
    cv::Mat expected = entry.clone();
    const uint8_t* before = entry.ptr<uint8_t>();
    // The brute force reads only the untouched entry mask, so an earlier decision cannot affect a
    // later one.
    for (int i = 0; i + 1 < rows * cols; ++i)
        if (before[i] && (!before[i + 1] || z[static_cast<size_t>(i) + 1] - z[static_cast<size_t>(i)] <= 0))
            expected.ptr<uint8_t>()[i] = 0;
    // Each thread count puts the chunk boundaries in different places, and the result must not
    // depend on them.
    for (const int threads : {1, 3, 100}) {
        cv::Mat mask = entry.clone();
        decoding::AvoidNegativeSlopes(coordinates, mask, threads);
        EXPECT_EQ(Flat(mask), Flat(expected)) << threads;
    }
}

// ---- confidence ----

// Four phase images 300, 200, 100, 200: S = 0, C = 200, A = 800, so 2 sqrt(S^2 + C^2) / A = 0.5.
TEST(ComputeConfidenceTest, BrightDarkContrastAbove400Counts) {
    struct Case {
        uint16_t bright, dark;
        float expected;
    };
    // Contrast counts when |bright - dark| exceeds 400, in either direction: 400 gives 0 and 401
    // gives 0.5.
    const Case cases[] = {{1400, 1000, 0.0f}, {1401, 1000, 0.5f}, {1000, 1401, 0.5f}, {1000, 1400, 0.0f}};
    for (const Case& c : cases) {
        ImageList stack = Stack(16, 1, 1);
        stack[0].setTo(c.bright);
        stack[1].setTo(c.dark);
        const uint16_t values[4] = {300, 200, 100, 200};
        for (int k = 0; k < 4; ++k) stack[12 + k].setTo(values[k]);
        cv::Mat confidence(1, 1, CV_32F);
        decoding::ComputeConfidence(stack, 1, confidence);
        EXPECT_NEAR(confidence.at<float>(0, 0), c.expected, 1e-6) << c.bright << " " << c.dark;
    }
}

TEST(ComputeConfidenceTest, SinusoidGivesAmplitudeOverMean) {
    for (const size_t size : {size_t{16}, size_t{28}}) {
        // The phase images follow the stack size: 4 steps for 16 images and 16 for 28; amplitude
        // 4000 over mean 10000 gives 0.4.
        const int steps = static_cast<int>(size) - 12;
        ImageList stack = Stack(size, 1, 1);
        stack[0].setTo(30000);
        for (int w = 0; w < steps; ++w)
            stack[12 + static_cast<size_t>(w)].setTo(
                static_cast<uint16_t>(std::lround(10000.0 + 4000.0 * std::cos(0.7 - 2.0 * kPi * w / steps))));
        cv::Mat confidence(1, 1, CV_32F);
        decoding::ComputeConfidence(stack, 1, confidence);
        EXPECT_NEAR(confidence.at<float>(0, 0), 0.4, 1e-4) << size;
    }
}

// Never NaN: dark phase images, no phase images, or a single one give 0.
TEST(ComputeConfidenceTest, NothingToMeasureGivesZero) {
    // Sizes 2 and 12 have no phase images, 13 has one and 16 has four dark ones.
    for (const size_t size : {size_t{2}, size_t{12}, size_t{13}, size_t{16}}) {
        ImageList stack = Stack(size, 2, 2);
        stack[0].setTo(5000);
        if (size == 13) stack[12].setTo(3000);
        // The output starts at 7, so each zero must be written by the call.
        cv::Mat confidence(2, 2, CV_32F, cv::Scalar(7.0f));
        decoding::ComputeConfidence(stack, 2, confidence);
        EXPECT_EQ(cv::countNonZero(confidence), 0) << size;
    }
    // A stack holding only the bright image lacks the dark image at index 1, and std::out_of_range
    // comes out.
    ImageList tooShort = Stack(1, 2, 2);
    cv::Mat confidence(2, 2, CV_32F);
    EXPECT_THROW(decoding::ComputeConfidence(tooShort, 1, confidence), std::out_of_range);
}

// The reference decoder's confidence, written apart from the same formula, on random pixels.
TEST(ComputeConfidenceTest, MatchesTheReferenceOnRandomPixels) {
    for (const size_t size : {size_t{16}, size_t{28}}) {
        const int cols = 1000;
        ImageList stack = Stack(size, 1, cols);
        std::mt19937 random(static_cast<unsigned>(size));
        std::uniform_int_distribution<int> value(0, 65535);
        // Every image gets random values, bright and dark included, so some pixels pass the
        // contrast test and some fail it.
        for (cv::Mat& image : stack)
            for (int c = 0; c < cols; ++c) image.at<uint16_t>(0, c) = static_cast<uint16_t>(value(random));
        cv::Mat confidence(1, cols, CV_32F);
        decoding::ComputeConfidence(stack, 4, confidence);
        sim::DecoderSettings settings;
        settings.contrastCheck = false;
        const sim::ReferenceDecoder reference(settings);
        for (int c = 0; c < cols; ++c) {
            std::vector<uint16_t> values;
            for (const cv::Mat& image : stack) values.push_back(image.at<uint16_t>(0, c));
            // Exact float equality: the two implementations must agree to the bit.
            EXPECT_EQ(confidence.at<float>(0, c), reference.decodePixel(values).confidence) << c;
        }
    }
}

}  // namespace
