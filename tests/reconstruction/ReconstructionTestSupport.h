// Offline measurements of small simulated sensors, the mask and stripe codes their truth predicts, and readers of
// the processor's images, shared by the reconstruction tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "corvane/IImageStack.h"
#include "corvane/IPointCloud.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/OfflineMeasurement.h"
#include "sim/ReferenceDecoder.h"

namespace recontest {

/// The pixels of an 8- or 16-bit image, row by row.
inline std::vector<int> Values(const cv::Mat& image) {
    std::vector<int> values;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            values.push_back(image.depth() == CV_8U ? image.at<uint8_t>(r, c) : image.at<uint16_t>(r, c));
    return values;
}

/// The standard sensor binned to 306 x 256 (the whole field, about 2.2 projector pixels per camera pixel).
inline sim::SimSensor SmallSensor(const sim::SimSensor& full = sim::SimSensor::standard()) {
    return full.resampled(306, 256);
}

/// Settings that leave the mask as the decoding made it: no point filters, no monotony check.
inline std::vector<corvane_sim::SettingOverride> DecodingOnly() {
    return {{"Processing:FilterOrder", ""}, {"Processing:AvoidNegativeSlopes", "off"}};
}

/// Settings with every point filter switched off; the mask steps and the monotony check stay as the defaults have them.
inline std::vector<corvane_sim::SettingOverride> FiltersOff() {
    std::vector<corvane_sim::SettingOverride> settings;
    for (const char* name : {"Median", "PMedian", "Mean", "FOutliers", "SOR", "MSAL", "MSAL2"})
        settings.push_back({std::string("Processing/") + name + ":Enabled", "off"});
    return settings;
}

/// A measurement for whole runs: filters off, everything else from the defaults and \p options.
inline corvane_sim::OfflineMeasurement MeasureCloud(const sim::SimSensor& sensor, const sim::Scene& scene,
                                                    corvane_sim::OfflineMeasurementOptions options = {}) {
    const std::vector<corvane_sim::SettingOverride> off = FiltersOff();
    options.settings.insert(options.settings.begin(), off.begin(), off.end());
    return corvane_sim::MakeOfflineMeasurement(sensor, scene, options);
}

/// The points of a cloud, row by row.
inline std::vector<iqs::Point3d> Points(const iqs::IPointCloud& cloud) {
    std::vector<iqs::Point3d> points(size_t{cloud.GetWidth()} * cloud.GetHeight());
    cloud.GetDataBuffer(points.data());
    return points;
}

/// Whether the triangulation counted a point.
inline bool Counted(const iqs::Point3d& p) { return std::isfinite(p.x) && std::isfinite(p.y) && p.z > 0.0f; }

/// Depth error of the counted points against the scene points of a truth (CV_32FC3, NaN where nothing is hit).
struct DepthError {
    double rms = 0.0;
    double worst = 0.0;
    int count = 0;    ///< counted points compared
    int missing = 0;  ///< counted points whose pixel sees nothing in the truth
};

inline DepthError DepthAgainst(const std::vector<iqs::Point3d>& points, const cv::Mat& truthPoints) {
    DepthError e;
    double sum = 0.0;
    for (size_t i = 0; i < points.size() && i < truthPoints.total(); ++i) {
        if (!Counted(points[i])) continue;
        const cv::Vec3f truth = truthPoints.ptr<cv::Vec3f>()[i];
        if (!std::isfinite(truth[2])) {
            ++e.missing;
            continue;
        }
        const double error = double{points[i].z} - truth[2];
        sum += error * error;
        e.worst = std::max(e.worst, std::abs(error));
        ++e.count;
    }
    if (e.count > 0) e.rms = std::sqrt(sum / e.count);
    return e;
}

inline corvane_sim::OfflineMeasurement Measure(const sim::SimSensor& sensor, const sim::Scene& scene,
                                               corvane_sim::OfflineMeasurementOptions options = {}) {
    for (const auto& setting : DecodingOnly()) options.settings.insert(options.settings.begin(), setting);
    return corvane_sim::MakeOfflineMeasurement(sensor, scene, options);
}

/// The matrix of a frame the processor returned.
inline cv::Mat MatOf(const std::shared_ptr<iqs::IFrame>& frame) {
    auto cv = std::dynamic_pointer_cast<iqs::FrameCVImpl>(frame);
    if (!cv) throw std::runtime_error("not a matrix frame");
    return cv->GetMat(false).clone();
}

/// 3 x 3 median with a replicated border, by sorting.
inline cv::Mat Median3x3(const cv::Mat& codes) {
    cv::Mat median(codes.size(), CV_32S);
    for (int r = 0; r < codes.rows; ++r)
        for (int c = 0; c < codes.cols; ++c) {
            int window[9];
            int n = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc)
                    window[n++] = codes.at<int>(std::clamp(r + dr, 0, codes.rows - 1), std::clamp(c + dc, 0, codes.cols - 1));
            std::nth_element(window, window + 4, window + 9);
            median.at<int>(r, c) = window[4];
        }
    return median;
}

/// What the decoding must give for a render's truth: the valid pixels minus the predicted losses at edges.
struct Prediction {
    cv::Mat mask;  ///< CV_8U 0/1
    cv::Mat gc;    ///< CV_16U
    int photometricLosses = 0;
    int jumpLosses = 0;
    int medianLosses = 0;
};

/// The truth's valid pixels that also pass the intensity and phase-contrast steps (default thresholds), as the
/// renderer's own reference decoder judges each pixel of \p images: at grazing incidence a lit pixel can be too
/// dark or too flat to measure, which the geometric truth does not know.
inline cv::Mat PhotometricallyValid(const sim::GroundTruth& truth, const std::vector<cv::Mat>& images, int& losses) {
    const sim::ReferenceDecoder decoder(sim::DecoderSettings{});
    const std::vector<cv::Mat> internal = sim::ReferenceDecoder::internalStack(images);
    cv::Mat valid = truth.valid.clone();
    std::vector<std::uint16_t> values(internal.size());
    for (int r = 0; r < valid.rows; ++r)
        for (int c = 0; c < valid.cols; ++c) {
            if (!valid.at<uint8_t>(r, c)) continue;
            for (size_t k = 0; k < internal.size(); ++k) values[k] = internal[k].at<uint16_t>(r, c);
            if (!decoder.decodePixel(values).inMask) valid.at<uint8_t>(r, c) = 0, ++losses;
        }
    return valid;
}

/// From the valid pixels and the truth's stripe codes (which include \p gcOffset): in pattern mode 2 a valid pixel
/// whose code exceeds the previous pixel's (0 where that one is not valid) by more than 8 is lost and keeps its code
/// without offset; then a pixel whose code differs by more than 10 from the 3 x 3 median of the codes is lost but
/// keeps its code with offset. With \p images, pixels too dark or too flat to measure are not valid to begin with.
inline Prediction Predict(const sim::GroundTruth& truth, int gcOffset, int patternMode,
                          const std::vector<cv::Mat>* images = nullptr) {
    Prediction p;
    const cv::Mat valid = images ? PhotometricallyValid(truth, *images, p.photometricLosses) : truth.valid;
    cv::Mat codes = cv::Mat::zeros(valid.size(), CV_32S);
    for (int i = 0; i < static_cast<int>(valid.total()); ++i)
        if (valid.ptr<uint8_t>()[i]) codes.ptr<int>()[i] = truth.stripeCode.ptr<uint16_t>()[i] - gcOffset;
    p.mask = valid.clone();
    const int* g = codes.ptr<int>();
    uint8_t* m = p.mask.ptr<uint8_t>();
    std::vector<uint8_t> jumped(valid.total(), 0);
    if (patternMode == 2)
        for (size_t i = 1; i < valid.total(); ++i)
            if (m[i] && g[i] - g[i - 1] > 8) m[i] = 0, jumped[i] = 1, ++p.jumpLosses;
    const cv::Mat median = Median3x3(codes);
    p.gc = cv::Mat::zeros(valid.size(), CV_16U);
    for (size_t i = 0; i < valid.total(); ++i) {
        if (!valid.ptr<uint8_t>()[i]) continue;
        if (jumped[i]) {
            p.gc.ptr<uint16_t>()[i] = static_cast<uint16_t>(g[i]);
            continue;
        }
        if (std::abs(g[i] - median.ptr<int>()[i]) > 10) m[i] = 0, ++p.medianLosses;
        p.gc.ptr<uint16_t>()[i] = static_cast<uint16_t>(g[i] + gcOffset);
    }
    return p;
}

/// Full-size pixel ((r + 1) f - 1, (c + 1) f - 1) of \p full as pixel (r, c): what the processor sees of an image
/// at resize factor \p f.
inline cv::Mat Sampled(const cv::Mat& full, int f) {
    cv::Mat reduced(full.rows / f, full.cols / f, full.type());
    for (int r = 0; r < reduced.rows; ++r)
        for (int c = 0; c < reduced.cols; ++c)
            std::memcpy(reduced.ptr(r, c), full.ptr((r + 1) * f - 1, (c + 1) * f - 1), full.elemSize());
    return reduced;
}

/// The valid pixels and stripe codes of \p truth as the processor sees them at resize factor \p f.
inline sim::GroundTruth Reduced(const sim::GroundTruth& truth, int f) {
    sim::GroundTruth reduced;
    reduced.valid = Sampled(truth.valid, f);
    reduced.stripeCode = Sampled(truth.stripeCode, f);
    return reduced;
}

/// The images of a ready stack, optionally sampled at resize factor \p f.
inline std::vector<cv::Mat> Images(const iqs::IImageStack& stack, int f = 1) {
    std::vector<cv::Mat> images;
    for (unsigned i = 0; i < stack.Size(); ++i) images.push_back(f == 1 ? stack.GetReadyMat(i) : Sampled(stack.GetReadyMat(i), f));
    return images;
}

/// Number of elements where two images differ.
inline int Differences(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    cv::Mat different;
    cv::compare(a, b, different, cv::CMP_NE);
    return cv::countNonZero(different);
}

/// Expects an SDK error of kind Generic with \p text from \p run.
template <typename Run>
void ExpectGeneric(Run&& run, const std::string& text) {
    try {
        run();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic) << text;
        EXPECT_EQ(std::string(e.what()), text);
    }
}

/// Writes "offset.txt" for the life of the object.
class OffsetFile {
public:
    explicit OffsetFile(const std::string& content) {
        std::ofstream file("offset.txt", std::ios::trunc);
        file << content;
    }
    ~OffsetFile() { std::filesystem::remove("offset.txt"); }
    OffsetFile(const OffsetFile&) = delete;
    OffsetFile& operator=(const OffsetFile&) = delete;
};

}  // namespace recontest
