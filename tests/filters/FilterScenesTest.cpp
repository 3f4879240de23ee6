// The filters on synthetic scenes of known geometry: spikes on a plane, outliers on a sphere, a noisy sphere and
// a tilted flat patch.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "reconstruction/FilterRegistry.h"

namespace {

using filtertest::Points;
using filtertest::PointsCloud;
using filtertest::Processor;
using iqs::Point3d;

constexpr unsigned kScenesRandomStart = 90210;

// Plane z = 400 + 0.1 x - 0.05 y on a 0.5 mm grid.
double PlaneDepth(double x, double y) { return 400.0 + 0.1 * x - 0.05 * y; }

struct Scene {
    int width, height;
    std::vector<Point3d> points;
    std::vector<bool> outlier;
};

// Runs the filters of \p order (names separated by '/') with their parameters, as the processor's chain does.
void RunChain(Processor& processor, iqs::PointCloudImpl& cloud,
              const std::vector<std::pair<std::string, iqs::FilterParameterMap>>& chain) {
    const auto registry = iqs::filters::MakeFilterRegistry(processor.context());
    testing::internal::CaptureStdout();
    for (const auto& [name, parameters] : chain) registry.at(name)(cloud, parameters);
    testing::internal::GetCapturedStdout();
}

TEST(FilterScenesTest, DefaultChainRemovesSpikesFromAPlane) {
    std::mt19937 random(kScenesRandomStart);
    std::normal_distribution<double> noise(0.0, 0.004);
    std::uniform_real_distribution<double> spike(2.0, 20.0);
    std::bernoulli_distribution isSpike(0.02), sign(0.5), hole(0.01);
    Scene scene{200, 160, {}, {}};
    for (int r = 0; r < scene.height; ++r)
        for (int c = 0; c < scene.width; ++c) {
            const double x = 0.5 * c, y = 0.5 * r;
            const bool s = isSpike(random);
            double z = PlaneDepth(x, y) + noise(random);
            if (s) z += sign(random) ? spike(random) : -spike(random);
            scene.points.push_back(hole(random) ? iqs::kInvalidPoint : Point3d{float(x), float(y), float(z), 0});
            scene.outlier.push_back(s);
        }
    const auto errors = [&](const std::vector<Point3d>& points, double& rms, double& worst, int& kept) {
        double sum = 0;
        worst = 0;
        kept = 0;
        for (const Point3d& p : points) {
            if (p.z <= -1.0f) continue;
            const double e = p.z - PlaneDepth(p.x, p.y);
            sum += e * e, worst = std::max(worst, std::fabs(e)), ++kept;
        }
        rms = std::sqrt(sum / kept);
    };
    double rmsBefore, worstBefore, rmsAfter, worstAfter;
    int validBefore, validAfter;
    errors(scene.points, rmsBefore, worstBefore, validBefore);

    auto cloud = PointsCloud(scene.width, scene.height, scene.points);
    Processor processor(scene.width, scene.height);
    for (size_t i = 0; i < scene.points.size(); ++i) processor.mask.data[i] = scene.points[i].z > -1.0f;
    // The default order is "SOR/FOutliers/PMedian/MSAL2" with only FOutliers and PMedian enabled.
    RunChain(processor, *cloud,
             {{"FOutliers", {{"KernelSize", "5"}, {"Threshold", "0.02"}, {"Substitute", "1"}}},
              {"PMedian", {{"KernelSize", "5"}}}});
    errors(Points(*cloud), rmsAfter, worstAfter, validAfter);
    std::printf("plane with spikes: RMS %.4f -> %.4f mm, largest error %.3f -> %.4f mm, valid %d -> %d\n", rmsBefore,
                rmsAfter, worstBefore, worstAfter, validBefore, validAfter);
    EXPECT_LT(rmsAfter, rmsBefore / 50);
    EXPECT_LT(worstAfter, 0.15);  // the midrange of a window cut by the image edge is off by about a pixel's slope
    EXPECT_GT(validAfter, validBefore * 0.95);
}

// Sphere of radius 50 mm around (0, 0, 450) seen from the origin: the middle of the front cap on a 0.2 mm grid.
constexpr double kRadius = 50.0;
constexpr double kCentreZ = 450.0;

Scene Sphere(std::mt19937& random, double noiseSigma, double outlierShare) {
    std::normal_distribution<double> noise(0.0, noiseSigma);
    std::uniform_real_distribution<double> offset(2.0, 20.0);
    std::bernoulli_distribution isOutlier(outlierShare), sign(0.5);
    Scene scene{240, 240, {}, {}};
    for (int r = 0; r < scene.height; ++r)
        for (int c = 0; c < scene.width; ++c) {
            const double x = -24.0 + 0.2 * c, y = -24.0 + 0.2 * r;
            const double q = kRadius * kRadius - x * x - y * y;
            if (q <= 0) {
                scene.points.push_back(iqs::kInvalidPoint);
                scene.outlier.push_back(false);
                continue;
            }
            const bool o = isOutlier(random);
            double z = kCentreZ - std::sqrt(q) + noise(random);
            if (o) z += sign(random) ? offset(random) : -offset(random);
            scene.points.push_back({float(x), float(y), float(z), 0});
            scene.outlier.push_back(o);
        }
    return scene;
}

TEST(FilterScenesTest, SorFindsOutliersOnASphere) {
    std::mt19937 random(kScenesRandomStart + 1);
    const Scene scene = Sphere(random, 0.02, 0.01);
    const int half = 4;  // KernelSize 9: the 4 columns at each side are never evaluated
    std::printf("SOR on a sphere, KernelSize 9, 1%% outliers of 2..20 mm:\n  sigma  precision  recall  removed\n");
    struct Row {
        double sigma, precision, recall;
    };
    std::vector<Row> rows;
    for (const double sigma : {0.5, 1.0, 2.0, 3.0, 4.0, 8.0}) {
        auto cloud = PointsCloud(scene.width, scene.height, scene.points);
        Processor processor(scene.width, scene.height);
        RunChain(
            processor, *cloud,
            {{"SOR", {{"KernelSize", "9"}, {"sigma", std::to_string(sigma)}, {"smooth", "0"}, {"threshold", "0"}}}});
        int truePositives = 0, falsePositives = 0, outliers = 0;
        for (int r = 0; r < scene.height; ++r)
            for (int c = half; c < scene.width - half; ++c) {
                const size_t i = size_t(r) * scene.width + c;
                if (scene.points[i].z <= -1.0f) continue;
                const bool removed = cloud->GetPoint(long(i)).z == -1.0f;
                outliers += scene.outlier[i];
                truePositives += removed && scene.outlier[i];
                falsePositives += removed && !scene.outlier[i];
            }
        const double precision =
            truePositives + falsePositives > 0 ? double(truePositives) / (truePositives + falsePositives) : 1.0;
        const double recall = double(truePositives) / outliers;
        std::printf("  %5.1f  %9.3f  %6.3f  %7d\n", sigma, precision, recall, truePositives + falsePositives);
        rows.push_back({sigma, precision, recall});
    }
    // A larger sigma removes fewer points: precision grows, recall shrinks.
    for (size_t k = 1; k < rows.size(); ++k) {
        EXPECT_GE(rows[k].precision, rows[k - 1].precision - 1e-9);
        EXPECT_LE(rows[k].recall, rows[k - 1].recall + 1e-9);
    }
    EXPECT_GT(rows[2].recall, 0.9);  // sigma 2
    EXPECT_GT(rows[2].precision, 0.9);
}

double SphereRms(const std::vector<Point3d>& points, double reach) {
    double sum = 0;
    int n = 0;
    for (const Point3d& p : points) {
        if (p.z < 0 || p.x * p.x + p.y * p.y > reach * reach) continue;
        const double d =
            std::sqrt(p.x * double(p.x) + p.y * double(p.y) + (p.z - kCentreZ) * (p.z - kCentreZ)) - kRadius;
        sum += d * d, ++n;
    }
    return std::sqrt(sum / n);
}

TEST(FilterScenesTest, Msal2SmoothsASphereTowardsItsSurface) {
    std::mt19937 random(kScenesRandomStart + 2);
    const Scene scene = Sphere(random, 0.1, 0.0);
    auto cloud = PointsCloud(scene.width, scene.height, scene.points);
    Processor processor(scene.width, scene.height);
    RunChain(processor, *cloud, {{"MSAL2", {{"it", "3"}, {"rf", "1"}, {"masksize", "9"}}}});
    const double before = SphereRms(scene.points, kRadius);
    const double after = SphereRms(Points(*cloud), kRadius);
    std::printf("MSAL2 on a sphere: RMS distance to the surface %.4f -> %.4f mm\n", before, after);
    EXPECT_LT(after, 0.6 * before);
}

TEST(FilterScenesTest, Msal2DoesNotBendATiltedFlatPatch) {
    std::mt19937 random(kScenesRandomStart + 3);
    std::normal_distribution<double> noise(0.0, 0.1);
    const int width = 120, height = 100;
    const auto plane = [](double x, double y) { return 300.0 + 0.2 * x + 0.1 * y; };
    const double norm = std::sqrt(0.04 + 0.01 + 1.0);
    for (const bool noisy : {false, true}) {
        std::vector<Point3d> points;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                const double x = 0.4 * c, y = 0.4 * r;
                points.push_back({float(x), float(y), float(plane(x, y) + (noisy ? noise(random) : 0.0)), 0});
            }
        auto cloud = PointsCloud(width, height, points);
        Processor processor(width, height);
        RunChain(processor, *cloud, {{"MSAL2", {{"it", "3"}, {"rf", "1"}, {"masksize", "9"}}}});
        // Signed distances to the plane, over the border band (4 pixels wide) and over the inside.
        const auto stats = [&](const std::vector<Point3d>& p, bool border, double& mean, double& rms) {
            double sum = 0, squares = 0;
            int n = 0;
            for (int r = 0; r < height; ++r)
                for (int c = 0; c < width; ++c) {
                    const bool atBorder = r < 4 || r >= height - 4 || c < 4 || c >= width - 4;
                    if (atBorder != border) continue;
                    const Point3d& q = p[size_t(r) * width + c];
                    const double d = (q.z - plane(q.x, q.y)) / norm;
                    sum += d, squares += d * d, ++n;
                }
            mean = sum / n, rms = std::sqrt(squares / n);
        };
        for (const bool border : {false, true}) {
            double meanBefore, rmsBefore, meanAfter, rmsAfter;
            stats(points, border, meanBefore, rmsBefore);
            stats(Points(*cloud), border, meanAfter, rmsAfter);
            std::printf("MSAL2 on a %s tilted patch, %s: RMS %.5f -> %.5f mm, mean %.5f mm\n", noisy ? "noisy" : "flat",
                        border ? "border band" : "inside", rmsBefore, rmsAfter, meanAfter);
            if (!noisy) {
                EXPECT_LT(rmsAfter, 1e-4);
            } else {
                EXPECT_LT(rmsAfter, 0.8 * rmsBefore);
                EXPECT_LT(std::fabs(meanAfter), 0.02);  // no bending: the patch stays centred on its plane
            }
        }
    }
}

}  // namespace
