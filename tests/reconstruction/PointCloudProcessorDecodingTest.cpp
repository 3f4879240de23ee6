// The processor on rendered scenes: its mask and Gray-code image equal what the renderer's truth predicts, in every
// pattern and offset mode, at a reduced size, with "offset.txt" and for any thread count.
#include "reconstruction/PointCloudProcessor.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReconstructionTestSupport.h"
#include "core/ImageStackImpl.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using recontest::Differences;
using recontest::MatOf;
using recontest::Measure;
using recontest::Predict;
using recontest::SmallSensor;

enum class SceneKind { Plane450, Plane600, SphereOnPlane, Step };

sim::Scene MakeScene(SceneKind kind) {
    switch (kind) {
        case SceneKind::Plane450: return sim::Scene::plane(450.0);
        // Beyond the projector's reach on the far side: every row ends in unlit pixels.
        case SceneKind::Plane600: return sim::Scene::plane(600.0);
        case SceneKind::SphereOnPlane: return sim::Scene::sphereOnPlane(470.0, 60.0);
        case SceneKind::Step: return sim::Scene::step(480.0, 60.0, 10.0);
    }
    return {};
}

struct ModeCase {
    const char* name;
    sim::SensorIdentity identity;
    int patternMode;
    int offsetMode;
    SceneKind scene;
    int phaseSteps;
    int gcOffset;
    sim::PixelDepth depth;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

constexpr sim::SensorIdentity kDescending{20240009u, 9};
constexpr sim::SensorIdentity kAscending{15355966u, 9};
constexpr sim::SensorIdentity kModel6{20240006u, 6};

const ModeCase kModeCases[] = {
    {"mode2_offset1_plane", kDescending, 2, 1, SceneKind::Plane450, 16, 0, sim::PixelDepth::Bits12},
    {"mode2_offset1_plane_edge_gcoffset", kDescending, 2, 1, SceneKind::Plane600, 4, 10, sim::PixelDepth::Bits12},
    {"mode2_offset1_sphere_8bit", kDescending, 2, 1, SceneKind::SphereOnPlane, 16, 0, sim::PixelDepth::Bits8},
    {"mode2_offset1_step", kDescending, 2, 1, SceneKind::Step, 4, -6, sim::PixelDepth::Bits12},
    {"mode2_offset0_plane", kAscending, 2, 0, SceneKind::Plane450, 4, 0, sim::PixelDepth::Bits12},
    {"mode2_offset0_plane_edge", kAscending, 2, 0, SceneKind::Plane600, 16, 4, sim::PixelDepth::Bits12},
    {"mode2_offset0_sphere", kAscending, 2, 0, SceneKind::SphereOnPlane, 16, 0, sim::PixelDepth::Bits12},
    {"mode3_offset2_plane", kModel6, 3, 2, SceneKind::Plane450, 16, 0, sim::PixelDepth::Bits12},
    {"mode3_offset2_plane_edge", kModel6, 3, 2, SceneKind::Plane600, 4, 8, sim::PixelDepth::Bits8},
    {"mode3_offset2_sphere", kModel6, 3, 2, SceneKind::SphereOnPlane, 16, 0, sim::PixelDepth::Bits12},
};

class DecodingModesTest : public ::testing::TestWithParam<ModeCase> {};

// Mask and Gray-code image equal the truth's valid pixels and stripe codes exactly, less the losses the checks
// predict at the edges of the lit area.
TEST_P(DecodingModesTest, MaskAndGrayCodeImageEqualThePrediction) {
    const ModeCase& c = GetParam();
    const sim::SimSensor sensor =
        SmallSensor(c.patternMode == 3 ? sim::SimSensor::standardModel6() : sim::SimSensor::standard())
            .withIdentity(c.identity);
    ASSERT_EQ(int(sim::SimSensor::patternModeFor(c.identity)), c.patternMode);
    ASSERT_EQ(int(sim::SimSensor::offsetModeFor(c.identity)), c.offsetMode);
    corvane_sim::OfflineMeasurementOptions options;
    options.phaseSteps = c.phaseSteps;
    options.gcOffset = c.gcOffset;
    options.depth = c.depth;
    const auto m = Measure(sensor, MakeScene(c.scene), options);

    iqs::PointCloudProcessor processor;
    const auto cloud = processor.Process(m.stack, m.settings);
    ASSERT_EQ(cloud->GetWidth(), 306u);
    ASSERT_EQ(cloud->GetHeight(), 256u);

    const std::vector<cv::Mat> images = recontest::Images(*m.stack);
    const recontest::Prediction expected = Predict(m.truth, c.gcOffset, c.patternMode, &images);
    const cv::Mat mask = MatOf(processor.GetMaskImage());
    const cv::Mat gc = MatOf(processor.GetGCImage());
    EXPECT_EQ(Differences(mask, expected.mask), 0);
    EXPECT_EQ(Differences(gc, expected.gc), 0);
    // The scene is mostly measured.
    EXPECT_GT(cv::countNonZero(m.truth.valid), 306 * 256 / 2);
    if (c.scene == SceneKind::Plane450) {
        EXPECT_EQ(cv::countNonZero(m.truth.valid), 306 * 256);
        EXPECT_EQ(expected.photometricLosses + expected.jumpLosses + expected.medianLosses, 0);
    }
    // Pixels too dark or flat to measure lie only on the sphere's silhouette.
    EXPECT_LT(expected.photometricLosses, 306 * 256 / 200);
    if (c.scene == SceneKind::Plane600 && c.patternMode == 2) {
        // Every row ends in unlit pixels, so the first pixel of each following row comes after a masked pixel.
        EXPECT_EQ(expected.jumpLosses, 255);
    }
    if (c.scene == SceneKind::SphereOnPlane) {
        EXPECT_GT(expected.jumpLosses + expected.medianLosses, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DecodingModesTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At resize factor 2 every reduced pixel decodes the full-size pixel whose coordinates it is given.
TEST(PointCloudProcessorDecodingTest, ResizeFactorTwoDecodesTheSampledPixels) {
    corvane_sim::OfflineMeasurementOptions options;
    options.gcOffset = 0;  // the decoded codes are the stripe codes
    options.settings = {{"Processing:ResizeFactor", "2"}, {"Processing:NormalizeTexture", "off"}};
    const auto m = Measure(SmallSensor(), sim::Scene::sphereOnPlane(470.0, 60.0), options);
    iqs::PointCloudProcessor processor;
    const auto cloud = processor.Process(m.stack, m.settings);
    ASSERT_EQ(cloud->GetWidth(), 153u);
    ASSERT_EQ(cloud->GetHeight(), 128u);
    const std::vector<cv::Mat> images = recontest::Images(*m.stack, 2);
    const recontest::Prediction expected = Predict(recontest::Reduced(m.truth, 2), 0, 2, &images);
    EXPECT_EQ(Differences(MatOf(processor.GetMaskImage()), expected.mask), 0);
    EXPECT_EQ(Differences(MatOf(processor.GetGCImage()), expected.gc), 0);
    // The texture is the bright image, sampled at the same pixels.
    const cv::Mat bright = m.stack->GetReadyMat(0);
    const cv::Mat texture = MatOf(cloud->GetTexture());
    ASSERT_EQ(texture.size(), cv::Size(153, 128));
    for (int r = 0; r < 128; r += 17)
        for (int c = 0; c < 153; c += 13)
            EXPECT_EQ(texture.at<uint16_t>(r, c), bright.at<uint16_t>(2 * r + 1, 2 * c + 1)) << r << "," << c;
}

// The number in "offset.txt" replaces "Test:GCOffset" for every remaining code.
TEST(PointCloudProcessorDecodingTest, OffsetFileReplacesTheSettingsOffset) {
    corvane_sim::OfflineMeasurementOptions options;
    options.gcOffset = 0;  // the decoded codes are the stripe codes
    options.settings = {{"Test:GCOffset", "40"}};
    const auto m = Measure(SmallSensor(), sim::Scene::plane(450.0), options);
    iqs::PointCloudProcessor processor;
    {
        const recontest::OffsetFile file("12 is what the service engineer wrote");
        processor.Process(m.stack, m.settings);
    }
    const recontest::Prediction plain = Predict(m.truth, 0, 2);
    cv::Mat shifted = plain.gc + 12;
    EXPECT_EQ(Differences(MatOf(processor.GetGCImage()), shifted), 0);
    EXPECT_EQ(Differences(MatOf(processor.GetMaskImage()), plain.mask), 0);
    // Without the file the setting counts again; a file that is no number is ignored.
    processor.Process(m.stack, m.settings);
    EXPECT_EQ(Differences(MatOf(processor.GetGCImage()), cv::Mat(plain.gc + 40)), 0);
    {
        const recontest::OffsetFile file("twelve");
        processor.Process(m.stack, m.settings);
    }
    EXPECT_EQ(Differences(MatOf(processor.GetGCImage()), cv::Mat(plain.gc + 40)), 0);
}

// An offset that pushes codes beyond 65535 takes those pixels out of the mask instead of wrapping them.
TEST(PointCloudProcessorDecodingTest, CodesPushedOutOfRangeLeaveTheMask) {
    corvane_sim::OfflineMeasurementOptions options;
    options.gcOffset = 0;  // the decoded codes are the stripe codes
    const auto m = Measure(SmallSensor(), sim::Scene::plane(450.0), options);
    const recontest::Prediction plain = Predict(m.truth, 0, 2);
    double smallest = 0.0, largest = 0.0;
    cv::minMaxLoc(plain.gc, &smallest, &largest, nullptr, nullptr, plain.mask);
    const int offset = 65535 - static_cast<int>((smallest + largest) / 2);
    m.settings->Set("Test:GCOffset", std::to_string(offset));
    iqs::PointCloudProcessor processor;
    processor.Process(m.stack, m.settings);
    const cv::Mat mask = MatOf(processor.GetMaskImage());
    const cv::Mat gc = MatOf(processor.GetGCImage());
    int kept = 0, dropped = 0;
    for (size_t i = 0; i < mask.total(); ++i) {
        const int code = plain.gc.ptr<uint16_t>()[i];
        if (code + offset <= 65535) {
            ASSERT_EQ(mask.ptr<uint8_t>()[i], 1) << i;
            ASSERT_EQ(gc.ptr<uint16_t>()[i], code + offset) << i;
            ++kept;
        } else {
            ASSERT_EQ(mask.ptr<uint8_t>()[i], 0) << i;
            ASSERT_EQ(gc.ptr<uint16_t>()[i], code) << i;
            ++dropped;
        }
    }
    EXPECT_GT(kept, 1000);
    EXPECT_GT(dropped, 1000);
}

// Any thread count gives the same images (the loops name their thread count; 1000 is clamped to 100).
TEST(PointCloudProcessorDecodingTest, SameImagesForEveryThreadCount) {
    const auto m = Measure(SmallSensor(), sim::Scene::sphereOnPlane(470.0, 60.0));
    cv::Mat firstMask, firstGc;
    for (const char* threads : {"1", "2", "6", "100", "1000"}) {
        m.settings->Set("Test:NumThreads", threads);
        iqs::PointCloudProcessor processor;
        processor.Process(m.stack, m.settings);
        const cv::Mat mask = MatOf(processor.GetMaskImage());
        const cv::Mat gc = MatOf(processor.GetGCImage());
        if (firstMask.empty()) {
            firstMask = mask;
            firstGc = gc;
            continue;
        }
        EXPECT_EQ(Differences(mask, firstMask), 0) << threads;
        EXPECT_EQ(Differences(gc, firstGc), 0) << threads;
    }
}

// A measurement saved to files (stack, database, settings) and read back decodes as the one it was saved from.
TEST(PointCloudProcessorDecodingTest, MeasurementFilesDecodeTheSame) {
    corvane_sim::OfflineMeasurementOptions options;
    options.gcOffset = 14;
    options.settings = {{"Processing/SOR:KernelSize", "7"}};
    const auto m = Measure(SmallSensor(), sim::Scene::step(480.0, 60.0, 10.0), options);
    corvane_sim::SaveOfflineMeasurement(m, "step.stack", "settings.xml");
    const auto loaded = corvane_sim::LoadOfflineMeasurement("step.stack", m.databasePath, "settings.xml");
    EXPECT_EQ(loaded.settings->Get("Test:GCOffset"), "14");
    EXPECT_EQ(loaded.settings->Get("Processing:FilterOrder"), "");
    EXPECT_EQ(loaded.settings->Get("Processing/SOR:KernelSize"), "7");
    EXPECT_EQ(loaded.stack->Size(), m.stack->Size());
    iqs::PointCloudProcessor processor;
    processor.Process(loaded.stack, loaded.settings);
    const std::vector<cv::Mat> images = recontest::Images(*m.stack);
    const recontest::Prediction expected = Predict(m.truth, 14, 2, &images);
    EXPECT_EQ(Differences(MatOf(processor.GetMaskImage()), expected.mask), 0);
    EXPECT_EQ(Differences(MatOf(processor.GetGCImage()), expected.gc), 0);
}

}  // namespace
