// The auto exposure's histogram statistics, exposure factor and exposure/gain adjustment, as pure functions.
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace iqs::commandapi {

/// Bins of the brightness histogram: bin b counts 16-bit pixel values in [16 b, 16 b + 16).
constexpr int kHistogramBins = 4096;
/// First bin counted as bright, first bin counted as saturated.
constexpr int kBrightBin = 3277;
constexpr int kSaturatedBin = 4091;

/// \brief What ComputeImageStatistics finds in a histogram.
struct ImageStatistics {
    uint32_t pixelCount = 0;
    /// Highest bin at which the counts from the top exceed one per cent of the pixels; 0 when none does.
    uint16_t onePercentBin = 0;
    double saturatedFraction = 0.0;
    double brightFraction = 0.0;
};

/// \brief Statistics of a 4096 x 1 single-precision histogram. \return 0, or -1000 for an empty histogram (then
/// \p statistics is left unchanged). Throws ExceptionImpl for a histogram of another shape or type.
int ComputeImageStatistics(const cv::Mat& histogram, ImageStatistics& statistics);

/// \brief The factor by which the exposure should change: above 1 when under-exposed (infinite for a black image),
/// 0.9, 0.3 or 0 when over-exposed, else 4096 / one-per-cent bin.
float ExposureFactor(const cv::Mat& histogram, const ImageStatistics& statistics);

/// \brief Current exposure (E, its limits) and gain (G, its maximum) read from the parameter model.
struct ExposureState {
    int exposure = 0;
    int exposureMin = 0;
    int exposureMax = 0;
    float gain = 0.0f;
    float gainMax = 0.0f;
};

/// \brief New values for one factor.
struct ExposureAdjustment {
    int exposure = 0;
    float gain = 0.0f;
    bool gainChanged = false;  ///< only then is the gain written
    float appliedFactor = 1.0f;
};

/// \brief Scales the exposure by \p factor within its limits; beyond the maximum exposure the rest goes to the gain
/// (decibels, at most the gain maximum); a factor 0 takes the minimum exposure and counts the gain as 0.
ExposureAdjustment AdjustExposureValues(float factor, const ExposureState& state);

/// \brief Settle time in milliseconds: 1.5 frame times of the maximum exposure (microseconds) plus 100, or plus 300
/// for sensors wider than 2448 pixels.
uint32_t AutoExposureSettleMs(int exposureMax, int sensorWidth);

}  // namespace iqs::commandapi
