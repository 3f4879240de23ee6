// Geometric truth of rendered scenes: surfaces, shadows, outliers, and the reconstruction's conventions.
#include "sim/PatternRenderer.h"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "sim/ReferenceDecoder.h"
#include "sim/ReferenceTriangulation.h"
#include "EighthSensor.h"

namespace {

// The standard sensor's geometry at an eighth of its resolution: the whole field, few pixels.
struct SceneCase {
    std::string name;
    sim::Scene scene;
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

std::vector<SceneCase> scenes() {
    return {{"plane", sim::Scene::plane(450.0)},
            {"tiltedPlane", sim::Scene::tiltedPlane(450.0, 15.0, -25.0)},
            {"sphereOnPlane", sim::Scene::sphereOnPlane(480.0, 60.0)},
            {"step", sim::Scene::step(480.0, 50.0, 0.0)}};
}

class RendererSceneTest : public testing::TestWithParam<SceneCase> {};

// Triangulating the truth's projector coordinates with the reconstruction's formulas and the sensor's
// calibration gives back the truth's points: the renderer and the reconstruction share their conventions.
TEST_P(RendererSceneTest, TruthTriangulatesToItsPoints) {
    const sim::SimSensor sensor = eighthSensor();
    const sim::PatternRenderer renderer(sensor, GetParam().scene, 2);
    const sim::GroundTruth& truth = renderer.truth();
    const sim::ReferenceTriangulation converged(sensor.calibration(), 4, true);
    const sim::ReferenceTriangulation usual(sensor.calibration(), 2, true);
    double worstConverged = 0.0, worstUsual = 0.0;
    int checked = 0;
    for (int r = 0; r < truth.points.rows; ++r)
        for (int c = 0; c < truth.points.cols; ++c) {
            if (!truth.lit.at<std::uint8_t>(r, c)) continue;
            const cv::Vec3d p(truth.points.at<cv::Vec3f>(r, c));
            const double x = truth.projectorX.at<double>(r, c);
            worstConverged = std::max(worstConverged, cv::norm(converged.point({c + 1.0, r + 1.0}, x) - p));
            worstUsual = std::max(worstUsual, cv::norm(usual.point({c + 1.0, r + 1.0}, x) - p));
            ++checked;
        }
    EXPECT_GT(checked, truth.points.rows * truth.points.cols / 2);
    EXPECT_LT(worstConverged, 2e-3) << "mm";
    EXPECT_LT(worstUsual, 1e-2) << "mm, two rounds of projector refinement";
}

TEST_P(RendererSceneTest, PointsProjectBackToTheirPixels) {
    const sim::SimSensor sensor = eighthSensor();
    const sim::PatternRenderer renderer(sensor, GetParam().scene, 2);
    const sim::GroundTruth& truth = renderer.truth();
    double worst = 0.0;
    for (int r = 0; r < truth.points.rows; ++r)
        for (int c = 0; c < truth.points.cols; ++c) {
            if (!truth.hit.at<std::uint8_t>(r, c)) continue;
            const auto pixel = sensor.camera().project(cv::Vec3d(truth.points.at<cv::Vec3f>(r, c)));
            ASSERT_TRUE(pixel.has_value());
            worst = std::max(worst, std::hypot(pixel->x - (c + 1.0), pixel->y - (r + 1.0)));
        }
    EXPECT_LT(worst, 1e-3) << "pixels (points are stored as floats)";
}

INSTANTIATE_TEST_SUITE_P(Scenes, RendererSceneTest, testing::ValuesIn(scenes()),
                         [](const auto& info) { return info.param.name; });

TEST(RendererSceneTruthTest, PointsLieOnTheirSurfaces) {
    const sim::SimSensor sensor = eighthSensor();
    {
        const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 2);
        EXPECT_EQ(cv::countNonZero(renderer.truth().hit), 306 * 256);
        std::vector<cv::Mat> xyz;
        cv::split(renderer.truth().points, xyz);
        double lo, hi;
        cv::minMaxLoc(xyz[2], &lo, &hi);
        EXPECT_NEAR(lo, 450.0, 1e-4);
        EXPECT_NEAR(hi, 450.0, 1e-4);
    }
    {
        const sim::Scene scene = sim::Scene::sphereOnPlane(480.0, 60.0);
        const sim::PatternRenderer renderer(sensor, scene, 2);
        int onSphere = 0;
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 306; ++c) {
                const cv::Vec3d p(renderer.truth().points.at<cv::Vec3f>(r, c));
                if (p[2] > 479.999) continue;  // the plane
                ++onSphere;
                EXPECT_NEAR(cv::norm(p - cv::Vec3d(0, 0, 420.0)), 60.0, 1e-3);
            }
        EXPECT_GT(onSphere, 1000);
    }
    {
        const sim::PatternRenderer renderer(sensor, sim::Scene::tiltedPlane(450.0, 15.0, -25.0), 2);
        const cv::Vec3d n = renderer.scene().surfaces()[0].b;
        for (int r = 0; r < 256; r += 5)
            for (int c = 0; c < 306; c += 5)
                EXPECT_NEAR(n.dot(cv::Vec3d(renderer.truth().points.at<cv::Vec3f>(r, c)) - cv::Vec3d(0, 0, 450.0)), 0.0,
                            1e-3);
    }
}

// The projector stands about 150 mm to the camera's right: the step's wall (x = 0, from z = 430 to 480)
// shades the base plane on its left. A base-plane point P is in shadow exactly when the segment from the
// projector's centre C to P crosses x = 0 between those depths.
TEST(RendererSceneTruthTest, StepCastsTheShadowGeometryPredicts) {
    const sim::SimSensor sensor = eighthSensor();
    const sim::PatternRenderer renderer(sensor, sim::Scene::step(480.0, 50.0, 0.0), 2);
    const cv::Vec3d centre = sensor.pose().projectorCentre();
    int shadowed = 0, mismatches = 0;
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 306; ++c) {
            const cv::Vec3d p(renderer.truth().points.at<cv::Vec3f>(r, c));
            const bool lit = renderer.truth().lit.at<std::uint8_t>(r, c) != 0;
            if (p[2] < 479.999) {  // the raised block's face
                EXPECT_TRUE(lit);
                EXPECT_GE(p[0], -1e-3);
                continue;
            }
            const double t = (0.0 - centre[0]) / (p[0] - centre[0]);
            const double z = centre[2] + t * (p[2] - centre[2]);
            const bool predicted = p[0] < 0.0 && t > 0.0 && t < 1.0 && z >= 430.0 && z <= 480.0;
            shadowed += predicted;
            mismatches += predicted == lit;
        }
    EXPECT_GT(shadowed, 500);
    EXPECT_EQ(mismatches, 0);
}

// Unlit pixels lie on the sphere's side turned away from the projector or in its shadow on the plane, all
// on the side away from the projector.
TEST(RendererSceneTruthTest, SphereShadowFallsAwayFromTheProjector) {
    const sim::SimSensor sensor = eighthSensor();
    const sim::PatternRenderer renderer(sensor, sim::Scene::sphereOnPlane(480.0, 60.0), 2);
    const cv::Vec3d centre = sensor.pose().projectorCentre(), sphere(0.0, 0.0, 420.0);
    int castShadow = 0, turnedAway = 0;
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 306; ++c) {
            const cv::Vec3d p(renderer.truth().points.at<cv::Vec3f>(r, c));
            const bool onPlane = p[2] > 479.999;
            const bool facesProjector = onPlane || (p - sphere).dot(centre - p) > 0.0;
            if (renderer.truth().lit.at<std::uint8_t>(r, c)) {
                EXPECT_TRUE(facesProjector);
                continue;
            }
            EXPECT_LT(p[0], 0.0);
            castShadow += onPlane;
            turnedAway += !facesProjector;
            EXPECT_TRUE(onPlane || !facesProjector);
        }
    EXPECT_GT(castShadow, 200);
    EXPECT_GT(turnedAway, 50);
}

// A full-frame plane: every pixel is measurable, and the projector coordinate grows along every row by less
// than one Gray-code stripe per pixel, as the decoder's monotony and jump checks expect.
TEST(RendererSceneTruthTest, FullFramePlaneIsMeasurableWithCodesGrowingAlongRows) {
    for (const sim::SimSensor& sensor :
         {sim::SimSensor::standard().resampled(612, 512), sim::SimSensor::standardModel6().resampled(612, 512)}) {
        const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 2);
        sim::StackRequest request;
        request.sequence = sensor.sequence(4);
        const sim::RenderedStack stack = renderer.render(request);
        EXPECT_EQ(cv::countNonZero(stack.truth.valid), 612 * 512);
        double smallest = 1e9, largest = 0.0;
        int codeRise = 0;
        for (int r = 0; r < 512; ++r)
            for (int c = 1; c < 612; ++c) {
                const double step =
                    stack.truth.projectorX.at<double>(r, c) - stack.truth.projectorX.at<double>(r, c - 1);
                smallest = std::min(smallest, step), largest = std::max(largest, step);
                codeRise = std::max(codeRise, stack.truth.stripeCode.at<std::uint16_t>(r, c) -
                                                  stack.truth.stripeCode.at<std::uint16_t>(r, c - 1));
            }
        EXPECT_GT(smallest, 0.0);
        EXPECT_LT(largest, 4.0) << "one stripe";
        EXPECT_LE(codeRise, 8);
    }
}

TEST(RendererSceneTruthTest, OutliersMoveTheAskedShareOfCoordinates) {
    const sim::SimSensor sensor = eighthSensor();
    sim::OutlierModel spikes;
    spikes.fraction = 0.02;
    spikes.minShift = 30.0;
    spikes.maxShift = 90.0;
    const sim::PatternRenderer clean(sensor, sim::Scene::sphereOnPlane(480.0, 60.0), 2);
    const sim::PatternRenderer spiky(sensor, sim::Scene::sphereOnPlane(480.0, 60.0).withOutliers(spikes), 2);
    const int outliers = cv::countNonZero(spiky.truth().outlier);
    EXPECT_NEAR(outliers, 0.02 * 306 * 256, 0.15 * 0.02 * 306 * 256);
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 306; ++c) {
            const double shift =
                std::abs(spiky.truth().projectorX.at<double>(r, c) - clean.truth().projectorX.at<double>(r, c));
            if (spiky.truth().outlier.at<std::uint8_t>(r, c)) {
                EXPECT_GE(shift, 30.0);
                EXPECT_LE(shift, 90.0);
            } else {
                EXPECT_EQ(shift, 0.0);
            }
        }
    EXPECT_EQ(cv::norm(spiky.truth().points, clean.truth().points, cv::NORM_INF), 0.0) << "the true points stay";
    EXPECT_THROW(sim::Scene().withOutliers({1.5, 1.0, 2.0, 1}), std::invalid_argument);
}

// The whole-image decode of a rendered plane: the mask is the truth's valid mask, the Gray-code image its
// stripe codes, in each pattern and offset mode the processor uses; with the monotony check on, the last
// pixel of every row but the last one leaves (it is compared with the next row's first pixel).
TEST(RendererSceneTruthTest, DecodedPlaneMatchesTheTruthInEveryMode) {
    struct ModeCase {
        sim::SimSensor sensor;
        int steps;
    };
    const sim::SimSensor standard = sim::SimSensor::standard().resampled(612, 512).cropped({250, 200, 96, 64});
    const ModeCase cases[] = {
        {standard, 4},
        {standard, 16},
        {standard.withIdentity({15355966u, 9}), 16},  // offset mode 0
        {sim::SimSensor::standardModel6().resampled(612, 512).cropped({250, 200, 96, 64}), 16},
    };
    for (const ModeCase& m : cases) {
        const sim::PatternRenderer renderer(m.sensor, sim::Scene::plane(450.0), 2);
        sim::StackRequest request;
        request.sequence = m.sensor.sequence(m.steps);
        request.photometry = sim::Photometry::realistic();
        request.photometry.patternBlur = 0.0;
        const sim::RenderedStack stack = renderer.render(request);
        sim::DecoderSettings settings;
        settings.patternMode = request.sequence.patternMode;
        settings.offsetMode = request.sequence.offsetMode;
        const sim::DecodedImages decoded = sim::ReferenceDecoder(settings).decode(stack.images);
        EXPECT_EQ(cv::countNonZero(decoded.mask != stack.truth.valid), 0);
        EXPECT_EQ(cv::countNonZero(decoded.gcImage != stack.truth.stripeCode), 0);
        cv::Mat error;
        cv::absdiff(decoded.projectorX, stack.truth.projectorX, error);
        double worst;
        cv::minMaxLoc(error, nullptr, &worst);
        EXPECT_LT(worst, 0.25) << "projector pixels, with noise";

        settings.avoidNegativeSlopes = true;
        const sim::DecodedImages monotone = sim::ReferenceDecoder(settings).decode(stack.images);
        EXPECT_EQ(cv::countNonZero(monotone.mask), 96 * 64 - 63);
        for (int r = 0; r < 63; ++r) EXPECT_EQ(monotone.mask.at<std::uint8_t>(r, 95), 0);
    }
}

}  // namespace
