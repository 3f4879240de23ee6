// Matrix-backed frames: sizes, pixel access, conversions, stretching, dynamic range and image files.
#include "core/FrameCVImpl.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"

namespace {

using iqs::FrameCVImpl;

// A default-constructed frame reports zero width, depth, data size and timestamp, and its dynamic
// range comes out as zero at both ends.
TEST(FrameCVImplTest, EmptyFrame) {
    FrameCVImpl frame;
    EXPECT_EQ(frame.GetWidth(), 0u);
    EXPECT_EQ(frame.GetBitsPerPixel(), 0u);
    EXPECT_EQ(frame.GetDataSize(), 0u);
    // Both outputs start at 7 so the checks below show that the call overwrote them rather than
    // leaving them alone.
    uint16_t low = 7, high = 7;
    frame.GetDynamicRange(low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(frame.GetTimeStamp(), 0u);
}

// Each OpenCV depth maps to its bit count, and the data size is width x height x bits / 8, e.g. 5
// x 3 x 16 / 8 = 30 bytes for CV_16U.
TEST(FrameCVImplTest, SizesPerDepth) {
    const struct {
        int type;
        unsigned bits;
    } rows[] = {{CV_8U, 8}, {CV_16U, 16}, {CV_32F, 32}, {CV_64F, 64}};
    for (const auto& row : rows) {
        // A null data pointer still yields a frame of the requested size and depth.
        FrameCVImpl frame(5, 3, nullptr, row.type);
        EXPECT_EQ(frame.GetBitsPerPixel(), row.bits);
        EXPECT_EQ(frame.GetDataSize(), 5u * 3u * row.bits / 8);
        EXPECT_EQ(frame.GetWidth(), 5u);
        EXPECT_EQ(frame.GetHeight(), 3u);
    }
}

// Pixels are addressed row first: on a 3-wide frame, (1, 2) is element 1 x 3 + 2 = 5 of the
// buffer, which holds 6.
TEST(FrameCVImplTest, ConstructorCopiesDataAndCopiesShare) {
    const uint16_t data[] = {1, 2, 3, 4, 5, 6};
    FrameCVImpl frame(3, 2, data, CV_16U);
    EXPECT_EQ(frame.GetPixel(1, 2), 6);
    // The copy constructor shares the pixel matrix with its source, whereas Clone makes an
    // independent copy; the write of 99 below shows both.
    FrameCVImpl shared(frame);
    const auto clone = frame.Clone();
    frame.SetPixel(0, 0, 99);
    EXPECT_EQ(shared.GetPixel(0, 0), 99);
    EXPECT_EQ(clone->GetPixel(0, 0), 1);
}

// An 8-bit frame stores values scaled down from the 16-bit range: 510 reads back as 510 / 255 = 2.
TEST(FrameCVImplTest, SetAndGetPixel) {
    FrameCVImpl narrow(4, 4, nullptr, CV_8U);
    narrow.SetPixel(0, 0, 510);
    EXPECT_EQ(narrow.GetPixel(0, 0), 2);
    narrow.SetPixel(0, 0, 65535);
    EXPECT_EQ(narrow.GetPixel(0, 0), 1);  // 257 kept in 8 bits
    // Coordinates past the last row or column are ignored on write and read back as 0;
    // countNonZero confirms that only pixel (0, 0) was set.
    narrow.SetPixel(4, 0, 100);
    narrow.SetPixel(0, 4, 100);
    EXPECT_EQ(narrow.GetPixel(4, 0), 0);
    EXPECT_EQ(narrow.GetPixel(0, 4), 0);
    EXPECT_EQ(cv::countNonZero(narrow.GetMat(false)), 1);

    FrameCVImpl wide(4, 4, nullptr, CV_16U);
    wide.SetPixel(3, 3, 65535);
    EXPECT_EQ(wide.GetPixel(3, 3), 65535);

    // A float frame holds the value as a float at row 1, column 0, and GetPixel converts it back
    // to an integer.
    FrameCVImpl real(2, 2, nullptr, CV_32F);
    real.SetPixel(1, 0, 1234);
    EXPECT_EQ(real.GetMat(false).at<float>(1, 0), 1234.0f);
    EXPECT_EQ(real.GetPixel(1, 0), 1234);
}

// The size passed to SetDataBuffer counts bytes: 4 bytes are two 16-bit pixels, so only the first
// row becomes 10, 20 and the second row stays 0.
TEST(FrameCVImplTest, SetDataBufferChecksSize) {
    FrameCVImpl frame(2, 2, nullptr, CV_16U);
    const uint16_t data[] = {10, 20, 30, 40, 50};
    frame.SetDataBuffer(const_cast<uint16_t*>(data), 4);
    EXPECT_EQ(frame.GetPixel(0, 1), 20);
    EXPECT_EQ(frame.GetPixel(1, 0), 0);
    // 9 bytes is more than the 2 x 2 x 2 = 8 bytes the frame holds, so the call throws a generic
    // ExceptionImpl.
    try {
        frame.SetDataBuffer(const_cast<uint16_t*>(data), 9);
        FAIL();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        EXPECT_STREQ(e.what(), "Invalid data size");
    }
    // After the refused call index 1 still holds 20, so a failed SetDataBuffer leaves the pixels
    // as they were.
    uint16_t copy[4] = {};
    frame.GetDataBufferCopy(copy);
    EXPECT_EQ(copy[1], 20);
}

// Get8Bit returns a new 8-bit frame scaled by 1/257, so 65535 becomes 255 and 257 becomes 1; an
// 8-bit source comes through unchanged.
TEST(FrameCVImplTest, Get8Bit) {
    const uint16_t wide[] = {65535, 257, 0, 128};
    const auto narrow = FrameCVImpl(4, 1, wide, CV_16U).Get8Bit();
    EXPECT_EQ(narrow->GetBitsPerPixel(), 8u);
    EXPECT_EQ(narrow->GetPixel(0, 0), 255);
    EXPECT_EQ(narrow->GetPixel(0, 1), 1);
    EXPECT_EQ(narrow->GetPixel(0, 3), 0);  // 128 / 257 rounds to 0
    const uint8_t bytes[] = {0, 17, 255};
    const auto same = FrameCVImpl(3, 1, bytes, CV_8U).Get8Bit();
    for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(same->GetPixel(0, c), bytes[c]);
}

// Sharing wraps an existing matrix: width and height come from its columns and rows, and writes
// are seen on both sides until Clone detaches a copy.
TEST(FrameCVImplTest, SharingFrameWritesIntoTheMatrixAndClonesDoNot) {
    cv::Mat pixels = cv::Mat::zeros(2, 3, CV_16U);
    const auto frame = FrameCVImpl::Sharing(pixels);
    EXPECT_EQ(frame->GetWidth(), 3u);
    EXPECT_EQ(frame->GetHeight(), 2u);
    frame->SetPixel(1, 2, 777);
    EXPECT_EQ(pixels.at<uint16_t>(1, 2), 777);
    pixels.at<uint16_t>(0, 0) = 5;
    EXPECT_EQ(frame->GetPixel(0, 0), 5);
    // The clone keeps 5 and 777 after the matrix changes to 6, so it owns its own pixels.
    const auto clone = frame->Clone();
    pixels.at<uint16_t>(0, 0) = 6;
    EXPECT_EQ(clone->GetPixel(0, 0), 5);
    EXPECT_EQ(clone->GetPixel(1, 2), 777);
}

// A 16-bit frame is stretched so its minimum becomes 0 and its range spans 65536 levels, which
// sends the maximum past the top of the depth.
TEST(FrameCVImplTest, NormalizeStretchesToFullDepth) {
    const uint16_t data[] = {100, 200, 300, 400};
    FrameCVImpl frame(4, 1, data, CV_16U);
    frame.Normalize();
    EXPECT_EQ(frame.GetPixel(0, 0), 0);
    EXPECT_EQ(frame.GetPixel(0, 1), 21845);  // 100 * 65536 / 300, rounded
    EXPECT_EQ(frame.GetPixel(0, 3), 65535);  // saturated
    // With all values equal the range is zero, and Normalize leaves the pixels as they were.
    const uint16_t flat[] = {7, 7, 7};
    FrameCVImpl unchanged(3, 1, flat, CV_16U);
    unchanged.Normalize();
    EXPECT_EQ(unchanged.GetPixel(0, 1), 7);
}

// On an 8-bit frame Normalize gives exactly what OpenCV's equalizeHist gives for the same data,
// compared element by element.
TEST(FrameCVImplTest, NormalizeOf8BitFrameEqualisesHistogram) {
    const uint8_t data[] = {10, 10, 20, 30};
    FrameCVImpl frame(4, 1, data, CV_8U);
    frame.Normalize();
    cv::Mat expected(1, 4, CV_8U, const_cast<uint8_t*>(data));
    cv::Mat equalised;
    cv::equalizeHist(expected, equalised);
    EXPECT_EQ(cv::countNonZero(frame.GetMat(false) != equalised), 0);
    FrameCVImpl wide(2, 2, nullptr, CV_16U);
    // equalizeHist accepts only 8-bit single-channel input, so Normalize8Bit on a 16-bit frame
    // lets OpenCV's exception through.
    EXPECT_THROW(wide.Normalize8Bit(), cv::Exception);
}

// Subtract throws std::runtime_error whatever its argument.
TEST(FrameCVImplTest, SubtractIsNotOffered) {
    FrameCVImpl frame(1, 1, nullptr, CV_8U);
    try {
        frame.Subtract(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Method is not implemented");
    }
}

// The range comes from means of 3 x 3 blocks lying inside a margin of 12 rows and 21 columns; the
// one non-zero block has mean 9315 / 9 = 1035, which becomes the high end, while the zero blocks
// give the low end.
TEST(FrameCVImplTest, DynamicRangeSeesOnlyBlocksInsideTheMargin) {
    FrameCVImpl frame(1280, 1024, nullptr, CV_16U);
    for (unsigned r = 12; r < 15; ++r)
        for (unsigned c = 21; c < 24; ++c) frame.SetPixel(r, c, static_cast<uint16_t>(1000 + r + c));
    uint16_t low = 1, high = 1;
    frame.GetDynamicRange(low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, (9 * 1000 + 3 * (12 + 13 + 14) + 3 * (21 + 22 + 23)) / 9);

    // Each pixel lies just outside the margin (row 11, column 20, row 1012 = 1024 - 12, column
    // 1259 = 1280 - 21), so no block sees it and the high end stays 0.
    for (auto [r, c] : {std::pair{11u, 30u}, std::pair{30u, 20u}, std::pair{1012u, 30u}, std::pair{30u, 1259u}}) {
        FrameCVImpl outside(1280, 1024, nullptr, CV_16U);
        outside.SetPixel(r, c, 60000);
        outside.GetDynamicRange(low, high);
        EXPECT_EQ(high, 0) << r << "," << c;
    }
    // 44 x 26 leaves only 2 x 2 inside the margins, too little for one block, so the outputs come
    // out as 65535 and 0; 45 x 27 leaves exactly one block.
    FrameCVImpl tooSmall(44, 26, nullptr, CV_8U);
    tooSmall.GetDynamicRange(low, high);
    EXPECT_EQ(low, 65535);
    EXPECT_EQ(high, 0);
    FrameCVImpl oneBlock(45, 27, nullptr, CV_8U);
    oneBlock.GetDynamicRange(low, high);
    EXPECT_EQ(low, 0);
    // A float frame leaves both outputs as the caller set them.
    FrameCVImpl real(100, 100, nullptr, CV_32F);
    low = 3, high = 4;
    real.GetDynamicRange(low, high);
    EXPECT_EQ(low, 3);
    EXPECT_EQ(high, 4);
}

// Save writes 16-bit pixels as 8 bits divided by 256 and rounded, so 256 gives 1 and 65535 gives
// 255; Load then yields an 8-bit grey frame.
TEST(FrameCVImplTest, SaveWritesEightBitsAndLoadReadsGrey) {
    const uint16_t data[] = {0, 256, 65535, 1000};
    FrameCVImpl(2, 2, data, CV_16U).Save("wide.png");
    const cv::Mat written = cv::imread("wide.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC1);
    EXPECT_EQ(written.at<uint8_t>(0, 1), 1);
    EXPECT_EQ(written.at<uint8_t>(1, 0), 255);
    EXPECT_EQ(written.at<uint8_t>(1, 1), 4);  // 1000 / 256 rounded

    FrameCVImpl loaded;
    loaded.Load("wide.png");
    EXPECT_EQ(loaded.GetBitsPerPixel(), 8u);
    EXPECT_EQ(loaded.GetPixel(1, 0), 255);
}

TEST(FrameCVImplTest, LoadAppliesRgbWeightsToTheReadersChannelOrder) {
    // The reader delivers blue, green, red; the grey conversion weighs them as red, green, blue.
    cv::Mat colour(1, 3, CV_8UC3);
    colour.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // pure blue on disk
    colour.at<cv::Vec3b>(0, 1) = {0, 255, 0};
    colour.at<cv::Vec3b>(0, 2) = {0, 0, 255};  // pure red on disk
    ASSERT_TRUE(cv::imwrite("colour.png", colour));
    FrameCVImpl frame;
    frame.Load("colour.png");
    EXPECT_EQ(frame.GetPixel(0, 0), 76);   // 0.299 * 255
    EXPECT_EQ(frame.GetPixel(0, 1), 150);  // 0.587 * 255
    EXPECT_EQ(frame.GetPixel(0, 2), 29);   // 0.114 * 255
}

// A failed Load throws and leaves the previously 2 x 2 frame empty.
TEST(FrameCVImplTest, FailedLoadAndSave) {
    FrameCVImpl frame(2, 2, nullptr, CV_8U);
    try {
        frame.Load("missing.png");
        FAIL();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Frame load failed");
    }
    EXPECT_EQ(frame.GetWidth(), 0u);
    FrameCVImpl image(2, 2, nullptr, CV_8U);
    // A missing directory and an unrecognised extension both make Save throw std::runtime_error
    // naming the path.
    for (const std::string path : {"no-dir/x.png", "x.unknownextension"}) {
        try {
            image.Save(path);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot save image " + path);
        }
    }
}

// An 8-bit frame passed to ConvertTo16Bit is refused with a generic ExceptionImpl naming its
// depth.
TEST(FrameCVImplTest, ConvertTo16BitRefusesOtherDepths) {
    FrameCVImpl frame(2, 2, nullptr, CV_8U);
    uint16_t out[4];
    try {
        frame.ConvertTo16Bit(out, true);
        FAIL();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Attempt to convert 8-bit frame as 12-bit");
    }
}

// Deep frames stretch to 2^bits over their range: 32- and 64-bit frames alike (no integer shift by 64).
TEST(FrameCVImplTest, NormalizeOfFloatFramesScalesByTwoToTheirBits) {
    struct Case {
        int type;
        double top;  // 2^bits
    };
    // Values 1, 2 and 3 span a range of 2, so 2 maps to (2 - 1) x 2^bits / 2 and 3 maps to the
    // full 2^bits, which float depths hold without saturating.
    for (const Case& c : {Case{CV_32F, 4294967296.0}, Case{CV_64F, 18446744073709551616.0}}) {
        cv::Mat values = (cv::Mat_<double>(1, 3) << 1, 2, 3);
        values.convertTo(values, c.type);
        FrameCVImpl frame(values);
        frame.Normalize();
        cv::Mat out;
        // Converting to double lets one comparison serve both float depths; 2^32 and 2^64 are
        // exact in float and in double.
        frame.GetMat(false).convertTo(out, CV_64F);
        EXPECT_EQ(out.at<double>(0, 0), 0.0) << c.type;
        EXPECT_EQ(out.at<double>(0, 1), c.top / 2) << c.type;
        EXPECT_EQ(out.at<double>(0, 2), c.top) << c.type;
    }
}

}  // namespace
