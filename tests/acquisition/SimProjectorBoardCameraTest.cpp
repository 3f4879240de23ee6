// The simulated LIMA board driving its attached camera: acquisition mode, LED switch and power on the rendered
// brightness, sequences lit whatever the switch says, streaming and the trigger source.
#include "sim/SimProjectorBoard.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "AcquisitionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using iqs::SerialPort;
using iqs::test::FrameCollector;
using iqs::test::SensorRig;
using iqs::test::Vendor;

double MeanOf(const iqs::IFrame& frame) {
    const cv::Mat pixels =
        camtest::unpack12(reinterpret_cast<const uint8_t*>(frame.GetData()), static_cast<int>(frame.GetHeight()),
                          static_cast<int>(frame.GetWidth()));
    return cv::mean(pixels)[0];
}

TEST(SimProjectorBoardCameraTest, LedCommandsSetTheCamerasBrightness) {
    SensorRig rig(Vendor::Spinnaker);
    auto& board = *rig.limaBoard();
    auto& device = *rig.device();
    EXPECT_DOUBLE_EQ(rig.camera()->ledBrightness(), 1.0);  // "SetLEDPower=16" at connect: the nominal power
    device.SendSerialPort(SerialPort::SetLEDOff, "");
    EXPECT_FALSE(board.LedOn());
    EXPECT_DOUBLE_EQ(rig.camera()->ledBrightness(), 0.0);
    device.SetLedPower("8");
    EXPECT_EQ(board.LedPower(), 8);
    EXPECT_DOUBLE_EQ(rig.camera()->ledBrightness(), 0.0);
    device.SendSerialPort(SerialPort::SetLEDOn, "");
    EXPECT_DOUBLE_EQ(rig.camera()->ledBrightness(), 0.5);
}

// The acquisition start and stop are confirmed by the link's status worker, so the board may take them a moment
// after the device returned.
bool BoardStreamingBecomes(const corvane_sim::SimProjectorBoard& board, bool streaming) {
    const auto until = std::chrono::steady_clock::now() + camtest::kWait;
    while (board.Streaming() != streaming && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return board.Streaming() == streaming;
}

TEST(SimProjectorBoardCameraTest, StreamingFramesFollowTheLedAndSequencesAreLit) {
    SensorRig rig(Vendor::Spinnaker);
    auto& device = *rig.device();
    FrameCollector frames;
    device.WriteCameraSettings();
    device.SetTrigger();
    device.SetFrameListener(&frames);
    device.StartCapture();
    device.SetStreaming(true);
    EXPECT_TRUE(BoardStreamingBecomes(*rig.limaBoard(), true));
    ASSERT_TRUE(frames.waitFor(2));
    device.SendSerialPort(SerialPort::SetLEDOff, "");
    const size_t lit = frames.count();
    ASSERT_TRUE(frames.waitFor(lit + 3));
    device.SetStreaming(false);
    EXPECT_TRUE(BoardStreamingBecomes(*rig.limaBoard(), false));
    ASSERT_TRUE(rig.camera()->waitIdle(camtest::kWait));
    const auto streamed = frames.frames();
    const double bright = MeanOf(*streamed.front());
    const double dark = MeanOf(*streamed.back());
    EXPECT_GT(bright, 2.0 * dark);

    // The LED is off, yet a software trigger's sequence is lit.
    const size_t before = frames.count();
    device.SendSerialPort(SerialPort::SetTriggerSoftware, "");
    ASSERT_TRUE(frames.waitFor(before + 28));
    EXPECT_GT(MeanOf(*frames.frames()[before]), 2.0 * dark);
    EXPECT_EQ(rig.limaBoard()->SequenceCount(), 1u);
    device.StopCapture();
    device.SetFrameListener(nullptr);
}

TEST(SimProjectorBoardCameraTest, ModeAndTriggerSourceFollowTheCommands) {
    SensorRig rig(Vendor::Spinnaker);
    auto& board = *rig.limaBoard();
    EXPECT_EQ(board.Mode(), 1);
    rig.settings()->Set("StackAcquisition:Mode", "Regular_16");
    rig.device()->SetupMode();
    EXPECT_EQ(board.Mode(), 3);
    EXPECT_FALSE(board.FireExternalTrigger());
    rig.device()->SendSerialPort(SerialPort::SetTriggerSource, "");
    EXPECT_TRUE(board.TriggerSourceArmed());
    rig.device()->SendSerialPort(SerialPort::SetTriggerSourceStop, "");
    EXPECT_FALSE(board.TriggerSourceArmed());
    EXPECT_FALSE(board.FireExternalTrigger());
}

}  // namespace
