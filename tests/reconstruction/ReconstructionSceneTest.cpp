// Whole runs of the processor on simulated scenes: depth against the known geometry, the valid-point count, resize
// factor, lens models, projector refinement, correction grid, measuring-volume box, model-6 pose, loaded masks,
// fading compensation and a database without calibration.
#include "reconstruction/PointCloudProcessor.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "ReconstructionTestSupport.h"
#include "core/Logger.h"
#include "corvane/IPointCloudProcessor.h"
#include "sim/ReferenceTriangulation.h"

namespace {

using iqs::Point3d;
using recontest::Counted;
using recontest::DepthAgainst;
using recontest::MeasureCloud;
using recontest::Points;

constexpr int kColumns = 306;
constexpr int kRows = 256;

std::shared_ptr<iqs::IPointCloudProcessor> NewProcessor() { return std::make_shared<iqs::PointCloudProcessor>(); }

int CountedPoints(const std::vector<Point3d>& points) {
    int n = 0;
    for (const Point3d& p : points) n += Counted(p) ? 1 : 0;
    return n;
}

// The 306 x 256 standard sensor with another camera block.
sim::SimSensor WithCamera(const sim::ParameterBlock& camera,
                          const sim::SimSensor& base = recontest::SmallSensor()) {
    return sim::SimSensor(sim::CameraModel(base.camera().width(), base.camera().height(), camera), base.projector(),
                          base.pose(), base.identity(), base.volume(), base.workingDistance());
}

// The 306 x 256 standard sensor with another measuring volume (and so another bounding box).
sim::SimSensor WithVolume(const sim::MeasuringVolume& volume, const sim::SimSensor& base = recontest::SmallSensor()) {
    return sim::SimSensor(base.camera(), base.projector(), base.pose(), base.identity(), volume,
                          base.workingDistance());
}

// ---- Plane at working distance ----

struct PlaneCase {
    int phaseSteps;
    int columns;
    int rows;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.phaseSteps << " steps " << c.columns << "x" << c.rows; }

class PlaneAtWorkingDistanceTest : public ::testing::TestWithParam<PlaneCase> {};

// Without noise the depth is within 0.02 mm RMS of the plane. Every pixel decodes; the monotony check compares the
// last pixel of a row with the first of the next, whose projector coordinate is smaller, so each row but the last
// loses its last pixel: rows x columns - (rows - 1) points.
TEST_P(PlaneAtWorkingDistanceTest, DepthAndValidCount) {
    const PlaneCase& c = GetParam();
    corvane_sim::OfflineMeasurementOptions options;
    options.phaseSteps = c.phaseSteps;
    const auto m = MeasureCloud(sim::SimSensor::standard().resampled(c.columns, c.rows), sim::Scene::plane(450.0),
                                options);
    ASSERT_EQ(m.stack->Size(), c.phaseSteps == 4 ? 16u : 28u);
    ASSERT_EQ(cv::countNonZero(m.truth.valid), c.rows * c.columns);

    const auto cloud = NewProcessor()->Process(m.stack, m.settings);
    ASSERT_EQ(cloud->GetWidth(), unsigned(c.columns));
    ASSERT_EQ(cloud->GetHeight(), unsigned(c.rows));
    const std::vector<Point3d> points = Points(*cloud);
    const long long expected = c.rows * c.columns - (c.rows - 1);
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), expected);
    EXPECT_EQ(CountedPoints(points), expected);
    for (int r = 0; r < c.rows; ++r) {
        const Point3d& last = points[size_t(r) * c.columns + c.columns - 1];
        if (r + 1 < c.rows) {
            EXPECT_EQ(last.z, -1.0f) << "row " << r;
        } else {
            EXPECT_TRUE(Counted(last));
        }
    }
    const recontest::DepthError error = DepthAgainst(points, m.truth.points);
    EXPECT_EQ(error.count, expected);
    EXPECT_EQ(error.missing, 0);
    EXPECT_LT(error.rms, 0.02);
    EXPECT_LT(error.worst, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Stacks, PlaneAtWorkingDistanceTest,
                         ::testing::Values(PlaneCase{4, 306, 256}, PlaneCase{16, 306, 256}, PlaneCase{4, 612, 512},
                                           PlaneCase{16, 612, 512}),
                         [](const auto& info) {
                             return std::to_string(info.param.phaseSteps) + "Steps" +
                                    std::to_string(info.param.columns) + "x" + std::to_string(info.param.rows);
                         });

// ---- Resize factor ----

// At factor 2 the reduced pixel (r, c) is the full-size pixel (2r + 1, 2c + 1) and gets its coordinates
// (2c + 2, 2r + 2): the same images and coordinates as at factor 1, so the same points. Row 0, column 3 lies on
// the ray through x 8, y 2.
TEST(ReconstructionSceneTest, ResizeFactorTwoGivesTheSameDepth) {
    const sim::SimSensor sensor = recontest::SmallSensor();
    const auto m = MeasureCloud(sensor, sim::Scene::plane(450.0));
    const auto processor = NewProcessor();
    const std::vector<Point3d> full = Points(*processor->Process(m.stack, m.settings));
    m.settings->Set("Processing:ResizeFactor", "2");
    const auto reducedCloud = processor->Process(m.stack, m.settings);
    ASSERT_EQ(reducedCloud->GetWidth(), unsigned(kColumns / 2));
    ASSERT_EQ(reducedCloud->GetHeight(), unsigned(kRows / 2));
    const std::vector<Point3d> reduced = Points(*reducedCloud);

    int compared = 0, different = 0;
    for (int r = 0; r < kRows / 2; ++r)
        for (int c = 0; c + 1 < kColumns / 2; ++c) {  // the last column falls to the monotony check
            const Point3d& p = reduced[size_t(r) * (kColumns / 2) + c];
            const Point3d& q = full[size_t(2 * r + 1) * kColumns + 2 * c + 1];
            ASSERT_TRUE(Counted(p)) << r << "," << c;
            different += (p.x != q.x || p.y != q.y || p.z != q.z) ? 1 : 0;
            ++compared;
        }
    EXPECT_EQ(compared, kRows / 2 * (kColumns / 2 - 1));
    EXPECT_EQ(different, 0);
    EXPECT_EQ(reducedCloud->GetNumberOfValidPoints(), kRows / 2 * kColumns / 2 - (kRows / 2 - 1));
    EXPECT_LT(DepthAgainst(reduced, recontest::Sampled(m.truth.points, 2)).rms, 0.02);

    const sim::ReferenceTriangulation reference(sensor.calibration());
    const Point3d p = reduced[3];
    const cv::Vec2d ray = reference.normalise({8.0, 2.0});
    EXPECT_NEAR(p.x / p.z, ray[0], 1e-5);
    EXPECT_NEAR(p.y / p.z, ray[1], 1e-5);
    // One pixel off is 40 times the tolerance.
    EXPECT_GT(std::abs(reference.normalise({7.0, 1.0})[0] - ray[0]), 4e-4);
}

// ---- Sphere on a plane ----

struct SphereFit {
    cv::Vec3d centre;
    double radius = 0.0;
    int points = 0;
};

// Least squares on x² + y² + z² = 2 a x + 2 b y + 2 c z + d.
SphereFit FitSphere(const std::vector<Point3d>& points, double nearerThan) {
    std::vector<cv::Vec4d> rows;
    std::vector<double> rhs;
    for (const Point3d& p : points) {
        if (!Counted(p) || p.z >= nearerThan) continue;
        rows.push_back({2.0 * p.x, 2.0 * p.y, 2.0 * p.z, 1.0});
        rhs.push_back(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
    }
    SphereFit fit;
    fit.points = static_cast<int>(rows.size());
    if (rows.size() < 4) return fit;
    const cv::Mat a(static_cast<int>(rows.size()), 4, CV_64F, rows.data());
    const cv::Mat b(static_cast<int>(rhs.size()), 1, CV_64F, rhs.data());
    cv::Mat solution;
    cv::solve(a, b, solution, cv::DECOMP_SVD);
    const double* s = solution.ptr<double>();
    fit.centre = {s[0], s[1], s[2]};
    fit.radius = std::sqrt(s[3] + s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    return fit;
}

TEST(ReconstructionSceneTest, SphereOnPlaneFitsItsRadius) {
    constexpr double kPlane = 470.0, kRadius = 60.0;
    const auto m = MeasureCloud(sim::SimSensor::standard().resampled(612, 512),
                                sim::Scene::sphereOnPlane(kPlane, kRadius));
    const auto cloud = NewProcessor()->Process(m.stack, m.settings);
    const std::vector<Point3d> points = Points(*cloud);
    const SphereFit fit = FitSphere(points, kPlane - 1.0);
    EXPECT_GT(fit.points, 40000);
    EXPECT_NEAR(fit.radius, kRadius, kRadius * 1e-3);
    EXPECT_NEAR(fit.centre[0], 0.0, 0.02);
    EXPECT_NEAR(fit.centre[1], 0.0, 0.02);
    EXPECT_NEAR(fit.centre[2], kPlane - kRadius, 0.02);
    EXPECT_LT(DepthAgainst(points, m.truth.points).rms, 0.02);
}

// ---- Lens models ----

struct LensCase {
    const char* name;
    sim::LensVariant variant;
    double k1, k2, p1, p2, k3, skew;
};

void PrintTo(const LensCase& c, std::ostream* os) { *os << c.name; }

const LensCase kLensCases[] = {
    {"pinhole", sim::LensVariant::None, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {"pinholeWithSkew", sim::LensVariant::None, 0.0, 0.0, 0.0, 0.0, 0.0, 0.004},
    {"singleCoefficient", sim::LensVariant::SingleCoefficient, -0.0921, 0.0, 0.0, 0.0, 0.0, 0.0},
    {"onlyK2", sim::LensVariant::Full, 0.0, 0.1187, 0.0, 0.0, 0.0, 0.0},
    {"full", sim::LensVariant::Full, -0.0921, 0.1187, 2.1e-4, -1.4e-4, 0.015, 0.002},
};

class CameraLensModelTest : public ::testing::TestWithParam<LensCase> {};

// The scene is rendered through the camera's own lens. The cloud equals the plain reference triangulation of the
// true projector coordinates (which models the lens step the coefficients select) up to the decoding error; where
// that step inverts the lens exactly, the cloud also lies on the scene.
TEST_P(CameraLensModelTest, CloudFollowsTheSelectedModel) {
    const LensCase& c = GetParam();
    sim::ParameterBlock block = recontest::SmallSensor().camera().intrinsics();
    block.k1 = c.k1, block.k2 = c.k2, block.p1 = c.p1, block.p2 = c.p2, block.k3 = c.k3, block.skew = c.skew;
    const sim::SimSensor sensor = WithCamera(block);
    ASSERT_EQ(sensor.camera().lensVariant(), c.variant);
    const auto m = MeasureCloud(sensor, sim::Scene::tiltedPlane(450.0, 8.0, -12.0));
    const std::vector<Point3d> points = Points(*NewProcessor()->Process(m.stack, m.settings));

    const sim::ReferenceTriangulation reference(sensor.calibration());
    double worstLateral = 0.0, worstDepth = 0.0;
    int compared = 0;
    for (int r = 0; r < kRows; ++r)
        for (int col = 0; col < kColumns; ++col) {
            const Point3d& p = points[size_t(r) * kColumns + col];
            if (!Counted(p)) continue;
            const cv::Vec3d e = reference.point({col + 1.0, r + 1.0}, m.truth.projectorX.at<double>(r, col));
            worstLateral = std::max({worstLateral, std::abs(p.x - e[0]), std::abs(p.y - e[1])});
            worstDepth = std::max(worstDepth, std::abs(p.z - e[2]));
            ++compared;
        }
    EXPECT_GT(compared, kRows * kColumns * 9 / 10);
    EXPECT_LT(worstLateral, 0.003);
    EXPECT_LT(worstDepth, 0.01);
    const recontest::DepthError error = DepthAgainst(points, m.truth.points);
    if (c.variant != sim::LensVariant::SingleCoefficient) {
        EXPECT_LT(error.rms, 0.02);
    } else {
        // One closed-form step only approximates the inverse lens.
        EXPECT_GT(error.rms, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Lenses, CameraLensModelTest, ::testing::ValuesIn(kLensCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Projector refinement ----

// The projector's lens bends its sheets of light: one round without refinement leaves an error that the second
// round, with the refined projector coordinate, removes.
TEST(ReconstructionSceneTest, SecondRoundRefinesTheProjectorCoordinate) {
    const auto m = MeasureCloud(recontest::SmallSensor(), sim::Scene::tiltedPlane(450.0, 8.0, -12.0));
    ASSERT_NE(m.settings->Get("Test:ApplyProjDistortion"), "off");
    const auto processor = NewProcessor();
    auto rms = [&](const char* rounds, const char* refine) {
        m.settings->Set("Test:NumRep", rounds);
        m.settings->Set("Test:ApplyProjDistortion", refine);
        const recontest::DepthError e = DepthAgainst(Points(*processor->Process(m.stack, m.settings)), m.truth.points);
        EXPECT_GT(e.count, kRows * kColumns * 9 / 10);
        return e.rms;
    };
    const double one = rms("1", "on");
    const double two = rms("2", "on");
    const double twoUnrefined = rms("2", "off");
    EXPECT_LT(two, 0.02);
    EXPECT_GT(one, 0.1);
    EXPECT_GT(one, 5.0 * two);
    // Without refinement a second round computes the same points again.
    EXPECT_EQ(twoUnrefined, one);
}

// ---- Correction grid and measuring-volume box ----

// A grid whose corrections are linear in the grid coordinates moves each point by that field, evaluated at the
// uncorrected point (trilinear interpolation is exact for a linear field).
TEST(ReconstructionSceneTest, LinearCorrectionGridMovesThePoints) {
    const sim::SimSensor sensor = recontest::SmallSensor();
    sim::CorrectionGrid grid = sensor.correctionGrid();
    auto field = [](double x, double y, double z) {
        return cv::Vec3d{0.4 + 0.002 * x - 0.001 * y, -0.3 + 0.0015 * y + 0.001 * (z - 450.0),
                         0.6 - 0.004 * (z - 450.0) + 0.001 * x};
    };
    for (int iz = 0; iz < grid.nz; ++iz)
        for (int ix = 0; ix < grid.nx; ++ix)
            for (int iy = 0; iy < grid.ny; ++iy) {
                const double x = grid.xFirst + (grid.xLast - grid.xFirst) * ix / (grid.nx - 1);
                const double y = grid.yFirst + (grid.yLast - grid.yFirst) * iy / (grid.ny - 1);
                const double z = grid.zFirst + (grid.zLast - grid.zFirst) * iz / (grid.nz - 1);
                const size_t at = size_t(iy + grid.ny * (ix + grid.nx * iz));
                const cv::Vec3d f = field(x, y, z);
                grid.gridX[at] = f[0], grid.gridY[at] = f[1], grid.gridZ[at] = f[2];
            }
    corvane_sim::OfflineMeasurementOptions options;
    options.grid = grid;
    const auto m = MeasureCloud(sensor, sim::Scene::tiltedPlane(450.0, 8.0, -12.0), options);
    const auto processor = NewProcessor();
    const auto corrected = processor->Process(m.stack, m.settings);
    m.settings->Set("Processing/L2Optimization:Enabled", "0");
    const auto plain = processor->Process(m.stack, m.settings);
    const std::vector<Point3d> moved = Points(*corrected);
    const std::vector<Point3d> before = Points(*plain);
    EXPECT_EQ(corrected->GetNumberOfValidPoints(), plain->GetNumberOfValidPoints());
    int compared = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const Point3d& p = before[i];
        const Point3d& q = moved[i];
        ASSERT_EQ(Counted(p), Counted(q)) << i;
        if (!Counted(p)) {
            ASSERT_EQ(q.z, p.z) << i;  // invalid points are never moved
            continue;
        }
        const cv::Vec3d f = field(p.x, p.y, p.z);
        ASSERT_NEAR(q.x, p.x + f[0], 1e-3) << i;
        ASSERT_NEAR(q.y, p.y + f[1], 1e-3) << i;
        ASSERT_NEAR(q.z, p.z - f[2], 1e-3) << i;
        ++compared;
    }
    EXPECT_GT(compared, kRows * kColumns * 9 / 10);
}

// With "Processing:BoundingBox" on, points outside the measuring volume are rejected and uncounted; the others stay.
TEST(ReconstructionSceneTest, BoundingBoxRejectsPointsOutsideTheVolume) {
    const sim::MeasuringVolume volume{100.0, 80.0, 20.0, 440.0};
    const auto m = MeasureCloud(WithVolume(volume), sim::Scene::tiltedPlane(450.0, 0.0, 10.0));
    const auto processor = NewProcessor();
    m.settings->Set("Processing:BoundingBox", "off");
    const std::vector<Point3d> all = Points(*processor->Process(m.stack, m.settings));
    m.settings->Set("Processing:BoundingBox", "on");
    const auto boxed = processor->Process(m.stack, m.settings);
    const std::vector<Point3d> kept = Points(*boxed);
    int inside = 0, outside[3] = {0, 0, 0};
    for (size_t i = 0; i < all.size(); ++i) {
        const Point3d& p = all[i];
        if (!Counted(p)) {
            ASSERT_FALSE(Counted(kept[i])) << i;
            continue;
        }
        const bool inX = std::abs(p.x) <= 100.0f, inY = std::abs(p.y) <= 80.0f, inZ = p.z >= 440.0f && p.z <= 460.0f;
        if (inX && inY && inZ) {
            ++inside;
            ASSERT_EQ(std::memcmp(&kept[i], &p, sizeof(Point3d)), 0) << i;
        } else {
            outside[0] += !inX, outside[1] += !inY, outside[2] += !inZ;
            ASSERT_EQ(kept[i].x, 0.0f) << i;
            ASSERT_EQ(kept[i].y, 0.0f) << i;
            ASSERT_EQ(kept[i].z, -1.0f) << i;
        }
    }
    EXPECT_EQ(boxed->GetNumberOfValidPoints(), inside);
    EXPECT_GT(inside, 5000);
    EXPECT_GT(outside[0], 1000);
    EXPECT_GT(outside[1], 1000);
    EXPECT_GT(outside[2], 1000);
}

// ---- Model-6 pose ----

// A model-6 database turns the cloud by its inverse pose: p' = R (p - T) for the scene point p.
TEST(ReconstructionSceneTest, Model6CloudIsInTheInversePose) {
    const sim::SimSensor sensor = sim::SimSensor::standardModel6().resampled(kColumns, kRows);
    const auto m = MeasureCloud(sensor, sim::Scene::plane(450.0));
    const auto cloud = NewProcessor()->Process(m.stack, m.settings);
    const std::vector<Point3d> points = Points(*cloud);
    const sim::Pose& pose = sensor.pose();
    double sum = 0.0, worst = 0.0;
    int compared = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!Counted(points[i])) continue;
        const cv::Vec3f t = m.truth.points.ptr<cv::Vec3f>()[i];
        const cv::Vec3d expected = pose.rotation * (cv::Vec3d(t[0], t[1], t[2]) - pose.translation);
        const double d = cv::norm(cv::Vec3d(points[i].x, points[i].y, points[i].z) - expected);
        sum += d * d;
        worst = std::max(worst, d);
        ++compared;
    }
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), compared);
    EXPECT_GT(compared, kRows * kColumns * 9 / 10);
    EXPECT_LT(std::sqrt(sum / compared), 0.01);
    EXPECT_LT(worst, 0.02);
}

// ---- Loaded mask ----

// A loaded mask that keeps the right half: only its pixels get points, each equal to the unmasked run's. In each row
// the first kept pixel follows a masked one, so its code jumps by more than 8 and the decoding drops it; the
// monotony check takes each row's last pixel but the last row's.
TEST(ReconstructionSceneTest, LoadedMaskLimitsTheCloud) {
    const auto m = MeasureCloud(recontest::SmallSensor(), sim::Scene::plane(450.0));
    constexpr int kFirstKept = kColumns / 2;
    cv::Mat rightHalf = cv::Mat::zeros(kRows, kColumns, CV_8U);
    rightHalf.colRange(kFirstKept, kColumns).setTo(1);
    ASSERT_TRUE(cv::imwrite("right.png", rightHalf));
    const auto processor = NewProcessor();
    const std::vector<Point3d> all = Points(*processor->Process(m.stack, m.settings));
    processor->LoadMaskImage("right.png", kColumns, kRows);
    m.settings->Set("Processing:MaskImage", "on");
    const auto masked = processor->Process(m.stack, m.settings);
    const std::vector<Point3d> kept = Points(*masked);
    EXPECT_EQ(masked->GetNumberOfValidPoints(), kRows * (kColumns - kFirstKept) - kRows - (kRows - 1));
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            const size_t i = size_t(r) * kColumns + c;
            const bool expected = c > kFirstKept && (c + 1 < kColumns || r + 1 == kRows);
            ASSERT_EQ(Counted(kept[i]), expected) << r << "," << c;
            if (expected) {
                ASSERT_EQ(std::memcmp(&kept[i], &all[i], sizeof(Point3d)), 0) << r << "," << c;
            }
        }
}

// ---- Fading ----

// A decaying LED biases the phase; with "Processing/FadingCompensation:Enabled" on the depth error falls at least
// five times. The compensation needs stripes 21 to 199 pixels apart (here about 28) and compares sums over whole
// stripes, which stand for the images' brightness only where the window spans the plane's texture: a window of the
// binned camera, 80 mm wide, over texture waves of 60 mm.
TEST(ReconstructionSceneTest, FadingCompensationLowersTheDepthErrorFiveTimes) {
    for (const int steps : {4, 16}) {
        corvane_sim::OfflineMeasurementOptions options;
        options.phaseSteps = steps;
        options.photometry.fadingGains = sim::Photometry::linearFading(12 + steps, 0.8);
        const sim::SimSensor window = sim::SimSensor::standardBinned().cropped({450, 380, 320, 240});
        const auto m = MeasureCloud(window, sim::Scene::plane(450.0), options);
        const auto processor = NewProcessor();
        auto error = [&](const char* enabled) {
            m.settings->Set("Processing/FadingCompensation:Enabled", enabled);
            const auto cloud = processor->Process(m.stack, m.settings);
            const recontest::DepthError e = DepthAgainst(Points(*cloud), m.truth.points);
            EXPECT_GT(e.count, 320 * 240 * 9 / 10) << steps << " steps, compensation " << enabled;
            return e.rms;
        };
        const double off = error("0");
        const double on = error("1");
        EXPECT_GT(off, 0.03) << steps << " steps";
        EXPECT_LT(5.0 * on, off) << steps << " steps";
    }
}

// ---- A database without calibration ----

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Without a calibration part no point can be computed: the run says so once per run, and no point of its cloud is
// a measurement. A database with calibration says nothing.
TEST(ReconstructionSceneTest, DatabaseWithoutCalibrationWarnsOncePerRun) {
    const std::string warning = "The sensor database holds no calibration part; no point can be computed.";
    corvane_sim::OfflineMeasurementOptions options;
    options.calibrationPart = false;
    options.databasePath = "Uncalibrated.sdb";
    const auto bare = MeasureCloud(recontest::SmallSensor(), sim::Scene::plane(450.0), options);
    const auto calibrated = MeasureCloud(recontest::SmallSensor(), sim::Scene::plane(450.0));
    const auto processor = NewProcessor();

    ASSERT_TRUE(Logger::Get().OpenFile("runs.log"));
    const auto first = processor->Process(bare.stack, bare.settings);
    const auto second = processor->Process(bare.stack, bare.settings);
    Logger::Get().CloseFile();
    EXPECT_EQ(Occurrences(ReadText("runs.log"), warning), 2);
    // The run completes, and nothing of its cloud is a point.
    EXPECT_EQ(first->GetWidth(), unsigned(kColumns));
    for (const auto& cloud : {first, second}) {
        EXPECT_EQ(cloud->GetNumberOfValidPoints(), 0);
        std::vector<iqs::Point3d> points(size_t{kColumns} * kRows);
        cloud->GetDataBuffer(points.data());
        int64_t measured = 0;
        for (int64_t i = 0; i < int64_t{kColumns} * kRows; ++i) {
            const iqs::Point3d& p = points[i];
            const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
            EXPECT_FALSE(finite && p.z > 0.0f) << "point " << i;
            if (!finite) ++measured;  // a measured pixel without calibration
        }
        EXPECT_GT(measured, 0);
    }

    ASSERT_TRUE(Logger::Get().OpenFile("calibrated.log"));
    processor->Process(calibrated.stack, calibrated.settings);
    Logger::Get().CloseFile();
    const std::string log = ReadText("calibrated.log");
    EXPECT_EQ(Occurrences(log, warning), 0);
    EXPECT_NE(log.find("Generate Confidence Mask"), std::string::npos);  // the run did log
}

}  // namespace
