// Rendered stacks decoded up to the Gray code by the reference decoder, and the decoding and triangulation
// steps run on them, shared by the decoding tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "core/PointCloudImpl.h"
#include "reconstruction/PhaseDecoding.h"
#include "reconstruction/Triangulation.h"
#include "settings/CalibrationDataImpl.h"
#include "settings/XCalProcessor.h"
#include "sim/PatternRenderer.h"
#include "sim/ReferenceDecoder.h"
#include "sim/ReferenceTriangulation.h"

namespace decodingtest {

using iqs::decoding::ImageList;

/// What the phase decoding is given: the working copy of the stack, the mask of the phase step (intensity and
/// contrast), the Gray-code bit images, the Gray-code image and the mask after the Gray-code checks, all from the
/// reference decoder; and the reference's whole decode with the settings asked for.
struct Prepared {
    ImageList internal;
    cv::Mat phaseMask;
    ImageList binary;
    cv::Mat grayCode;
    cv::Mat grayMask;
    sim::DecodedImages reference;
    sim::DecoderSettings settings;
};

inline Prepared Prepare(const std::vector<cv::Mat>& images, const sim::DecoderSettings& settings) {
    Prepared p;
    p.settings = settings;
    p.internal = sim::ReferenceDecoder::internalStack(images);
    const int rows = p.internal[0].rows, cols = p.internal[0].cols;
    const int bits = settings.patternMode == sim::PatternMode::Gray9 ? 9 : 8;

    const sim::ReferenceDecoder decoder(settings);
    p.phaseMask = cv::Mat::zeros(rows, cols, CV_8U);
    std::vector<std::uint16_t> values(p.internal.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            for (size_t k = 0; k < p.internal.size(); ++k) values[k] = p.internal[k].at<std::uint16_t>(r, c);
            p.phaseMask.at<std::uint8_t>(r, c) = decoder.decodePixel(values).inMask ? 1 : 0;
        }
    for (int k = 0; k < bits; ++k) {
        cv::Mat bit = cv::Mat::zeros(rows, cols, CV_8U);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const unsigned threshold = (unsigned(p.internal[0].at<std::uint16_t>(r, c)) +
                                            p.internal[1].at<std::uint16_t>(r, c) + 1) / 2;
                if (p.phaseMask.at<std::uint8_t>(r, c) && p.internal[2 + k].at<std::uint16_t>(r, c) >= threshold)
                    bit.at<std::uint8_t>(r, c) = 1;
            }
        p.binary.push_back(bit);
    }

    sim::DecoderSettings grayOnly = settings;
    grayOnly.avoidNegativeSlopes = false;
    const sim::DecodedImages gray = sim::ReferenceDecoder(grayOnly).decode(images);
    p.grayCode = gray.gcImage;
    p.grayMask = gray.mask;
    p.reference = decoder.decode(images);
    return p;
}

/// The decoding steps' results.
struct Decoded {
    ImageList internal;  // after the phase step (phase images normalised by the fading compensation)
    cv::Mat phase;
    cv::Mat mask;
    cv::Mat coordinates;
    cv::Mat confidence;
};

/// Phase, combination, monotony check (when the settings ask for it) and confidence, on \p threads threads.
inline Decoded Decode(const Prepared& p, int threads, unsigned resizeFactor = 1) {
    Decoded d;
    for (const cv::Mat& image : p.internal) d.internal.push_back(image.clone());
    const auto tables = iqs::decoding::PhaseTables::Make();
    iqs::decoding::CalcPhase(d.internal, p.phaseMask, p.settings.fadingCompensation, tables, threads, d.phase);
    d.mask = p.grayMask.clone();
    d.coordinates = iqs::decoding::NewProjectorCoordinates(d.mask.size(), threads);
    iqs::decoding::CombinePhase(p.binary, p.grayCode, d.mask, resizeFactor, static_cast<int>(p.settings.patternMode),
                                threads, d.phase, d.coordinates);
    if (p.settings.avoidNegativeSlopes) iqs::decoding::AvoidNegativeSlopes(d.coordinates, d.mask, threads);
    d.confidence = cv::Mat(d.mask.size(), CV_32F);
    iqs::decoding::ComputeConfidence(p.internal, threads, d.confidence);
    return d;
}

/// The projector coordinate z of a decoded image as CV_64F.
inline cv::Mat ProjectorX(const cv::Mat& coordinates) {
    std::vector<cv::Mat> channels;
    cv::split(coordinates, channels);
    return channels[2];
}

inline iqs::CalibrationDataImpl ToCalibration(const sim::Calibration& c) {
    iqs::CalibrationDataImpl calibration;
    for (int i = 0; i < 9; ++i) calibration.rotation[i] = c.rotation[static_cast<size_t>(i)];
    for (int i = 0; i < 3; ++i) calibration.translation[i] = c.translation[static_cast<size_t>(i)];
    auto block = [](const sim::ParameterBlock& b) {
        iqs::SCalibrationParameterBlock out;
        out.fx = b.fx, out.fy = b.fy, out.cx = b.cx, out.cy = b.cy;
        out.k1 = b.k1, out.k2 = b.k2, out.p1 = b.p1, out.p2 = b.p2, out.k3 = b.k3, out.skew = b.skew;
        return out;
    };
    calibration.camera = block(c.camera);
    calibration.projector = block(c.projector);
    return calibration;
}

/// Normalisation and triangulation of decoded coordinates into a new cloud.
inline std::unique_ptr<iqs::PointCloudImpl> Triangulate(const iqs::CalibrationDataImpl& calibration,
                                                        cv::Mat coordinates, const cv::Mat& mask,
                                                        const iqs::decoding::TriangulationOptions& options,
                                                        const iqs::XCalProcessor& grid) {
    auto cloud = std::make_unique<iqs::PointCloudImpl>(mask.cols, mask.rows);
    iqs::decoding::NormalizePixelandPorjectorLines(coordinates, mask, calibration.camera, calibration.projector, 0,
                                                   static_cast<int>(options.threads));
    iqs::decoding::Compute3d_N(calibration, coordinates, mask, options, grid, *cloud);
    return cloud;
}

/// A correction grid that corrects nothing and rejects nothing.
inline iqs::XCalProcessor NoCorrection() {
    iqs::XCalProcessor grid;
    grid.SetBoxEnabled(false);
    return grid;
}

/// Request of a stack of the sensor's sequence.
inline sim::StackRequest Request(const sim::SimSensor& sensor, int phaseSteps,
                                 const sim::Photometry& photometry = sim::Photometry::exact()) {
    sim::StackRequest request;
    request.sequence = sensor.sequence(phaseSteps);
    request.photometry = photometry;
    return request;
}

/// Decoder settings matching the sensor's sequence.
inline sim::DecoderSettings SettingsFor(const sim::SimSensor& sensor) {
    sim::DecoderSettings settings;
    settings.patternMode = sim::SimSensor::patternModeFor(sensor.identity());
    settings.offsetMode = sim::SimSensor::offsetModeFor(sensor.identity());
    return settings;
}

}  // namespace decodingtest
