// The row-band ways of the median step (kernel 5) and of "PMedian" against OpenCV's median and brute-force
// windows, and the two filters in one pass against them one after the other, on sizes that split into several
// bands, widths that are no multiple of the vector width and inputs with NaN, infinities, zeros, negatives and
// many ties.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "reconstruction/DepthMapFilters.h"

namespace {

using filtertest::DepthCloud;
using filtertest::Depths;
using filtertest::MaskBytes;
using filtertest::Processor;
namespace filters = iqs::filters;

using filtertest::kInf;
// Pairs with kInf to seed the special depths.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The kinds of depth images.
enum class Values {
    Surface,  // a noisy ramp with every special value sprinkled in
    Binary,   // 0 and 1 with some missing: ties everywhere, and every sorting step decides something
    Levels,   // a few small integers and missing ones
};

// Depths are generated deterministically from the seed, so every filter under comparison sees
// identical input.
std::vector<float> MakeDepths(Values kind, int width, int height, unsigned randomStart) {
    std::mt19937 random(randomStart);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> z(size_t(width) * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            float& v = z[size_t(r) * width + c];
            // pick is drawn for every pixel of every kind; only Surface uses a second draw, for
            // its noise.
            const float pick = unit(random);
            switch (kind) {
            case Values::Surface: {
                v = 100.0f + 0.01f * float(c) - 0.02f * float(r) + 0.3f * unit(random);
                const float specials[] = {-1.0f, kNaN, kInf, -kInf, 0.0f, -0.0f, -0.5f, -7.0f, 1e11f};
                // A pick below 0.09 chooses a special: int(pick * 100) runs from 0 to 8, so each
                // special covers about 1% of pixels. For example, 0.034 gives index 3, which is
                // -kInf.
                if (pick < 0.09f) v = specials[int(pick * 100.0f) % 9];
                break;
            }
            case Values::Binary:
                // This gives about 10% at -1, 45% at 0 and 45% at 1.
                v = pick < 0.1f ? -1.0f : (pick < 0.55f ? 0.0f : 1.0f);
                break;
            case Values::Levels:
                // Above 0.15, int(pick * 4) yields 0 to 3, with 0 covering only the range 0.15 to
                // 0.25.
                v = pick < 0.15f ? -1.0f : float(int(pick * 4.0f));
                break;
            }
        }
    return z;
}

// NaN matches NaN, and since 0.0 == -0.0, the sign of a zero is not checked.
bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Expects equal depths (NaN equals NaN) and names the first pixel that differs.
void ExpectSameDepths(const std::vector<float>& actual, const std::vector<float>& expected, int width) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        if (!Same(actual[i], expected[i])) {
            ADD_FAILURE() << "pixel row " << i / size_t(width) << " column " << i % size_t(width) << ": "
                          << actual[i] << " instead of " << expected[i];
            return;
        }
}

// OpenCV's 5x5 median (edges replicated) of the far depths: depth where above -1, else +inf.
std::vector<float> OpenCvMedians(const std::vector<float>& depths, int width, int height) {
    cv::Mat far(height, width, CV_32FC1);
    // Depths at or below -1 become +inf, and so does NaN, because NaN > -1 is false. For example,
    // -7 becomes +inf, while -0.5 and 0 stay.
    for (size_t i = 0; i < depths.size(); ++i) far.ptr<float>()[i] = depths[i] > -1.0f ? depths[i] : kInf;
    cv::Mat median;
    cv::medianBlur(far, median, 5);
    // The result Mat is continuous, so its iterator order is the row order of the depth vector.
    return {median.begin<float>(), median.end<float>()};
}

struct BandCase {
    const char* name;
    int width;
    int height;
    unsigned threads;
    Values values;
};

std::string CaseName(const testing::TestParamInfo<BandCase>& info) { return info.param.name; }

// Clouds of 65536 points and more run on several threads; 4800 x 14 on 8 threads gives bands of one row, whose
// windows reach across several bands.
const BandCase kBandCases[] = {
    {"Tiny5x5", 5, 5, 1, Values::Surface},
    {"Odd13x7", 13, 7, 1, Values::Levels},
    {"Narrow6x40", 6, 40, 1, Values::Binary},
    {"Wide8x5", 8, 5, 1, Values::Surface},
    {"Width17", 17, 11, 1, Values::Binary},
    {"TwoThreads", 301, 230, 2, Values::Surface},
    {"ThreeThreadsBinary", 263, 250, 3, Values::Binary},
    {"EightThreadsLevels", 333, 200, 8, Values::Levels},
    {"OneRowBands", 4800, 14, 8, Values::Surface},
    {"OneRowBandsBinary", 4801, 14, 8, Values::Binary},
    {"TwoRowBands", 4999, 17, 8, Values::Levels},
};

class BandedMedianTest : public testing::TestWithParam<BandCase> {};

TEST_P(BandedMedianTest, MedianFilterEqualsOpenCvMedian) {
    const BandCase& k = GetParam();
    // The seed depends on the width so that different cases get different images.
    const std::vector<float> depths = MakeDepths(k.values, k.width, k.height, 7u + unsigned(k.width));
    const std::vector<float> medians = OpenCvMedians(depths, k.width, k.height);
    std::vector<float> expected(depths.size());
    std::vector<uint8_t> mask(depths.size());
    for (size_t i = 0; i < depths.size(); ++i) {
        // A pixel is kept when its own depth is above -1 and its median is finite and not above
        // 1e10. A window that is mostly far gets a +inf median and is dropped, as is a 1e11
        // median.
        const bool keep = depths[i] > -1.0f && medians[i] <= 1e10f;
        expected[i] = keep ? medians[i] : -1.0f;
        mask[i] = keep ? 1 : 0;
    }

    auto cloud = DepthCloud(k.width, k.height, depths);
    Processor processor(k.width, k.height);
    processor.threads = k.threads;
    // This run goes through the cloud interface, with the kernel passed as a string parameter.
    filters::MedianFilter3d(processor.context(), *cloud, {{"KernelSize", "5"}});
    ExpectSameDepths(Depths(*cloud), expected, k.width);
    EXPECT_EQ(MaskBytes(processor.mask), mask);
}

TEST_P(BandedMedianTest, MedianLowLevelOnADepthImageEqualsOpenCvMedian) {
    const BandCase& k = GetParam();
    const std::vector<float> depths = MakeDepths(k.values, k.width, k.height, 11u + unsigned(k.height));
    const std::vector<float> medians = OpenCvMedians(depths, k.width, k.height);
    // MedianLowLevel works in place on a double image and writes processor.mask, so the depths are
    // widened from float first.
    cv::Mat image(k.height, k.width, CV_64FC1);
    for (size_t i = 0; i < depths.size(); ++i) image.ptr<double>()[i] = depths[i];

    Processor processor(k.width, k.height);
    processor.threads = k.threads;
    filters::MedianLowLevel(image, 5, processor.context());
    for (size_t i = 0; i < depths.size(); ++i) {
        const bool keep = depths[i] > -1.0f && medians[i] <= 1e10f;
        const double expected = keep ? double{medians[i]} : -1.0;
        // The comparison is written as !(==) so that a NaN result also counts as a mismatch.
        if (!(image.ptr<double>()[i] == expected)) {
            ADD_FAILURE() << "pixel " << i << ": " << image.ptr<double>()[i] << " instead of " << expected;
            break;
        }
        if (processor.mask.ptr<uint8_t>()[i] != (keep ? 1 : 0)) {
            ADD_FAILURE() << "mask of pixel " << i;
            break;
        }
    }
}

// "FOutliers" with the threshold and substitution of the parameters, against OpenCV's median and the write-back
// done pixel by pixel in doubles.
void ExpectFOutliersAsReference(const BandCase& k, double threshold, bool substitute) {
    const std::vector<float> depths = MakeDepths(k.values, k.width, k.height, 13u + unsigned(k.width * 3));
    const std::vector<float> medians = OpenCvMedians(depths, k.width, k.height);
    std::vector<float> expected(depths.size());
    std::vector<uint8_t> mask(depths.size());
    for (size_t i = 0; i < depths.size(); ++i) {
        const bool keep = depths[i] > -1.0f && medians[i] <= 1e10f;
        // A dropped pixel's median is taken as -1, so the outlier test below still runs in
        // doubles.
        const double median = keep ? double{medians[i]} : -1.0;
        double depth = depths[i];
        bool masked = keep;
        // An outlier is a depth at or beyond the threshold on either side. With a median of 100.2
        // and a threshold of 0.25, a depth of 100.6 is an outlier because 100.6 ≥ 100.45. A NaN
        // depth never is.
        if (depth >= median + threshold || depth <= median - threshold) {
            depth = substitute ? median : -1.0;
            // Removal also clears the mask, while substitution keeps the mask from the keep test.
            masked = masked && substitute;
        }
        expected[i] = masked ? float(depth) : -1.0f;
        mask[i] = masked ? 1 : 0;
    }

    auto cloud = DepthCloud(k.width, k.height, depths);
    // A copy taken before filtering shows that only z may change.
    const std::vector<iqs::Point3d> before = *cloud;
    Processor processor(k.width, k.height);
    processor.threads = k.threads;
    filters::FOutliers(processor.context(), *cloud,
                       {{"KernelSize", "5"},
                        {"Threshold", std::to_string(threshold)},
                        {"Substitute", substitute ? "1" : "0"}});
    ExpectSameDepths(Depths(*cloud), expected, k.width);
    EXPECT_EQ(MaskBytes(processor.mask), mask);
    const std::vector<iqs::Point3d>& after = *cloud;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i].x != before[i].x || after[i].y != before[i].y || after[i].reserved != before[i].reserved) {
            ADD_FAILURE() << "point " << i << " changed outside z";
            break;
        }
}

TEST_P(BandedMedianTest, FOutliersSubstitutingEqualsReference) { ExpectFOutliersAsReference(GetParam(), 0.25, true); }

TEST_P(BandedMedianTest, FOutliersRemovingEqualsReference) { ExpectFOutliersAsReference(GetParam(), 0.5, false); }

TEST_P(BandedMedianTest, FOutliersThresholdZeroEqualsReference) {
    // With threshold 0, every non-NaN depth is at or beyond its median, so every kept pixel takes
    // its median.
    ExpectFOutliersAsReference(GetParam(), 0.0, true);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BandedMedianTest, testing::ValuesIn(kBandCases), CaseName);

// Brute-force "PMedian": pixels whose depth is not below 0 get the midrange (in doubles) of the positive depths
// of their window clamped to the image, or -1 without any; pixels outside the mask get -1.
std::vector<float> ReferencePseudoMedian(const std::vector<float>& s, const std::vector<uint8_t>& mask, int width,
                                         int height, int kernel) {
    // An even kernel reaches as far as the next odd one: kernel 4 gives half 2, a 5x5 window.
    // Kernel 1 looks only at the pixel itself.
    const int half = kernel / 2;
    std::vector<float> out(s.size());
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const size_t i = size_t(r) * width + c;
            double filtered = s[i];
            // Negative depths stay as they are, and so does NaN, because NaN >= 0 is false.
            if (filtered >= 0.0) {
                float low = kInf, high = -1.0f;
                for (int wr = std::max(0, r - half); wr <= std::min(height - 1, r + half); ++wr)
                    for (int wc = std::max(0, c - half); wc <= std::min(width - 1, c + half); ++wc) {
                        const float v = s[size_t(wr) * width + wc];
                        // Only positive values count: zeros and NaN are skipped, while +inf counts
                        // and makes the midrange +inf.
                        if (v > 0.0f) low = std::min(low, v), high = std::max(high, v);
                    }
                // high > 0 means at least one positive value was found. For example, 100.2 and
                // 100.8 give 100.5.
                filtered = high > 0.0f ? (double{high} + double{low}) * 0.5 : -1.0;
            }
            out[i] = mask[i] != 0 ? float(filtered) : -1.0f;
        }
    return out;
}

class BandedPseudoMedianTest : public testing::TestWithParam<BandCase> {};

TEST_P(BandedPseudoMedianTest, EqualsBruteForceMidrangeForEveryBandedKernel) {
    const BandCase& k = GetParam();
    std::mt19937 random(5u + unsigned(k.width));
    // About 10% of the pixels start outside the mask.
    std::bernoulli_distribution unmasked(0.1);
    // Kernels 1 to 17 go the banded way, 19 the separate passes.
    for (const int kernel : {1, 3, 4, 5, 9, 17, 19}) {
        SCOPED_TRACE(kernel);
        // The seed depends on the kernel, so each kernel filters a different image.
        const std::vector<float> depths = MakeDepths(k.values, k.width, k.height, unsigned(kernel) * 31u);
        auto cloud = DepthCloud(k.width, k.height, depths);
        Processor processor(k.width, k.height);
        processor.threads = k.threads;
        for (size_t i = 0; i < depths.size(); ++i) processor.mask.ptr<uint8_t>()[i] = unmasked(random) ? 0 : 1;
        // The mask is copied before filtering, to show that PseudoMedian leaves it unchanged.
        const std::vector<uint8_t> mask = MaskBytes(processor.mask);
        filters::PseudoMedian(processor.context(), *cloud, {{"KernelSize", std::to_string(kernel)}});
        ExpectSameDepths(Depths(*cloud), ReferencePseudoMedian(depths, mask, k.width, k.height, kernel), k.width);
        EXPECT_EQ(MaskBytes(processor.mask), mask);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BandedPseudoMedianTest, testing::ValuesIn(kBandCases), CaseName);

// "FOutliers" then "PMedian" in one pass against the two filters one after the other: the same depths, mask and
// errors, for the parameters that go the one-pass way and for those that run the two filters.
struct ChainParameters {
    const char* name;
    iqs::FilterParameterMap outliers;
    iqs::FilterParameterMap pseudoMedian;
    bool erosion;
};

// Besides valid parameters, the cases include missing, unparsable, negative and even kernels and a
// missing threshold. Whatever happens, the one-pass call must fail or succeed exactly like the two
// filters.
const ChainParameters kChainParameters[] = {
    {"Substituting", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "5"}}, false},
    {"Removing", {{"KernelSize", "5"}, {"Threshold", "0.5"}, {"Substitute", "0"}}, {{"KernelSize", "3"}}, false},
    {"ThresholdZeroKernel1", {{"KernelSize", "5"}, {"Threshold", "0"}, {"Substitute", "1"}}, {{"KernelSize", "1"}},
     false},
    {"EvenPseudoKernel", {{"KernelSize", "5"}, {"Threshold", "0.125"}, {"Substitute", "0"}}, {{"KernelSize", "4"}},
     false},
    {"WidestOnePass", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "17"}},
     false},
    {"PseudoKernel19", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "19"}},
     false},
    {"OutliersKernel3", {{"KernelSize", "3"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "5"}},
     false},
    {"Erosion", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "5"}}, true},
    {"NoPseudoKernel", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {}, false},
    {"BadPseudoKernel", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "x"}},
     false},
    {"NegativePseudoKernel", {{"KernelSize", "5"}, {"Threshold", "0.25"}, {"Substitute", "1"}},
     {{"KernelSize", "-3"}}, false},
    {"EvenOutliersKernel", {{"KernelSize", "4"}, {"Threshold", "0.25"}, {"Substitute", "1"}}, {{"KernelSize", "5"}},
     false},
    {"NoThreshold", {{"KernelSize", "5"}, {"Substitute", "1"}}, {{"KernelSize", "5"}}, false},
};

// The cloud, the mask and the error text (empty without one) after a chain.
struct ChainResult {
    std::vector<iqs::Point3d> points;
    std::vector<uint8_t> mask;
    std::string error;
};

template <typename Chain>
ChainResult RunChain(const BandCase& k, const ChainParameters& p, const std::vector<float>& depths,
                     const Chain& chain) {
    // Each run gets its own cloud and processor, so both chains start from the same state.
    auto cloud = DepthCloud(k.width, k.height, depths);
    Processor processor(k.width, k.height);
    processor.threads = k.threads;
    processor.postMedianErosion = p.erosion;
    // The erosion kernel is fixed at 1 and only takes effect in the Erosion case.
    processor.postMedianErosionKernel = 1;
    ChainResult result;
    try {
        chain(processor.context(), *cloud);
    } catch (const std::exception& error) {
        // Only the text is kept, and the cloud and mask are read afterwards even on failure, so
        // partial results must match too.
        result.error = error.what();
    }
    result.points = *cloud;
    result.mask = MaskBytes(processor.mask);
    return result;
}

class FusedChainTest : public testing::TestWithParam<BandCase> {};

TEST_P(FusedChainTest, EqualsFOutliersThenPMedian) {
    const BandCase& k = GetParam();
    for (const ChainParameters& p : kChainParameters) {
        SCOPED_TRACE(p.name);
        // The same seed for both runs gives them identical depths.
        const std::vector<float> depths = MakeDepths(k.values, k.width, k.height, 17u + unsigned(k.height));
        const ChainResult expected =
            RunChain(k, p, depths, [&p](const iqs::FilterContext& context, iqs::PointCloudImpl& cloud) {
                filters::FOutliers(context, cloud, p.outliers);
                filters::PseudoMedian(context, cloud, p.pseudoMedian);
            });
        const ChainResult actual =
            RunChain(k, p, depths, [&p](const iqs::FilterContext& context, iqs::PointCloudImpl& cloud) {
                filters::FOutliersPseudoMedian(context, cloud, p.outliers, p.pseudoMedian);
            });
        // Both errors are empty when neither chain throws.
        EXPECT_EQ(actual.error, expected.error);
        std::vector<float> actualDepths, expectedDepths;
        for (const iqs::Point3d& point : actual.points) actualDepths.push_back(point.z);
        for (const iqs::Point3d& point : expected.points) expectedDepths.push_back(point.z);
        ExpectSameDepths(actualDepths, expectedDepths, k.width);
        EXPECT_EQ(actual.mask, expected.mask);
        // x, y and reserved must also match between the two chains, point by point.
        for (size_t i = 0; i < actual.points.size(); ++i)
            if (actual.points[i].x != expected.points[i].x || actual.points[i].y != expected.points[i].y ||
                actual.points[i].reserved != expected.points[i].reserved) {
                ADD_FAILURE() << "point " << i << " changed outside z";
                break;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FusedChainTest, testing::ValuesIn(kBandCases), CaseName);

}  // namespace
