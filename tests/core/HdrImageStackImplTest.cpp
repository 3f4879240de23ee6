// Multi-exposure stack: merges worked by hand, parameters, refusals and the ".hdrstack" file.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Logger.h"
#include "support/ErrorOf.h"
#include "support/FileBytes.h"
#include "support/UniformValue.h"

namespace {

using iqs::HdrImageStackImpl;
using iqs::ImageStackImpl;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

// Duration passed to the constructor of every HdrImageStackImpl built in these tests.
constexpr std::chrono::milliseconds kShortWait{20};

// An exposure stack of 16-bit images of \p rows x \p cols, image j holding values[j] everywhere.
std::shared_ptr<ImageStackImpl> exposureStack(const std::vector<uint16_t>& values, int rows = 2, int cols = 3) {
    auto stack = std::make_shared<ImageStackImpl>();
    // Requiring exactly as many frames as values makes the stack complete after the last push,
    // which the merge demands.
    stack->SetFramesRequired(unsigned(values.size()));
    for (uint16_t v : values) stack->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(rows, cols, CV_16U, cv::Scalar(v))));
    return stack;
}

// The value every pixel of a matrix holds, or -1 when they differ.
using iqs::test::uniformValue;

// Sets the exposure count before the parameters, because parameters held for fewer exposures than
// set are invalid; parse errors thrown by SetExposureParams propagate to the caller.
std::unique_ptr<HdrImageStackImpl> withParameters(std::vector<std::string> times, std::vector<std::string> gains) {
    auto hdr = std::make_unique<HdrImageStackImpl>(kShortWait);
    hdr->SetNumberOfExposures(static_cast<unsigned char>(times.size()));
    hdr->SetExposureParams(times, gains);
    return hdr;
}

using iqs::test::genericErrorOf;

// One exposure's time and gain as text, and the uniform values of the two images of its stack.
struct Exposure {
    const char* time;
    const char* gain;
    uint16_t first;   // value of the exposure stack's first image
    uint16_t second;  // value of its second image
};

// A named merge case with the uniform values expected in result images 0 and 1.
struct MergeCase {
    const char* name;
    std::vector<Exposure> exposures;
    int first;  // expected result images
    int second;
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class HdrMergeTest : public testing::TestWithParam<MergeCase> {};

// Weights: W[v] = 1 - (v - 2048)^2 / 2^22 below 2048, 1 from 2048 to 4094, W[4095] = W[1] = 4095 / 2^22; an
// exposure's weight is W[first image] x (largest effective exposure / its effective exposure); a result is
// 16 x the weighted mean, rounded.
TEST_P(HdrMergeTest, ResultsAreSixteenTimesTheWeightedMean) {
    const MergeCase& c = GetParam();
    std::vector<std::string> times, gains;
    for (const Exposure& e : c.exposures) {
        times.push_back(e.time);
        gains.push_back(e.gain);
    }
    auto hdr = withParameters(times, gains);
    // Ready stays false until the stack for the last exposure has been pushed.
    for (const Exposure& e : c.exposures) {
        EXPECT_FALSE(hdr->Ready());
        hdr->Push(exposureStack({e.first, e.second}));
    }
    ASSERT_TRUE(hdr->Ready());
    // Size counts the images of each result, 2 here, not the exposures.
    EXPECT_EQ(hdr->Size(), 2u);
    EXPECT_EQ(uniformValue(hdr->GetReadyMat(0)), c.first);
    EXPECT_EQ(uniformValue(hdr->GetReadyMat(1)), c.second);
}

// Case names come from MergeCase::name through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdrMergeTest,
    testing::Values(
        // Weight 1: 16 x 2048 and 16 x 100.
        MergeCase{"OneExposure", {{"1000", "0", 2048, 100}}, 32768, 1600},
        // Weights 2000/1000 = 2 and 1: 16 x (2 x 100 + 400) / 3 = 3200.
        MergeCase{"ExposureRatio", {{"1000", "0", 2048, 100}, {"2000", "0", 2048, 400}}, 32768, 3200},
        // W[0] = 0 in every exposure: weight sum 0 gives 0.
        MergeCase{"ZeroWeightSum", {{"1000", "0", 0, 100}, {"2000", "0", 0, 400}}, 0, 0},
        // W[1024] = 0.75: 16 x (0.75 x 100 + 400) / 1.75 = 4342.86; 16 x (0.75 x 1024 + 2048) / 1.75 = 25746.3.
        MergeCase{"PartlyExposed", {{"1000", "0", 1024, 100}, {"1000", "0", 2048, 400}}, 25746, 4343},
        // w = 2 x W[4095] = 2 x 4095 / 2^22 = 0.0019527: 16 x (100w + 400) / (w + 1) = 6390.65;
        // 16 x (4095w + 2048) / (w + 1) = 32831.8.
        MergeCase{"SaturatedPixel", {{"1000", "0", 4095, 100}, {"2000", "0", 2048, 400}}, 32832, 6391},
        // 5000 is weighted like 4095: 16 x (5000w + 2048) / (w + 1) = 32860.05.
        MergeCase{"AboveTwelveBits", {{"1000", "0", 5000, 100}, {"2000", "0", 2048, 400}}, 32860, 6391},
        // 20 dB: effective 10000 against 1000, weights 1 and 10: 16 x (100 + 10 x 400) / 11 = 5963.6.
        MergeCase{"GainInDecibels", {{"1000", "20", 2048, 100}, {"1000", "0", 2048, 400}}, 32768, 5964},
        // 16 x 5000 saturates.
        MergeCase{"Saturates", {{"1000", "0", 2048, 5000}}, 32768, 65535}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Without parameters, or with 2 times against 3 exposures, pushes are dropped without an error:
// nothing is merged and Size stays 0.
TEST(HdrImageStackImplTest, PushesAreIgnoredWhileTheParametersAreInvalid) {
    HdrImageStackImpl fresh(kShortWait);
    fresh.Push(exposureStack({2048, 100}));
    EXPECT_EQ(fresh.Size(), 0u);
    EXPECT_FALSE(fresh.Ready());

    // The log file catches the message written when the parameters are rejected; it is closed
    // before being read back.
    ASSERT_TRUE(Logger::Get().OpenFile("hdr.log"));
    HdrImageStackImpl hdr(kShortWait);
    hdr.SetNumberOfExposures(3);
    hdr.SetExposureParams({"1000", "2000"}, {"0", "0", "0"});
    Logger::Get().CloseFile();
    const Bytes log = readFile("hdr.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Entered exp Params Set false"), std::string::npos);
    EXPECT_FALSE(hdr.ParametersValid());
    hdr.Push(exposureStack({2048, 100}));
    EXPECT_EQ(hdr.Size(), 0u);
    // With nothing merged, index 0 yields an empty matrix rather than throwing.
    EXPECT_TRUE(hdr.GetReadyMat(0).empty());
}

TEST(HdrImageStackImplTest, MoreExposuresThanParametersHeldInvalidateThem) {
    auto hdr = withParameters({"1000"}, {"0"});
    EXPECT_TRUE(hdr->ParametersValid());
    // Raising the count above the single parameter pair held makes the parameters invalid.
    hdr->SetNumberOfExposures(2);
    EXPECT_FALSE(hdr->ParametersValid());
    // Only new parameters make them valid again.
    hdr->SetNumberOfExposures(1);
    EXPECT_FALSE(hdr->ParametersValid());
    hdr->SetExposureParams({"1000"}, {"0"});
    EXPECT_TRUE(hdr->ParametersValid());
}

// A leading space and a plus sign still parse; text that is not a number throws
// std::invalid_argument and a time too large for its type throws std::out_of_range, both out of
// SetExposureParams.
TEST(HdrImageStackImplTest, ParameterTextsParseInTheCFormOrThrow) {
    auto hdr = withParameters({" 1000", "+2000"}, {"1.5", "-0.5"});
    EXPECT_TRUE(hdr->ParametersValid());
    EXPECT_THROW(withParameters({"fast"}, {"0"}), std::invalid_argument);
    EXPECT_THROW(withParameters({"1000"}, {"loud"}), std::invalid_argument);
    EXPECT_THROW(withParameters({"99999999999"}, {"0"}), std::out_of_range);
}

// After one valid exposure, each mismatching or null stack is refused with the listed message and
// leaves the merge as it was: the matching second exposure still yields 3200, as in the
// ExposureRatio case.
TEST(HdrImageStackImplTest, StacksThatDoNotMatchTheFirstAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        std::shared_ptr<iqs::IImageStack> stack;
        const char* message;
    };
    auto packed = std::make_shared<ImageStackImpl>();
    packed->SetFramesRequired(2);
    for (int i = 0; i < 2; ++i)  // 12-bit camera frames kept in their range: 16-bit images of depth 12
        packed->Push(std::make_shared<iqs::FrameFlyCapImpl>(3, 2, FlyCapture2::PixelFormat::Raw12, new char[9]()),
                     false);
    auto eightBit = std::make_shared<ImageStackImpl>();
    eightBit->SetFramesRequired(2);
    for (int i = 0; i < 2; ++i) eightBit->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_8U, cv::Scalar(1))));
    const char* differs = "Cannot merge an exposure: the stack differs from the first in size, image count or depth";
    const Case cases[] = {
        {"other size", exposureStack({2048, 400}, 3, 3), differs},
        {"other image count", exposureStack({2048, 400, 1}), differs},
        {"other depth", packed, differs},
        {"8-bit images", eightBit, differs},
        {"null", nullptr, "stack must not be null"},
    };
    for (const Case& c : cases) {
        auto hdr = withParameters({"1000", "2000"}, {"0", "0"});
        hdr->Push(exposureStack({2048, 100}));
        EXPECT_EQ(genericErrorOf([&] { hdr->Push(c.stack); }), c.message) << c.name;
        // The refused stack does not count as an exposure, so Ready stays false until the second
        // valid stack arrives.
        EXPECT_FALSE(hdr->Ready()) << c.name;
        hdr->Push(exposureStack({2048, 400}));
        ASSERT_TRUE(hdr->Ready()) << c.name;
        EXPECT_EQ(uniformValue(hdr->GetReadyMat(1)), 3200) << c.name;
    }
}

// A first stack is checked on its own: 8-bit images, no images and too few images are each
// refused, and the valid push afterwards still merges as the only exposure, 16 x 100 = 1600.
TEST(HdrImageStackImplTest, UnfitFirstStacksAreRefused) {
    auto eightBit = std::make_shared<ImageStackImpl>();
    eightBit->SetFramesRequired(1);
    eightBit->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_8U, cv::Scalar(1))));
    auto hdr = withParameters({"1000"}, {"0"});
    EXPECT_EQ(genericErrorOf([&] { hdr->Push(eightBit); }),
              "Cannot merge an exposure: the stack's images are not 16-bit images of its size");
    EXPECT_EQ(genericErrorOf([&] { hdr->Push(std::make_shared<ImageStackImpl>()); }),
              "Cannot merge an exposure: the stack is empty");
    auto partial = std::make_shared<ImageStackImpl>();
    partial->SetFramesRequired(2);
    partial->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_16U, cv::Scalar(2048))));
    EXPECT_EQ(genericErrorOf([&] { hdr->Push(partial); }), "Cannot merge an exposure: the stack is not complete");
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_EQ(uniformValue(hdr->GetReadyMat(1)), 1600);
}

// With one exposure expected, a second push is refused and the result from the first stays 1600.
TEST(HdrImageStackImplTest, PushBeyondTheExposuresExpectedIsRefused) {
    auto hdr = withParameters({"1000"}, {"0"});
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_EQ(genericErrorOf([&] { hdr->Push(exposureStack({2048, 100})); }),
              "Cannot merge an exposure: the exposures expected are all merged");
    EXPECT_EQ(uniformValue(hdr->GetReadyMat(1)), 1600);
}

// Results stay empty until the last exposure; index 2 of a two-image result throws
// std::out_of_range, and Frame and Clone return null.
TEST(HdrImageStackImplTest, NotReadyUntilTheLastExposure) {
    auto hdr = withParameters({"1000", "2000"}, {"0", "0"});
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_FALSE(hdr->Ready());
    EXPECT_TRUE(hdr->GetReadyMat(0).empty());
    hdr->Push(exposureStack({2048, 400}));
    EXPECT_FALSE(hdr->GetReadyMat(0).empty());
    EXPECT_THROW(hdr->GetReadyMat(2), std::out_of_range);
    EXPECT_EQ(hdr->Frame(0), nullptr);
    EXPECT_EQ(hdr->Clone(), nullptr);
}

// Clear keeps the image count and width but drops the parameters, so the next push is ignored
// until new parameters are set; after that, 16 x 300 = 4800.
TEST(HdrImageStackImplTest, ClearDropsParametersAndResultsButKeepsTheShape) {
    auto hdr = withParameters({"1000"}, {"0"});
    hdr->Push(exposureStack({2048, 100}));
    hdr->Clear();
    EXPECT_FALSE(hdr->Ready());
    EXPECT_FALSE(hdr->ParametersValid());
    EXPECT_EQ(hdr->Size(), 2u);
    EXPECT_EQ(hdr->Width(), 3u);
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_FALSE(hdr->Ready());
    hdr->SetExposureParams({"1000"}, {"0"});
    hdr->Push(exposureStack({2048, 300}));
    EXPECT_EQ(uniformValue(hdr->GetReadyMat(1)), 4800);
}

// Serial given to both exposure stacks, checked in the file header and again after loading.
constexpr uint32_t kCameraSerial = 17007001;

// Two exposures of four 2 x 3 images of the camera kCameraSerial; the result images hold 16 x their mean of image j.
std::unique_ptr<HdrImageStackImpl> readyTwoByFour() {
    // Equal times and first images of 2048 give every exposure weight 1, so the results are 16 x
    // the means: 32768, 3200, 4800 and 6400.
    auto hdr = withParameters({"1000", "1000"}, {"0", "0"});
    for (const std::vector<uint16_t>& values : {std::vector<uint16_t>{2048, 100, 200, 300}, {2048, 300, 400, 500}}) {
        const auto stack = exposureStack(values);
        stack->SetSerial(kCameraSerial);
        hdr->Push(stack);
    }
    return hdr;
}

// The four bytes of v, least significant first, as the file stores its 32-bit fields.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(HdrImageStackImplTest, FileLayoutSizeAndRoundTrip) {
    const auto hdr = readyTwoByFour();
    hdr->Save("merged");
    const Bytes saved = readFile("merged.hdrstack");
    // 2 count bytes and a 16-byte header, then per exposure a 16-byte header, a 4-byte frame count
    // and 4 images of 2 x 3 x 2 = 12 bytes, then 4 result images: 202 bytes in all.
    ASSERT_EQ(saved.size(), 2u + 16 + 2 * (16 + 4 + 4 * 12) + 4 * 12);
    // Counts, then height, width, bits per pixel, serial: the merged stack records its exposure stacks' camera.
    Bytes head = {2, 4};
    for (uint32_t v : {2u, 3u, 16u, kCameraSerial})
        for (uint8_t b : le32(v)) head.push_back(b);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 18), head);
    EXPECT_EQ(hdr->Serial(), kCameraSerial);
    // The first exposure stack's stream form starts with its header and its frame count.
    Bytes stream;
    for (uint32_t v : {2u, 3u, 16u, kCameraSerial, 4u})
        for (uint8_t b : le32(v)) stream.push_back(b);
    // Bytes 18 to 37 are the first exposure stack's 16-byte header followed by its frame count.
    EXPECT_EQ(Bytes(saved.begin() + 18, saved.begin() + 38), stream);
    // The last result image: 16 x (500 + 300) / 2 = 6400 = 0x1900, little-endian.
    EXPECT_EQ(Bytes(saved.end() - 2, saved.end()), (Bytes{0x00, 0x19}));

    HdrImageStackImpl loaded(kShortWait);
    // Loading restores the results, shape, depth and serial without any exposure parameters being
    // set.
    loaded.Load("merged.hdrstack");
    EXPECT_TRUE(loaded.Ready());
    EXPECT_EQ(loaded.Size(), 4u);
    EXPECT_EQ(loaded.Height(), 2u);
    EXPECT_EQ(loaded.Width(), 3u);
    EXPECT_EQ(loaded.BPP(), 16u);
    EXPECT_EQ(loaded.Serial(), kCameraSerial);
    const int expected[] = {32768, 3200, 4800, 6400};
    for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(uniformValue(loaded.GetReadyMat(j)), expected[j]);
    // Saving the loaded stack reproduces the file byte for byte, so Load keeps the exposure stacks
    // as well as the results.
    loaded.Save("again");
    EXPECT_EQ(readFile("again.hdrstack"), saved);
}

// With only one of two exposures merged, Save throws and creates no file.
TEST(HdrImageStackImplTest, SavingAStackThatIsNotReadyIsRefused) {
    auto hdr = withParameters({"1000", "1000"}, {"0", "0"});
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_EQ(genericErrorOf([&] { hdr->Save("partial"); }), "Cannot save a multi-exposure stack that is not ready");
    EXPECT_FALSE(std::ifstream("partial.hdrstack").is_open());
}

TEST(HdrImageStackImplTest, MalformedFilesAreRefusedAndLeaveTheStackUnchanged) {
    readyTwoByFour()->Save("valid");
    const Bytes valid = readFile("valid.hdrstack");
    // Copies the valid file and overwrites bytes starting at the given offset.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes out = valid;
        std::copy(bytes.begin(), bytes.end(), out.begin() + long(at));
        return out;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // Offsets: 0 and 1 are the exposure and image counts, 2 starts the height, 10 starts the bits
    // per pixel, and 34 is the first exposure stack's frame count, after its 16-byte header at 18.
    const Case cases[] = {
        {"short header", Bytes(valid.begin(), valid.begin() + 10),
         "Invalid multi-exposure stack file: incomplete header"},
        {"no exposure", with(0, {0}), "Invalid multi-exposure stack file: no exposure or no image"},
        {"no image", with(1, {0}), "Invalid multi-exposure stack file: no exposure or no image"},
        {"zero height", with(2, {0}), "Invalid multi-exposure stack file: zero image size"},
        {"8 bits", with(10, {8}), "Invalid multi-exposure stack file: unsupported bits per pixel"},
        {"header disagrees", with(2, {1}), "Invalid multi-exposure stack file: an exposure stack does not match the header"},
        {"frame count beyond the file", with(34, {255}), "Invalid image stack file: fewer frames than its count"},
        {"frame count off", with(34, {5}),
         "Invalid multi-exposure stack file: an exposure stack does not match the header"},
        {"one byte short", Bytes(valid.begin(), valid.end() - 1), "Invalid multi-exposure stack file: result images missing"},
        {"third exposure missing", [&] {
             // Dropping the 48 result bytes and claiming 3 exposures makes the reader reach the
             // end where the third exposure stack's header should start.
             Bytes out(valid.begin(), valid.end() - 4 * 12);
             out[0] = 3;
             return out;
         }(),
         "Invalid image stack file: incomplete header"},
    };
    // Each case loads the valid file first, so the checks show that a refused load keeps what was
    // loaded before: ready, 4 images, last image 6400.
    for (const Case& c : cases) {
        HdrImageStackImpl hdr(kShortWait);
        hdr.Load("valid.hdrstack");
        writeFile("bad.hdrstack", c.bytes);
        EXPECT_EQ(genericErrorOf([&] { hdr.Load("bad.hdrstack"); }), c.message) << c.name;
        EXPECT_TRUE(hdr.Ready()) << c.name;
        EXPECT_EQ(hdr.Size(), 4u) << c.name;
        EXPECT_EQ(uniformValue(hdr.GetReadyMat(3)), 6400) << c.name;
    }
    HdrImageStackImpl hdr(kShortWait);
    // A file that does not exist is refused with its own message.
    EXPECT_EQ(genericErrorOf([&] { hdr.Load("missing.hdrstack"); }), "Stack not found");
}

// Effective exposures that are not positive finite numbers would merge to black (or NaN) reported as ready.
TEST(HdrImageStackImplTest, NonPositiveOrNonFiniteEffectiveExposuresAreRefused) {
    struct Case {
        const char* time;
        const char* gain;
    };
    // A gain of 1e30 dB makes 10^(gain / 20) infinite and -1e30 dB makes it 0, so both fail like
    // NaN, infinities and non-positive times; 20 dB gives a factor of 10, as in GainInDecibels.
    for (const Case& c : {Case{"0", "0"}, Case{"-1000", "0"}, Case{"1000", "nan"}, Case{"1000", "inf"},
                          Case{"1000", "-inf"}, Case{"1000", "1e30"}, Case{"1000", "-1e30"}}) {
        auto hdr = withParameters({"1000"}, {"0"});
        // Two exposures, so that the two-item parameters below match the count.
        hdr->SetNumberOfExposures(2);
        EXPECT_EQ(iqs::test::genericErrorOf([&] { hdr->SetExposureParams({"1000", c.time}, {"0", c.gain}); }),
                  "Invalid exposure parameters: exposure 2 has no positive finite effective exposure")
            << c.time << " " << c.gain;
        // The stack is left without valid parameters, so the push below merges nothing.
        EXPECT_FALSE(hdr->ParametersValid()) << c.time << " " << c.gain;
        hdr->Push(exposureStack({2048, 100}));
        EXPECT_FALSE(hdr->Ready());
    }
}

// The merge reads the pushed stack's size under its own lock: the stack itself is refused, not locked twice.
TEST(HdrImageStackImplTest, PushingTheStackIntoItselfIsRefused) {
    std::shared_ptr<HdrImageStackImpl> hdr = withParameters({"1000"}, {"0"});
    // The push runs on another thread so that a push which blocks shows up as a timeout instead of
    // hanging the test.
    auto pushed = std::async(std::launch::async, [&] {
        return iqs::test::genericErrorOf([&] { hdr->Push(hdr); });
    });
    if (pushed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "Push of the stack into itself blocked";
        std::_Exit(1);  // the blocked thread cannot be joined
    }
    EXPECT_EQ(pushed.get(), "Cannot merge an exposure: a stack cannot be merged into itself");
    // The refused self-push leaves the stack usable: a proper stack then completes its single
    // exposure.
    hdr->Push(exposureStack({2048, 100}));
    EXPECT_TRUE(hdr->Ready());
}

}  // namespace
