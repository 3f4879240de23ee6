// Camera frames of both camera SDKs: packed 12-bit layout, conversions, dynamic range, files and refusals.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/FrameSpinnImpl.h"

namespace {

using iqs::FrameFlyCapImpl;
using iqs::FrameSpinnImpl;

// Packs 12-bit values two per three bytes, the first as b0 * 16 + high nibble of b1.
std::vector<unsigned char> pack12(const std::vector<uint16_t>& values) {
    std::vector<unsigned char> packed;
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
        const unsigned a = values[i], b = values[i + 1];
        packed.push_back(static_cast<unsigned char>(a >> 4));
        packed.push_back(static_cast<unsigned char>(((a & 0xF) << 4) | (b & 0xF)));
        packed.push_back(static_cast<unsigned char>(b >> 4));
    }
    return packed;
}

std::vector<uint16_t> randomValues(size_t count, unsigned randomStart) {
    std::mt19937 random(randomStart);
    std::vector<uint16_t> values(count);
    for (auto& v : values) v = static_cast<uint16_t>(random() & 0xFFF);
    return values;
}

std::shared_ptr<FrameFlyCapImpl> flyCapOver(unsigned width, unsigned height, FlyCapture2::PixelFormat format,
                                            const std::vector<unsigned char>& bytes) {
    char* buffer = new char[bytes.size()];
    std::memcpy(buffer, bytes.data(), bytes.size());
    return std::make_shared<FrameFlyCapImpl>(width, height, format, buffer);
}

std::shared_ptr<FrameSpinnImpl> spinnakerOf(unsigned width, unsigned height, Spinnaker::PixelFormat format,
                                            const std::vector<unsigned char>& bytes, uint64_t stamp = 0) {
    auto image = Spinnaker::Image::Create(width, height, 0, 0, format, bytes.data());
    image->SetTimeStamp(stamp);
    return std::make_shared<FrameSpinnImpl>(image);
}

bool sameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST(CameraFrameTest, Packed12BitLayoutInBothCameraFrames) {
    const auto values = randomValues(100, 3);
    const auto packed = pack12(values);
    const auto flyCap = flyCapOver(10, 10, FlyCapture2::PixelFormat::Raw12, packed);
    EXPECT_EQ(flyCap->GetBitsPerPixel(), 12u);
    EXPECT_EQ(flyCap->GetDataSize(), 150u);
    const cv::Mat raw = flyCap->GetMat(false), scaled = flyCap->GetMat(true);
    ASSERT_EQ(raw.type(), CV_16UC1);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(raw.at<uint16_t>(i / 10, i % 10), values[i]);
        EXPECT_EQ(scaled.at<uint16_t>(i / 10, i % 10), values[i] * 16);
    }
    const auto spinnaker = spinnakerOf(10, 10, Spinnaker::PixelFormat::Mono12Packed, packed);
    EXPECT_EQ(spinnaker->GetBitsPerPixel(), 12u);
    EXPECT_EQ(spinnaker->GetDataSize(), 150u);
    EXPECT_TRUE(sameMat(spinnaker->GetMat(false), raw));
    EXPECT_TRUE(sameMat(spinnaker->GetMat(true), scaled));
}

TEST(CameraFrameTest, EightAndSixteenBitPicturesAreCopied) {
    std::vector<unsigned char> bytes(2 * 3 * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    const auto flyCap = flyCapOver(3, 4, FlyCapture2::PixelFormat::Raw16, bytes);
    const auto spinnaker = spinnakerOf(3, 4, Spinnaker::PixelFormat::Mono16, bytes);
    const cv::Mat expected(4, 3, CV_16U, bytes.data());
    EXPECT_TRUE(sameMat(flyCap->GetMat(true), expected));
    EXPECT_TRUE(sameMat(spinnaker->GetMat(true), expected));
    const auto mono = flyCapOver(6, 4, FlyCapture2::PixelFormat::Mono8, bytes);
    EXPECT_TRUE(sameMat(mono->GetMat(false), cv::Mat(4, 6, CV_8U, bytes.data())));
}

TEST(CameraFrameTest, TimeStamps) {
    const auto flyCap = flyCapOver(2, 1, FlyCapture2::PixelFormat::Mono8, {1, 2});
    EXPECT_EQ(flyCap->GetTimeStamp(), 0u);  // a frame over a plain buffer has no counter
    FlyCapture2::Image image(1, 2, FlyCapture2::PixelFormat::Mono8);
    FlyCapture2::ImageMetadata metadata;
    metadata.words[6] = 0xFFFFFFF0u;
    image.SetMetadata(metadata);
    const FrameFlyCapImpl counted(image);
    EXPECT_EQ(counted.GetTimeStamp(), 0xFFFFFFF0u);
    EXPECT_EQ(counted.Clone()->GetTimeStamp(), 0xFFFFFFF0u);
    const auto spinnaker = spinnakerOf(2, 1, Spinnaker::PixelFormat::Mono8, {1, 2}, 123456789012345ull);
    EXPECT_EQ(spinnaker->GetTimeStamp(), 123456789012345ull);
    EXPECT_EQ(spinnaker->Clone()->GetTimeStamp(), 123456789012345ull);
}

TEST(CameraFrameTest, Get8Bit) {
    const auto full = flyCapOver(2, 1, FlyCapture2::PixelFormat::Raw12, pack12({4095, 16}));
    const auto narrow = full->Get8Bit();
    EXPECT_EQ(narrow->GetBitsPerPixel(), 8u);
    EXPECT_EQ(narrow->GetPixel(0, 0), 255);
    EXPECT_EQ(narrow->GetPixel(0, 1), 1);  // 16 * 16 / 257 rounded
    const std::vector<unsigned char> wide = {0x00, 0xFF, 0xFF, 0x12};  // 0xFF00 and 0x12FF, little-endian
    const auto flyWide = flyCapOver(2, 1, FlyCapture2::PixelFormat::Raw16, wide)->Get8Bit();
    const auto spinWide = spinnakerOf(2, 1, Spinnaker::PixelFormat::Mono16, wide)->Get8Bit();
    for (const auto& frame : {flyWide, spinWide}) {
        EXPECT_EQ(frame->GetBitsPerPixel(), 8u);
        EXPECT_TRUE(sameMat(std::dynamic_pointer_cast<iqs::FrameImpl>(frame)->GetMat(false),
                            (cv::Mat_<uint8_t>(1, 2) << 0xFF, 0x12)));
    }
    const auto spinPacked = spinnakerOf(2, 1, Spinnaker::PixelFormat::Mono12Packed, pack12({4095, 0x120}));
    EXPECT_TRUE(sameMat(std::dynamic_pointer_cast<iqs::FrameImpl>(spinPacked->Get8Bit())->GetMat(false),
                        (cv::Mat_<uint8_t>(1, 2) << 0xFF, 0x12)));
    const auto mono = flyCapOver(2, 1, FlyCapture2::PixelFormat::Mono8, {3, 4})->Get8Bit();
    EXPECT_EQ(std::dynamic_pointer_cast<iqs::FrameImpl>(mono)->GetMat(false).at<uint8_t>(0, 1), 4);
}

TEST(CameraFrameTest, DynamicRangeOfTwelveBitsStaysInTwelveBits) {
    std::vector<uint16_t> values(64 * 32, 4095);
    for (int r = 12; r < 15; ++r)
        for (int c = 21; c < 24; ++c) values[r * 64 + c] = 100;
    const auto packed = pack12(values);
    uint16_t low = 0, high = 0;
    flyCapOver(64, 32, FlyCapture2::PixelFormat::Raw12, packed)->GetDynamicRange(low, high);
    EXPECT_EQ(low, 100);
    EXPECT_EQ(high, 4095);
    spinnakerOf(64, 32, Spinnaker::PixelFormat::Mono12Packed, packed)->GetDynamicRange(low, high);
    EXPECT_EQ(low, 100);
    EXPECT_EQ(high, 4095);

    std::vector<unsigned char> bytes(64 * 32, 9);
    bytes[12 * 64 + 21] = 18;  // one sample of the first block: (8 * 9 + 18) / 9 = 10
    flyCapOver(64, 32, FlyCapture2::PixelFormat::Raw8, bytes)->GetDynamicRange(low, high);
    EXPECT_EQ(low, 9);
    EXPECT_EQ(high, 10);
    spinnakerOf(64, 32, Spinnaker::PixelFormat::Mono8, bytes)->GetDynamicRange(low, high);
    EXPECT_EQ(low, 9);
    EXPECT_EQ(high, 10);
    flyCapOver(8, 8, FlyCapture2::PixelFormat::Raw8, std::vector<unsigned char>(64))->GetDynamicRange(low, high);
    EXPECT_EQ(low, 65535);
    EXPECT_EQ(high, 0);
}

TEST(CameraFrameTest, UnsupportedPixelFormat) {
    try {
        FrameFlyCapImpl frame(4, 4, static_cast<FlyCapture2::PixelFormat>(0x1), new char[16]);
        FAIL();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        EXPECT_STREQ(e.what(), "The pixel format 1 is not supported");
    }
    FlyCapture2::Image odd(2, 2, 2, nullptr, 0, static_cast<FlyCapture2::PixelFormat>(0x4000));
    try {
        iqs::FrameCVImpl frame(odd);
        FAIL();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "The pixel format 4000 is not supported");
    }
}

TEST(CameraFrameTest, MatrixFrameFromCameraImageWidensPacked12Bit) {
    const auto values = randomValues(12, 5);
    auto packed = pack12(values);
    FlyCapture2::Image image(3, 4, 6, packed.data(), static_cast<unsigned>(packed.size()),
                             FlyCapture2::PixelFormat::Raw12);
    const iqs::FrameCVImpl frame(image);
    ASSERT_EQ(frame.GetBitsPerPixel(), 16u);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(frame.GetPixel(i / 4, i % 4), values[i] * 16);
}

TEST(CameraFrameTest, SaveWritesSixteenBitPngReadBackByOpenCv) {
    std::vector<uint16_t> values = randomValues(6 * 4, 11);
    const auto packed = pack12(values);
    flyCapOver(6, 4, FlyCapture2::PixelFormat::Raw12, packed)->Save("fly.png");
    spinnakerOf(6, 4, Spinnaker::PixelFormat::Mono12Packed, packed)->Save("spin.png");
    for (const char* path : {"fly.png", "spin.png"}) {
        const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.type(), CV_16UC1) << path;
        for (int i = 0; i < 24; ++i) EXPECT_EQ(read.at<uint16_t>(i / 6, i % 6), values[i] * 16) << path;
    }
    // A file that cannot be written is a file failure (Generic) for frames of either camera SDK.
    const std::function<void()> saves[] = {
        [] { flyCapOver(2, 1, FlyCapture2::PixelFormat::Mono8, {1, 2})->Save("no-dir/x.png"); },
        [] { spinnakerOf(2, 1, Spinnaker::PixelFormat::Mono8, {1, 2})->Save("no-dir/x.png"); }};
    for (const auto& save : saves) {
        try {
            save();
            ADD_FAILURE() << "saved";
        } catch (const iqs::ExceptionImpl& e) {
            EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        }
    }
}

TEST(CameraFrameTest, LoadReplacesThePictureWithEightBitGrey) {
    const cv::Mat grey = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
    ASSERT_TRUE(cv::imwrite("grey.png", grey));
    const auto flyCap = flyCapOver(10, 10, FlyCapture2::PixelFormat::Raw12, std::vector<unsigned char>(150));
    flyCap->Load("grey.png");
    const auto spinnaker = spinnakerOf(10, 10, Spinnaker::PixelFormat::Mono16, std::vector<unsigned char>(200));
    spinnaker->Load("grey.png");
    for (iqs::FrameImpl* frame : {static_cast<iqs::FrameImpl*>(flyCap.get()), static_cast<iqs::FrameImpl*>(spinnaker.get())}) {
        EXPECT_EQ(frame->GetBitsPerPixel(), 8u);
        EXPECT_EQ(frame->GetDataSize(), 6u);
        EXPECT_TRUE(sameMat(frame->GetMat(false), grey));
        try {
            frame->Load("missing.png");
            FAIL();
        } catch (const iqs::ExceptionImpl& e) {
            EXPECT_STREQ(e.what(), "Frame load failed");
        }
        EXPECT_EQ(frame->GetDataSize(), 6u);
    }
}

TEST(CameraFrameTest, SetDataBufferAndCopies) {
    const auto frame = flyCapOver(2, 2, FlyCapture2::PixelFormat::Mono8, {1, 2, 3, 4});
    const auto clone = frame->Clone();
    unsigned char data[] = {9, 8, 7, 6, 5};
    frame->SetDataBuffer(data, 2);
    EXPECT_THROW(frame->SetDataBuffer(data, 5), iqs::ExceptionImpl);
    unsigned char out[4];
    frame->GetDataBufferCopy(out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{9, 8, 3, 4}));
    clone->GetDataBufferCopy(out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
}

TEST(CameraFrameTest, OperationsCameraFramesDoNotOffer) {
    const auto flyCap = flyCapOver(2, 1, FlyCapture2::PixelFormat::Mono8, {1, 2});
    const auto spinnaker = spinnakerOf(2, 1, Spinnaker::PixelFormat::Mono8, {1, 2});
    const auto runtimeText = [](auto call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const auto sdkText = [](auto call) {
        try {
            call();
        } catch (const iqs::ExceptionImpl& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(runtimeText([&] { flyCap->Normalize(); }), "FrameFlyCapImpl::Normalize is not implemented");
    EXPECT_EQ(runtimeText([&] { flyCap->Normalize8Bit(); }), "FrameFlyCapImpl::Normalize8Bit is not implemented");
    EXPECT_EQ(runtimeText([&] { flyCap->Subtract(nullptr); }), "FrameFlyCapImpl::Subtract Method is not implemented");
    EXPECT_EQ(runtimeText([&] { spinnaker->Normalize(); }), "FrameSpinnImpl::Normalize is not implemented");
    EXPECT_EQ(runtimeText([&] { spinnaker->Normalize8Bit(); }), "FrameSpinnImpl::Normalize8Bit is not implemented");
    EXPECT_EQ(runtimeText([&] { spinnaker->Subtract(nullptr); }), "FrameSpinnImpl::Subtract Method is not implemented");
    EXPECT_EQ(sdkText([&] { flyCap->SetPixel(0, 0, 1); }), "FrameFlyCapImpl::SetPixel not implemented yet");
    EXPECT_EQ(sdkText([&] { flyCap->GetPixel(0, 0); }), "FrameFlyCapImpl::GetPixel not implemented yet");
    EXPECT_EQ(sdkText([&] { spinnaker->SetPixel(0, 0, 1); }), "FrameSpinnImpl::SetPixel not implemented yet");
    EXPECT_EQ(sdkText([&] { spinnaker->GetPixel(0, 0); }), "FrameSpinnImpl::GetPixel not implemented yet");
}

// A packed 12-bit picture of an odd pixel count: its data is rounded down to 13 bytes for 3 x 3 pixels, so the
// last pixel lacks its low nibble and reads as 0 in every conversion, and nothing reads past the 13 bytes.
struct OddPackedCase {
    const char* name;
    std::function<std::shared_ptr<iqs::FrameImpl>(const std::vector<unsigned char>&)> make;
};

const OddPackedCase kOddPackedFrames[] = {
    {"FlyCaptureOverBuffer", [](const auto& bytes) { return flyCapOver(3, 3, FlyCapture2::PixelFormat::Raw12, bytes); }},
    {"FlyCaptureCopy",
     [](const auto& bytes) {
         std::vector<unsigned char> copy = bytes;
         FlyCapture2::Image image(3, 3, 4, copy.data(), static_cast<unsigned>(copy.size()),
                                  FlyCapture2::PixelFormat::Raw12);
         return std::make_shared<FrameFlyCapImpl>(image);
     }},
    {"Spinnaker", [](const auto& bytes) { return spinnakerOf(3, 3, Spinnaker::PixelFormat::Mono12Packed, bytes); }},
};

class OddPackedFrameTest : public testing::TestWithParam<OddPackedCase> {};

TEST_P(OddPackedFrameTest, LastPixelIsZeroAndNoByteBeyondTheDataIsRead) {
    const std::vector<uint16_t> values = {0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x111, 0x222, 0x333};
    auto bytes = pack12(values);
    bytes.push_back(0xEE);  // the high byte of the last pixel: the only one of its group that is stored
    ASSERT_EQ(bytes.size(), 13u);
    const auto frame = GetParam().make(bytes);
    EXPECT_EQ(frame->GetDataSize(), 13u);

    std::vector<uint16_t> widened(9, 0xAAAA);
    frame->ConvertTo16Bit(widened.data(), false);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(widened[i], values[i]) << i;
    EXPECT_EQ(widened[8], 0);
    for (bool scale : {false, true}) {
        const cv::Mat mat = frame->GetMat(scale);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(mat.at<uint16_t>(i / 3, i % 3), values[i] * (scale ? 16 : 1)) << i;
        EXPECT_EQ(mat.at<uint16_t>(2, 2), 0) << "scale " << scale;
    }

    frame->Save("odd.png");
    const cv::Mat saved = cv::imread("odd.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.type(), CV_16UC1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(saved.at<uint16_t>(i / 3, i % 3), values[i] * 16) << i;
    EXPECT_EQ(saved.at<uint16_t>(2, 2), 0);
    EXPECT_EQ(frame->Get8Bit()->GetBitsPerPixel(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Frames, OddPackedFrameTest, testing::ValuesIn(kOddPackedFrames),
                         [](const testing::TestParamInfo<OddPackedCase>& info) { return info.param.name; });

TEST(CameraFrameTest, MatrixFrameWidensAnOddPackedImageWithoutReadingPastIt) {
    auto bytes = pack12({0x123, 0x456, 0x789, 0xABC});
    bytes.push_back(0xEE);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    FlyCapture2::Image image(1, 5, 7, exact.get(), static_cast<unsigned>(bytes.size()), FlyCapture2::PixelFormat::Raw12);
    const iqs::FrameCVImpl frame(image);
    EXPECT_EQ(frame.GetPixel(0, 3), 0xABC * 16);
    EXPECT_EQ(frame.GetPixel(0, 4), 0);
}

}  // namespace
