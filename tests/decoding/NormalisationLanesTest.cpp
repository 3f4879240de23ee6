// Normalisation in lane blocks against the per-element reference: pixel to normalised coordinates with the
// reciprocal focal lengths, the skew, then the lens functions, bit for bit; masks without holes (whole blocks),
// with holes, with empty stretches, on widths that are not a multiple of the block; unmasked elements untouched.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "reconstruction/Triangulation.h"

namespace {

namespace decoding = iqs::decoding;

struct LaneLensCase {
    const char* name;
    double k1, k2, p1, p2, k3, skew;
};

const LaneLensCase kLaneLenses[] = {
    {"NoLens", 0, 0, 0, 0, 0, 0},
    {"RadialK1Only", -0.21, 0, 0, 0, 0, 0},
    {"FullModel", -0.18, 0.07, 0.0012, -0.0008, -0.01, 0},
    {"FullModelWithSkew", 0.11, -0.04, -0.0005, 0.0009, 0.003, 0.0007},
};

struct MaskCase {
    const char* name;
    int width, height;
    int holeEvery;  // every n-th pixel unmasked at random (0: none)
    bool emptyRows;
};

const MaskCase kMasks[] = {
    {"WholeBlocks", 128, 5, 0, false},
    {"WidthNotAMultipleOfTheBlock", 101, 9, 0, false},
    {"Holes", 77, 13, 9, false},
    {"HolesAndEmptyRows", 200, 11, 30, true},
};

// The reference for one element: the same operations in the same order, one element at a time.
cv::Vec3d Reference(const cv::Vec3d& e, const iqs::SCalibrationParameterBlock& camera,
                    const iqs::SCalibrationParameterBlock& projector) {
    cv::Point3d p{(e[0] - camera.cx) * (1.0 / camera.fx), (e[1] - camera.cy) * (1.0 / camera.fy),
                  (e[2] - projector.cx) * (1.0 / projector.fx)};
    if (camera.skew != 0.0) p.x = p.x - camera.skew * p.y;
    const bool full = camera.k2 != 0.0 || camera.p1 != 0.0 || camera.p2 != 0.0 || camera.k3 != 0.0;
    if (full)
        decoding::CompDistortionOulu(p, &camera.k1);
    else if (camera.k1 != 0.0)
        decoding::CompDistortion(p, &camera.k1);
    return {p.x, p.y, p.z};
}

class NormalisationLanesTest : public testing::TestWithParam<std::tuple<LaneLensCase, MaskCase>> {};

TEST_P(NormalisationLanesTest, EveryMaskedElementMatchesTheReferenceBitForBit) {
    const auto& [lens, maskCase] = GetParam();
    iqs::SCalibrationParameterBlock camera;
    camera.fx = 2410.5, camera.fy = 2409.25, camera.cx = 1223.7, camera.cy = 1021.4;
    camera.k1 = lens.k1, camera.k2 = lens.k2, camera.p1 = lens.p1, camera.p2 = lens.p2, camera.k3 = lens.k3;
    camera.skew = lens.skew;
    iqs::SCalibrationParameterBlock projector;
    projector.fx = 1730.0, projector.cx = 455.5;

    std::mt19937 random(41);  // fixed random start
    std::uniform_real_distribution<double> column(-20.0, 2470.0), row(-20.0, 2070.0), stripe(-5.0, 915.0);
    cv::Mat coordinates(maskCase.height, maskCase.width, CV_64FC3);
    cv::Mat mask(maskCase.height, maskCase.width, CV_8U, cv::Scalar(1));
    for (int r = 0; r < maskCase.height; ++r)
        for (int c = 0; c < maskCase.width; ++c) {
            coordinates.at<cv::Vec3d>(r, c) = {column(random), row(random), stripe(random)};
            if (maskCase.holeEvery != 0 && random() % maskCase.holeEvery == 0) mask.at<uint8_t>(r, c) = 0;
            if (maskCase.emptyRows && r % 3 == 1) mask.at<uint8_t>(r, c) = 0;
        }
    // Elements that are not finite go through as the reference takes them.
    coordinates.at<cv::Vec3d>(0, 3)[2] = std::numeric_limits<double>::quiet_NaN();
    coordinates.at<cv::Vec3d>(0, 5)[0] = std::numeric_limits<double>::infinity();

    for (const int threads : {1, 3}) {
        cv::Mat normalised = coordinates.clone();
        decoding::NormalizePixelandPorjectorLines(normalised, mask, camera, projector, 0, threads);
        for (int r = 0; r < maskCase.height; ++r)
            for (int c = 0; c < maskCase.width; ++c) {
                const cv::Vec3d& in = coordinates.at<cv::Vec3d>(r, c);
                const cv::Vec3d expected = mask.at<uint8_t>(r, c) != 0 ? Reference(in, camera, projector) : in;
                const cv::Vec3d& out = normalised.at<cv::Vec3d>(r, c);
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(std::bit_cast<uint64_t>(out[k]), std::bit_cast<uint64_t>(expected[k]))
                        << "row " << r << " column " << c << " component " << k << " threads " << threads;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(LensesAndMasks, NormalisationLanesTest,
                         testing::Combine(testing::ValuesIn(kLaneLenses), testing::ValuesIn(kMasks)),
                         [](const testing::TestParamInfo<std::tuple<LaneLensCase, MaskCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
