// The radial-tangential lens model of the reconstruction and of the scene renderer, both directions, held against
// OpenCV's cv::projectPoints (ideal to distorted) and cv::undistortPoints (pixels to ideal): until now both sides
// were only checked against each other.
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "reconstruction/Triangulation.h"
#include "settings/CalibrationDataImpl.h"
#include "sim/LensModel.h"

namespace {

namespace decoding = iqs::decoding;

struct LensCase {
    const char* name;
    double k1, k2, p1, p2, k3;
    double skew;  // the reconstruction's skew factor: x - skew * y after the principal point and focal lengths
    // How far the reconstruction's inverse may lie from the exact one (normalised units): the five fixed-point
    // steps, or the one-step closed form when only k1 is set, are approximations.
    double inverseTolerance;
};

const LensCase kLenses[] = {
    {"Pinhole", 0, 0, 0, 0, 0, 0, 1e-15},
    {"BarrelK1Only", -0.12, 0, 0, 0, 0, 0, 5e-4},
    {"PincushionK1Only", 0.08, 0, 0, 0, 0, 0, 5e-4},
    {"RadialThreeTerms", -0.15, 0.05, 0, 0, -0.01, 0, 1e-5},
    {"TangentialOnly", 0, 0, 0.002, -0.0015, 0, 0, 1e-9},
    {"FullModel", -0.21, 0.11, 0.0012, -0.0009, -0.02, 0, 1e-4},
    {"FullModelWithSkew", -0.21, 0.11, 0.0012, -0.0009, -0.02, 0.001, 1e-4},
};

cv::Mat distortionOf(const LensCase& c) { return (cv::Mat_<double>(1, 5) << c.k1, c.k2, c.p1, c.p2, c.k3); }

// Ideal normalised coordinates over the field of a camera (up to about 22 degrees off axis).
std::vector<cv::Point2d> idealPoints() {
    std::vector<cv::Point2d> points;
    for (double y = -0.3; y <= 0.3001; y += 0.05)
        for (double x = -0.4; x <= 0.4001; x += 0.05) points.emplace_back(x, y);
    return points;
}

class LensModelTest : public testing::TestWithParam<LensCase> {};

TEST_P(LensModelTest, ForwardModelMatchesProjectPoints) {
    const LensCase& c = GetParam();
    const std::vector<cv::Point2d> ideal = idealPoints();
    std::vector<cv::Point3d> rays;
    for (const auto& p : ideal) rays.emplace_back(p.x, p.y, 1.0);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(), distortionOf(c), expected);
    const double k[5] = {c.k1, c.k2, c.p1, c.p2, c.k3};
    const sim::LensModel renderer(c.k1, c.k2, c.p1, c.p2, c.k3);
    for (size_t i = 0; i < ideal.size(); ++i) {
        cv::Point3d reconstruction(ideal[i].x, ideal[i].y, 1.0);
        decoding::ApplyDistortion(reconstruction, k);
        EXPECT_NEAR(reconstruction.x, expected[i].x, 1e-12) << ideal[i];
        EXPECT_NEAR(reconstruction.y, expected[i].y, 1e-12) << ideal[i];
        const cv::Vec2d rendered = renderer.distort({ideal[i].x, ideal[i].y});
        EXPECT_NEAR(rendered[0], expected[i].x, 1e-12) << ideal[i];
        EXPECT_NEAR(rendered[1], expected[i].y, 1e-12) << ideal[i];
    }
}

TEST_P(LensModelTest, InverseModelMatchesUndistortPoints) {
    const LensCase& c = GetParam();
    iqs::SCalibrationParameterBlock camera;
    camera.fx = 2400.0, camera.fy = 2390.0, camera.cx = 1224.5, camera.cy = 1023.5;
    camera.k1 = c.k1, camera.k2 = c.k2, camera.p1 = c.p1, camera.p2 = c.p2, camera.k3 = c.k3;
    camera.skew = c.skew;
    iqs::SCalibrationParameterBlock projector;
    projector.fx = 1.0;
    // The camera matrix with the skew as its element (0, 1) in pixels.
    const cv::Matx33d matrix(camera.fx, c.skew * camera.fx, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);

    // Pixels of the distorted ideal points (projectPoints reads no skew from its matrix: the matrix is applied here).
    std::vector<cv::Point3d> rays;
    for (const auto& p : idealPoints()) rays.emplace_back(p.x, p.y, 1.0);
    std::vector<cv::Point2d> distorted;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(), distortionOf(c), distorted);
    std::vector<cv::Point2d> pixels;
    for (const auto& d : distorted) {
        const cv::Vec3d pixel = matrix * cv::Vec3d(d.x, d.y, 1.0);
        pixels.emplace_back(pixel[0], pixel[1]);
    }

    // OpenCV's lens functions read no skew either: it gets the pixels with the skew taken out by the definition
    // of the camera matrix, u = fx (x + skew y) + cx.
    std::vector<cv::Point2d> unskewed;
    for (const auto& q : pixels) unskewed.emplace_back(q.x - c.skew * camera.fx * (q.y - camera.cy) / camera.fy, q.y);
    const cv::Matx33d plain(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
    std::vector<cv::Point2d> exact;
    cv::undistortPoints(unskewed, exact, plain, distortionOf(c), cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-16));
    cv::Mat coordinates(1, static_cast<int>(pixels.size()), CV_64FC3);
    for (size_t i = 0; i < pixels.size(); ++i) coordinates.at<cv::Vec3d>(0, int(i)) = {pixels[i].x, pixels[i].y, 0};
    decoding::NormalizePixelandPorjectorLines(coordinates, cv::Mat::ones(coordinates.size(), CV_8U), camera,
                                              projector, 0, 1);
    const sim::LensModel renderer(c.k1, c.k2, c.p1, c.p2, c.k3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The exact inverse gives back the ideal point.
        EXPECT_NEAR(exact[i].x, rays[i].x, 1e-9) << pixels[i];
        EXPECT_NEAR(exact[i].y, rays[i].y, 1e-9) << pixels[i];
        const cv::Vec3d& reconstruction = coordinates.at<cv::Vec3d>(0, int(i));
        EXPECT_NEAR(reconstruction[0], exact[i].x, c.inverseTolerance) << pixels[i];
        EXPECT_NEAR(reconstruction[1], exact[i].y, c.inverseTolerance) << pixels[i];
        // The renderer's inverse is exact.
        const double y = (pixels[i].y - camera.cy) / camera.fy;
        const double x = (pixels[i].x - camera.cx) / camera.fx - c.skew * y;
        const cv::Vec2d rendered = renderer.undistort({x, y});
        EXPECT_NEAR(rendered[0], exact[i].x, 1e-9) << pixels[i];
        EXPECT_NEAR(rendered[1], exact[i].y, 1e-9) << pixels[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Lenses, LensModelTest, testing::ValuesIn(kLenses),
                         [](const testing::TestParamInfo<LensCase>& info) { return std::string(info.param.name); });

// The lenses whose inverse the reconstruction iterates: with k1 alone it takes a closed form.
std::vector<LensCase> iteratedLenses() {
    std::vector<LensCase> iterated;
    for (const LensCase& c : kLenses)
        if (c.k2 != 0 || c.p1 != 0 || c.p2 != 0 || c.k3 != 0) iterated.push_back(c);
    return iterated;
}

class IteratedLensModelTest : public testing::TestWithParam<LensCase> {};

// The reconstruction's default five steps are OpenCV's default: the two agree to rounding on every lens whose
// inverse is iterated.
TEST_P(IteratedLensModelTest, FiveStepInverseMatchesOpenCvDefault) {
    const LensCase& c = GetParam();
    std::vector<cv::Point2d> distorted;
    for (const auto& p : idealPoints()) distorted.push_back(p);
    std::vector<cv::Point2d> opencv;
    cv::undistortPoints(distorted, opencv, cv::Matx33d::eye(), distortionOf(c));
    const double k[5] = {c.k1, c.k2, c.p1, c.p2, c.k3};
    for (size_t i = 0; i < distorted.size(); ++i) {
        cv::Point3d p(distorted[i].x, distorted[i].y, 1.0);
        decoding::CompDistortionOulu(p, k);
        EXPECT_NEAR(p.x, opencv[i].x, 1e-13) << distorted[i];
        EXPECT_NEAR(p.y, opencv[i].y, 1e-13) << distorted[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Lenses, IteratedLensModelTest, testing::ValuesIn(iteratedLenses()),
                         [](const testing::TestParamInfo<LensCase>& info) { return std::string(info.param.name); });

}  // namespace
