// Fading compensation: stripe edges, the histogram of their distances, the fading mask against the reference
// decoder, and the phase error it removes from stacks rendered with a decaying LED.
#include "reconstruction/PhaseDecoding.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "decoding/DecodingTestSupport.h"

namespace iqs::decoding {

void PrintTo(const FadingEdgeRecord& r, std::ostream* os) {
    *os << "(" << r.row << ", " << r.column << ", " << r.distance << ")";
}

}  // namespace iqs::decoding

namespace {

namespace decoding = iqs::decoding;
using decoding::FadingEdgeRecord;

// A stripe image with a short stripe of 255 starting at each given column of each row.
cv::Mat Stripes(int cols, const std::vector<std::vector<int>>& edges) {
    cv::Mat stripes = cv::Mat::zeros(static_cast<int>(edges.size()), cols, CV_8U);
    for (size_t r = 0; r < edges.size(); ++r)
        for (const int c : edges[r])
            for (int k = c; k < std::min(cols, c + 5); ++k) stripes.at<uint8_t>(static_cast<int>(r), k) = 255;
    return stripes;
}

// Distances of exactly 21 and 199 are recorded, 20 and 200 are not; distances never cross rows; the open record
// ends the list with the last rising edge.
TEST(FadingEdgeRecordsTest, DistancesFrom21To199AreRecordedWithinARow) {
    const cv::Mat stripes = Stripes(600, {{10, 30, 51, 250, 450}, {}, {0, 100, 130}});
    for (const int threads : {1, 3}) {
        const std::vector<FadingEdgeRecord> records = decoding::FadingEdgeRecords(stripes, threads);
        const std::vector<FadingEdgeRecord> expected = {{0, 30, 21}, {0, 51, 199}, {2, 100, 30}, {2, 130, 0}};
        EXPECT_EQ(records, expected) << threads;
    }
    // A stripe starting at column 0 is no rising edge; an image without edges keeps the open record (0, 0, 0).
    EXPECT_EQ(decoding::FadingEdgeRecords(Stripes(100, {{0}}), 1), (std::vector<FadingEdgeRecord>{{0, 0, 0}}));
}

std::vector<FadingEdgeRecord> Records(int typical, int typicalCount, int other, int otherCount) {
    std::vector<FadingEdgeRecord> records;
    for (int i = 0; i < typicalCount; ++i)
        records.push_back({static_cast<uint16_t>(i), 3, static_cast<uint16_t>(typical)});
    for (int i = 0; i < otherCount; ++i)
        records.push_back({static_cast<uint16_t>(i), 300, static_cast<uint16_t>(other)});
    records.push_back({0, 0, 0});
    return records;
}

// 0.8 of the records decide which distances are typical: 380 of 401 at 40 are enough alone; with only 300 at
// 40, the walk takes the 100 at 90 as well. Each kept record paints its stripe up to the next edge.
TEST(FadingMaskTest, TheMostCommonDistancesPaintTheirStripes) {
    const cv::Size size(500, 400);
    {
        const cv::Mat mask = decoding::FadingMaskFromRecords(Records(40, 380, 90, 20), size, 2);
        ASSERT_FALSE(mask.empty());
        EXPECT_EQ(cv::countNonZero(mask), 380 * 40);
        EXPECT_EQ(mask.at<uint8_t>(7, 3), 255);
        EXPECT_EQ(mask.at<uint8_t>(7, 42), 255);
        EXPECT_EQ(mask.at<uint8_t>(7, 43), 0);
        EXPECT_EQ(mask.at<uint8_t>(7, 300), 0);
    }
    {
        const cv::Mat mask = decoding::FadingMaskFromRecords(Records(40, 300, 90, 100), size, 2);
        EXPECT_EQ(cv::countNonZero(mask), 300 * 40 + 100 * 90);
        EXPECT_EQ(mask.at<uint8_t>(7, 389), 255);
        EXPECT_EQ(mask.at<uint8_t>(7, 390), 0);
    }
}

TEST(FadingMaskTest, FewerThan200RecordsGiveNoMask) {
    EXPECT_TRUE(decoding::FadingMaskFromRecords(Records(40, 198, 0, 0), {100, 300}, 1).empty());
    EXPECT_FALSE(decoding::FadingMaskFromRecords(Records(40, 199, 0, 0), {100, 300}, 1).empty());
}

// A window of the binned standard sensor on a plane: stripes about 30 pixels apart.
sim::SimSensor WindowSensor(int width = 300, int height = 200) {
    return sim::SimSensor::standardBinned().cropped({450, 380, width, height});
}

sim::Photometry Fading(int images, double lastGain) {
    sim::Photometry photometry = sim::Photometry::exact();
    photometry.fadingGains = sim::Photometry::linearFading(images, lastGain);
    return photometry;
}

TEST(FadingMaskTest, EqualsTheReferenceDecodersMaskOnARenderedStack) {
    const sim::SimSensor sensor = WindowSensor();
    const sim::PatternRenderer renderer(sensor, sim::Scene::tiltedPlane(450.0, 10.0, -15.0), 2);
    for (const int steps : {4, 16}) {
        const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, steps, Fading(12 + steps, 0.8)));
        const auto internal = sim::ReferenceDecoder::internalStack(stack.images);
        const cv::Mat expected = sim::ReferenceDecoder::fadingMask(internal);
        ASSERT_FALSE(expected.empty());
        EXPECT_GT(cv::countNonZero(expected), 300 * 200 / 4);
        for (const int threads : {1, 6}) {
            const cv::Mat mask = decoding::FadingCompensationMask(internal, threads);
            ASSERT_EQ(mask.size(), expected.size());
            EXPECT_EQ(cv::countNonZero(mask != expected), 0) << steps << " steps, " << threads << " threads";
        }
    }
}

// LED decay over the sequence biases the phase; the compensation lowers the projector-coordinate error at least
// five times, as the reference decoder's does.
TEST(FadingCompensationTest, LowersThePhaseErrorOfADecayingLedFiveTimes) {
    const sim::SimSensor sensor = WindowSensor();
    const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 2);
    for (const int steps : {4, 16}) {
        const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, steps, Fading(12 + steps, 0.8)));
        auto rmsError = [&](bool compensate) {
            sim::DecoderSettings settings = decodingtest::SettingsFor(sensor);
            settings.fadingCompensation = compensate;
            const decodingtest::Prepared prepared = decodingtest::Prepare(stack.images, settings);
            const decodingtest::Decoded decoded = decodingtest::Decode(prepared, 4);
            const cv::Mat z = decodingtest::ProjectorX(decoded.coordinates);
            double sum = 0.0, worstVsReference = 0.0;
            int count = 0;
            for (int r = 0; r < z.rows; ++r)
                for (int c = 0; c < z.cols; ++c) {
                    if (!decoded.mask.at<uint8_t>(r, c)) continue;
                    const double error = z.at<double>(r, c) - stack.truth.projectorX.at<double>(r, c);
                    sum += error * error;
                    ++count;
                    const double reference = prepared.reference.projectorX.at<double>(r, c);
                    worstVsReference = std::max(worstVsReference, std::abs(z.at<double>(r, c) - reference));
                }
            EXPECT_GT(count, z.rows * z.cols * 9 / 10);
            EXPECT_LT(worstVsReference, 1e-3) << steps << " steps, compensation " << compensate;
            return std::sqrt(sum / count);
        };
        const double uncompensated = rmsError(false);
        const double compensated = rmsError(true);
        EXPECT_GT(uncompensated, 0.03) << steps;
        EXPECT_LT(compensated * 5.0, uncompensated) << steps;
    }
}

TEST(FadingCompensationTest, TooFewStripesLeaveThePhaseImagesUnchanged) {
    const sim::SimSensor sensor = WindowSensor(40, 30);
    const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 1);
    const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, 16, Fading(28, 0.7)));
    const decodingtest::ImageList internal = sim::ReferenceDecoder::internalStack(stack.images);
    EXPECT_TRUE(decoding::FadingCompensationMask(internal, 2).empty());
    decodingtest::ImageList working;
    for (const cv::Mat& image : internal) working.push_back(image.clone());
    cv::Mat phase;
    decoding::CalcPhase(working, cv::Mat(30, 40, CV_8U, cv::Scalar(1)), true, decoding::PhaseTables::Make(), 2, phase);
    for (size_t k = 0; k < internal.size(); ++k) EXPECT_EQ(cv::norm(working[k], internal[k], cv::NORM_INF), 0.0) << k;
}

// A phase image that is dark over the fading mask would give an infinite factor: the run keeps its images.
TEST(FadingCompensationTest, APhaseImageDarkOnTheMaskSkipsTheCompensation) {
    const sim::SimSensor sensor = WindowSensor();
    const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 2);
    const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, 4, Fading(16, 0.8)));
    decodingtest::ImageList internal = sim::ReferenceDecoder::internalStack(stack.images);
    internal[15].setTo(0);
    ASSERT_FALSE(decoding::FadingCompensationMask(internal, 2).empty());
    decodingtest::ImageList working;
    for (const cv::Mat& image : internal) working.push_back(image.clone());
    cv::Mat phase;
    decoding::CalcPhase(working, cv::Mat(internal[0].size(), CV_8U, cv::Scalar(1)), true,
                        decoding::PhaseTables::Make(), 2, phase);
    for (size_t k = 0; k < internal.size(); ++k) EXPECT_EQ(cv::norm(working[k], internal[k], cv::NORM_INF), 0.0) << k;
    EXPECT_TRUE(cv::checkRange(phase));
}

}  // namespace
