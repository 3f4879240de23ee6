// The depth-map filters "Median", "PMedian", "Mean" and "FOutliers" and their shared steps.
#include "reconstruction/DepthMapFilters.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"

namespace {

using filtertest::DepthCloud;
using filtertest::Depths;
using filtertest::ExpectGenericError;
using filtertest::kMissing;
using filtertest::MaskBytes;
using filtertest::Processor;
using filtertest::RandomDepths;
using iqs::FilterParameterMap;
namespace filters = iqs::filters;

// Seed for the std::mt19937 generators; each test adds its own offset, so the random inputs differ
// between tests but repeat on every run.
constexpr unsigned kDepthMapRandomStart = 20240611;
using filtertest::kInf;

// Brute-force median step: missing depths (not above -1) are infinitely far; for kernels up to 5 every pixel's
// window is clamped to the image (replicated edge), above 5 only pixels kernel / 2 away from every edge are
// filtered and the others keep their value.
struct MedianReference {
    // Expected depths: the median where the mask byte is 1, kMissing where it is 0.
    std::vector<float> depth;
    // Expected mask: 1 only where the input pixel was present and its median is finite.
    std::vector<uint8_t> mask;
};

// Takes a row-major rows x columns image and returns what the "Median" step should produce. Each
// pixel's window is sorted and element rank is taken, so missing depths (stored as kInf) collect
// at the end of the sort.
MedianReference ReferenceMedianStep(const std::vector<float>& input, int rows, int columns, int kernel) {
    std::vector<float> far(input.size());
    std::vector<uint8_t> present(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Any value at or below -1 counts as missing, not only one exact marker value.
        present[i] = input[i] > -1.0f;
        // kInf makes a missing neighbour sort above every real depth, so it can only push the
        // median upward.
        far[i] = present[i] ? input[i] : kInf;
    }
    const int half = kernel / 2;
    // Lower middle of the k*k window. For k = 3 it is 4, the fifth of nine; for k = 8 it is (64 -
    // 1) / 2 = 31, the lower of the two middle values.
    const size_t rank = (size_t(kernel) * kernel - 1) / 2;
    MedianReference out{std::vector<float>(input.size()), std::vector<uint8_t>(input.size())};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const size_t i = size_t(r) * columns + c;
            // Used when no window is built (kernel above 5, pixel near an edge): the pixel keeps
            // its own value, or kInf if it was missing.
            float median = far[i];
            std::vector<float> window;
            // Kernels up to 5 clamp each coordinate into the image. A corner pixel therefore
            // repeats its edge rows and columns instead of shrinking the window.
            if (kernel <= 5) {
                for (int dr = -half; dr <= half; ++dr)
                    for (int dc = -half; dc <= half; ++dc)
                        window.push_back(far[size_t(std::clamp(r + dr, 0, rows - 1)) * columns +
                                             std::clamp(c + dc, 0, columns - 1)]);
            } else if (r >= half && r < rows - half && c >= half && c < columns - half) {
                // For an even kernel the window is not centred. With k = 8, half is 4 and rows r -
                // 4 to r + 3 are used.
                for (int wr = r - half; wr < r - half + kernel; ++wr)
                    for (int wc = c - half; wc < c - half + kernel; ++wc)
                        window.push_back(far[size_t(wr) * columns + wc]);
            }
            // Empty only for kernels above 5 on border pixels, which keep the default set above.
            if (!window.empty()) {
                std::sort(window.begin(), window.end());
                median = window[rank];
            }
            // 1e10 separates real depths from kInf. With five of nine values missing, rank 4 lands
            // on kInf and the pixel is dropped even if it has a depth of its own.
            out.mask[i] = present[i] && median <= 1e10f;
            out.depth[i] = out.mask[i] ? median : kMissing;
        }
    }
    return out;
}

// Calls the raw float-array MedianFilter directly. Pixels within kernel / 2 of any edge must not
// be written at all.
TEST(MedianFilterTest, WindowMedianEqualsBruteForceAndLeavesTheBorder) {
    std::mt19937 random(kDepthMapRandomStart);
    std::uniform_real_distribution<float> value(0.0f, 1000.0f);
    struct Case {
        int rows, columns, kernel;
    };
    // 10 rows give bands of one row; 7 and 8 an even kernel; 3 rows a kernel larger than the image.
    for (const Case& k : {Case{64, 64, 7}, Case{64, 64, 8}, Case{37, 29, 9}, Case{10, 70, 7}, Case{3, 40, 7}}) {
        // Names the failing case, because one loop covers every size.
        SCOPED_TRACE(testing::Message() << k.rows << "x" << k.columns << " k=" << k.kernel);
        std::vector<float> source(size_t(k.rows) * k.columns);
        for (float& v : source) v = value(random);
        // Prefilled with -7, which never comes out of a median of depths in [0, 1000), so any
        // write to a border pixel is caught.
        std::vector<float> destination(source.size(), -7.0f);
        filters::MedianFilter(source.data(), destination.data(), k.rows, k.columns, k.kernel);
        const int half = k.kernel / 2;
        for (int r = 0; r < k.rows; ++r) {
            for (int c = 0; c < k.columns; ++c) {
                const float got = destination[size_t(r) * k.columns + c];
                // With 3 rows and kernel 7 no row is interior, so the whole output must stay -7.
                if (r < half || r >= k.rows - half || c < half || c >= k.columns - half) {
                    ASSERT_EQ(got, -7.0f) << r << "," << c;
                    continue;
                }
                std::vector<float> window;
                for (int wr = r - half; wr < r - half + k.kernel; ++wr)
                    for (int wc = c - half; wc < c - half + k.kernel; ++wc)
                        window.push_back(source[size_t(wr) * k.columns + wc]);
                std::sort(window.begin(), window.end());
                // Same lower-middle rank as the reference; for kernel 8 that is element 31 of 64.
                ASSERT_EQ(got, window[(window.size() - 1) / 2]) << r << "," << c;
            }
        }
    }
}

// "Median" on random depth maps with missing points against the brute-force median step, for OpenCV's kernels
// and the window median (k = 7 on 64 x 64).
TEST(MedianFilter3dTest, EqualsBruteForceMedianStep) {
    std::mt19937 random(kDepthMapRandomStart + 1);
    struct Case {
        int width, height, kernel;
    };
    // 300 x 240 is large enough for the parallel passes and the median on strips.
    for (const Case& k : {Case{64, 64, 7}, Case{23, 17, 3}, Case{23, 17, 5}, Case{23, 17, 1}, Case{31, 40, 9},
                          Case{300, 240, 3}, Case{300, 240, 5}}) {
        SCOPED_TRACE(testing::Message() << "k=" << k.kernel);
        // Draws random depths in [100, 200), with some pixels left missing.
        const auto depths = RandomDepths(size_t(k.width) * k.height, random, 100.0f, 200.0f, 0.3);
        auto cloud = DepthCloud(k.width, k.height, depths);
        // The incoming mask is replaced: the median step sets it from the depths themselves.
        Processor processor(k.width, k.height, 0);
        filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", std::to_string(k.kernel)}});
        // The reference takes rows then columns, the reverse of DepthCloud's width-then-height
        // order.
        const MedianReference expected = ReferenceMedianStep(depths, k.height, k.width, k.kernel);
        EXPECT_EQ(Depths(*cloud), expected.depth);
        // The mask is compared too, because the median step decides which pixels stay measured.
        EXPECT_EQ(MaskBytes(processor.mask), expected.mask);
    }
}

TEST(MedianFilter3dTest, MissingNeighboursCountAsFar) {
    // 3 x 3 with the top-left missing: the centre's median of nine counts it above every depth.
    auto cloud = DepthCloud(3, 3, {kMissing, 1, 2, 3, 4, 5, 6, 7, 8});
    Processor processor(3, 3);
    filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", "3"}});
    EXPECT_EQ(Depths(*cloud)[4], 5.0f);  // sorted: 1..8, inf -> rank 4 is 5
    // Its window median is finite, but the pixel itself was missing, and the reference requires
    // the pixel to be present.
    EXPECT_EQ(Depths(*cloud)[0], kMissing);

    // A pixel with five of its nine window values missing loses its depth; with four it keeps one.
    auto sparse = DepthCloud(3, 3, {kMissing, kMissing, kMissing, kMissing, 10, 11, kMissing, 12, 13});
    Processor second(3, 3);
    filters::MedianFilter3d(second.context(), *sparse, {{"KernelSize", "3"}});
    const std::vector<float> z = Depths(*sparse);
    EXPECT_EQ(z[4], kMissing);
    // Dropping a pixel also clears its mask byte, not only its depth.
    EXPECT_EQ(second.mask.at<uint8_t>(1, 1), 0);
    // Pixel (2, 2): its replicated window holds only 10, 11, 12 and 13 (some repeated); it keeps a depth.
    EXPECT_GT(z[8], 0.0f);
}

// A 10-wide, 9-high image with half = 3 leaves rows 3 to 5 and columns 3 to 6 as the only filtered
// pixels.
TEST(MedianFilter3dTest, KernelSevenFiltersOnlyPixelsThreeAwayFromEveryEdge) {
    std::vector<float> depths(10 * 9);
    // Adding i % 7 * 10 to i breaks the simple ramp, so medians differ from the pixels' own values
    // and the filter shows a change.
    for (size_t i = 0; i < depths.size(); ++i) depths[i] = float(i % 7) * 10.0f + float(i);
    auto cloud = DepthCloud(10, 9, depths);
    Processor processor(10, 9);
    filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", "7"}});
    const std::vector<float> z = Depths(*cloud);
    int changed = 0;
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 10; ++c) {
            const size_t i = size_t(r) * 10 + c;
            if (r < 3 || r >= 6 || c < 3 || c >= 7) {
                EXPECT_EQ(z[i], depths[i]) << r << "," << c;
            } else {
                // Interior pixels are only counted, not checked exactly; the brute-force test
                // above checks the values.
                changed += z[i] != depths[i];
            }
        }
    }
    // At least one interior change shows that kernel 7 filtered something rather than leaving the
    // whole image alone.
    EXPECT_GT(changed, 0);
}

// Kernel 1 makes the median the pixel itself, so any change comes from the erosion alone.
TEST(MedianFilter3dTest, PostMedianErosionShrinksTheMaskButNotAtTheBorder) {
    // Kernel 1 keeps the depths; the erosion of radius 1 (a 3 x 3 ellipse, a cross) spreads the one hole.
    std::vector<float> depths(7 * 7, 50.0f);
    depths[3 * 7 + 3] = kMissing;
    auto cloud = DepthCloud(7, 7, depths);
    Processor processor(7, 7);
    // The erosion runs only when this flag is set; postMedianErosionKernel is its radius.
    processor.postMedianErosion = true;
    processor.postMedianErosionKernel = 1;
    filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", "1"}});
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 7; ++c) {
            // The eroded hole is the cross of the missing pixel and its four direct neighbours;
            // the diagonals stay.
            const bool hole = (r == 3 && std::abs(c - 3) <= 1) || (c == 3 && std::abs(r - 3) <= 1);
            EXPECT_EQ(processor.mask.at<uint8_t>(r, c), hole ? 0 : 1) << r << "," << c;
            EXPECT_EQ(Depths(*cloud)[size_t(r) * 7 + c], hole ? kMissing : 50.0f);
        }
    }
    // Switched off, the radius is not used.
    auto plain = DepthCloud(7, 7, depths);
    Processor off(7, 7);
    off.postMedianErosionKernel = 3;
    filters::MedianFilter3d(off.context(), *plain, {{"KernelSize", "1"}});
    // 49 pixels minus the single original hole: with erosion off, radius 3 has no effect.
    EXPECT_EQ(cv::countNonZero(off.mask), 48);
}

// Even kernels 2 and 4 go to OpenCV, which throws a cv::Exception.
TEST(MedianFilter3dTest, EvenSmallKernelIsRefusedByOpenCvWithoutChangingAnything) {
    auto cloud = DepthCloud(4, 4, std::vector<float>(16, 3.0f));
    // The mask starts at 7 in every byte, so any rewrite of it, even to 0 or 1, would show.
    Processor processor(4, 4, 7);
    for (const char* kernel : {"2", "4"}) {
        EXPECT_THROW(filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", kernel}}), cv::Exception);
        // The mask still holds its starting 7s after the throw, so the failing OpenCV call comes
        // before the mask is written.
        EXPECT_EQ(MaskBytes(processor.mask), std::vector<uint8_t>(16, 7));
        EXPECT_EQ(Depths(*cloud), std::vector<float>(16, 3.0f));
    }
}

// A negative erosion radius also makes OpenCV throw. The mask keeps its 7s, so the median result
// is not stored before the erosion runs.
TEST(MedianFilter3dTest, NegativeErosionRadiusIsRefusedByOpenCvWithoutChangingAnything) {
    auto cloud = DepthCloud(5, 5, std::vector<float>(25, 3.0f));
    Processor processor(5, 5, 7);
    processor.postMedianErosion = true;
    processor.postMedianErosionKernel = -2;
    EXPECT_THROW(filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", "3"}}), cv::Exception);
    EXPECT_EQ(MaskBytes(processor.mask), std::vector<uint8_t>(25, 7));
    EXPECT_EQ(Depths(*cloud), std::vector<float>(25, 3.0f));
}

// Converts a double depth matrix and a byte mask into the cloud's z values.
TEST(ConvertMatToPCTest, WritesDepthWhereMaskedAndMinusOneElsewhere) {
    auto cloud = DepthCloud(3, 2, {1, 2, 3, 4, 5, 6});
    cv::Mat depth = (cv::Mat_<double>(2, 3) << 10, 20, 30, 40, 50, 60);
    cv::Mat mask = (cv::Mat_<uint8_t>(2, 3) << 1, 0, 1, 0, 1, 1);
    // Where the mask is 0 the z becomes kMissing whatever the matrix holds (20 and 40 here).
    filters::ConvertMatToPC(depth, *cloud, mask);
    EXPECT_EQ(Depths(*cloud), (std::vector<float>{10, kMissing, 30, kMissing, 50, 60}));
    EXPECT_EQ(cloud->GetPoint(1).x, 1.0f);
    // Converts back to one double channel in row-major order; element (1, 2) is point 5, depth 60.
    const cv::Mat back = filters::PCToZMat(*cloud);
    EXPECT_EQ(back.type(), CV_64FC1);
    EXPECT_EQ(back.at<double>(1, 2), 60.0);

    iqs::PointCloudImpl empty(0, 0);
    // An empty cloud with empty matrices is accepted without error.
    filters::ConvertMatToPC(cv::Mat(), empty, cv::Mat());
    // cv::Mat takes rows first, so this 3 x 2 mask does not match the 3-wide, 2-high cloud.
    ExpectGenericError([&] { filters::ConvertMatToPC(depth, *cloud, cv::Mat(3, 2, CV_8UC1)); },
                       "Mask does not match the point cloud");
}

// The distance to the median is never below 0, and a distance equal to the threshold already
// counts as an outlier, so a zero threshold marks every point.
TEST(FOutliersTest, ThresholdZeroSubstitutesOrRemovesEveryPoint) {
    std::mt19937 random(kDepthMapRandomStart + 2);
    // 300 x 240 is large enough for the parallel passes.
    for (const cv::Size size : {cv::Size(12, 9), cv::Size(300, 240)}) {
        SCOPED_TRACE(size.width);
        const auto depths = RandomDepths(size.area(), random, 10.0f, 20.0f, 0.1);
        // The expected result with substitution is exactly the kernel-3 median step.
        const MedianReference median = ReferenceMedianStep(depths, size.height, size.width, 3);

        auto substituted = DepthCloud(size.width, size.height, depths);
        Processor keep(size.width, size.height);
        filters::FOutliers(keep.context(), *substituted,
                           {{"KernelSize", "3"}, {"Threshold", "0"}, {"Substitute", "1"}});
        // Every point is replaced by its median, so depths and mask both match the median step.
        EXPECT_EQ(Depths(*substituted), median.depth);
        EXPECT_EQ(MaskBytes(keep.mask), median.mask);

        auto removed = DepthCloud(size.width, size.height, depths);
        Processor drop(size.width, size.height);
        filters::FOutliers(drop.context(), *removed, {{"KernelSize", "3"}, {"Threshold", "0"}, {"Substitute", "0"}});
        // Without substitution every outlier is removed, which here means every point.
        EXPECT_EQ(Depths(*removed), std::vector<float>(depths.size(), kMissing));
        EXPECT_EQ(cv::countNonZero(drop.mask), 0);
    }
}

TEST(FOutliersTest, ReplacesOrRemovesASpikeAndKeepsTheRest) {
    std::vector<float> depths(7 * 7, 100.0f);
    // The spike's window has eight 100s and one 150, so its median is 100 and its distance is 50.
    // Its neighbours see only one 150 each, so their median stays 100.
    depths[3 * 7 + 4] = 150.0f;
    depths[1 * 7 + 1] = 100.5f;  // below the threshold
    for (const bool substitute : {true, false}) {
        auto cloud = DepthCloud(7, 7, depths);
        Processor processor(7, 7);
        filters::FOutliers(processor.context(), *cloud,
                           {{"KernelSize", "3"}, {"Threshold", "1.0"}, {"Substitute", substitute ? "1" : "0"}});
        std::vector<float> expected = depths;
        // Only the spike changes: it becomes the median 100 or kMissing.
        expected[3 * 7 + 4] = substitute ? 100.0f : kMissing;
        EXPECT_EQ(Depths(*cloud), expected);
        // A substituted point stays in the mask; a removed one leaves it.
        EXPECT_EQ(processor.mask.at<uint8_t>(3, 4), substitute ? 1 : 0);
    }
}

// The test fixes the comparison: a distance equal to the threshold is an outlier.
TEST(FOutliersTest, ExactlyAtTheThresholdIsAnOutlier) {
    std::vector<float> depths(5 * 5, 8.0f);
    depths[12] = 10.0f;  // median 8, distance 2
    auto cloud = DepthCloud(5, 5, depths);
    Processor processor(5, 5);
    filters::FOutliers(processor.context(), *cloud, {{"KernelSize", "3"}, {"Threshold", "2"}, {"Substitute", "0"}});
    EXPECT_EQ(Depths(*cloud)[12], kMissing);
}

TEST(FOutliersTest, PointsDroppedByTheMedianStayMissingAndUnmasked) {
    // The centre has a depth but its window is mostly missing: the median step drops it. Substituting it with
    // the missing median must not mark it measured again.
    auto cloud = DepthCloud(3, 3, {kMissing, kMissing, kMissing, kMissing, 10, 11, kMissing, 12, kMissing});
    Processor processor(3, 3);
    filters::FOutliers(processor.context(), *cloud, {{"KernelSize", "3"}, {"Threshold", "0.5"}, {"Substitute", "1"}});
    EXPECT_EQ(Depths(*cloud)[4], kMissing);
    EXPECT_EQ(processor.mask.at<uint8_t>(1, 1), 0);
}

// Brute-force "PMedian": midrange of the positive depths of the clamped window, for pixels not negative.
std::vector<float> ReferencePseudoMedian(const std::vector<float>& s, int rows, int columns, int kernel) {
    const int half = kernel / 2;
    std::vector<float> out = s;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const double own = s[size_t(r) * columns + c];
            // Negative pixels are skipped and keep their value; a pixel of 0 is still filtered.
            if (own < 0) continue;
            // Start values: -1 means no positive depth seen yet; 1e99 lies above any depth.
            double largest = -1, smallest = 1e99;
            // This window is clamped by shrinking at the edges, not by repeating edge pixels.
            // Kernel 2 gives half = 1, the same 3 x 3 window as kernel 3.
            for (int wr = std::max(0, r - half); wr <= std::min(r + half, rows - 1); ++wr)
                for (int wc = std::max(0, c - half); wc <= std::min(c + half, columns - 1); ++wc) {
                    const double v = s[size_t(wr) * columns + wc];
                    // Only positive values are sources, so zeros and missing values never take
                    // part.
                    if (v > 0) {
                        largest = std::max(largest, v);
                        smallest = std::min(smallest, v);
                    }
                }
            // With no positive value in the window the pixel becomes kMissing. Otherwise it
            // becomes the midrange: for 336's centre, (10 + 20) / 2 = 15.
            out[size_t(r) * columns + c] = largest > 0 ? float((largest + smallest) * 0.5) : kMissing;
        }
    }
    return out;
}

TEST(PseudoMedianTest, EqualsBruteForceMidrange) {
    std::mt19937 random(kDepthMapRandomStart + 3);
    struct Case {
        int width, height, kernel;
    };
    // 300 x 240 is large enough for the parallel passes.
    for (const Case& k : {Case{19, 13, 1}, Case{19, 13, 2}, Case{19, 13, 3}, Case{19, 13, 5}, Case{19, 13, 9},
                          Case{19, 13, 40}, Case{300, 240, 5}}) {
        SCOPED_TRACE(k.kernel);
        auto depths = RandomDepths(size_t(k.width) * k.height, random, 0.0f, 50.0f, 0.25);
        depths[5] = 0.0f;   // not negative but not positive: filtered, never a source
        depths[7] = -3.0f;  // negative: left as it is
        auto cloud = DepthCloud(k.width, k.height, depths);
        Processor processor(k.width, k.height);
        filters::PseudoMedian(processor.context(), *cloud, {{"KernelSize", std::to_string(k.kernel)}});
        EXPECT_EQ(Depths(*cloud), ReferencePseudoMedian(depths, k.height, k.width, k.kernel));
    }
}

TEST(PseudoMedianTest, KernelOneKeepsDepthsAndThreeTakesTheMidrange) {
    auto one = DepthCloud(3, 1, {4, 9, 2});
    Processor p1(3, 1);
    // With kernel 1 each window is the pixel alone, whose midrange is itself.
    filters::PseudoMedian(p1.context(), *one, {{"KernelSize", "1"}});
    EXPECT_EQ(Depths(*one), (std::vector<float>{4, 9, 2}));

    auto three = DepthCloud(3, 3, {10, 12, 20, 14, 13, 11, 16, 18, 12});
    Processor p3(3, 3);
    filters::PseudoMedian(p3.context(), *three, {{"KernelSize", "3"}});
    EXPECT_EQ(Depths(*three)[4], 15.0f);
}

// Brute-force "Mean": interior pixels whose depth is not exactly -1 get the mean of their window's depths that
// are not exactly -1.
std::vector<float> ReferenceMean(const std::vector<float>& s, int rows, int columns, int kernel) {
    const int half = kernel / 2;
    std::vector<float> out = s;
    // Only pixels at least half away from every edge are filtered. For kernel 30 on 16 rows, half
    // is 15 and no row qualifies, so nothing changes.
    for (int r = half; r < rows - half; ++r)
        for (int c = half; c < columns - half; ++c) {
            // An exact -1 comparison: such a pixel is neither changed nor counted in its
            // neighbours' sums.
            if (s[size_t(r) * columns + c] == -1.0f) continue;
            double sum = 0;
            int n = 0;
            for (int wr = r - half; wr <= r + half; ++wr)
                for (int wc = c - half; wc <= c + half; ++wc)
                    if (s[size_t(wr) * columns + wc] != -1.0f) sum += s[size_t(wr) * columns + wc], ++n;
            // n is at least 1, because the pixel itself passed the check above and lies in its own
            // window.
            out[size_t(r) * columns + c] = float(sum / n);
        }
    return out;
}

TEST(MeanFilterTest, EqualsBruteForceMean) {
    std::mt19937 random(kDepthMapRandomStart + 4);
    struct Case {
        int width, height, kernel;
    };
    // 300 x 240 is large enough for the parallel passes.
    for (const Case& k : {Case{21, 16, 1}, Case{21, 16, 3}, Case{21, 16, 4}, Case{21, 16, 5}, Case{21, 16, 11},
                          Case{21, 16, 30}, Case{300, 240, 5}}) {
        SCOPED_TRACE(k.kernel);
        const auto depths = RandomDepths(size_t(k.width) * k.height, random, 1.0f, 30.0f, 0.2);
        auto cloud = DepthCloud(k.width, k.height, depths);
        Processor processor(k.width, k.height);
        filters::MeanFilter(processor.context(), *cloud, {{"KernelSize", std::to_string(k.kernel)}});
        const std::vector<float> expected = ReferenceMean(depths, k.height, k.width, k.kernel);
        const std::vector<float> got = Depths(*cloud);
        // A float tolerance is used because the filter's summation need not run in the same order
        // as this double sum.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], expected[i]) << i;
    }
}

TEST(MeanFilterTest, CentreOfThreeByThree) {
    auto cloud = DepthCloud(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    Processor processor(3, 3);
    filters::MeanFilter(processor.context(), *cloud, {{"KernelSize", "3"}});
    // The only interior pixel is the centre, and the mean of 1 to 9 is 5, its own value, so
    // nothing changes.
    EXPECT_EQ(Depths(*cloud), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    auto missing = DepthCloud(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, kMissing});
    Processor second(3, 3);
    filters::MeanFilter(second.context(), *missing, {{"KernelSize", "3"}});
    // The missing corner is left out: (1 + ... + 8) / 8 = 36 / 8 = 4.5.
    EXPECT_EQ(Depths(*missing), (std::vector<float>{1, 2, 3, 4, 4.5f, 6, 7, 8, kMissing}));
}

// Without a kernel size "PMedian" and "Mean" do nothing; so do all four filters on an empty cloud.
TEST(DepthMapFiltersTest, NothingToDo) {
    auto cloud = DepthCloud(3, 2, {1, 2, 3, 4, 5, 6});
    Processor processor(3, 2, 0);
    filters::PseudoMedian(processor.context(), *cloud, {});
    // The key is matched with its case, so "kernelsize" counts as no kernel size and the depths
    // stay as they were.
    filters::MeanFilter(processor.context(), *cloud, {{"kernelsize", "3"}});
    EXPECT_EQ(Depths(*cloud), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    iqs::PointCloudImpl empty(0, 0);
    Processor none;
    // Each of the four filters is run on the 0 x 0 cloud and must return without throwing.
    filters::MedianFilter3d(none.context(), empty, {{"KernelSize", "3"}});
    filters::FOutliers(none.context(), empty, {{"KernelSize", "3"}, {"Threshold", "1"}, {"Substitute", "1"}});
    filters::PseudoMedian(none.context(), empty, {{"KernelSize", "3"}});
    filters::MeanFilter(none.context(), empty, {{"KernelSize", "3"}});
    EXPECT_EQ(empty.GetWidth(), 0u);
}

TEST(DepthMapFiltersTest, MaskOfAnotherSizeIsRefused) {
    auto cloud = DepthCloud(3, 2, {1, 2, 3, 4, 5, 6});
    // The mask is 2 wide and 3 high; the cloud is 3 wide and 2 high.
    Processor processor(2, 3);
    ExpectGenericError(
        [&] {
            filters::PseudoMedian(processor.context(), *cloud, {{"KernelSize", "3"}});
        },
        "Mask does not match the point cloud");
    ExpectGenericError(
        [&] {
            filters::MeanFilter(processor.context(), *cloud, {{"KernelSize", "3"}});
        },
        "Mask does not match the point cloud");
    // Both refusals leave the depths untouched, so the size check comes before any depth is
    // written.
    EXPECT_EQ(Depths(*cloud), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
