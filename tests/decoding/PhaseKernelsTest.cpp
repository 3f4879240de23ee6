// The vectorised sums of the phase, the fading compensation and the confidence against their scalar versions, and
// the phase with fading compensation against the images normalised over the painted fading mask by hand.
#include "reconstruction/PhaseDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "decoding/DecodingTestSupport.h"

namespace {

namespace decoding = iqs::decoding;

// Pixel counts around the vector widths (8 and 16) and the phase block (256).
const int kCounts[] = {1, 7, 8, 9, 15, 16, 17, 31, 255, 256, 2448};

// Values of one kind for \p count pixels of \p images images.
enum class Values { Random, Zero, Full, RandomHigh, Alternating };

std::vector<std::vector<uint16_t>> MakeImages(int images, int count, Values kind, uint32_t randomStart) {
    std::mt19937 random(randomStart);
    std::uniform_int_distribution<int> any(0, 65535);
    std::uniform_int_distribution<int> high(60000, 65535);
    std::vector<std::vector<uint16_t>> result(static_cast<size_t>(images), std::vector<uint16_t>(static_cast<size_t>(count)));
    for (int k = 0; k < images; ++k)
        for (int j = 0; j < count; ++j) {
            uint16_t v = 0;
            switch (kind) {
                case Values::Random: v = static_cast<uint16_t>(any(random)); break;
                case Values::Zero: v = 0; break;
                case Values::Full: v = 65535; break;
                case Values::RandomHigh: v = static_cast<uint16_t>(high(random)); break;
                case Values::Alternating: v = (j + k) % 2 == 0 ? 0 : 65535; break;
            }
            result[size_t(k)][size_t(j)] = v;
        }
    return result;
}

std::vector<const uint16_t*> Pointers(const std::vector<std::vector<uint16_t>>& images) {
    std::vector<const uint16_t*> pointers;
    for (const auto& image : images) pointers.push_back(image.data());
    return pointers;
}

struct KernelCase {
    std::string name;
    Values values;
    // Fading factors of images 1..15 (image 0 keeps 1); none: the images are read as they are.
    std::vector<double> factors;
};

std::vector<double> Factors(double first, double step) {
    std::vector<double> factors(16, 1.0);
    for (int k = 1; k < 16; ++k) factors[size_t(k)] = first + step * k;
    return factors;
}

class PhaseSums16Test : public testing::TestWithParam<KernelCase> {};

// Every bit of both sums equals the scalar version's, also where the scaling reaches the 65535 limit, where a
// scaled value is an exact integer and for tails shorter than a vector.
TEST_P(PhaseSums16Test, VectorisedEqualsScalarBitForBit) {
    const KernelCase& c = GetParam();
    const decoding::PhaseTables tables = decoding::PhaseTables::Make();
    for (const int count : kCounts) {
        const auto images = MakeImages(16, count, c.values, static_cast<uint32_t>(count));
        const auto pointers = Pointers(images);
        const double* factors = c.factors.empty() ? nullptr : c.factors.data();
        std::vector<float> ys(static_cast<size_t>(count)), xs(static_cast<size_t>(count)), yv(static_cast<size_t>(count)), xv(static_cast<size_t>(count));
        decoding::PhaseSums16(pointers.data(), tables.sine.data(), tables.cosine.data(), factors, ys.data(),
                              xs.data(), count, false);
        decoding::PhaseSums16(pointers.data(), tables.sine.data(), tables.cosine.data(), factors, yv.data(),
                              xv.data(), count, true);
        EXPECT_EQ(std::memcmp(ys.data(), yv.data(), ys.size() * sizeof(float)), 0) << count;
        EXPECT_EQ(std::memcmp(xs.data(), xv.data(), xs.size() * sizeof(float)), 0) << count;
        // The scalar version against the definition, on the first pixel.
        float y = 0.0f, x = 0.0f;
        for (int k = 0; k < 16; ++k) {
            float v = images[size_t(k)][0];
            if (factors != nullptr && k != 0)
                v = static_cast<float>(static_cast<int32_t>(std::min(double(images[size_t(k)][0]) * factors[k], 65535.0)));
            if (k != 0 && k != 8) y += v * tables.sine[size_t(k)];
            if (k != 4 && k != 12) x += v * tables.cosine[size_t(k)];
        }
        EXPECT_EQ(ys[0], y) << count;
        EXPECT_EQ(xs[0], x) << count;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PhaseSums16Test,
                         testing::Values(KernelCase{"RandomUnscaled", Values::Random, {}},
                                         KernelCase{"RandomShrunk", Values::Random, Factors(0.7, 0.01)},
                                         KernelCase{"RandomGrown", Values::Random, Factors(1.0, 0.05)},
                                         KernelCase{"HighValuesHitTheLimit", Values::RandomHigh, Factors(1.01, 0.02)},
                                         KernelCase{"FullValuesHalved", Values::Full, Factors(0.5, 0.0)},
                                         KernelCase{"ZeroImages", Values::Zero, Factors(1.3, 0.0)},
                                         KernelCase{"AlternatingExactThirds", Values::Alternating,
                                                    Factors(1.0 / 3.0, 0.0)}),
                         [](const testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

struct ConfidenceCase {
    std::string name;
    Values values;
    int steps;
};

class ConfidenceSumsTest : public testing::TestWithParam<ConfidenceCase> {};

TEST_P(ConfidenceSumsTest, VectorisedEqualsScalarBitForBit) {
    const ConfidenceCase& c = GetParam();
    std::vector<double> sines, cosines;
    for (int w = 0; w < c.steps; ++w) {
        sines.push_back(std::sin(2.0 * 3.14159265358979323846 / c.steps * w));
        cosines.push_back(std::cos(2.0 * 3.14159265358979323846 / c.steps * w));
    }
    for (const int count : kCounts) {
        const auto images = MakeImages(c.steps, count, c.values, static_cast<uint32_t>(count + c.steps));
        const auto pointers = Pointers(images);
        std::vector<double> ss(static_cast<size_t>(count)), cs(static_cast<size_t>(count)), sv(static_cast<size_t>(count)), cv(static_cast<size_t>(count));
        std::vector<uint32_t> as(static_cast<size_t>(count)), av(static_cast<size_t>(count));
        decoding::ConfidenceSums(pointers.data(), c.steps, sines.data(), cosines.data(), ss.data(), cs.data(),
                                 as.data(), count, false);
        decoding::ConfidenceSums(pointers.data(), c.steps, sines.data(), cosines.data(), sv.data(), cv.data(),
                                 av.data(), count, true);
        EXPECT_EQ(std::memcmp(ss.data(), sv.data(), ss.size() * sizeof(double)), 0) << count;
        EXPECT_EQ(std::memcmp(cs.data(), cv.data(), cs.size() * sizeof(double)), 0) << count;
        EXPECT_EQ(as, av) << count;
        uint32_t total = 0;
        for (int w = 0; w < c.steps; ++w) total += images[size_t(w)][size_t(count - 1)];
        EXPECT_EQ(as[size_t(count - 1)], total) << count;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConfidenceSumsTest,
                         testing::Values(ConfidenceCase{"SixteenRandom", Values::Random, 16},
                                         ConfidenceCase{"FourRandom", Values::Random, 4},
                                         ConfidenceCase{"FiveRandom", Values::Random, 5},
                                         ConfidenceCase{"OneImage", Values::Random, 1},
                                         ConfidenceCase{"SixteenFull", Values::Full, 16},
                                         ConfidenceCase{"SixteenZero", Values::Zero, 16},
                                         ConfidenceCase{"SixteenAlternating", Values::Alternating, 16}),
                         [](const testing::TestParamInfo<ConfidenceCase>& info) { return info.param.name; });

// Stripe rows of any byte values and widths around the vector width: the records equal those of a plain walk
// over the columns, on any thread count.
TEST(FadingEdgeRecordsTest, AnyBytesGiveTheRecordsOfAColumnWalk) {
    std::mt19937 random(11);
    for (const int cols : {1, 2, 31, 32, 33, 64, 65, 300, 2448}) {
        for (const int levels : {2, 3, 256}) {
            cv::Mat stripes(40, cols, CV_8U);
            std::uniform_int_distribution<int> level(0, levels - 1), length(1, 60);
            for (int r = 0; r < stripes.rows; ++r) {
                int c = 0;
                while (c < cols) {
                    const int value = levels == 2 ? 255 * level(random) : level(random);
                    for (const int end = std::min(cols, c + length(random)); c < end; ++c)
                        stripes.at<uint8_t>(r, c) = static_cast<uint8_t>(value);
                }
            }
            std::vector<decoding::FadingEdgeRecord> expected;
            decoding::FadingEdgeRecord open;
            for (int r = 0; r < stripes.rows; ++r) {
                int last = -1;
                for (int c = 1; c < cols; ++c) {
                    if (stripes.at<uint8_t>(r, c) <= stripes.at<uint8_t>(r, c - 1)) continue;
                    if (last >= 0 && c - last >= 21 && c - last <= 199)
                        expected.push_back({static_cast<uint16_t>(r), static_cast<uint16_t>(last),
                                            static_cast<uint16_t>(c - last)});
                    last = c;
                }
                if (last >= 0) open = {static_cast<uint16_t>(r), static_cast<uint16_t>(last), 0};
            }
            expected.push_back(open);
            for (const int threads : {1, 3}) {
                const std::vector<decoding::FadingEdgeRecord> records = decoding::FadingEdgeRecords(stripes, threads);
                EXPECT_TRUE(records == expected) << cols << " columns, " << levels << " levels, " << threads;
            }
        }
    }
}

// Image sizes around the box (15), the vector widths (8, 16) and the row bands of the threads, and one row of
// the full sensor.
const cv::Size kBlurSizes[] = {{1, 1},  {2, 3},   {5, 1},   {7, 9},    {8, 8},    {9, 15},  {15, 15},
                               {16, 16}, {17, 14}, {23, 33}, {31, 70},  {33, 65}, {100, 97}, {2448, 20}};

// An image of one kind; Random images get smooth regions (stripes of random levels) as well as noise.
cv::Mat MakeImage(cv::Size size, Values kind, uint32_t randomStart) {
    const auto values = MakeImages(1, size.area(), kind, randomStart)[0];
    cv::Mat image(size, CV_16U);
    std::copy(values.begin(), values.end(), image.ptr<uint16_t>());
    return image;
}

// Stripes of a random period and phase on a random level, plus noise: the blurred comparisons change sign.
cv::Mat StripeImage(cv::Size size, int level, int amplitude, std::mt19937& random) {
    std::uniform_real_distribution<double> period(8.0, 60.0), phase(0.0, 6.3);
    std::uniform_int_distribution<int> noise(-amplitude / 4, amplitude / 4);
    const double p = period(random), f = phase(random);
    cv::Mat image(size, CV_16U);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            const double v = level + amplitude * std::sin(6.2831853 * (c + 0.3 * r) / p + f) + noise(random);
            image.at<uint16_t>(r, c) = cv::saturate_cast<uint16_t>(v);
        }
    return image;
}

// \p run (threads, vectorised) gives \p expected to the bit with the scalar and the vectorised kernel, on 1, 3 and 8
// threads; \p size names the image in a failure.
template <class Run>
void ExpectEveryKernelGives(const cv::Mat& expected, const cv::Size& size, const Run& run) {
    for (const bool vectorised : {false, true})
        for (const int threads : {1, 3, 8}) {
            const cv::Mat got = run(threads, vectorised);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(cv::countNonZero(got != expected), 0)
                << size << (vectorised ? " vectorised, " : " scalar, ") << threads << " threads";
        }
}

struct BlurCase {
    std::string name;
    Values values;
};

class FadingBoxBlurTest : public testing::TestWithParam<BlurCase> {};

// The blur equals OpenCV's 15 x 15 normalised box blur with reflected edges to the bit, with and without the AVX2
// kernels, on any thread count: OpenCV rounds in single precision in its vector columns and in double precision
// in the last columns of a row, which differ for high values.
TEST_P(FadingBoxBlurTest, EqualsOpenCvsBlurToTheBit) {
    for (const cv::Size size : kBlurSizes) {
        const cv::Mat image = MakeImage(size, GetParam().values, static_cast<uint32_t>(size.area()));
        cv::Mat expected;
        cv::blur(image, expected, {15, 15}, {-1, -1}, cv::BORDER_REFLECT_101);
        ExpectEveryKernelGives(expected, size, [&image](int threads, bool vectorised) {
            return decoding::FadingBoxBlur(image, threads, vectorised);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FadingBoxBlurTest,
                         testing::Values(BlurCase{"Random", Values::Random}, BlurCase{"HighValues", Values::RandomHigh},
                                         BlurCase{"Full", Values::Full}, BlurCase{"Zero", Values::Zero},
                                         BlurCase{"Alternating", Values::Alternating}),
                         [](const testing::TestParamInfo<BlurCase>& info) { return info.param.name; });

// The stripe image by its definition, with OpenCV's blur: the mean of bright and dark (saturated sum halved, ties
// to even), the three blurs, the threshold 0.7 * min(1200, mean of lit) and the comparisons.
cv::Mat StripeImageByHand(const decodingtest::ImageList& stack) {
    const cv::Mat& bright = stack[0];
    const cv::Mat& dark = stack[1];
    cv::Mat mean(bright.size(), CV_16U);
    for (int r = 0; r < bright.rows; ++r)
        for (int c = 0; c < bright.cols; ++c) {
            const int sum = std::min(65535, bright.at<uint16_t>(r, c) + dark.at<uint16_t>(r, c));
            mean.at<uint16_t>(r, c) = static_cast<uint16_t>(sum / 2 + ((sum / 2) % 2 == 1 && sum % 2 == 1 ? 1 : 0));
        }
    cv::Mat p, a, b;
    cv::blur(stack[12], p, {15, 15}, {-1, -1}, cv::BORDER_REFLECT_101);
    cv::blur(mean, a, {15, 15}, {-1, -1}, cv::BORDER_REFLECT_101);
    cv::blur(bright, b, {15, 15}, {-1, -1}, cv::BORDER_REFLECT_101);
    cv::Mat lit(bright.size(), CV_32S);
    double total = 0.0;
    for (int r = 0; r < bright.rows; ++r)
        for (int c = 0; c < bright.cols; ++c) {
            lit.at<int>(r, c) = std::max(0, b.at<uint16_t>(r, c) - dark.at<uint16_t>(r, c));
            total += lit.at<int>(r, c);
        }
    const int threshold = static_cast<int>(std::trunc(std::min(1200.0, total / double(bright.total())) * 0.7));
    cv::Mat stripes(bright.size(), CV_8U);
    for (int r = 0; r < bright.rows; ++r)
        for (int c = 0; c < bright.cols; ++c)
            stripes.at<uint8_t>(r, c) =
                p.at<uint16_t>(r, c) > a.at<uint16_t>(r, c) && lit.at<int>(r, c) > threshold ? 255 : 0;
    return stripes;
}

struct StripeCase {
    std::string name;
    int brightLevel;  // bright and the phase image around it, dark around a third of it
    int amplitude;
};

class FadingStripeImageTest : public testing::TestWithParam<StripeCase> {};

// The fused stripe pass equals the stripe image by its definition, with and without the AVX2 kernels, on any
// thread count; also where bright and dark saturate their sum and where the lit mean passes 1200.
TEST_P(FadingStripeImageTest, EqualsTheBlurredComparisonsByHand) {
    const StripeCase& c = GetParam();
    std::mt19937 random(static_cast<uint32_t>(c.brightLevel + c.amplitude));
    for (const cv::Size size : kBlurSizes) {
        decodingtest::ImageList stack(13);
        stack[0] = StripeImage(size, c.brightLevel, c.amplitude, random);
        stack[1] = StripeImage(size, c.brightLevel / 3, c.amplitude / 2, random);
        for (size_t k = 2; k < 12; ++k) stack[k] = cv::Mat::zeros(size, CV_16U);
        stack[12] = StripeImage(size, c.brightLevel, c.amplitude, random);
        const cv::Mat expected = StripeImageByHand(stack);
        ExpectEveryKernelGives(expected, size, [&stack](int threads, bool vectorised) {
            return decoding::FadingStripeImage(stack, threads, vectorised);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FadingStripeImageTest,
                         testing::Values(StripeCase{"Dim", 900, 400}, StripeCase{"Bright", 20000, 9000},
                                         StripeCase{"Saturated", 60000, 8000}, StripeCase{"Flat", 5000, 0}),
                         [](const testing::TestParamInfo<StripeCase>& info) { return info.param.name; });

// A window of the binned standard sensor on a tilted plane, with a decaying LED.
sim::RenderedStack FadingStack(int steps, int width, int height) {
    const sim::SimSensor sensor = sim::SimSensor::standardBinned().cropped({450, 380, width, height});
    const sim::PatternRenderer renderer(sensor, sim::Scene::tiltedPlane(450.0, 10.0, -15.0), 2);
    sim::Photometry photometry = sim::Photometry::realistic();
    photometry.fadingGains = sim::Photometry::linearFading(12 + steps, 0.8);
    return renderer.render(decodingtest::Request(sensor, steps, photometry));
}

// The phase with fading compensation equals the phase without it of the phase images normalised by hand: summed
// over the painted fading mask, scaled by the first image's sum over each image's, truncated and limited to 65535.
TEST(CalcPhaseFadingTest, EqualsThePhaseOfImagesNormalisedOverThePaintedMask) {
    const decoding::PhaseTables tables = decoding::PhaseTables::Make();
    for (const int steps : {4, 16}) {
        for (const cv::Size size : {cv::Size(300, 200), cv::Size(253, 97)}) {
            const sim::RenderedStack rendered = FadingStack(steps, size.width, size.height);
            const decodingtest::ImageList stack = sim::ReferenceDecoder::internalStack(rendered.images);
            const cv::Mat fading = decoding::FadingCompensationMask(stack, 1);
            ASSERT_FALSE(fading.empty());
            std::vector<uint64_t> sums(size_t(steps), 0);
            for (int k = 0; k < steps; ++k)
                for (int r = 0; r < fading.rows; ++r)
                    for (int c = 0; c < fading.cols; ++c)
                        if (fading.at<uint8_t>(r, c) != 0) sums[size_t(k)] += stack[size_t(12 + k)].at<uint16_t>(r, c);
            decodingtest::ImageList normalised;
            for (const cv::Mat& image : stack) normalised.push_back(image.clone());
            for (int k = 1; k < steps; ++k) {
                const double factor = double(sums[0]) / double(sums[size_t(k)]);
                cv::Mat& image = normalised[size_t(12 + k)];
                for (auto it = image.begin<uint16_t>(); it != image.end<uint16_t>(); ++it)
                    *it = static_cast<uint16_t>(static_cast<int32_t>(std::min(double(*it) * factor, 65535.0)));
            }
            cv::Mat mask = cv::Mat::ones(size, CV_8U);
            mask.at<uint8_t>(3, 5) = 0;
            cv::Mat expected;
            decoding::CalcPhase(normalised, mask, false, tables, 1, expected);
            for (const int threads : {1, 3, 8}) {
                decodingtest::ImageList working;
                for (const cv::Mat& image : stack) working.push_back(image.clone());
                cv::Mat phase;
                decoding::CalcPhase(working, mask, true, tables, threads, phase);
                ASSERT_EQ(phase.size(), expected.size());
                EXPECT_EQ(std::memcmp(phase.data, expected.data, phase.total() * sizeof(float)), 0)
                    << steps << " steps, " << size << ", " << threads << " threads";
                EXPECT_EQ(cv::norm(phase, expected, cv::NORM_INF), 0.0);
            }
        }
    }
}

}  // namespace
