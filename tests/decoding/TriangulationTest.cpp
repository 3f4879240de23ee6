// Normalisation, lens models, triangulation, correction grid and valid-point count: hand-made cases, the
// reference triangulation and the known geometry of rendered scenes.
#include "reconstruction/Triangulation.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "decoding/DecodingTestSupport.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

namespace decoding = iqs::decoding;
using iqs::Point3d;

bool SamePoint(const Point3d& a, const Point3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::vector<Point3d> Points(const iqs::PointCloudImpl& cloud) { return cloud; }

// ---- lens functions ----

TEST(LensFunctionsTest, SingleCoefficientStepDividesByItsFactor) {
    // r^2 = 0.25, k1 = 0.2: f = 0.25 / 1.05 * 0.2 + 1 = 1.1 / 1.05.
    cv::Point3d p(0.3, 0.4, 7.0);
    const double k[5] = {0.2, 0, 0, 0, 0};
    decoding::CompDistortion(p, k);
    EXPECT_NEAR(p.x, 0.3 * 1.05 / 1.1, 1e-15);
    EXPECT_NEAR(p.y, 0.4 * 1.05 / 1.1, 1e-15);
    EXPECT_EQ(p.z, 7.0);
}

// The forward model against the simulation's lens model; the five-step inverse undoes it for mild lenses.
TEST(LensFunctionsTest, ForwardModelAndItsFiveStepInverse) {
    const double k[5] = {-0.0921, 0.1187, 2.1e-4, -1.4e-4, 0.013};
    const sim::LensModel lens(k[0], k[1], k[2], k[3], k[4]);
    for (const cv::Point2d ideal : {cv::Point2d(0.0, 0.0), cv::Point2d(0.1, -0.05), cv::Point2d(-0.2, 0.15)}) {
        cv::Point3d p(ideal.x, ideal.y, 3.0);
        decoding::ApplyDistortion(p, k);
        const cv::Vec2d expected = lens.distort({ideal.x, ideal.y});
        EXPECT_NEAR(p.x, expected[0], 1e-15);
        EXPECT_NEAR(p.y, expected[1], 1e-15);
        decoding::CompDistortionOulu(p, k);
        EXPECT_NEAR(p.x, ideal.x, 1e-6);
        EXPECT_NEAR(p.y, ideal.y, 1e-6);
        EXPECT_EQ(p.z, 3.0);
    }
}

// ---- normalisation ----

struct TriangulationLensCase {
    std::string name;
    double k1, k2, p1, p2, k3, skew;
    double truthTolerance;  ///< mm, worst distance to the scene over the standard camera's whole field
};

void PrintTo(const TriangulationLensCase& c, std::ostream* os) { *os << c.name; }

const TriangulationLensCase kLensCases[] = {
    {"pinhole", 0, 0, 0, 0, 0, 0, 1e-2},
    {"pinholeSkew", 0, 0, 0, 0, 0, 0.002, 1e-2},
    // The single-coefficient step is a closed-form approximation of the inverse, off by about k1^2 r^4.
    {"k1Only", -0.09, 0, 0, 0, 0, 0, 0.5},
    {"k2Only", 0, 0.12, 0, 0, 0, 0, 1e-2},
    {"full", -0.09, 0.12, 2e-4, -1e-4, 0.01, 0, 1e-2},
};

class NormalisationTest : public testing::TestWithParam<TriangulationLensCase> {};

// Every masked pixel equals the reference triangulation's normalisation, which picks the lens model from the same
// coefficients; pinhole blocks give the plain formula; unmasked elements are left as they were.
TEST_P(NormalisationTest, MatchesTheReferenceAndLeavesUnmaskedPixels) {
    const TriangulationLensCase& c = GetParam();
    sim::Calibration simCalibration = sim::SimSensor::standard().calibration();
    sim::ParameterBlock& camera = simCalibration.camera;
    camera.k1 = c.k1, camera.k2 = c.k2, camera.p1 = c.p1, camera.p2 = c.p2, camera.k3 = c.k3, camera.skew = c.skew;
    const iqs::CalibrationDataImpl calibration = decodingtest::ToCalibration(simCalibration);
    const sim::ReferenceTriangulation reference(simCalibration);

    const int rows = 20, cols = 30;
    cv::Mat coordinates(rows, cols, CV_64FC3);
    cv::Mat mask(rows, cols, CV_8U, cv::Scalar(1));
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col)
            coordinates.at<cv::Vec3d>(r, col) = {1.0 + 81.0 * col, 1.0 + 101.0 * r, 100.0 + col + r};
    mask.at<uint8_t>(3, 4) = 0;
    const cv::Mat original = coordinates.clone();
    decoding::NormalizePixelandPorjectorLines(coordinates, mask, calibration.camera, calibration.projector, 0, 3);

    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col) {
            const cv::Vec3d in = original.at<cv::Vec3d>(r, col);
            const cv::Vec3d out = coordinates.at<cv::Vec3d>(r, col);
            if (!mask.at<uint8_t>(r, col)) {
                EXPECT_EQ(out, in);
                continue;
            }
            const cv::Vec2d expected = reference.normalise({in[0], in[1]});
            EXPECT_DOUBLE_EQ(out[0], expected[0]) << r << " " << col;
            EXPECT_DOUBLE_EQ(out[1], expected[1]) << r << " " << col;
            EXPECT_DOUBLE_EQ(out[2], (in[2] - calibration.projector.cx) / calibration.projector.fx);
            if (c.name.rfind("pinhole", 0) == 0) {
                const double y = (in[1] - camera.cy) / camera.fy;
                EXPECT_NEAR(out[0], (in[0] - camera.cx) / camera.fx - c.skew * y, 1e-15);
                EXPECT_NEAR(out[1], y, 1e-15);
            }
        }
    // A non-zero switch skips the camera's lens.
    cv::Mat skipped = original.clone();
    decoding::NormalizePixelandPorjectorLines(skipped, mask, calibration.camera, calibration.projector, 1, 1);
    const cv::Vec3d in = original.at<cv::Vec3d>(19, 29);
    const double y = (in[1] - camera.cy) * (1.0 / camera.fy);
    EXPECT_DOUBLE_EQ(skipped.at<cv::Vec3d>(19, 29)[0], (in[0] - camera.cx) * (1.0 / camera.fx) - c.skew * y);
}

INSTANTIATE_TEST_SUITE_P(Lenses, NormalisationTest, testing::ValuesIn(kLensCases),
                         [](const auto& info) { return info.param.name; });

// ---- triangulation on hand-made coordinates ----

// Identity rotation, translation (100, 0, 0), no lenses: Z = 100 / (xp - X).
iqs::CalibrationDataImpl SimplePose() {
    iqs::CalibrationDataImpl calibration;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy(identity, identity + 9, calibration.rotation);
    calibration.translation[0] = 100.0;
    calibration.camera = {};
    calibration.projector = {};
    calibration.camera.fx = calibration.camera.fy = calibration.projector.fx = 1.0;
    calibration.projector.fy = 1.0;
    return calibration;
}

// Pixel 0: X = 0.05, Y = -0.02, xp = 0.1, Z = 2000 -> (100, -40, 2000). Pixel 1: xp = -0.1 -> Z = -666.67
// behind the camera. Pixel 2: outside the mask. Pixel 3: X = xp, Z infinite.
struct HandCase {
    cv::Mat coordinates = cv::Mat::zeros(1, 4, CV_64FC3);
    cv::Mat mask = cv::Mat(1, 4, CV_8U, cv::Scalar(1));
    HandCase() {
        coordinates.at<cv::Vec3d>(0, 0) = {0.05, -0.02, 0.1};
        coordinates.at<cv::Vec3d>(0, 1) = {0.05, -0.02, -0.1};
        coordinates.at<cv::Vec3d>(0, 2) = {0.05, -0.02, 0.1};
        coordinates.at<cv::Vec3d>(0, 3) = {0.05, 0.0, 0.05};
        mask.at<uint8_t>(0, 2) = 0;
    }
};

std::unique_ptr<iqs::PointCloudImpl> TriangulateHand(HandCase& hand, const decoding::TriangulationOptions& options,
                                         const iqs::XCalProcessor& grid, int64_t* count = nullptr) {
    auto cloud = std::make_unique<iqs::PointCloudImpl>(4, 1);
    const int64_t valid = decoding::Compute3d_N(SimplePose(), hand.coordinates, hand.mask, options, grid, *cloud);
    EXPECT_EQ(valid, cloud->GetNumberOfValidPoints());
    if (count) *count = valid;
    return cloud;
}

TEST(TriangulationTest, PointsInFrontCountAndOthersAreStoredOrLeftInvalid) {
    HandCase hand;
    int64_t count = -1;
    const auto cloud = TriangulateHand(hand, {2, true, false, 2}, decodingtest::NoCorrection(), &count);
    const std::vector<Point3d> points = Points(*cloud);
    EXPECT_TRUE(SamePoint(points[0], {100.0f, -40.0f, 2000.0f, 0}));
    EXPECT_NEAR(points[1].z, 100.0 / -0.15, 1e-3) << "behind the camera: stored as computed";
    EXPECT_NEAR(points[1].x, 0.05 * 100.0 / -0.15, 1e-4);
    EXPECT_TRUE(SamePoint(points[2], iqs::kInvalidPoint)) << "outside the mask";
    EXPECT_FALSE(std::isfinite(points[3].z)) << "parallel ray: stored as computed";
    EXPECT_EQ(count, 1);
}

TEST(TriangulationTest, RepetitionCountZeroLeavesEveryPointInvalid) {
    HandCase hand;
    int64_t count = -1;
    const auto cloud = TriangulateHand(hand, {0, true, true, 3}, iqs::XCalProcessor(), &count);
    for (const Point3d& p : Points(*cloud)) EXPECT_TRUE(SamePoint(p, iqs::kInvalidPoint));
    EXPECT_EQ(count, 0);
}

// The box rejects the point outside it; the points that were not counted are not touched by the correction (a
// point behind the camera would otherwise be rejected too and drive the count below zero).
TEST(TriangulationTest, BoxRejectsCountedPointsOnly) {
    iqs::XCalProcessor grid;
    grid.SetBoxEnabled(true);
    grid.SetBox({-50.0f, -50.0f, 0.0f, 0}, {50.0f, 50.0f, 1500.0f, 0});
    HandCase hand;
    int64_t count = -1;
    const auto cloud = TriangulateHand(hand, {2, true, true, 1}, grid, &count);
    const std::vector<Point3d> points = Points(*cloud);
    EXPECT_TRUE(SamePoint(points[0], iqs::kInvalidPoint));
    EXPECT_LT(points[1].z, 0.0f);
    EXPECT_EQ(count, 0);

    grid.SetBox({-150.0f, -50.0f, 0.0f, 0}, {150.0f, 50.0f, 2500.0f, 0});
    HandCase inside;
    const auto kept = TriangulateHand(inside, {2, true, true, 1}, grid, &count);
    EXPECT_TRUE(SamePoint(Points(*kept)[0], {100.0f, -40.0f, 2000.0f, 0}));
    EXPECT_EQ(count, 1);
    // With the correction switched off the box is not applied.
    grid.SetBox({-50.0f, -50.0f, 0.0f, 0}, {50.0f, 50.0f, 1500.0f, 0});
    HandCase off;
    TriangulateHand(off, {2, true, false, 1}, grid, &count);
    EXPECT_EQ(count, 1);
}

// A grid of constant corrections (+1, +2, and 3 subtracted from z) moves the counted point and no other.
TEST(TriangulationTest, CorrectionGridMovesCountedPointsOnly) {
    corvane_sim::CorrectionGrid part;
    part.nx = part.ny = part.nz = 2;
    part.xFirst = -500, part.xLast = 500, part.yFirst = -500, part.yLast = 500, part.zFirst = -3000, part.zLast = 3000;
    part.gridX.assign(8, 1.0);
    part.gridY.assign(8, 2.0);
    part.gridZ.assign(8, 3.0);
    const std::vector<uint8_t> bytes = corvane_sim::SensorDatabaseWriter::CorrectionGridPart(part);
    iqs::XCalProcessor grid;
    std::span<const uint8_t> cursor(bytes);
    grid.LoadPartFromBuffer(cursor, static_cast<int>(bytes.size()));
    grid.SetBoxEnabled(false);

    HandCase hand;
    HandCase plain;
    int64_t count = -1;
    const auto corrected = TriangulateHand(hand, {2, true, true, 2}, grid, &count);
    const auto uncorrected = TriangulateHand(plain, {2, true, false, 2}, grid);
    const std::vector<Point3d> a = Points(*corrected), b = Points(*uncorrected);
    EXPECT_TRUE(SamePoint(a[0], {101.0f, -38.0f, 1997.0f, 0}));
    EXPECT_TRUE(SamePoint(a[1], b[1])) << "behind the camera: not corrected";
    EXPECT_TRUE(SamePoint(a[2], iqs::kInvalidPoint));
    EXPECT_EQ(count, 1);
}

TEST(TriangulationTest, CloudOfAnotherSizeIsRefused) {
    HandCase hand;
    iqs::PointCloudImpl cloud(3, 1);
    EXPECT_THROW(decoding::Compute3d_N(SimplePose(), hand.coordinates, hand.mask, {}, iqs::XCalProcessor(), cloud),
                 iqs::ExceptionImpl);
}

TEST(TriangulationRangeTest, EveryWorkerGetsAnEqualShareAndTheLastTheRest) {
    std::vector<int64_t> sizes;
    int64_t next = 0;
    for (unsigned w = 0; w < 6; ++w) {
        const decoding::PixelRange range = decoding::TriangulationRange(29, w, 6);
        EXPECT_EQ(range.first, next);
        next = range.end;
        sizes.push_back(range.end - range.first);
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 4, 4, 4, 9}));
    EXPECT_EQ(decoding::TriangulationRange(5, 5, 6).first, 0);
    EXPECT_EQ(decoding::TriangulationRange(5, 5, 6).end, 5);
}

// ---- rendered scenes ----

// A sensor like the standard one whose camera block is replaced.
sim::SimSensor WithCamera(const sim::SimSensor& base, const TriangulationLensCase& lens) {
    sim::ParameterBlock block = base.camera().intrinsics();
    block.k1 = lens.k1, block.k2 = lens.k2, block.p1 = lens.p1, block.p2 = lens.p2, block.k3 = lens.k3;
    block.skew = lens.skew;
    return sim::SimSensor(sim::CameraModel(base.camera().width(), base.camera().height(), block), base.projector(),
                          base.pose(), base.identity(), base.volume(), base.workingDistance());
}

// A scene decoded from its truth: the truth's projector coordinates at the pixels a stack can measure.
struct TruthInput {
    cv::Mat coordinates;
    cv::Mat mask;
};

TruthInput FromTruth(const sim::GroundTruth& truth) {
    TruthInput in;
    in.mask = truth.lit.clone();
    in.coordinates = cv::Mat::zeros(truth.lit.size(), CV_64FC3);
    for (int r = 0; r < in.mask.rows; ++r)
        for (int c = 0; c < in.mask.cols; ++c)
            if (in.mask.at<uint8_t>(r, c))
                in.coordinates.at<cv::Vec3d>(r, c) = {c + 1.0, r + 1.0, truth.projectorX.at<double>(r, c)};
    return in;
}

class TriangulationLensTest : public testing::TestWithParam<TriangulationLensCase> {};

// Within a few float steps: GCC 12 at -O2 and above drops the rounding to float of a pair of values converted
// back to double right away, which the reference's point (x and y through cv::Vec3f into cv::Vec3d) meets; the
// reference built without optimisation agrees bit for bit.
bool NearPoint(const Point3d& p, const cv::Vec3d& expected) {
    auto near = [](float value, double e) { return std::abs(value - e) <= 5e-7 * std::abs(e) + 1e-9; };
    return near(p.x, expected[0]) && near(p.y, expected[1]) && near(p.z, expected[2]);
}

// Each camera model triangulates the truth's projector coordinates to the reference's points and to the scene's
// points within the accuracy of two projector refinements (and of the camera model).
TEST_P(TriangulationLensTest, TruthTriangulatesToTheReferenceAndTheScene) {
    const sim::SimSensor sensor = WithCamera(sim::SimSensor::standard().resampled(306, 256), GetParam());
    const sim::PatternRenderer renderer(sensor, sim::Scene::tiltedPlane(450.0, 15.0, -25.0), 2);
    TruthInput in = FromTruth(renderer.truth());
    const sim::Calibration simCalibration = sensor.calibration();
    const sim::ReferenceTriangulation reference(simCalibration, 2, true);
    const auto cloud = decodingtest::Triangulate(decodingtest::ToCalibration(simCalibration), in.coordinates, in.mask,
                                                 {2, true, false, 4}, decodingtest::NoCorrection());
    const std::vector<Point3d> points = Points(*cloud);
    int64_t measured = 0, differing = 0;  // differing from the reference
    double worst = 0.0;
    for (int r = 0; r < in.mask.rows; ++r)
        for (int c = 0; c < in.mask.cols; ++c) {
            const Point3d& p = points[static_cast<size_t>(r * in.mask.cols + c)];
            if (!in.mask.at<uint8_t>(r, c)) {
                EXPECT_TRUE(SamePoint(p, iqs::kInvalidPoint));
                continue;
            }
            ++measured;
            const cv::Vec3d expected =
                reference.point({c + 1.0, r + 1.0}, renderer.truth().projectorX.at<double>(r, c));
            if (!NearPoint(p, expected)) ++differing;
            const cv::Vec3d truth(renderer.truth().points.at<cv::Vec3f>(r, c));
            worst = std::max(worst, cv::norm(cv::Vec3d(p.x, p.y, p.z) - truth));
        }
    EXPECT_GT(measured, in.mask.total() / 2);
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), measured);
    EXPECT_EQ(differing, 0);
    EXPECT_LT(worst, GetParam().truthTolerance) << "mm";
}

INSTANTIATE_TEST_SUITE_P(Lenses, TriangulationLensTest, testing::ValuesIn(kLensCases),
                         [](const auto& info) { return info.param.name; });

// The standard projector has a lens: one round ignores it, two rounds take it into account. With one round the
// refinement changes nothing.
TEST(TriangulationRepetitionsTest, SecondRoundRefinesForTheProjectorLens) {
    const sim::SimSensor sensor = sim::SimSensor::standard().resampled(306, 256);
    const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 2);
    const iqs::CalibrationDataImpl calibration = decodingtest::ToCalibration(sensor.calibration());
    auto rms = [&](unsigned repetitions, bool projectorDistortion, std::vector<Point3d>* out = nullptr) {
        TruthInput in = FromTruth(renderer.truth());
        const auto cloud = decodingtest::Triangulate(calibration, in.coordinates, in.mask,
                                                     {repetitions, projectorDistortion, false, 3},
                                                     decodingtest::NoCorrection());
        const std::vector<Point3d> points = Points(*cloud);
        if (out) *out = points;
        double sum = 0.0;
        int count = 0;
        for (const Point3d& p : points)
            if (p.z > 0.0f) sum += (p.z - 450.0) * (p.z - 450.0), ++count;
        return std::sqrt(sum / count);
    };
    std::vector<Point3d> oneWith, oneWithout;
    const double one = rms(1, true, &oneWith);
    rms(1, false, &oneWithout);
    EXPECT_EQ(0, std::memcmp(oneWith.data(), oneWithout.data(), oneWith.size() * sizeof(Point3d)));
    const double two = rms(2, true);
    EXPECT_LT(two * 5.0, one);
    EXPECT_LT(two, 0.01) << "mm";
}

// Decoded rendered stacks triangulate to the scene: a plane at working distance within 0.02 mm RMS, and a
// sphere whose fitted radius is within 0.1 %.
TEST(TriangulationSceneTest, PlaneAndSphereFromRenderedStacks) {
    const sim::SimSensor sensor = sim::SimSensor::standard().resampled(612, 512);
    const iqs::CalibrationDataImpl calibration = decodingtest::ToCalibration(sensor.calibration());
    const sim::DecoderSettings settings = decodingtest::SettingsFor(sensor);
    for (const int steps : {4, 16}) {
        {
            const sim::PatternRenderer renderer(sensor, sim::Scene::plane(450.0), 4);
            const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, steps));
            const decodingtest::Prepared prepared = decodingtest::Prepare(stack.images, settings);
            decodingtest::Decoded decoded = decodingtest::Decode(prepared, 4);
            const auto cloud = decodingtest::Triangulate(calibration, decoded.coordinates, decoded.mask,
                                                         {2, true, false, 4}, decodingtest::NoCorrection());
            double sum = 0.0;
            int count = 0;
            for (const Point3d& p : Points(*cloud))
                if (p.z > 0.0f) sum += (p.z - 450.0) * (p.z - 450.0), ++count;
            EXPECT_EQ(count, cloud->GetNumberOfValidPoints());
            EXPECT_EQ(count, cv::countNonZero(decoded.mask));
            EXPECT_GT(count, 612 * 512 * 9 / 10);
            EXPECT_LT(std::sqrt(sum / count), 0.02) << steps << " steps, mm";
        }
        {
            const sim::PatternRenderer renderer(sensor, sim::Scene::sphereOnPlane(480.0, 60.0), 4);
            const sim::RenderedStack stack = renderer.render(decodingtest::Request(sensor, steps));
            const decodingtest::Prepared prepared = decodingtest::Prepare(stack.images, settings);
            decodingtest::Decoded decoded = decodingtest::Decode(prepared, 4);
            const auto cloud = decodingtest::Triangulate(calibration, decoded.coordinates, decoded.mask,
                                                         {2, true, false, 4}, decodingtest::NoCorrection());
            // Least squares: x^2 + y^2 + z^2 = 2 a x + 2 b y + 2 c z + d over the points nearer than the plane.
            cv::Mat A(0, 4, CV_64F), rhs(0, 1, CV_64F);
            for (const Point3d& p : Points(*cloud)) {
                if (!(p.z > 0.0f) || p.z > 478.0f) continue;
                const double row[4] = {2.0 * p.x, 2.0 * p.y, 2.0 * p.z, 1.0};
                A.push_back(cv::Mat(1, 4, CV_64F, const_cast<double*>(row)));
                const double value = double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z;
                rhs.push_back(value);
            }
            ASSERT_GT(A.rows, 5000);
            cv::Mat solution;
            cv::solve(A, rhs, solution, cv::DECOMP_SVD);
            const double a = solution.at<double>(0), b = solution.at<double>(1), c = solution.at<double>(2);
            const double radius = std::sqrt(solution.at<double>(3) + a * a + b * b + c * c);
            EXPECT_NEAR(radius, 60.0, 0.06) << steps << " steps";
            EXPECT_NEAR(c, 420.0, 0.1);
        }
    }
}

}  // namespace
