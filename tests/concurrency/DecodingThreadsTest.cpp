// Phase decoding and triangulation give the same bytes on any thread count.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "support/Sanitizers.h"

#include "decoding/DecodingTestSupport.h"

namespace {

using iqs::Point3d;

bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

struct Result {
    decodingtest::Decoded decoded;
    cv::Mat fadingMask;
    std::vector<Point3d> points;
    int64_t valid = 0;
};

// A 16-step stack with a decaying LED and noise, of a sphere on a plane: fading compensation, phase,
// combination, monotony check, confidence, normalisation and two triangulation rounds with the sensor's
// measuring-volume box.
TEST(DecodingThreadsTest, ThreadCountsOneTwoSixAndHundredGiveTheSameBytes) {
    if (support::kThreadSanitizerWithoutOpenMp)
        // Every loop here (renderer and decoding) runs on OpenMP: without a runtime that reports its barriers
        // (LLVM's libomp with libarcher, which scripts/tsan uses) ThreadSanitizer reports their ordering as races.
        GTEST_SKIP() << "OpenMP runtime not instrumented for ThreadSanitizer";
    const sim::SimSensor sensor = sim::SimSensor::standard().resampled(306, 256);
    const sim::PatternRenderer renderer(sensor, sim::Scene::sphereOnPlane(480.0, 60.0), 2);
    sim::Photometry photometry = sim::Photometry::realistic();
    photometry.fadingGains = sim::Photometry::linearFading(28, 0.75);
    const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, 16, photometry));
    sim::DecoderSettings settings = decodingtest::SettingsFor(sensor);
    settings.fadingCompensation = true;
    settings.avoidNegativeSlopes = true;
    const decodingtest::Prepared prepared = decodingtest::Prepare(stack.images, settings);
    const iqs::CalibrationDataImpl calibration = decodingtest::ToCalibration(sensor.calibration());
    iqs::XCalProcessor grid;
    const sim::MeasuringVolume& v = sensor.volume();
    grid.SetBox({float(-v.halfWidthX), float(-v.halfWidthY), float(v.zStart), 0},
                {float(v.halfWidthX), float(v.halfWidthY), float(v.zStart + v.depth), 0});

    std::vector<Result> runs;
    for (const int threads : {1, 2, 6, 100}) {
        Result run;
        run.decoded = decodingtest::Decode(prepared, threads);
        run.fadingMask = iqs::decoding::FadingCompensationMask(prepared.internal, threads);
        cv::Mat coordinates = run.decoded.coordinates.clone();
        const auto cloud = decodingtest::Triangulate(calibration, coordinates, run.decoded.mask,
                                                     {2, true, true, static_cast<unsigned>(threads)}, grid);
        run.points = *cloud;
        run.valid = cloud->GetNumberOfValidPoints();
        runs.push_back(std::move(run));
    }
    const Result& first = runs[0];
    ASSERT_FALSE(first.fadingMask.empty());
    EXPECT_GT(first.valid, 306 * 256 / 2);
    for (size_t i = 1; i < runs.size(); ++i) {
        const Result& run = runs[i];
        EXPECT_TRUE(SameBytes(run.fadingMask, first.fadingMask)) << i;
        for (size_t k = 0; k < first.decoded.internal.size(); ++k)
            EXPECT_TRUE(SameBytes(run.decoded.internal[k], first.decoded.internal[k])) << i << " image " << k;
        EXPECT_TRUE(SameBytes(run.decoded.phase, first.decoded.phase)) << i;
        EXPECT_TRUE(SameBytes(run.decoded.mask, first.decoded.mask)) << i;
        EXPECT_TRUE(SameBytes(run.decoded.coordinates, first.decoded.coordinates)) << i;
        EXPECT_TRUE(SameBytes(run.decoded.confidence, first.decoded.confidence)) << i;
        ASSERT_EQ(run.points.size(), first.points.size());
        EXPECT_EQ(std::memcmp(run.points.data(), first.points.data(), run.points.size() * sizeof(Point3d)), 0) << i;
        EXPECT_EQ(run.valid, first.valid) << i;
    }
}

}  // namespace
