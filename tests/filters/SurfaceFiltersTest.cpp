// The point filters "SOR", "MSAL" and "MSAL2", the grid window, normals and MSAL's point lists.
#include "reconstruction/Msal2Filter.h"
#include "reconstruction/MsalFilter.h"
#include "reconstruction/SorFilter.h"
#include "reconstruction/SurfacePoints.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "core/FrameCVImpl.h"

namespace {

using filtertest::DepthCloud;
using filtertest::Depths;
using filtertest::ExpectGenericError;
using filtertest::kMissing;
using filtertest::Points;
using filtertest::PointsCloud;
using filtertest::Processor;
using filtertest::RandomDepths;
using filtertest::SamePoints;
using iqs::Point3d;
using iqs::filters::Vector3;
namespace filters = iqs::filters;

// Each test seeds its own generator from this value plus its own offset, so a test's points do not
// depend on which other tests ran before it.
constexpr unsigned kSurfaceRandomStart = 31337;

// A surface with bumps and noise, x and y on a 0.5 grid, some points missing.
std::vector<Point3d> BumpyPoints(int width, int height, std::mt19937& random, double missingShare) {
    // A standard deviation of 0.05 keeps the noise far smaller than the bump height of 2, so
    // depths stay near 50 and positive.
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::bernoulli_distribution missing(missingShare);
    // The size_t cast makes width * height multiply in size_t instead of int.
    std::vector<Point3d> points(size_t(width) * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const float x = 0.5f * c, y = 0.5f * r;
            // The noise is drawn before the missing draw for every grid point, missing or not, so
            // the sequence of random calls depends only on the grid size.
            const float z = 50.0f + 2.0f * std::sin(x / 3.0f) * std::cos(y / 4.0f) + noise(random);
            points[size_t(r) * width + c] = missing(random) ? iqs::kInvalidPoint : Point3d{x, y, z, 0};
        }
    return points;
}

// Brute-force SOR following the filter's description point by point.
std::vector<Point3d> ReferenceSor(const std::vector<Point3d>& in, int width, int height, int kernel, double sigma,
                                  bool smooth, double threshold) {
    // Integer division makes an even kernel act like the next odd one: kernel 4 gives half 2, the
    // same window as kernel 5.
    const int half = kernel / 2;
    std::vector<Point3d> out = in;
    // DBL_MAX marks a point that never got a mean distance. Such a point is above any finite cut,
    // so the last loop removes it.
    std::vector<double> meanDistance(in.size(), DBL_MAX);
    double sum = 0, squares = 0;
    for (int r = 0; r < height; ++r)
        for (int c = half; c < width - half; ++c) {
            const size_t i = size_t(r) * width + c;
            // A point with depth 0 passes this test and is evaluated. It is still left out of
            // every window, because windows take only depths above 0.
            if (in[i].z < 0) continue;
            std::vector<size_t> window;
            for (int wr = std::max(0, r - half); wr <= std::min(height - 1, r + half); ++wr)
                for (int wc = std::max(0, c - half); wc <= std::min(width - 1, c + half); ++wc)
                    if (in[size_t(wr) * width + wc].z > 0) window.push_back(size_t(wr) * width + wc);
            // The window includes the point itself, so fewer than 2 entries means no neighbour.
            // With kernel 1 that holds for every point, and the whole cloud is removed.
            if (window.size() < 2) continue;
            double total = 0;
            int counted = 0;
            for (size_t l : window) {
                if (l == i) continue;
                const double dx = double(in[l].x) - in[i].x, dy = double(in[l].y) - in[i].y,
                             dz = double(in[l].z) - in[i].z;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Neighbours at the same position add nothing and are not counted, so a point
                // whose neighbours all coincide with it keeps DBL_MAX.
                if (d > 0) total += d, ++counted;
            }
            if (smooth) {
                std::vector<float> z;
                for (size_t l : window) z.push_back(in[l].z);
                std::sort(z.begin(), z.end());
                // For an even window size this takes the upper of the two middle values, for
                // example index 2 of 4.
                const float median = z[window.size() / 2];
                // The comparison is strict, so threshold 0 never replaces a depth. The median is
                // written to out while windows read in, so later windows see the unsmoothed
                // depths.
                if (std::fabs(double(median) - in[i].z) < threshold) out[i].z = median;
            }
            if (counted > 0) {
                meanDistance[i] = total / counted;
                sum += meanDistance[i];
                squares += meanDistance[i] * meanDistance[i];
            }
        }
    // The divisor is the whole grid, so points that were never evaluated add 0 to sum and squares
    // but still count in n. This pulls the mean down.
    const double n = double(in.size());
    const double mean = sum / n;
    // fabs keeps the square root defined when rounding makes the variance come out slightly
    // negative. With sigma 0 the cut is just the mean.
    const double cut = mean + sigma * std::sqrt(std::fabs(squares / n - mean * mean));
    for (size_t i = 0; i < in.size(); ++i)
        if (meanDistance[i] > cut) out[i].z = -1.0f;
    return out;
}

// std::to_string prints a double with six decimals, so sigma 1.35 is passed as "1.350000" and the
// flag as "1" or "0".
iqs::FilterParameterMap SorParameters(int kernel, double sigma, bool smooth, double threshold) {
    return {{"KernelSize", std::to_string(kernel)},
            {"sigma", std::to_string(sigma)},
            {"smooth", smooth ? "1" : "0"},
            {"threshold", std::to_string(threshold)}};
}

TEST(SorTest, EqualsBruteForceReference) {
    std::mt19937 random(kSurfaceRandomStart);
    struct Case {
        int width, height, kernel;
        double sigma;
        bool smooth;
        double threshold;
    };
    // 27 rows give every one of the 8 bands rows of its own, with a remainder for the last.
    for (const Case& k :
         {Case{23, 27, 3, 1.0, false, 0.0}, Case{23, 27, 5, 0.0, true, 0.1}, Case{30, 9, 9, 0.5, true, 1.0},
          Case{12, 5, 4, 2.0, true, 5.0}, Case{40, 3, 1, 1.0, false, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "k=" << k.kernel << " sigma=" << k.sigma << " smooth=" << k.smooth);
        // One generator serves all five cases, so each case gets fresh points from where the
        // previous case left the sequence.
        auto points = BumpyPoints(k.width, k.height, random, 0.15);
        // Some spikes, a point at depth 0 (evaluated, never in a window) and a negative one.
        points[17].z += 30.0f;
        points[40].z = 0.0f;
        points[41].z = -4.0f;
        auto cloud = PointsCloud(k.width, k.height, points);
        // The test expects SOR2 to leave the valid-point count unchanged even though it removes
        // points.
        const long long valid = cloud->GetNumberOfValidPoints();
        filters::SOR2(*cloud, SorParameters(k.kernel, k.sigma, k.smooth, k.threshold));
        EXPECT_TRUE(SamePoints(Points(*cloud),
                               ReferenceSor(points, k.width, k.height, k.kernel, k.sigma, k.smooth, k.threshold)));
        EXPECT_EQ(cloud->GetNumberOfValidPoints(), valid);
    }
}

TEST(SorTest, KernelNineRemovesFourColumnsAtEachSide) {
    std::mt19937 random(kSurfaceRandomStart + 1);
    const auto points = BumpyPoints(20, 12, random, 0.0);
    auto cloud = PointsCloud(20, 12, points);
    // A sigma of 1e6 puts the cut out of reach of any evaluated point, and smoothing is off. Only
    // the never-evaluated border columns can go.
    filters::SOR2(*cloud, SorParameters(9, 1e6, false, 0.0));
    const std::vector<float> z = Depths(*cloud);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 20; ++c) {
            const size_t i = size_t(r) * 20 + c;
            if (c < 4 || c >= 16) {
                EXPECT_EQ(z[i], kMissing) << r << "," << c;
            } else {
                EXPECT_EQ(z[i], points[i].z) << r << "," << c;
            }
            // Removal changes only the depth: x is expected to stay as it was, even for removed
            // points.
            EXPECT_EQ(cloud->GetPoint(long(i)).x, points[i].x);
        }
}

TEST(SorTest, SigmaZeroRemovesPointsAboveTheMeanDistance) {
    // Left half on a 0.1 grid, right half on a 1.0 grid: mean distances of about 0.12 and 1.2, their mean
    // (over every grid point, the never evaluated ones included) in between.
    std::vector<Point3d> points;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 40; ++c) {
            const float pitch = c < 20 ? 0.1f : 1.0f;
            // The right half starts at x 2.0, one step of 0.1 after column 19 at x 1.9. Its rows
            // are 1.0 apart, while the left half's rows are 0.1 apart.
            points.push_back({c < 20 ? 0.1f * c : 2.0f + (c - 20), pitch * r, 10.0f, 0});
        }
    auto cloud = PointsCloud(40, 6, points);
    filters::SOR2(*cloud, SorParameters(3, 0.0, false, 0.0));
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 40; ++c) {
            const float z = cloud->GetPoint(r * 40 + c).z;
            // Columns 0, 19 and 20 are not checked. Column 0 is never evaluated, and columns 19
            // and 20 have windows that mix both pitches.
            if (c >= 1 && c <= 18) {
                EXPECT_EQ(z, 10.0f) << r << "," << c;
            } else if (c >= 21) {
                EXPECT_EQ(z, kMissing) << r << "," << c;
            }
        }
    // On a uniform grid the never evaluated border columns pull the mean below every evaluated point's distance.
    auto uniform = DepthCloud(9, 9, std::vector<float>(81, 10.0f));
    filters::SOR2(*uniform, SorParameters(3, 0.0, false, 0.0));
    EXPECT_EQ(Depths(*uniform), std::vector<float>(81, kMissing));
}

// The cut is the mean plus sigma standard deviations of the points' mean distances to their window points (over
// every grid point, those without a mean distance counting as 0). Kernel 3 on a single row: a point's window holds
// its two neighbours, so its mean distance is half the span between them (the end points get none and go). The
// spacings give mean distances of 1.5 and 1.5625 on either side of a cut of about 1.53: a cut off by 3 % either way
// keeps or removes another point.
TEST(SorTest, CutSeparatesPointsWithinThreePercentOfIt) {
    constexpr int kWidth = 32;
    constexpr double kSigma = 1.35;
    constexpr float kDepth = 100.0f;
    std::vector<float> spacing(kWidth - 1, 1.0f);
    // Spacing j lies between points j and j+1, so points 6 to 9 have 1.5 on both sides, a mean
    // distance of 1.5. Points 5 and 10 get (1.0 + 1.5) / 2 = 1.25.
    for (int j = 5; j < 10; ++j) spacing[size_t(j)] = 1.5f;
    // Likewise points 19 and 20 get 1.5625, and points 18 and 21 get 1.28125. All spacings are
    // multiples of 1/16, so the x sums below are exact in float.
    for (int j = 18; j < 21; ++j) spacing[size_t(j)] = 1.5625f;
    std::vector<Point3d> points{{0.0f, 0.0f, kDepth, 0}};
    for (float s : spacing) points.push_back({points.back().x + s, 0.0f, kDepth, 0});

    std::vector<double> meanDistance(kWidth, 0.0);
    double sum = 0.0, squares = 0.0;
    // The end points 0 and 31 get no mean distance and stay 0. They still count in the divisor
    // kWidth below, as in the filter.
    for (int i = 1; i + 1 < kWidth; ++i) {
        meanDistance[size_t(i)] = (double(points[size_t(i) + 1].x) - double(points[size_t(i) - 1].x)) / 2.0;
        sum += meanDistance[size_t(i)];
        squares += meanDistance[size_t(i)] * meanDistance[size_t(i)];
    }
    const double mean = sum / kWidth;
    const double cut = mean + kSigma * std::sqrt(squares / kWidth - mean * mean);
    int keptNear = 0, removedNear = 0;
    for (int i = 1; i + 1 < kWidth; ++i) {
        const double ratio = meanDistance[size_t(i)] / cut;
        keptNear += ratio <= 1.0 && ratio > 0.97 ? 1 : 0;
        removedNear += ratio > 1.0 && ratio < 1.03 ? 1 : 0;
    }
    // These asserts check the setup itself: points 6 to 9 lie just under the cut and points 19 and
    // 20 just over it. If the spacings or sigma change, the test stops here before judging the
    // filter.
    ASSERT_EQ(keptNear, 4) << "cut " << cut;
    ASSERT_EQ(removedNear, 2) << "cut " << cut;

    auto cloud = PointsCloud(kWidth, 1, points);
    filters::SOR2(*cloud, SorParameters(3, kSigma, false, 0.0));
    for (int i = 0; i < kWidth; ++i) {
        // With kernel 3, half is 1, so columns 0 and kWidth - 1 are never evaluated and are always
        // removed.
        const bool removed = i == 0 || i == kWidth - 1 || meanDistance[size_t(i)] > cut;
        EXPECT_EQ(cloud->GetPoint(i).z, removed ? kMissing : kDepth)
            << "point " << i << ", mean distance " << meanDistance[size_t(i)] << ", cut " << cut;
    }
}

TEST(SorTest, SmoothingWithThresholdZeroChangesNoDepth) {
    std::mt19937 random(kSurfaceRandomStart + 2);
    const auto points = BumpyPoints(25, 17, random, 0.1);
    auto smoothed = PointsCloud(25, 17, points);
    auto plain = PointsCloud(25, 17, points);
    // Threshold 0 lets no median through, and removal does not depend on smoothing, so both runs
    // must give the same points.
    filters::SOR2(*smoothed, SorParameters(5, 1.0, true, 0.0));
    filters::SOR2(*plain, SorParameters(5, 1.0, false, 0.0));
    EXPECT_TRUE(SamePoints(Points(*smoothed), Points(*plain)));
}

TEST(SorTest, EmptyCloudIsLeftAlone) {
    iqs::PointCloudImpl empty(0, 0);
    // A 0 x 0 grid with the largest kernel must neither fail nor change the cloud's size.
    filters::SOR2(empty, SorParameters(9, 1.0, true, 1.0));
    EXPECT_EQ(empty.GetWidth(), 0u);
}

TEST(GetWindowPointsTest, ListsPositiveDepthsOfTheClippedWindow) {
    // 4 x 3 grid; depths 0 and -1 are not listed.
    const auto cloud = DepthCloud(4, 3, {1, 0, 2, 3, -1, 4, 5, 6, 7, 8, kMissing, 9});
    const std::vector<Point3d>& points = *cloud;
    // The 99 and the -1 show that the call replaces the list and the count instead of appending to
    // them.
    std::vector<unsigned long long> indices{99};
    int count = -1;
    // The arguments are column 0, row 0, half-width 1, height 3 and width 4. The clipped window
    // holds indices 0, 1, 4 and 5, whose depths are 1, 0, -1 and 6, so only 0 and 5 are listed.
    filters::GetWindowPoints(points.data(), 0, 0, 1, 3, 4, indices, count);
    EXPECT_EQ(indices, (std::vector<unsigned long long>{0, 5}));
    EXPECT_EQ(count, 2);
    // Around column 2, row 1, the window covers rows 0 to 2 and columns 1 to 3. Index 1 (depth 0)
    // and index 10 (kMissing) drop out.
    filters::GetWindowPoints(points.data(), 2, 1, 1, 3, 4, indices, count);
    EXPECT_EQ(indices, (std::vector<unsigned long long>{2, 3, 5, 6, 7, 9, 11}));
    // Half-width 5 clips to the whole grid, which has 9 positive depths. Half-width 2 would leave
    // out column 0 and give 7.
    filters::GetWindowPoints(points.data(), 3, 2, 5, 3, 4, indices, count);
    EXPECT_EQ(count, 9);
}

TEST(NormalsTest, PlaneNormalsInsideZeroAtTheBorder) {
    // z = 3 + 0.5 x - 0.25 y: (left - right) x (upper - lower) is along (-0.5, 0.25, 1).
    std::vector<Point3d> points;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) points.push_back({float(c), float(r), 3.0f + 0.5f * c - 0.25f * r, 0});
    // This point's left-right and up-down differences would use -1 as a depth, so it gets a zero
    // normal. Its four neighbours use it in their own differences.
    points[2 * 6 + 3].z = -1.0f;  // a negative depth gets no normal
    const auto cloud = PointsCloud(6, 5, points);
    std::vector<Vector3> normals;
    // For the plane, left minus right is (-2, 0, -1) and upper minus lower is (0, -2, 0.5). Their
    // cross product is (-2, 1, 4), which is 4 times (-0.5, 0.25, 1).
    filters::CalcNormalsSquaredShape(*cloud, normals);
    ASSERT_EQ(normals.size(), 30u);
    const double length = std::sqrt(0.25 + 0.0625 + 1.0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) {
            const Vector3 n = normals[size_t(r) * 6 + c];
            const bool border = r == 0 || r == 4 || c == 0 || c == 5;
            if (border || (r == 2 && c == 3)) {
                EXPECT_EQ(n, Vector3(0, 0, 0)) << r << "," << c;
            } else if (std::abs(r - 2) + std::abs(c - 3) == 1) {
                continue;  // neighbours of the removed point see it at (0, 0, -1)
            } else {
                EXPECT_NEAR(n.x, -0.5 / length, 1e-6) << r << "," << c;
                EXPECT_NEAR(n.y, 0.25 / length, 1e-6);
                EXPECT_NEAR(n.z, 1.0 / length, 1e-6);
            }
        }
    // MSAL's normals: one per listed point (z not negative), the same values.
    std::vector<Vector3> listed;
    filters::CalcNormals(*cloud, listed);
    // 30 grid points minus the one negative depth give 29 listed normals.
    ASSERT_EQ(listed.size(), 29u);
    EXPECT_EQ(listed[7], normals[7]);
    EXPECT_EQ(listed[15], normals[16]);  // after the removed point the lists shift by one

    // Coincident neighbours: length 0, divided by 1.
    const auto flat = PointsCloud(3, 3, std::vector<Point3d>(9, Point3d{1, 1, 1, 0}));
    // The same vector is passed again. The 3 x 3 call refills it, and the centre normal must come
    // out as zero, not NaN.
    filters::CalcNormalsSquaredShape(*flat, normals);
    EXPECT_EQ(normals[4], Vector3(0, 0, 0));
}

TEST(PointListTest, RoundTripAndWriteBack) {
    const auto cloud =
        PointsCloud(3, 2, {{1, 2, 3, 0}, {0, 0, -1, 0}, {4, 5, 0, 0}, {6, 7, -0.5f, 0}, {8, 9, 10, 0}, {0, 0, -1, 0}});
    std::vector<Vector3> list;
    std::vector<unsigned long long> indices;
    filters::CloudToPoints(*cloud, list, indices);
    // Depth 0 (index 2) is listed, while depths -0.5 and -1 are not, so the list keeps points with
    // depth not below 0.
    EXPECT_EQ(indices, (std::vector<unsigned long long>{0, 2, 4}));
    EXPECT_EQ(list[1], Vector3(4, 5, 0));

    list[0] = {1.5, 2.5, 3.5};
    list[1].z = -1.0;  // not above -1: becomes the invalid point
    // Only the listed indices 0, 2 and 4 are written. Unlisted points, including the one at depth
    // -0.5, keep their values.
    filters::PointsToCloud(list, indices, *cloud);
    EXPECT_TRUE(SamePoints(
        Points(*cloud),
        {{1.5f, 2.5f, 3.5f, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}, {6, 7, -0.5f, 0}, {8, 9, 10, 0}, {0, 0, -1, 0}}));
    // Only points 0 and 4 count as valid. Index 2 has become the invalid point, and index 3 at
    // depth -0.5 is not counted.
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 2);

    list.pop_back();
    ExpectGenericError([&] { filters::PointsToCloud(list, indices, *cloud); },
                       "Failed to convert from PCL format: indexes and cloud sizes are not equal");
    ExpectGenericError(
        [&] {
            // Index 6 is one past the end of the 6-point cloud.
            filters::PointsToCloud({{1, 1, 1}}, {6}, *cloud);
        },
        "Point index outside the point cloud");

    // The matrix keeps the grid shape, 2 rows by 3 columns, with x, y and z as doubles. Element
    // (1, 1) is point 4.
    const cv::Mat mat = filters::PCToMat(*cloud);
    EXPECT_EQ(mat.type(), CV_64FC3);
    EXPECT_EQ(mat.at<cv::Vec3d>(1, 1), cv::Vec3d(8, 9, 10));
    auto other = PointsCloud(3, 2, std::vector<Point3d>(6, iqs::kInvalidPoint));
    // Writing the matrix back into an all-invalid cloud must give every point of the source cloud,
    // invalid ones included.
    filters::MatToPC(mat, *other);
    EXPECT_TRUE(SamePoints(Points(*other), Points(*cloud)));
}

// A tilted plane without noise: every neighbourhood lies in the plane, no point moves.
std::vector<Point3d> TiltedPlane(int width, int height) {
    std::vector<Point3d> points;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const float x = 0.5f * c, y = 0.5f * r;
            points.push_back({x, y, 100.0f + 0.3f * x - 0.2f * y, 0});
        }
    return points;
}

void ExpectNear(const std::vector<Point3d>& got, const std::vector<Point3d>& expected, float tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // ASSERT leaves only this helper on the first mismatch, and the index names the point.
        ASSERT_NEAR(got[i].x, expected[i].x, tolerance) << i;
        ASSERT_NEAR(got[i].y, expected[i].y, tolerance) << i;
        ASSERT_NEAR(got[i].z, expected[i].z, tolerance) << i;
    }
}

TEST(MsalTest, FlatPatchDoesNotMove) {
    const auto plane = TiltedPlane(16, 14);
    auto cloud = PointsCloud(16, 14, plane);
    Processor processor(16, 14);
    testing::internal::CaptureStdout();
    // The three settings are strings, and progress goes to stdout. The output is captured so the
    // exact lines can be compared.
    filters::MSAL(processor.context(), *cloud, {{"it", "2"}, {"rf", "1"}, {"nb", "8"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Calc normals...\nBuilding tree...\nRun core algorithm...\nToNative...\n");
    ExpectNear(Points(*cloud), plane, 1e-4f);
    // All 16 x 14 points are still expected to be valid.
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 16 * 14);
}

TEST(MsalTest, SmoothsNoiseTowardsTheSurface) {
    std::mt19937 random(kSurfaceRandomStart + 3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const auto plane = TiltedPlane(30, 30);
    std::vector<Point3d> noisy = plane;
    for (Point3d& p : noisy) p.z += noise(random);
    auto cloud = PointsCloud(30, 30, noisy);
    Processor processor(30, 30);
    testing::internal::CaptureStdout();
    filters::MSAL(processor.context(), *cloud, {{"it", "3"}, {"rf", "1"}, {"nb", "24"}});
    // The progress lines are discarded here. Only the geometry is checked.
    testing::internal::GetCapturedStdout();
    // Distance to the plane 0.3 x - 0.2 y - z + 100 = 0, away from the border rows and columns.
    const auto rms = [](const std::vector<Point3d>& points) {
        double sum = 0;
        int n = 0;
        // Three rows and three columns at each side are left out of the measurement.
        for (int r = 3; r < 27; ++r)
            for (int c = 3; c < 27; ++c) {
                const Point3d& p = points[size_t(r) * 30 + c];
                // The plane's normal (0.3, -0.2, -1) has length sqrt(1.13). Dividing by it turns
                // the plane equation into a distance.
                const double d = (0.3 * p.x - 0.2 * p.y - p.z + 100.0) / std::sqrt(0.09 + 0.04 + 1.0);
                sum += d * d, ++n;
            }
        return std::sqrt(sum / n);
    };
    // The filter must cut the interior RMS distance by at least 30 % compared with the noisy
    // input.
    EXPECT_LT(rms(Points(*cloud)), 0.7 * rms(noisy));
}

TEST(MsalTest, ReductionFactorTwoThinsCloudMaskAndConfidence) {
    std::mt19937 random(kSurfaceRandomStart + 4);
    const auto depths = RandomDepths(640 * 480, random, 100.0f, 100.5f, 0.0);
    auto cloud = DepthCloud(640, 480, depths, 0.25f);
    cv::Mat confidence(480, 640, CV_32FC1, cv::Scalar(0.5f));
    cloud->SetConfidence(confidence);
    Processor processor(640, 480);
    // The mask is indexed as (row, column), so this clears row 2, column 4.
    processor.mask.at<uint8_t>(2, 4) = 0;
    testing::internal::CaptureStdout();
    filters::MSAL(processor.context(), *cloud, {{"it", "1"}, {"rf", "2"}, {"nb", "4"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cloud->GetWidth(), 320u);
    EXPECT_EQ(cloud->GetHeight(), 240u);
    EXPECT_EQ(cloud->GetConfidences().size(), cv::Size(320, 240));
    EXPECT_EQ(processor.mask.size(), cv::Size(320, 240));
    // Row 2, column 4 ends up at row 1, column 2 of the half-size mask, so with rf 2 even rows and
    // columns are the ones kept.
    EXPECT_EQ(processor.mask.at<uint8_t>(1, 2), 0);
    EXPECT_EQ(cv::countNonZero(processor.mask), 320 * 240 - 1);
    // The cleared mask pixel does not reduce the valid-point count: all 320 x 240 points stay
    // valid.
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 320 * 240);
}

TEST(MsalTest, PointsWithoutNeighboursAreSkipped) {
    // One valid point and nb 1: the search finds only the point itself.
    std::vector<float> depths(4 * 4, kMissing);
    // Index 5 is row 1, column 1 of the 4 x 4 grid.
    depths[5] = 20.0f;
    auto cloud = DepthCloud(4, 4, depths);
    Processor processor(4, 4);
    testing::internal::CaptureStdout();
    filters::MSAL(processor.context(), *cloud, {{"it", "2"}, {"rf", "1"}, {"nb", "1"}});
    testing::internal::GetCapturedStdout();
    // With no neighbour but itself, the point keeps its depth and its x of 1.0, and nothing else
    // becomes valid.
    EXPECT_EQ(Depths(*cloud), depths);
    EXPECT_EQ(cloud->GetPoint(5).x, 1.0f);
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 1);
}

// A point held above a flat grid (stored in the corner pixel, whose normal is 0 and which no interior normal
// uses): its four nearest neighbours have the normal (0, 0, 1) and all lie 0.5 below it, so every offset is the
// same, the spread is at its floor and every plain Gaussian weight underflows to 0 (0 / 0). The point must move
// towards the plane and every point must stay finite.
TEST(MsalTest, EqualOffsetsAtTheSpreadFloorStayFinite) {
    std::vector<Point3d> points;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) points.push_back({float(c), float(r), 10.0f, 0});
    // The corner pixel is a border pixel, and border normals are zero, so this raised point
    // affects no interior normal.
    points[0] = {3.2f, 3.3f, 10.5f, 0};
    auto cloud = PointsCloud(7, 7, points);
    Processor processor(7, 7);
    testing::internal::CaptureStdout();
    filters::MSAL(processor.context(), *cloud, {{"it", "1"}, {"rf", "1"}, {"nb", "4"}});
    testing::internal::GetCapturedStdout();
    for (const Point3d& p : Points(*cloud)) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_LT(cloud->GetPoint(0).z, 10.5f);
    // The point must move down, but not past the grid plane at 10 by more than 0.1.
    EXPECT_GT(cloud->GetPoint(0).z, 9.9f);
}

// A thinning factor larger than the grid leaves an empty cloud (and mask); both filters take it in their stride.
TEST(MsalTest, ThinningBeyondTheGridLeavesAnEmptyCloud) {
    for (const char* filter : {"MSAL", "MSAL2"}) {
        SCOPED_TRACE(filter);
        // The generator is reseeded for each filter, so both filters get the same points.
        std::mt19937 random(kSurfaceRandomStart + 7);
        auto cloud = PointsCloud(20, 20, BumpyPoints(20, 20, random, 0.0));
        Processor processor(20, 20);
        testing::internal::CaptureStdout();
        if (std::string(filter) == "MSAL")
            filters::MSAL(processor.context(), *cloud, {{"it", "2"}, {"rf", "25"}, {"nb", "4"}});
        else
            filters::MSALSquaredShape(processor.context(), *cloud, {{"it", "2"}, {"rf", "25"}, {"masksize", "3"}});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cloud->GetWidth(), 0u);
        EXPECT_EQ(cloud->GetNumberOfValidPoints(), 0);
        // The mask is thinned along with the cloud, so it ends up empty too.
        EXPECT_TRUE(processor.mask.empty());
    }
}

TEST(Msal2Test, FlatPatchDoesNotMoveAndProgressLines) {
    const auto plane = TiltedPlane(17, 13);
    auto cloud = PointsCloud(17, 13, plane);
    Processor processor(17, 13);
    testing::internal::CaptureStdout();
    filters::MSALSquaredShape(processor.context(), *cloud, {{"it", "3"}, {"rf", "1"}, {"masksize", "5"}});
    // Unlike MSAL, this filter prints no tree-building line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Calc normals...\nRun core algorithm...\n");
    ExpectNear(Points(*cloud), plane, 1e-4f);
}

// Brute-force MSAL2: bands of height / 4 rows processed in order; a window reads rows of its own band as they
// are now and rows of other bands as the iteration found them. Plain Gaussian weights.
std::vector<Point3d> ReferenceMsal2(std::vector<Point3d> points, int width, int height, int side, int iterations) {
    // Normals are computed once from the input points and are not recomputed between iterations.
    // Border rows and columns keep zero normals.
    std::vector<Vector3> normals(points.size(), Vector3(0, 0, 0));
    const auto at = [&](int r, int c) {
        const Point3d& p = points[size_t(r) * width + c];
        return Vector3(p.x, p.y, p.z);
    };
    for (int r = 1; r < height - 1; ++r)
        for (int c = 1; c < width - 1; ++c) {
            if (points[size_t(r) * width + c].z < 0) continue;
            const Vector3 n = (at(r, c - 1) - at(r, c + 1)).cross(at(r - 1, c) - at(r + 1, c));
            const double length = std::sqrt(n.dot(n));
            normals[size_t(r) * width + c] = length > 0 ? n / length : n;
        }
    // start keeps each point's input position for the whole run. displacement[i] will hold the
    // vector from its position before the latest move back to start.
    std::vector<Vector3> start(points.size()), displacement(points.size(), Vector3(0, 0, 0));
    for (size_t i = 0; i < points.size(); ++i) start[i] = Vector3(points[i].x, points[i].y, points[i].z);
    // A point that is never processed keeps spread 0 and therefore gets no pull-back.
    std::vector<double> spread(points.size(), 0.0);
    const int half = side / 2;
    for (int it = 0; it < iterations; ++it) {
        // The snapshot is taken once per iteration, so windows read rows of earlier bands as they
        // were before this iteration, not as those bands left them.
        const std::vector<Point3d> snapshot = points;
        for (int band = 0; band < 4; ++band) {
            // The last band takes the remainder. With height 21 the bands are rows 0-4, 5-9 and
            // 10-14, and then 15-20. With height 10 they are 2, 2, 2 and 4 rows.
            const int first = band * (height / 4), end = band == 3 ? height : first + height / 4;
            for (int r = first; r < end; ++r)
                for (int c = 0; c < width; ++c) {
                    Point3d& point = points[size_t(r) * width + c];
                    // A depth of 0 is still processed, but it never enters any window, because
                    // windows take only depths above 0.
                    if (point.z < 0) continue;
                    const Vector3 p(point.x, point.y, point.z);
                    std::vector<std::pair<size_t, Vector3>> window;
                    for (int wr = std::max(0, r - half); wr <= std::min(height - 1, r + half); ++wr)
                        for (int wc = std::max(0, c - half); wc <= std::min(width - 1, c + half); ++wc) {
                            const size_t l = size_t(wr) * width + wc;
                            const Point3d& q = wr >= first && wr < end ? points[l] : snapshot[l];
                            if (q.z > 0) window.push_back({l, Vector3(q.x, q.y, q.z)});
                        }
                    if (window.empty()) continue;
                    Vector3 normal(0, 0, 0);
                    for (const auto& w : window) normal += normals[w.first];
                    // The window normals are averaged but not normalised, so the offsets below are
                    // projections onto a vector that can be shorter than 1.
                    normal *= 1.0 / double(window.size());
                    std::vector<double> offsets;
                    double mean = 0;
                    // The point's own entry gives offset 0 and stays in the mean.
                    for (const auto& w : window) offsets.push_back(normal.dot(w.second - p)), mean += offsets.back();
                    mean /= double(offsets.size());
                    double deviation = 0;
                    for (double o : offsets) deviation += std::fabs(o - mean);
                    // The spread is twice the mean absolute deviation of the offsets. When all
                    // offsets are equal it drops to the floor 1e-99.
                    const double sigma = std::max(2 * deviation / double(offsets.size()), 1e-99);
                    double weights = 0, weighted = 0;
                    for (double o : offsets) {
                        const double w = std::exp(-o * o / (2 * sigma * sigma));
                        weights += w, weighted += w * o;
                    }
                    const size_t i = size_t(r) * width + c;
                    spread[i] = sigma;
                    // This is taken before the move, so it points from the pre-move position to
                    // the start position.
                    displacement[i] = start[i] - p;
                    // The point moves along the averaged normal by the Gaussian-weighted mean of
                    // the offsets.
                    const Vector3 moved = p + normal * (weighted / weights);
                    point = {float(moved.x), float(moved.y), float(moved.z), 0};
                }
        }
        // The largest spread is taken over all points, including spreads left from earlier
        // iterations for points not processed this time.
        const float largest = float(*std::max_element(spread.begin(), spread.end()));
        // A largest spread of zero skips the pull-back for this iteration.
        if (!(largest > 0)) continue;
        for (size_t i = 0; i < points.size(); ++i) {
            if (points[i].z < 0) continue;
            // f lies between 0 and 1. A point with half the largest spread is pulled back by half
            // its displacement, and the point with the largest spread by all of it, which places
            // it at start plus its latest move.
            const float f = float(spread[i] / double(largest));
            const Vector3 moved = Vector3(points[i].x, points[i].y, points[i].z) + displacement[i] * double(f);
            points[i] = {float(moved.x), float(moved.y), float(moved.z), 0};
        }
    }
    return points;
}

TEST(Msal2Test, EqualsBruteForceWithBandSnapshots) {
    std::mt19937 random(kSurfaceRandomStart + 5);
    struct Case {
        int width, height, side, iterations;
    };
    // Band heights are 5 (last 6) for height 21, 2 (last 4) for height 10 and 7 (last 9) for
    // height 30, so every case has an uneven last band.
    for (const Case& k : {Case{24, 21, 5, 2}, Case{15, 10, 3, 3}, Case{9, 30, 7, 1}}) {
        SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " masksize " << k.side);
        const auto points = BumpyPoints(k.width, k.height, random, 0.1);
        auto cloud = PointsCloud(k.width, k.height, points);
        Processor processor(k.width, k.height);
        testing::internal::CaptureStdout();
        filters::MSALSquaredShape(
            processor.context(), *cloud,
            {{"it", std::to_string(k.iterations)}, {"rf", "1"}, {"masksize", std::to_string(k.side)}});
        testing::internal::GetCapturedStdout();
        // Tolerance 1e-4 allows for float rounding against the double arithmetic of the
        // brute-force version.
        ExpectNear(Points(*cloud), ReferenceMsal2(points, k.width, k.height, k.side, k.iterations), 1e-4f);
    }
}

TEST(Msal2Test, ReductionFactorThinsCloudAndMask) {
    std::mt19937 random(kSurfaceRandomStart + 6);
    auto cloud = PointsCloud(40, 30, BumpyPoints(40, 30, random, 0.0));
    std::vector<uint16_t> intensities(40 * 30);
    // Each intensity equals its flat index, so a thinned pixel's value names the pixel it came
    // from. The largest, 1199, fits in 16 bits.
    for (size_t i = 0; i < intensities.size(); ++i) intensities[i] = uint16_t(i);
    cloud->SetTexture(std::make_shared<iqs::FrameCVImpl>(40, 30, intensities.data(), CV_16U));
    Processor processor(40, 30);
    testing::internal::CaptureStdout();
    filters::MSALSquaredShape(processor.context(), *cloud, {{"it", "1"}, {"rf", "3"}, {"masksize", "3"}});
    testing::internal::GetCapturedStdout();
    // Keeping every third column from column 0 keeps columns 0 to 36, which is 13 columns. Every
    // third row of 30 gives 10 rows.
    EXPECT_EQ(cloud->GetWidth(), 13u);
    EXPECT_EQ(cloud->GetHeight(), 10u);
    EXPECT_EQ(processor.mask.size(), cv::Size(13, 10));
    const auto texture = cloud->GetTexture();
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetWidth(), 13u);
    // Thinned row 1 and column 2 come from row 3 and column 6, and 3 * 40 + 6 = 126.
    EXPECT_EQ(texture->GetPixel(1, 2), 3 * 40 + 6);  // row 1, column 2 of the thinned grid
    // The 13 x 10 = 130 kept points are all valid, since the input had no missing points.
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 130);
}

}  // namespace
