// The simulated camera: triggered delivery, frame contents against the renderer, faults, settings and registry.
#include "sim/SimCameraModel.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "CameraTestSupport.h"
#include "sim/SimCameraRegistry.h"

namespace {

using camtest::cameraConfig;
using camtest::renderedStack;
using camtest::same;
using sim::SimCameraModel;
using sim::SimCameraSettings;
using sim::SimFrame;
using sim::SimPixelFormat;
using sim::SimTrigger;

// Owns a copy of a delivered frame's bytes and metadata, so checks made after acquisition stops
// never read through the frame's data pointer.
struct Delivered {
    std::vector<std::uint8_t> bytes;
    std::size_t validBytes = 0;
    int width = 0, height = 0, offsetX = 0, offsetY = 0, image = 0;
    std::uint64_t timeStamp = 0, frameId = 0;
    std::uint32_t counter = 0;
    bool incomplete = false;
};

Delivered copy(const SimFrame& f) {
    Delivered d;
    // Only validBytes are copied and the rest up to size is zero-filled, so an incomplete Mono16
    // 64x48 frame with, say, 1000 valid bytes still yields 6144 bytes, 5144 of them zero.
    d.bytes.assign(f.data, f.data + f.validBytes);
    d.bytes.resize(f.size, 0);
    d.validBytes = f.validBytes;
    d.width = f.width;
    d.height = f.height;
    d.offsetX = f.offsetX;
    d.offsetY = f.offsetY;
    d.image = f.image;
    d.timeStamp = f.timeStampNs;
    d.frameId = f.frameId;
    d.counter = f.frameCounter;
    d.incomplete = f.incomplete;
    return d;
}

class SimCameraModelTest : public ::testing::Test {
protected:
    // Built directly rather than through the registry; its sensor is 64x48, the full region the
    // settings test finds unchanged.
    SimCameraModelTest()
        : camera_(cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 101, sim::SimInterface::GigE)) {}

    // Starts from the camera's current settings so untouched fields keep their values; the result
    // is not applied, so callers pass it to setSettings or straight to frameBytes.
    SimCameraSettings triggered(SimPixelFormat format, cv::Rect region, double exposureMs = 4.0) {
        SimCameraSettings s = camera_.settings();
        s.triggerMode = true;
        s.pixelFormat = format;
        s.region = region;
        s.exposureMs = exposureMs;
        return s;
    }
    void startCollecting() {
        // The sink runs on the delivery thread; the collector keeps a copy and, as threads()
        // shows, the id of the calling thread.
        camera_.startAcquisition([this](const SimFrame& f) { frames_.add(copy(f)); });
    }

    SimCameraModel camera_;
    camtest::Collector<Delivered> frames_;
};

TEST_F(SimCameraModelTest, TriggerDeliversEveryFrameOfTheSequenceInOrderOnItsOwnThread) {
    const cv::Rect region(8, 10, 32, 20);
    camera_.setSettings(triggered(SimPixelFormat::Mono12Packed, region));
    startCollecting();
    ASSERT_TRUE(camera_.trigger(SimTrigger{28}));
    ASSERT_TRUE(frames_.waitFor(28));
    // Waiting for idle before stopping makes sure no frame of the trigger is still due.
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    camera_.stopAcquisition();

    const auto frames = frames_.items();
    ASSERT_EQ(frames.size(), 28u);
    // In this file false goes with the 12- and 16-bit formats and true with Mono8.
    const auto expected = renderedStack(28, region, false, 4.0);
    const auto threads = frames_.threads();
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(frames[k].image, int(k));
        EXPECT_EQ(frames[k].width, 32);
        EXPECT_EQ(frames[k].height, 20);
        EXPECT_EQ(frames[k].offsetX, 8);
        EXPECT_EQ(frames[k].offsetY, 10);
        // Mono12Packed takes 3 bytes per 2 pixels: 32 x 20 pixels give 960 bytes.
        EXPECT_EQ(frames[k].bytes.size(), 32u * 20u * 3u / 2u);
        EXPECT_TRUE(same(camtest::unpack12(frames[k].bytes.data(), 20, 32), expected[k]));
        // Every frame arrives on one delivery thread, never on the test thread.
        EXPECT_NE(threads[k], std::this_thread::get_id());
        EXPECT_EQ(threads[k], threads[0]);
        if (k > 0) {
            // Counter and frame id step by exactly one and time stamps strictly increase.
            EXPECT_EQ(frames[k].counter, frames[k - 1].counter + 1);
            EXPECT_EQ(frames[k].frameId, frames[k - 1].frameId + 1);
            EXPECT_GT(frames[k].timeStamp, frames[k - 1].timeStamp);
        }
    }
    EXPECT_EQ(camera_.stats().framesDelivered, 28u);
}

TEST_F(SimCameraModelTest, FramesHeldBackKeepTheTimeStampsOfTheirExposure) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    startCollecting();
    const std::uint64_t beforeFirst = camera_.timeStampNow();
    // Three frames go through and the rest are held; waitHeld returns once delivery stops there,
    // as the delivered count of 3 confirms.
    camera_.holdDelivery(3);
    ASSERT_TRUE(camera_.trigger(SimTrigger{28}));
    ASSERT_TRUE(camera_.waitHeld(camtest::kWait));
    EXPECT_EQ(camera_.stats().framesDelivered, 3u);
    const std::uint64_t beforeSecond = camera_.timeStampNow();
    // The second trigger is accepted while the first's frames are still held.
    ASSERT_TRUE(camera_.trigger(SimTrigger{28}));
    camera_.releaseDelivery();
    ASSERT_TRUE(frames_.waitFor(56));
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    camera_.stopAcquisition();
    // The first sequence was exposed before the clock was read for the second, however late it arrived.
    const auto frames = frames_.items();
    ASSERT_EQ(frames.size(), 56u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        // Each trigger starts at image 0, so frame 28 shows image 0 again.
        EXPECT_EQ(frames[k].image, int(k % 28));
        if (k > 0) {
            EXPECT_GT(frames[k].timeStamp, frames[k - 1].timeStamp);
        }
        EXPECT_GE(frames[k].timeStamp, beforeFirst);
        if (k < 28) {
            EXPECT_LT(frames[k].timeStamp, beforeSecond);
        } else {
            EXPECT_GE(frames[k].timeStamp, beforeSecond);
        }
    }
}

TEST_F(SimCameraModelTest, TriggersThatOutlastARestartDeliverTheirRestOnceAcquisitionStartsAgain) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    startCollecting();
    // Holding after 3 frames makes the stop below come while most of the first sequence is
    // undelivered.
    camera_.holdDelivery(3);
    SimTrigger sequence(28);
    sequence.outlastsRestart = true;
    // Two frames of this sequence are lost at the restart, and its image 10 arrives incomplete.
    sequence.framesLostAtRestart = 2;
    sequence.incompleteFrames = {10};
    ASSERT_TRUE(camera_.trigger(sequence));
    SimTrigger next(16);
    next.outlastsRestart = true;
    ASSERT_TRUE(camera_.trigger(next));
    ASSERT_TRUE(camera_.trigger(SimTrigger{5}));  // an ordinary trigger ends with the acquisition
    ASSERT_TRUE(camera_.waitHeld(camtest::kWait));
    // Stopping while delivery is held leaves the rest of the triggers' frames due.
    camera_.stopAcquisition();
    EXPECT_FALSE(camera_.waitIdle(std::chrono::milliseconds(0)));  // frames are still due
    camera_.releaseDelivery();
    // Read after release but before the restart; every frame after the first three must be stamped
    // no earlier.
    const std::uint64_t beforeRestart = camera_.timeStampNow();
    startCollecting();
    ASSERT_TRUE(frames_.waitFor(3 + 23 + 16));
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    camera_.stopAcquisition();

    // 3 before the stop; then images 5 to 27 (2 pulses found the camera stopped), the 16-image sequence, no more.
    const auto frames = frames_.items();
    ASSERT_EQ(frames.size(), 3u + 23u + 16u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        // k 0 to 2 are images 0 to 2; k 3 to 25 are images 5 to 27, so k 3 shows 5 and k 8 shows
        // the incomplete image 10; from k 26 the 16-image sequence starts at 0.
        const int image = k < 3 ? int(k) : k < 26 ? int(k) + 2 : int(k) - 26;
        EXPECT_EQ(frames[k].image, image);
        EXPECT_EQ(frames[k].incomplete, k == 8);  // frame 10 of the sequence keeps its place
        if (k >= 3) {
            EXPECT_GE(frames[k].timeStamp, beforeRestart);  // exposed after the restart
        }
        if (k > 0) {
            EXPECT_GT(frames[k].timeStamp, frames[k - 1].timeStamp);
        }
    }
    // The ordinary trigger's five frames add nothing to framesLost, which counts just the two lost
    // at the restart.
    EXPECT_EQ(camera_.stats().framesLost, 2u);
}

TEST_F(SimCameraModelTest, SpoiledExposureArrivesIncompleteAndAPausedBoardExposesOnRelease) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    startCollecting();
    // The index counts exposures over the camera's life, so the current count plus 5 spoils the
    // sixth frame of this trigger, k 5.
    camera_.spoilExposure(camera_.stats().framesExposed + 5);
    // With true the board itself pauses, so frames after the first three are exposed only after
    // release, as the time stamps check.
    camera_.holdDelivery(3, true);
    ASSERT_TRUE(camera_.trigger(SimTrigger{28}));
    ASSERT_TRUE(camera_.waitHeld(camtest::kWait));
    const std::uint64_t beforeRelease = camera_.timeStampNow();
    camera_.releaseDelivery();
    ASSERT_TRUE(frames_.waitFor(28));
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    camera_.stopAcquisition();
    const auto frames = frames_.items();
    ASSERT_EQ(frames.size(), 28u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(frames[k].incomplete, k == 5);
        // The frames the pause held were exposed once it ended.
        if (k < 3) {
            EXPECT_LT(frames[k].timeStamp, beforeRelease);
        } else {
            EXPECT_GE(frames[k].timeStamp, beforeRelease);
        }
    }
    EXPECT_EQ(camera_.stats().framesIncomplete, 1u);
}

TEST_F(SimCameraModelTest, ShortTriggersShowTheSequenceFromTheirFirstImage) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    startCollecting();
    SimTrigger trigger;
    trigger.frames = 3;
    trigger.stackImages = 16;
    // Three frames from a 16-image stack starting at image 14 wrap to image 0 after 15.
    trigger.firstImage = 14;
    ASSERT_TRUE(camera_.trigger(trigger));
    ASSERT_TRUE(frames_.waitFor(3));
    camera_.stopAcquisition();
    const auto frames = frames_.items();
    // true because the frames are Mono8.
    const auto expected = renderedStack(16, cv::Rect(0, 0, 64, 48), true, 4.0);
    ASSERT_EQ(frames.size(), 3u);
    const int images[] = {14, 15, 0};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(frames[k].image, images[k]);
        EXPECT_TRUE(same(camtest::unpack8(frames[k].bytes.data(), 48, 64), expected[std::size_t(images[k])]));
    }
}

TEST_F(SimCameraModelTest, TriggersAreLostWhileNotAcquiringOrNotInTriggerMode) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    // Not acquiring yet, so the trigger is refused and its 5 frames counted lost.
    EXPECT_FALSE(camera_.trigger(SimTrigger{5}));
    SimCameraSettings freeRunning = camera_.settings();
    freeRunning.triggerMode = false;
    freeRunning.frameRate = 1.0;
    camera_.setSettings(freeRunning);
    startCollecting();
    // In free-running mode a trigger is refused as well.
    EXPECT_FALSE(camera_.trigger(SimTrigger{3}));
    camera_.stopAcquisition();
    const auto stats = camera_.stats();
    // Both refused triggers are counted: 5 + 3 = 8 requested and all 8 lost.
    EXPECT_EQ(stats.framesRequested, 8u);
    EXPECT_EQ(stats.framesLost, 8u);
    // A trigger of zero frames throws rather than returning false.
    EXPECT_THROW(camera_.trigger(SimTrigger{0}), std::invalid_argument);
    SimTrigger odd;
    // A stack of 20 images is refused, while 16 and 28 are accepted elsewhere in this file.
    odd.stackImages = 20;
    EXPECT_THROW(camera_.trigger(odd), std::invalid_argument);
}

TEST_F(SimCameraModelTest, IncompleteFramesLoseDataAndDroppedFramesLeaveAGapInTheCounter) {
    camera_.setSettings(triggered(SimPixelFormat::Mono16, cv::Rect(0, 0, 64, 48)));
    startCollecting();
    SimTrigger trigger;
    trigger.frames = 5;
    // Frame 1 arrives incomplete and frame 3 is exposed but not delivered.
    trigger.incompleteFrames = {1};
    trigger.droppedFrames = {3};
    ASSERT_TRUE(camera_.trigger(trigger));
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    camera_.stopAcquisition();
    const auto frames = frames_.items();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_FALSE(frames[0].incomplete);
    EXPECT_TRUE(frames[1].incomplete);
    // The incomplete frame has fewer valid bytes than its full size; copy zero-filled the rest.
    EXPECT_LT(frames[1].validBytes, frames[1].bytes.size());
    EXPECT_EQ(frames[0].validBytes, frames[0].bytes.size());
    EXPECT_EQ(frames[2].counter, frames[1].counter + 1);
    EXPECT_EQ(frames[3].counter, frames[2].counter + 2);  // the dropped frame was exposed
    // The fourth delivered frame shows image 4, the one after the dropped image 3.
    EXPECT_EQ(frames[3].image, 4);
    const auto stats = camera_.stats();
    EXPECT_EQ(stats.framesExposed, 5u);
    EXPECT_EQ(stats.framesDelivered, 4u);
    EXPECT_EQ(stats.framesIncomplete, 1u);
    EXPECT_EQ(stats.framesDropped, 1u);
}

TEST_F(SimCameraModelTest, SinkMayStopAcquisitionAndACaptureCanStartAgain) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    std::atomic<int> calls{0};
    camera_.startAcquisition([&](const SimFrame&) {
        ++calls;
        camera_.stopAcquisition();  // on the delivery thread: ends the thread after this frame
    });
    ASSERT_TRUE(camera_.trigger(SimTrigger{10}));
    // waitIdle succeeds although only one of the ten frames was delivered.
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(camera_.acquiring());
    // A fresh start is accepted after the sink stopped acquisition.
    startCollecting();
    ASSERT_TRUE(camera_.trigger(SimTrigger{2}));
    ASSERT_TRUE(frames_.waitFor(2));
    camera_.stopAcquisition();
}

TEST_F(SimCameraModelTest, AFailingSinkEndsDeliveryAndItsExceptionComesBackAtStop) {
    camera_.setSettings(triggered(SimPixelFormat::Mono8, cv::Rect(0, 0, 64, 48)));
    // The sink throws on the first frame, which ends delivery.
    camera_.startAcquisition([](const SimFrame&) { throw std::runtime_error("listener failed"); });
    ASSERT_TRUE(camera_.trigger(SimTrigger{3}));
    ASSERT_TRUE(camera_.waitIdle(camtest::kWait));
    // After the failure triggers are refused.
    EXPECT_FALSE(camera_.trigger(SimTrigger{1}));
    // The sink's exception is rethrown by the first stop only; the second stop returns normally.
    EXPECT_THROW(camera_.stopAcquisition(), std::runtime_error);
    EXPECT_NO_THROW(camera_.stopAcquisition());
    // The frame whose sink threw still counts as delivered.
    EXPECT_EQ(camera_.stats().framesDelivered, 1u);
}

TEST_F(SimCameraModelTest, StartTwiceIsRefused) {
    startCollecting();
    // A second start while acquiring throws std::logic_error; the stop below ends the first one.
    EXPECT_THROW(camera_.startAcquisition([](const SimFrame&) {}), std::logic_error);
    camera_.stopAcquisition();
}

TEST_F(SimCameraModelTest, FreeRunningCameraDeliversTheBrightImageWithoutTriggers) {
    SimCameraSettings s = camera_.settings();
    s.triggerMode = false;
    // At 200 frames per second the three frames arrive without any trigger.
    s.frameRate = 200.0;
    camera_.setSettings(s);
    startCollecting();
    ASSERT_TRUE(frames_.waitFor(3));
    camera_.stopAcquisition();
    for (const auto& frame : frames_.items()) EXPECT_EQ(frame.image, 0);
}

TEST_F(SimCameraModelTest, ExposureGainAndLedChangeBrightnessAsTheRendererDoes) {
    const cv::Rect region(0, 0, 64, 48);
    SimCameraSettings s = triggered(SimPixelFormat::Mono16, region, 2.0);
    auto frame = [&](const SimCameraSettings& settings) {
        // frameBytes renders image 0 of a 28-image stack for the given settings without acquiring.
        const auto bytes = camera_.frameBytes(settings, 28, 0);
        return camtest::unpack16(bytes.data(), 48, 64);
    };
    const cv::Mat base = frame(s);
    // renderedStack's arguments after the exposure are gain in dB, black level, binning, LED
    // brightness and Gray code offset, in the order this file passes them.
    EXPECT_TRUE(same(base, renderedStack(28, region, false, 2.0)[0]));
    s.exposureMs = 4.0;
    const cv::Mat longer = frame(s);
    // Doubling the exposure from 2 to 4 ms doubles the mean, within 0.01.
    EXPECT_NEAR(cv::mean(longer)[0] / cv::mean(base)[0], 2.0, 0.01);
    s.exposureMs = 2.0;
    // 20 log10(2), about 6.02 dB, is an amplitude gain of 2.
    s.gainDb = 20.0 * std::log10(2.0);
    EXPECT_TRUE(same(frame(s), renderedStack(28, region, false, 2.0, s.gainDb)[0]));
    s.gainDb = 0.0;
    s.blackLevelDn = 100.0;
    EXPECT_TRUE(same(frame(s), renderedStack(28, region, false, 2.0, 0.0, 100.0)[0]));
    s.blackLevelDn = 0.0;
    // LED brightness is camera state rather than a setting, so it changes frameBytes output
    // without setSettings.
    camera_.setLedBrightness(0.25);
    const cv::Mat dimmed = frame(s);
    EXPECT_TRUE(same(dimmed, renderedStack(28, region, false, 2.0, 0.0, 0.0, 1, 0.25)[0]));
    // A quarter of the light leaves the mean below half of the base.
    EXPECT_LT(cv::mean(dimmed)[0], 0.5 * cv::mean(base)[0]);
}

// Frame k after the LED comes on is lit at the profile's gain k; the last gain holds; switching the LED off and on
// again starts the profile anew, while a change between two lit powers does not.
TEST(SimCameraLedFadingTest, FramesAfterSwitchOnFollowTheProfile) {
    sim::SimCameraConfig config = cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 103, sim::SimInterface::GigE);
    config.ledFadingProfile = {1.0, 0.9, 0.8};
    SimCameraModel camera(config);
    const cv::Rect region(0, 0, 64, 48);
    SimCameraSettings s = camera.settings();
    s.triggerMode = true;
    s.pixelFormat = SimPixelFormat::Mono16;
    s.exposureMs = 2.0;
    camera.setSettings(s);
    camtest::Collector<Delivered> frames;
    camera.startAcquisition([&](const SimFrame& f) { frames.add(copy(f)); });
    // Each fire waits for its frame before the next trigger, so frame k answers trigger k; an
    // ASSERT inside the lambda only leaves the lambda, hence ASSERT_NO_FATAL_FAILURE around each
    // call.
    const auto fire = [&](std::size_t total) {
        ASSERT_TRUE(camera.trigger(SimTrigger{1}));
        ASSERT_TRUE(frames.waitFor(total));
    };
    for (std::size_t n = 1; n <= 4; ++n) ASSERT_NO_FATAL_FAILURE(fire(n));
    camera.setLedBrightness(0.5);  // lit to lit: the LED keeps fading
    ASSERT_NO_FATAL_FAILURE(fire(5));
    camera.setLedBrightness(0.0);
    camera.setLedBrightness(0.5);  // off and on: the profile starts again
    ASSERT_NO_FATAL_FAILURE(fire(6));
    ASSERT_NO_FATAL_FAILURE(fire(7));
    camera.stopAcquisition();

    // Frames 1 to 3 follow the profile 1.0, 0.9, 0.8 and frame 4 holds 0.8; at brightness 0.5 the
    // fade goes on, 0.5 x 0.8 = 0.4; after off and on it restarts, 0.5 x 1.0 = 0.5, then 0.5 x 0.9
    // = 0.45.
    const double expectedLed[] = {1.0, 0.9, 0.8, 0.8, 0.4, 0.5, 0.45};
    const auto items = frames.items();
    ASSERT_EQ(items.size(), std::size(expectedLed));
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(k);
        const cv::Mat frame = camtest::unpack16(items[k].bytes.data(), 48, 64);
        EXPECT_TRUE(same(frame, renderedStack(28, region, false, 2.0, 0.0, 0.0, 1, expectedLed[k])[0]));
    }
}

TEST(SimCameraLedFadingTest, NegativeOrNonFiniteGainsAreRefused) {
    sim::SimCameraConfig config = cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 104, sim::SimInterface::GigE);
    // A negative, NaN or infinite second entry each makes validate throw; streaming the gain
    // labels which one failed.
    for (const double gain : {-0.1, std::nan(""), double(INFINITY)}) {
        config.ledFadingProfile = {1.0, gain};
        EXPECT_THROW(sim::validate(config), std::invalid_argument) << gain;
    }
}

TEST(SimCameraSceneSourceTest, PatternsCarryTheSourcesGrayCodeOffset) {
    sim::SimCameraConfig config = cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 102, sim::SimInterface::GigE);
    // 52 is accepted where an offset of 3 is refused in the config test.
    std::get<sim::SimSceneSource>(config.source).gcOffset = 52;
    SimCameraModel camera(config);
    SimCameraSettings s = camera.settings();
    s.pixelFormat = SimPixelFormat::Mono16;
    s.region = cv::Rect(0, 0, 64, 48);
    s.exposureMs = 2.0;
    // The offset goes in as renderedStack's last argument.
    const auto shifted = renderedStack(28, s.region, false, 2.0, 0.0, 0.0, 1, 1.0, 52);
    const auto unshifted = renderedStack(28, s.region, false, 2.0);
    // Without this check a renderer that ignored the offset would pass the comparison with the
    // shifted stack too.
    bool anyDiffers = false;
    for (int image = 0; image < 28; ++image) {
        SCOPED_TRACE(image);
        // frameBytes takes the settings directly, so setSettings is not needed here.
        const auto bytes = camera.frameBytes(s, 28, image);
        const cv::Mat frame = camtest::unpack16(bytes.data(), 48, 64);
        EXPECT_TRUE(same(frame, shifted[static_cast<std::size_t>(image)]));
        anyDiffers = anyDiffers || !same(frame, unshifted[static_cast<std::size_t>(image)]);
    }
    EXPECT_TRUE(anyDiffers) << "the offset moves the patterns";
}

TEST_F(SimCameraModelTest, PixelFormatsCarryTheSameValues) {
    const cv::Rect region(16, 8, 40, 30);
    const auto wide = renderedStack(28, region, false, 4.0);
    const auto narrow = renderedStack(28, region, true, 4.0);
    for (int image : {0, 1, 5, 20}) {
        SCOPED_TRACE(image);
        auto packed = camera_.frameBytes(triggered(SimPixelFormat::Mono12Packed, region), 28, image);
        auto sixteen = camera_.frameBytes(triggered(SimPixelFormat::Mono16, region), 28, image);
        auto eight = camera_.frameBytes(triggered(SimPixelFormat::Mono8, region), 28, image);
        // 40 x 30 = 1200 pixels: 1800 bytes packed at 12 bits, 2400 at 16 and 1200 at 8.
        ASSERT_EQ(packed.size(), 40u * 30u * 3u / 2u);
        ASSERT_EQ(sixteen.size(), 40u * 30u * 2u);
        ASSERT_EQ(eight.size(), 40u * 30u);
        // Both wide formats must match the 16-bit render; Mono8 matches the narrow one.
        EXPECT_TRUE(same(camtest::unpack12(packed.data(), 30, 40), wide[std::size_t(image)]));
        EXPECT_TRUE(same(camtest::unpack16(sixteen.data(), 30, 40), wide[std::size_t(image)]));
        EXPECT_TRUE(same(camtest::unpack8(eight.data(), 30, 40), narrow[std::size_t(image)]));
    }
}

TEST_F(SimCameraModelTest, AdcDepthAndGammaShapeTheValues) {
    const cv::Rect region(0, 0, 64, 48);
    const cv::Mat reference = renderedStack(28, region, false, 4.0)[0];
    SimCameraSettings s = triggered(SimPixelFormat::Mono16, region);
    s.adcBits = 8;
    const auto coarseBytes = camera_.frameBytes(s, 28, 0);
    const cv::Mat coarse = camtest::unpack16(coarseBytes.data(), 48, 64);
    s.adcBits = 12;
    s.gamma = 0.5;
    const auto gammaBytes = camera_.frameBytes(s, 28, 0);
    const cv::Mat gamma = camtest::unpack16(gammaBytes.data(), 48, 64);
    // ASSERT stops at the first mismatching pixel instead of reporting all 3072.
    for (int r = 0; r < 48; ++r) {
        for (int c = 0; c < 64; ++c) {
            // Dividing by 16 turns the 16-bit samples into 12-bit values, e.g. v = 1000.
            const int v = reference.at<std::uint16_t>(r, c) / 16;
            // An 8-bit ADC keeps the top 8 of those 12 bits: 1000 becomes 992.
            ASSERT_EQ(coarse.at<std::uint16_t>(r, c) / 16, v / 16 * 16);
            // Gamma 0.5 at 12 bits maps v to 4095 sqrt(v / 4095): 1000 becomes 2024.
            ASSERT_EQ(gamma.at<std::uint16_t>(r, c) / 16, int(std::lround(4095.0 * std::sqrt(v / 4095.0))));
        }
    }
}

TEST_F(SimCameraModelTest, BinningRendersTheBinnedSensor) {
    const cv::Rect region(0, 0, 32, 24);
    SimCameraSettings s = triggered(SimPixelFormat::Mono16, region);
    // The 32x24 region is in binned pixels, half the 64x48 sensor each way.
    s.binningX = s.binningY = 2;
    const auto bytes = camera_.frameBytes(s, 16, 3);
    // Image 3 of a 16-image stack, rendered with binning 2.
    EXPECT_TRUE(same(camtest::unpack16(bytes.data(), 24, 32), renderedStack(16, region, false, 4.0, 0, 0, 2)[3]));
}

TEST_F(SimCameraModelTest, SettingsOutsideTheSensorAreRefused) {
    auto refused = [&](auto change) {
        SimCameraSettings s = camera_.settings();
        change(s);
        EXPECT_THROW(camera_.setSettings(s), std::invalid_argument);
    };
    // Starting at x 8, a 64-wide region runs past the sensor's 64 columns.
    refused([](SimCameraSettings& s) { s.region = cv::Rect(8, 0, 64, 48); });
    refused([](SimCameraSettings& s) { s.region = cv::Rect(0, 0, 0, 48); });
    refused([](SimCameraSettings& s) { s.binningX = 2; });  // the full-sensor region no longer fits
    refused([](SimCameraSettings& s) {
        s.binningX = 3;
        s.region = cv::Rect(0, 0, 16, 16);
    });
    refused([](SimCameraSettings& s) {
        s.pixelFormat = SimPixelFormat::Mono12Packed;
        s.region = cv::Rect(0, 0, 3, 3);
    });
    refused([](SimCameraSettings& s) { s.exposureMs = 0.0; });
    // 8 and 12 are accepted elsewhere in this file; 11 is refused.
    refused([](SimCameraSettings& s) { s.adcBits = 11; });
    refused([](SimCameraSettings& s) { s.gamma = std::nan(""); });
    // Each refused setSettings left the settings as they were, full-sensor region included.
    EXPECT_EQ(camera_.settings().region, cv::Rect(0, 0, 64, 48));
    EXPECT_THROW(camera_.setLedBrightness(-1.0), std::invalid_argument);
}

TEST(SimCameraFixedStackTest, FixedImagesAreCroppedScaledAndShownInTurn) {
    sim::SimCameraConfig config = cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 7,
                                               sim::SimInterface::Usb3);
    sim::SimFixedStack fixed;
    for (int i = 0; i < 3; ++i) {
        cv::Mat image(48, 64, CV_16U);
        // Image i holds (100i + r + c) x 16, so the images differ from one another; the largest
        // value, 4960, fits 16 bits.
        for (int r = 0; r < 48; ++r)
            for (int c = 0; c < 64; ++c) image.at<std::uint16_t>(r, c) = std::uint16_t((100 * i + r + c) * 16);
        fixed.images.push_back(image);
    }
    // The exposure equals the reference, so frames show the images unscaled.
    fixed.referenceExposureMs = 5.0;
    config.source = fixed;
    SimCameraModel camera(config);
    SimCameraSettings s = camera.settings();
    s.triggerMode = true;
    s.pixelFormat = SimPixelFormat::Mono16;
    s.region = cv::Rect(4, 2, 16, 8);
    s.exposureMs = 5.0;
    camtest::Collector<Delivered> frames;
    camera.setSettings(s);
    camera.startAcquisition([&](const SimFrame& f) { frames.add(copy(f)); });
    SimTrigger trigger;
    trigger.frames = 3;
    // Starting at image 1 the three frames show 1, 2 and then wrap to 0.
    trigger.firstImage = 1;
    ASSERT_TRUE(camera.trigger(trigger));
    ASSERT_TRUE(frames.waitFor(3));
    camera.stopAcquisition();
    const int shown[] = {1, 2, 0};
    for (int k = 0; k < 3; ++k) {
        const Delivered frame = frames.items()[std::size_t(k)];
        EXPECT_EQ(frame.image, shown[k]);
        // Each frame is the 16x8 crop at 4, 2 of the image shown.
        EXPECT_TRUE(same(camtest::unpack16(frame.bytes.data(), 8, 16), fixed.images[std::size_t(shown[k])](s.region)));
    }
    s.exposureMs = 10.0;
    // Twice the reference exposure doubles every value; the stack count passed here is 0.
    const auto doubled = camera.frameBytes(s, 0, 2);
    cv::Mat expected;
    fixed.images[2](s.region).convertTo(expected, CV_16U, 2.0);
    EXPECT_TRUE(same(camtest::unpack16(doubled.data(), 8, 16), expected));
}

TEST(SimCameraConfigTest, InvalidDescriptionsAreRefused) {
    auto refused = [](auto change) {
        // Each case starts from a fresh config, so only its one change can cause the refusal.
        sim::SimCameraConfig config = cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 1, sim::SimInterface::GigE);
        change(config);
        EXPECT_THROW(sim::validate(config), std::invalid_argument);
    };
    refused([](sim::SimCameraConfig& c) { c.model.clear(); });
    refused([](sim::SimCameraConfig& c) { c.sensorWidth = 100; });
    refused([](sim::SimCameraConfig& c) { c.sensorHeight = 30; });
    refused([](sim::SimCameraConfig& c) { c.nodeAccess["Width"] = 5; });
    // Offset 3 is refused; the scene-source test accepts 52.
    refused([](sim::SimCameraConfig& c) { std::get<sim::SimSceneSource>(c.source).gcOffset = 3; });
    // An empty fixed stack is refused.
    refused([](sim::SimCameraConfig& c) { c.source = sim::SimFixedStack{}; });
    // A 32-bit float image is refused where CV_16U images are accepted.
    refused([](sim::SimCameraConfig& c) { c.source = sim::SimFixedStack{{cv::Mat(48, 64, CV_32F)}}; });
    // 24 rows, where the fixed-stack test's accepted images had 48.
    refused([](sim::SimCameraConfig& c) { c.source = sim::SimFixedStack{{cv::Mat(24, 64, CV_8U)}}; });
}

TEST(SimCameraRegistryTest, CamerasAreListedPerSdkInTheOrderAdded) {
    sim::SimCameraRegistryScope scope;
    auto& registry = sim::SimCameraRegistry::instance();
    registry.add(cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 11, sim::SimInterface::GigE));
    auto fc = cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 12, sim::SimInterface::Usb3);
    // Listed under Spinnaker as well, in its place in the order added.
    fc.alsoOnSpinnaker = true;
    registry.add(fc);
    registry.add(cameraConfig(sim::SimSdk::Spinnaker, "Blackfly S BFS-PGE-50S5M", 13, sim::SimInterface::GigE));
    // Serial 13 is taken, so this add throws even though the model differs from the camera already
    // there.
    EXPECT_THROW(registry.add(cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 13, sim::SimInterface::GigE)),
                 std::invalid_argument);

    auto serials = [](const auto& cameras) {
        std::vector<std::uint32_t> out;
        for (const auto& camera : cameras) out.push_back(camera->config().serial);
        return out;
    };
    EXPECT_EQ(serials(registry.cameras(sim::SimSdk::Spinnaker)), (std::vector<std::uint32_t>{11, 12, 13}));
    // Only serial 12 is a FlyCapture2 camera.
    EXPECT_EQ(serials(registry.cameras(sim::SimSdk::FlyCapture2)), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(registry.find(13)->config().model, "Blackfly S BFS-PGE-50S5M");
    EXPECT_TRUE(registry.remove(11));
    // Removing the same serial a second time returns false.
    EXPECT_FALSE(registry.remove(11));
    EXPECT_EQ(registry.find(11), nullptr);
    // cameras() without an SDK lists every camera, in the order added.
    EXPECT_EQ(serials(registry.cameras()), (std::vector<std::uint32_t>{12, 13}));
}

}  // namespace
