// The handle-free ReadData queries and the image-stack dump against simulated boards, cameras and sensors.
#include "commandapi/HandleFreeQueries.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/DrivenSensor.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::DrivenSensor;

/// Scans 127.0.0.1 only, sending to the board's own ephemeral UDP port.
class ScanOptionsScope {
public:
    explicit ScanOptionsScope(const corvane_sim::SimProjectorBoard& board) {
        iqs::LimaScanOptions options;
        options.timeout = 300ms;
        options.localAddresses = {"127.0.0.1"};
        options.target = {"127.0.0.1", board.UdpPort(), 0};
        iqs::commandapi::SetListDevicesScanOptions(options);
    }
    ~ScanOptionsScope() { iqs::commandapi::SetListDevicesScanOptions(std::nullopt); }
    ScanOptionsScope(const ScanOptionsScope&) = delete;
    ScanOptionsScope& operator=(const ScanOptionsScope&) = delete;
};

struct ListDevicesCase {
    const char* name;
    const char* text;
    bool scans;  // false: the given address is not local, so nothing is scanned
};

class ListDevicesTest : public ::testing::TestWithParam<ListDevicesCase> {
protected:
    corvane_sim::SimProjectorBoard board_;
};

TEST_P(ListDevicesTest, AnswersTheBoardsReplyForItsAddressForm) {
    ScanOptionsScope scope(board_);
    testing::internal::CaptureStdout();  // the scanner prints each address it uses
    const auto answer = readData(nullptr, GetParam().text);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.result, CommandApiResult_Ok);
    EXPECT_EQ(answer.answer, GetParam().scans ? board_.ScanReplyText() : std::string());
    EXPECT_EQ(board_.ReceivedDatagrams().size(), GetParam().scans ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AddressForms, ListDevicesTest,
    ::testing::Values(ListDevicesCase{"Plain", "ListDevices", true},
                      ListDevicesCase{"LocalAddress", "ListDevices=127.0.0.1", true},
                      ListDevicesCase{"AddressNotLocal", "ListDevices=192.0.2.1", false},
                      ListDevicesCase{"NothingAfterTheEquals", "ListDevices=", true},
                      ListDevicesCase{"ThreePieces", "ListDevices=127.0.0.1=x", true},
                      ListDevicesCase{"WordInsideOtherText", "xxListDevicesyy", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListDevicesScanTest, RepliesOfSeveralBoardsAreJoinedInArrivalOrder) {
    corvane_sim::SimProjectorBoard board;
    corvane_sim::FaultPlan plan;
    plan.scanReplies = {"<LIMA DIR=\"Reply\" ARTICLENUMBER=\"1\" />", "<LIMA DIR=\"Reply\" ARTICLENUMBER=\"2\" />"};
    board.SetFaultPlan(plan);
    ScanOptionsScope scope(board);
    testing::internal::CaptureStdout();
    const auto answer = readData(nullptr, "ListDevices");
    const auto tooSmall = readData(nullptr, "ListDevices", static_cast<int>(plan.scanReplies[0].size() * 2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.result, CommandApiResult_Ok);
    EXPECT_EQ(answer.answer, plan.scanReplies[0] + plan.scanReplies[1]);
    EXPECT_EQ(tooSmall.result, CommandApiResult_BufferTooSmall);  // the text and its NUL need one more byte
}

TEST(ListDevicesScanTest, SilentBoardGivesAnEmptyAnswer) {
    corvane_sim::SimProjectorBoard board;
    corvane_sim::FaultPlan plan;
    plan.ignoreScanFrom = {"127.0.0.1"};
    board.SetFaultPlan(plan);
    ScanOptionsScope scope(board);
    testing::internal::CaptureStdout();
    const auto answer = readData(nullptr, "ListDevices");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.result, CommandApiResult_Ok);
    EXPECT_EQ(answer.answer, "");
}

/// The 12-bit values of packed data, written out from the format: 3 bytes give two pixels.
std::vector<uint16_t> unpackedByHand(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> values;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        values.push_back(static_cast<uint16_t>(bytes[i] * 16 + bytes[i + 1] / 16));
        values.push_back(static_cast<uint16_t>(bytes[i + 2] * 16 + bytes[i + 1] % 16));
    }
    return values;
}

class ImageStackDumpTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != nullptr) Corvane_Disconnect(handle_);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
    }
    void connect() {
        sensor_ = std::make_unique<DrivenSensor>();
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor_->board);
        options.defaultTimeout = 1000ms;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
        handle_ = Corvane_Connect("127.0.0.1", sensor_->port().c_str(), 1000);
        ASSERT_NE(handle_, nullptr);
    }
    /// Grabs a \p count stack through the export and compares every image with the camera's rendered one.
    void expectDump(int count) {
        connect();
        const cv::Rect region = sensor_->camera->settings().region;
        const size_t pixels = static_cast<size_t>(region.width) * region.height;
        // One guard value after the stack's room shows nothing is written past it.
        std::vector<short> buffer(count * pixels + 1, static_cast<short>(0x7777));
        ASSERT_EQ(Corvane_GetImageStack(handle_, buffer.data(), count), CommandApiResult_Ok);
        // The grabber set the camera to packed 12-bit data for the stack.
        const sim::SimCameraSettings settings = sensor_->camera->settings();
        ASSERT_EQ(settings.pixelFormat, sim::SimPixelFormat::Mono12Packed);
        EXPECT_EQ(buffer.back(), static_cast<short>(0x7777));
        sensor_->camera->setLedBrightness(1.0);
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const std::vector<uint16_t> expected = unpackedByHand(sensor_->camera->frameBytes(settings, 28, i % 28));
            ASSERT_EQ(expected.size(), pixels);
            const auto* image = reinterpret_cast<const uint16_t*>(buffer.data()) + i * pixels;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image));
        }
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<DrivenSensor> sensor_;
    void* handle_ = nullptr;
};

TEST_F(ImageStackDumpTest, MeasurementStackOf28IsUnpackedImageAfterImage) { expectDump(28); }

TEST_F(ImageStackDumpTest, CalibrationStackOf42IsUnpackedImageAfterImage) { expectDump(42); }

// The measurement grabber's stack follows the stack acquisition mode: with the 16-image mode the dump grabs, finds
// 16 images where 28 were asked for, answers -102 and leaves the buffer as it was.
TEST_F(ImageStackDumpTest, SixteenImageModeGrabsAndAnswersMinus102) {
    connect();
    ASSERT_EQ(Corvane_WriteData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
    const cv::Rect region = sensor_->camera->settings().region;
    const size_t pixels = static_cast<size_t>(region.width) * region.height;
    std::vector<short> buffer(28 * pixels, static_cast<short>(0x7777));
    const size_t sequences = sensor_->board->SequenceCount();
    EXPECT_EQ(Corvane_GetImageStack(handle_, buffer.data(), 28), CommandApiResult_NoData);
    EXPECT_EQ(sensor_->board->SequenceCount(), sequences + 1);
    EXPECT_EQ(sensor_->board->Mode(), 3);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](short v) { return v == 0x7777; }));
}

// A count other than 28 and 42 is refused before the camera is touched.
TEST_F(ImageStackDumpTest, OtherCountIsRefusedWithoutGrabbing) {
    connect();
    std::vector<short> buffer(16, static_cast<short>(0x7777));
    const size_t sequences = sensor_->board->SequenceCount();
    const uint64_t requested = sensor_->camera->stats().framesRequested;
    EXPECT_EQ(Corvane_GetImageStack(handle_, buffer.data(), 16), CommandApiResult_InvalidImageCount);
    EXPECT_EQ(sensor_->board->SequenceCount(), sequences);
    EXPECT_EQ(sensor_->camera->stats().framesRequested, requested);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](short v) { return v == 0x7777; }));
}

}  // namespace
