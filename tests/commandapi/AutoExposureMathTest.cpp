// The auto exposure's statistics, factor and adjustment on synthetic histograms and hand-worked values.
#include "commandapi/AutoExposureMath.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using iqs::commandapi::AdjustExposureValues;
using iqs::commandapi::ComputeImageStatistics;
using iqs::commandapi::ExposureFactor;
using iqs::commandapi::ExposureState;
using iqs::commandapi::ImageStatistics;

/// A histogram with the given (bin, count) entries and zeros elsewhere.
cv::Mat histogramOf(const std::vector<std::pair<int, float>>& bins) {
    cv::Mat histogram = cv::Mat::zeros(4096, 1, CV_32FC1);
    for (const auto& [bin, count] : bins) histogram.at<float>(bin, 0) += count;
    return histogram;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct HistogramCase {
    const char* name;
    std::vector<std::pair<int, float>> bins;
    uint32_t pixels;
    uint16_t onePercentBin;
    double saturated;
    double bright;
    float factor;
};

class AutoExposureMathTest : public ::testing::TestWithParam<HistogramCase> {};

TEST_P(AutoExposureMathTest, StatisticsAndFactorOfTheHistogram) {
    const HistogramCase& c = GetParam();
    const cv::Mat histogram = histogramOf(c.bins);
    ImageStatistics statistics;
    ASSERT_EQ(ComputeImageStatistics(histogram, statistics), 0);
    EXPECT_EQ(statistics.pixelCount, c.pixels);
    EXPECT_EQ(statistics.onePercentBin, c.onePercentBin);
    EXPECT_DOUBLE_EQ(statistics.saturatedFraction, c.saturated);
    EXPECT_DOUBLE_EQ(statistics.brightFraction, c.bright);
    const float factor = ExposureFactor(histogram, statistics);
    if (std::isinf(c.factor))
        EXPECT_TRUE(std::isinf(factor)) << factor;
    else
        EXPECT_FLOAT_EQ(factor, c.factor);
}

INSTANTIATE_TEST_SUITE_P(
    Histograms, AutoExposureMathTest,
    ::testing::Values(
        // Nothing above bin 0: no bin reaches the target or one per cent.
        HistogramCase{"Black", {{0, 1000}}, 1000, 0, 0.0, 0.0, kInfinity},
        // Dark: the one-per-cent bin 1000 gives 4096 / 1000, more than 3277 / 1000.
        HistogramCase{"DarkOneBin", {{1000, 1000}}, 1000, 1000, 0.0, 0.0, 4.096f},
        // 2 % at bin 3000 set the one-per-cent bin; the target of 10 % is reached only at bin 500.
        HistogramCase{"DarkWithHighlights", {{500, 980}, {3000, 20}}, 1000, 3000, 0.0, 0.0, 3277.0f / 500.0f},
        HistogramCase{"SlightlyOver", {{1000, 885}, {4095, 115}}, 1000, 4095, 0.115, 0.115, 0.9f},
        HistogramCase{"Over", {{1000, 850}, {4095, 150}}, 1000, 4095, 0.15, 0.15, 0.3f},
        HistogramCase{"FarOver", {{1000, 750}, {4095, 250}}, 1000, 4095, 0.25, 0.25, 0.0f},
        // Bright but not saturated: scaled so the top per cent reaches the top bin.
        HistogramCase{"BrightUnsaturated", {{1000, 500}, {3500, 500}}, 1000, 3500, 0.0, 0.5, 4096.0f / 3500.0f},
        // Saturated but bright fraction not above 0.11.
        HistogramCase{"SaturatedButNotBright", {{1000, 895}, {4095, 105}}, 1000, 4095, 0.105, 0.105,
                      4096.0f / 4095.0f},
        // Seven million pixels: one per cent is 70000, which a 16-bit limit would wrap to 4464.
        HistogramCase{"LimitAboveSixteenBits", {{100, 6995000}, {4000, 5000}}, 7000000, 100, 0.0, 5000.0 / 7e6,
                      40.96f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoExposureStatisticsTest, EmptyHistogramFailsAndLeavesTheStatistics) {
    ImageStatistics statistics;
    statistics.onePercentBin = 7;
    EXPECT_EQ(ComputeImageStatistics(histogramOf({}), statistics), -1000);
    EXPECT_EQ(statistics.onePercentBin, 7);
    EXPECT_EQ(statistics.pixelCount, 0u);
}

TEST(AutoExposureStatisticsTest, HistogramOfAnotherShapeIsRefused) {
    ImageStatistics statistics;
    EXPECT_ANY_THROW(ComputeImageStatistics(cv::Mat::zeros(256, 1, CV_32FC1), statistics));
    EXPECT_ANY_THROW(ComputeImageStatistics(cv::Mat::zeros(4096, 1, CV_32SC1), statistics));
}

struct AdjustCase {
    const char* name;
    float factor;
    float gain;
    int exposure;
    float newGain;
    bool gainChanged;
    float applied;
};

class AutoExposureAdjustTest : public ::testing::TestWithParam<AdjustCase> {};

TEST_P(AutoExposureAdjustTest, ExposureThenGainWithinTheirLimits) {
    const AdjustCase& c = GetParam();
    ExposureState state;
    state.exposure = 10000;
    state.exposureMin = 100;
    state.exposureMax = 20000;
    state.gain = c.gain;
    state.gainMax = 24.0f;
    const auto result = AdjustExposureValues(c.factor, state);
    EXPECT_EQ(result.exposure, c.exposure);
    EXPECT_NEAR(result.gain, c.newGain, 1e-4);
    EXPECT_EQ(result.gainChanged, c.gainChanged);
    EXPECT_NEAR(result.appliedFactor, c.applied, 1e-4 * c.applied);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, AutoExposureAdjustTest,
    ::testing::Values(
        AdjustCase{"WithinTheExposureRange", 1.5f, 0.0f, 15000, 0.0f, false, 1.5f},
        // Twice the maximum exposure: the other factor 2 goes to the gain, 20 log10(2) dB.
        AdjustCase{"RestToTheGain", 4.0f, 0.0f, 20000, 6.0206f, true, 4.0f},
        // Infinite factor (black image): maximum exposure and maximum gain.
        AdjustCase{"InfiniteFactor", kInfinity, 0.0f, 20000, 24.0f, true, 2.0f * 15.848932f},
        AdjustCase{"HugeFactorBeyondThirtyTwoBits", 1e30f, 0.0f, 20000, 24.0f, true, 2.0f * 15.848932f},
        AdjustCase{"Darker", 0.3f, 0.0f, 3000, 0.0f, false, 0.3f},
        AdjustCase{"BelowTheMinimumExposure", 0.001f, 0.0f, 100, 0.0f, false, 0.01f},
        // Factor 0: minimum exposure, the gain counted as 0 but not written.
        AdjustCase{"ZeroFactor", 0.0f, 6.0f, 100, 0.0f, false, 0.01f * 0.5011872f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoExposureSettleTest, WidthAboveTheThresholdWaitsLonger) {
    EXPECT_EQ(iqs::commandapi::AutoExposureSettleMs(20000, 2448), 130u);
    EXPECT_EQ(iqs::commandapi::AutoExposureSettleMs(20000, 2449), 330u);
    EXPECT_EQ(iqs::commandapi::AutoExposureSettleMs(0, 640), 100u);
}

}  // namespace
