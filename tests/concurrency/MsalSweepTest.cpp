// MSAL on several threads: every search sees the points as one pass over the point list in order, moving each
// point in place, shows them, so the result is that of the plain sequential pass, bit for bit, on any thread count.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <nanoflann.hpp>

#include <gtest/gtest.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/MsalFilter.h"

namespace {

using iqs::Point3d;
using iqs::filters::Vector3;
namespace filters = iqs::filters;

// The list as nanoflann reads it: where the points are now.
struct LiveList {
    const std::vector<Vector3>& points;
    size_t kdtree_get_point_count() const { return points.size(); }
    double kdtree_get_pt(size_t i, size_t d) const { return d == 0 ? points[i].x : d == 1 ? points[i].y : points[i].z; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};
using LiveTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, LiveList, double, size_t>,
                                                     LiveList, 3, size_t>;

// The sequential pass: the tree is built over the starting points, every search and every offset reads the
// list as it is at that moment (the points before the current one already moved).
std::vector<Point3d> SequentialMsal(const iqs::PointCloudImpl& input, int iterations, int neighbours) {
    iqs::PointCloudImpl cloud(input.GetWidth(), input.GetHeight());
    static_cast<std::vector<Point3d>&>(cloud) = static_cast<const std::vector<Point3d>&>(input);
    std::vector<Vector3> points;
    std::vector<unsigned long long> indices;
    filters::CloudToPoints(cloud, points, indices);
    std::vector<Vector3> normals;
    filters::CalcNormals(cloud, normals);
    const std::vector<Vector3> start = points;
    const LiveList list{points};
    const LiveTree tree(3, list, nanoflann::KDTreeSingleIndexAdaptorParams(15));
    const size_t count = points.size();
    const size_t wanted = std::min<size_t>(size_t(neighbours) + 1, count);
    std::vector<double> spread(count, 0.0);
    std::vector<Vector3> displacement(count, Vector3(0, 0, 0));
    std::vector<size_t> found(wanted);
    std::vector<double> distances(wanted), r(wanted);
    for (int it = 0; it < iterations; ++it) {
        for (size_t j = 0; j < count; ++j) {
            const double query[3] = {points[j].x, points[j].y, points[j].z};
            const size_t results = tree.knnSearch(query, wanted, found.data(), distances.data());
            if (results < 2) continue;
            Vector3 normal(0, 0, 0);
            for (size_t k = 0; k < results; ++k) normal += normals[found[k]];
            normal *= 1.0 / double(results);
            const size_t n = results - 1;
            for (size_t k = 0; k < n; ++k) r[k] = normal.dot(points[found[k + 1]] - points[j]);
            // Twice the mean absolute deviation (with a floor), then Gaussian weights relative to the smallest r².
            double mean = 0;
            for (size_t k = 0; k < n; ++k) mean += r[k];
            mean /= double(n);
            double deviation = 0;
            for (size_t k = 0; k < n; ++k) deviation += std::fabs(r[k] - mean);
            spread[j] = std::max(2.0 * deviation / double(n), 1e-99);
            double smallest = std::numeric_limits<double>::infinity();
            for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
            const double twoSigmaSquared = 2.0 * spread[j] * spread[j];
            double weights = 0, weighted = 0;
            for (size_t k = 0; k < n; ++k) {
                const double w = std::exp(-(r[k] * r[k] - smallest) / twoSigmaSquared);
                weights += w;
                weighted += w * r[k];
            }
            displacement[j] = start[j] - points[j];
            points[j] += normal * (weighted / weights * 1.0);
        }
        double largest = 0;
        for (double s : spread) largest = std::max(largest, s);
        if (!(float(largest) > 0.0f)) continue;
        for (size_t j = 0; j < count; ++j)
            points[j] += displacement[j] * double(float(spread[j] / double(float(largest))));
    }
    filters::PointsToCloud(points, indices, cloud);
    return cloud;
}

// Scenes whose searches reach differently far into the rows above: a bumpy surface with holes, one with a step
// that puts two depth layers side by side, a sparse one whose rows hold few points, and a terraced one without
// noise, its depths on a 0.25 raster, where many neighbours lie at equal distances (which of them a search keeps
// depends on the order it meets them).
struct Scene {
    const char* name;
    int width, height;
    double holes;
    float step;
    bool terraced = false;
};

std::unique_ptr<iqs::PointCloudImpl> MakeCloud(const Scene& scene, unsigned randomStart) {
    std::mt19937 random(randomStart);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::bernoulli_distribution hole(scene.holes);
    auto cloud = std::make_unique<iqs::PointCloudImpl>(scene.width, scene.height);
    std::vector<Point3d>& points = *cloud;
    long long valid = 0;
    for (int r = 0; r < scene.height; ++r)
        for (int c = 0; c < scene.width; ++c) {
            if (hole(random)) continue;
            const float x = 0.3f * c, y = 0.3f * r;
            const float z = 80.0f + std::sin(x) * std::cos(y) + (c > scene.width / 2 ? scene.step : 0.0f);
            points[size_t(r) * scene.width + c] = scene.terraced ? Point3d{0.5f * c, 0.5f * r, std::round(z * 4.0f) / 4.0f, 0}
                                                                 : Point3d{x, y, z + noise(random), 0};
            ++valid;
        }
    cloud->SetNumberOfValidPoints(valid);
    return cloud;
}

class MsalSweepTest : public testing::TestWithParam<Scene> {};

TEST_P(MsalSweepTest, EqualsTheSequentialPassOnAnyThreadCount) {
    const Scene& scene = GetParam();
    const auto input = MakeCloud(scene, 4242);
    const std::vector<Point3d> expected = SequentialMsal(*input, 3, 12);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        auto cloud = MakeCloud(scene, 4242);
        cv::Mat mask(scene.height, scene.width, CV_8UC1, cv::Scalar(1));
        bool erosion = false;
        int kernel = 0;
        testing::internal::CaptureStdout();
        filters::MSAL({mask, erosion, kernel, threads}, *cloud, {{"it", "3"}, {"rf", "1"}, {"nb", "12"}});
        testing::internal::GetCapturedStdout();
        const std::vector<Point3d>& got = *cloud;
        ASSERT_EQ(got.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differing += got[i].x != expected[i].x || got[i].y != expected[i].y || got[i].z != expected[i].z;
        EXPECT_EQ(differing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, MsalSweepTest,
                         testing::Values(Scene{"Bumpy", 96, 64, 0.05, 0.0f}, Scene{"Step", 80, 50, 0.02, 3.0f},
                                         Scene{"Sparse", 40, 120, 0.7, 0.0f}, Scene{"Terraced", 60, 60, 0.0, 0.0f, true}),
                         [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
