// The auto exposure's histogram statistics, exposure factor and exposure/gain adjustment.
#include "commandapi/AutoExposureMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ExceptionImpl.h"

namespace iqs::commandapi {
namespace {

float binCount(const cv::Mat& histogram, int bin) { return histogram.at<float>(bin, 0); }

void requireHistogram(const cv::Mat& histogram) {
    if (histogram.type() != CV_32FC1 || histogram.rows != kHistogramBins || histogram.cols != 1)
        throw ExceptionImpl(std::string("The histogram is not 4096 x 1 single-precision bins"));
}

// Any zero divisor yields +infinity, which ExposureFactor passes on for a black image whose
// one-per-cent bin is 0.
float quotient(float numerator, float divisor) {
    return divisor == 0.0f ? std::numeric_limits<float>::infinity() : numerator / divisor;
}

}  // namespace

int ComputeImageStatistics(const cv::Mat& histogram, ImageStatistics& statistics) {
    requireHistogram(histogram);
    uint32_t pixels = 0;
    double bright = 0.0;
    double saturated = 0.0;
    for (int bin = 0; bin < kHistogramBins; ++bin) {
        const float count = binCount(histogram, bin);
        // Counts are accumulated through float and truncated to uint32 after each bin.
        pixels = static_cast<uint32_t>(static_cast<float>(pixels) + count);
        if (bin >= kBrightBin) bright += count;
        if (bin >= kSaturatedBin) saturated += count;
    }
    if (pixels == 0) return -1000;
    statistics.pixelCount = pixels;
    statistics.saturatedFraction = saturated / pixels;
    statistics.brightFraction = bright / pixels;
    // Held wide: a 16-bit limit would wrap for images above 6,553,599 pixels.
    const auto limit = static_cast<uint64_t>(pixels * 0.01);
    uint32_t sum = 0;
    statistics.onePercentBin = 0;
    // Scans from the top down to bin 1, so bin 0 is never chosen: 1,000,000 pixels give a limit of
    // 10,000, and the first bin whose running count from the top exceeds it is taken.
    for (int bin = kHistogramBins - 1; bin >= 1; --bin) {
        sum = static_cast<uint32_t>(static_cast<float>(sum) + binCount(histogram, bin));
        if (sum > limit) {
            statistics.onePercentBin = static_cast<uint16_t>(bin);
            break;
        }
    }
    return 0;
}

float ExposureFactor(const cv::Mat& histogram, const ImageStatistics& statistics) {
    requireHistogram(histogram);
    const double bright = statistics.brightFraction;
    const float byOnePercent = quotient(4096.0f, statistics.onePercentBin);
    // Target is the pixel count missing from 10% bright, and 3277 over the bin where that many
    // pixels sit lifts them to the bright bin: bright 0.04 of 1,000,000 gives about 60,000, and a
    // reached bin of 1638 gives about 2.0.
    if (bright < static_cast<double>(0.1f)) {
        const double target = (static_cast<double>(0.1f) - bright) * statistics.pixelCount;
        int reached = 0;
        double sum = 0.0;
        for (int bin = kBrightBin - 1; bin >= 1; --bin) {
            sum += binCount(histogram, bin);
            if (sum > target) {
                reached = bin;
                break;
            }
        }
        return std::max(quotient(3277.0f, static_cast<float>(reached)), byOnePercent);
    }
    // Saturation counts only above 11% bright; between 10% and 11% the factor falls through to the
    // one-per-cent rule.
    if (statistics.saturatedFraction > 0.015 && bright > static_cast<double>(0.11f)) {
        if (bright < static_cast<double>(0.12f)) return 0.9f;
        if (bright < static_cast<double>(0.2f)) return 0.3f;
        return 0.0f;
    }
    // For example a one-per-cent bin of 3500 gives about 1.17.
    return byOnePercent;
}

ExposureAdjustment AdjustExposureValues(float factor, const ExposureState& state) {
    ExposureAdjustment result;
    result.gain = state.gain;
    const double exposure = static_cast<double>(factor) * state.exposure;
    if (factor > 1.0f) {
        // The negated comparison also catches infinity and NaN before the int cast.
        if (!(exposure <= std::numeric_limits<int32_t>::max()) || static_cast<int>(exposure) > state.exposureMax) {
            result.exposure = state.exposureMax;
            // The part the exposure cannot give goes to gain in decibels: factor 4 from 5000 with
            // maximum 10000 leaves 2, adding about 6.02 dB, capped at gainMax.
            const float rest = factor / (static_cast<float>(state.exposureMax) / static_cast<float>(state.exposure));
            result.gain = std::min(state.gainMax, state.gain + 20.0f * std::log10(rest));
            result.gainChanged = true;
        } else {
            result.exposure = static_cast<int>(exposure);
        }
    } else if (factor == 0.0f) {
        result.exposure = state.exposureMin;
        result.gain = 0.0f;
    } else {
        result.exposure = std::max(static_cast<int>(exposure), state.exposureMin);
    }
    // Gain ratio times exposure ratio: that example gives 2 x 2 = 4; clamping at the exposure
    // minimum or gain maximum makes it differ from the factor asked.
    const float exponent = (result.gain - state.gain) / 20.0f;
    result.appliedFactor = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)) *
                                              (static_cast<double>(result.exposure) / state.exposure));
    return result;
}

uint32_t AutoExposureSettleMs(int exposureMax, int sensorWidth) {
    // For example 50000 and width 2048 give 75 + 100 = 175 ms; a negative enough maximum gives 0
    // instead of wrapping.
    const double settle = exposureMax * 1.5 / 1000.0 + (sensorWidth > 2448 ? 300.0 : 100.0);
    return settle <= 0.0 ? 0u : static_cast<uint32_t>(settle);
}

}  // namespace iqs::commandapi
