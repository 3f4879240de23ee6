// Tests of the acquisition and status threads: blocks of camera images and point-cloud parts with the temperature
// chunk, single-frame, continuous and triggered acquisition, stops, lost frames, DLPReady; checked against the
// fake sensor's frames and its command log.
#include "StreamThreads.h"

#include "StreamParts.h"
#include "Callbacks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"
#include "HookHold.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;

constexpr std::size_t kWidth = 64;
constexpr std::size_t kHeight = 48;
constexpr std::size_t kPoints = kWidth * kHeight;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCorvane::instance().reset(fixtureDescriptor());
        harness_.connectAndBuild();
        camera().clientConnect();
    }
    CMainClass& main() { return harness_.main(); }
    RecordingCamera& camera() { return harness_.camera(); }
    std::size_t blocks() { return camera().sentBlocks().size(); }
    int count(const std::string& command) {
        int n = 0;
        for (const auto& w : FakeCorvane::instance().writes()) n += w == command;
        return n;
    }
    void enable3d(bool intensity, bool range, const std::string& rangeFormat = "Coord3D_ABC32f") {
        if (range) {
            ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
            ASSERT_TRUE(camera().clientWriteEnum("PixelFormat", rangeFormat));
            ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
        }
        if (intensity) {
            ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Intensity"));
            ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
        }
    }
    void waitStopped() {
        ASSERT_TRUE(waitUntil([&] { return main().acquisitionStopped.load() && count("SetAcquisitionStart=0") > 0; }));
    }
    BridgeHarness harness_;
};

TEST_F(StreamingTest, ContinuousCameraImagesUntilStopped) {
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return blocks() >= 3; }));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    waitStopped();
    const auto sent = camera().sentBlocks();
    std::int64_t running = 1;
    ASSERT_TRUE(camera().clientReadInt("AcquisitionStart", running));
    EXPECT_EQ(running, 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(blocks(), sent.size());
    for (std::size_t b = 0; b < sent.size(); ++b) {
        ASSERT_EQ(sent[b].parts.size(), 1u);
        const auto& part = sent[b].parts[0];
        EXPECT_EQ(part.part.pixelFormat, "Mono8");
        ASSERT_EQ(part.data.size(), kPoints);
        for (std::size_t i = 0; i < kPoints; i += 97) ASSERT_EQ(part.data[i], fakePixel(i, static_cast<int>(b)));
        EXPECT_TRUE(sent[b].chunks.empty());
    }
    EXPECT_EQ(count("SetAcquisitionStart=1"), 1);
    EXPECT_EQ(count("SetAcquisitionStart=0"), 1);
}

TEST_F(StreamingTest, StreamSettingsAreLockedWhileAcquiring) {
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return blocks() >= 1; }));
    std::int64_t locked = 0;
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 1);
    main().EnableConsoleDebug();
    const auto outBefore = harness_.out().size();
    // Switching to the range part now would change the sensor's mode under the running acquisition.
    EXPECT_FALSE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    EXPECT_FALSE(camera().clientWriteEnum("PixelFormat", "RGB16"));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    EXPECT_FALSE(camera().clientWriteInt("ChunkEnable", 1));
    EXPECT_FALSE(camera().clientWriteEnum("TriggerMode", "On"));
    EXPECT_FALSE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    // The client's own lock cannot lift the acquisition's: the unlock is refused and the lock still reads 1.
    EXPECT_FALSE(camera().clientWriteInt("TLParamsLocked", 0));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 1);
    EXPECT_FALSE(camera().clientWriteInt("ComponentEnable", 1));
    // The bridge says why each write was refused.
    const std::string debug = harness_.out().substr(outBefore);
    for (const char* name : {"ComponentEnable", "PixelFormat", "ChunkEnable", "TriggerMode", "AcquisitionMode"})
        EXPECT_NE(debug.find(std::string("WARNING: ") + name + " refused: an acquisition is running\n"),
                  std::string::npos)
            << name << " in\n" << debug;
    EXPECT_NE(debug.find("WARNING: TLParamsLocked=0 refused: an acquisition is running\n"), std::string::npos) << debug;
    EXPECT_TRUE(camera().clientWriteFloat("ExposureTime", 6000.0f));  // not a stream setting
    EXPECT_EQ(count("SetCameraMode=1"), 0);
    // The stream goes on as it was started: camera images, one part each.
    const auto before = blocks();
    ASSERT_TRUE(waitUntil([&] { return blocks() >= before + 2; }));
    for (const auto& block : camera().sentBlocks()) {
        ASSERT_EQ(block.parts.size(), 1u);
        EXPECT_EQ(block.parts[0].part.pixelFormat, "Mono8");
        EXPECT_TRUE(block.chunks.empty());
    }
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    // The stop is answered once the acquisition has ended: the next write finds the settings unlocked.
    EXPECT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(count("SetCameraMode=1"), 1);
    waitStopped();
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 0);
    // A single frame locks only while it runs.
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        std::int64_t value = 1;
        return camera().clientReadInt("TLParamsLocked", value) && value == 0;
    }));
    EXPECT_TRUE(camera().clientWriteEnum("AcquisitionMode", "Continuous"));
}

TEST_F(StreamingTest, PartWritesThatPassTheLibraryDoNotChangeARunningAcquisition) {
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return blocks() >= 1; }));
    {
        std::lock_guard lock(main().stateMutex);
        main().componentSelector = 2;
    }
    // Writes the library would have refused through TLParamsLocked, handed to the bridge all the same.
    camera().setIntValue("ComponentEnable", 1);
    EXPECT_FALSE(OnFeatureWrite(main(), "ComponentEnable"));
    camera().setPixelFormat("RGB16", 0, 0, 0);
    EXPECT_FALSE(OnFeatureWrite(main(), "PixelFormat"));
    EXPECT_EQ(count("SetCameraMode=1"), 0);
    EXPECT_FALSE(main().parts[2].enabled);
    EXPECT_EQ(main().parts[2].record.pixelFormat, "Coord3D_ABC32f");
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
}

TEST_F(StreamingTest, AnAcquisitionSeenStoppedIsUnlocked) {
    // A client that sees the single frame's acquisition end writes its next settings at once.
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    for (int run = 0; run < 100; ++run) {
        ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
        // Polled without a pause, so the first read that finds it stopped comes right after the stop.
        std::int64_t running = 1;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (camera().clientReadInt("AcquisitionStart", running) && running != 0 &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(running, 0) << "run " << run << " did not stop";
        std::int64_t locked = 1;
        ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
        ASSERT_EQ(locked, 0) << "run " << run;
        ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", run % 2 ? "Range" : "Intensity")) << "run " << run;
    }
}

// A client switches from camera images to the range part between two acquisitions without a pause, while the
// bridge still holds a camera image it has fetched: the new acquisition streams range blocks only, and the sensor's
// mode changes between the two acquisitions, never under one.
TEST_F(StreamingTest, SwitchBetweenAcquisitionsStreamsOnlyTheNewKind) {
    auto& fake = FakeCorvane::instance();
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> clientDone{false};
    // Holds the next fetched frame back until the client has asked to stop and then either finds the settings still
    // locked (the bridge waits for this frame), or, having found them unlocked, has finished its whole switch.
    fake.setAfterFrame([&] {
        if (!armed.exchange(false)) return;
        holding = true;
        waitUntil([&] {
            if (clientDone) return true;
            if (!main().acquisitionStopRequest) return false;
            std::int64_t locked = 0;
            camera().getIntValue("TLParamsLocked", locked);
            return locked == 1;
        });
    });
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return blocks() >= 1; }));
    armed = true;
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    const auto before = blocks();
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    clientDone = true;
    ASSERT_TRUE(waitUntil([&] { return blocks() >= before + 2; }));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    fake.setAfterFrame(nullptr);
    const auto sent = camera().sentBlocks();
    for (std::size_t b = before; b < sent.size(); ++b) {
        ASSERT_EQ(sent[b].parts.size(), 1u) << "block " << b;
        EXPECT_EQ(sent[b].parts[0].part.partId, 2) << "block " << b;
        EXPECT_EQ(sent[b].parts[0].part.pixelFormat, "Coord3D_ABC32f") << "block " << b;
    }
    const auto writes = fake.writes();
    std::vector<std::string> acquisition;
    for (const auto& w : writes) {
        if (w.rfind("SetAcquisitionStart=", 0) == 0 || w.rfind("SetCameraMode=", 0) == 0) acquisition.push_back(w);
    }
    EXPECT_EQ(acquisition, (std::vector<std::string>{"SetCameraMode=0", "SetAcquisitionStart=1", "SetAcquisitionStart=0",
                                                      "SetCameraMode=1", "SetAcquisitionStart=1",
                                                      "SetAcquisitionStart=0"}));
}

TEST_F(StreamingTest, StopAfterTheFrameWasFetchedDropsIt) {
    // The client stops, on a thread of its own, while the bridge holds a frame it has fetched but not sent; the stop
    // is answered once the acquisition has ended.
    std::atomic<bool> stopped{false};
    std::thread client;
    FakeCorvane::instance().setAfterFrame([&] {
        if (stopped.exchange(true)) return;
        client = std::thread([&] { camera().clientExecute("AcquisitionStop"); });
        waitUntil([&] { return main().acquisitionStopRequest.load(); });
    });
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    const bool ended =
        waitUntil([&] { return main().acquisitionStopped.load() && count("SetAcquisitionStart=0") > 0; });
    FakeCorvane::instance().setAfterFrame(nullptr);
    if (client.joinable()) client.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(FakeCorvane::instance().framesDelivered(), 1);
    EXPECT_EQ(blocks(), 0u);
}

TEST_F(StreamingTest, SingleFrameSendsOneBlockPerStart) {
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    for (int start = 1; start <= 2; ++start) {
        ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
        // Ended, so that the next start is taken.
        ASSERT_TRUE(
            waitUntil([&] { return count("SetAcquisitionStart=0") == start && main().acquisitionStopped.load(); }));
        EXPECT_EQ(blocks(), static_cast<std::size_t>(start));
    }
    EXPECT_EQ(FakeCorvane::instance().framesDelivered(), 2);
}

TEST_F(StreamingTest, IntensityAndRangeComeFromOnePointCloud) {
    enable3d(true, true);
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    waitStopped();
    const auto sent = camera().sentBlocks();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 2u);
    const auto& intensity = sent[0].parts[0];
    const auto& range = sent[0].parts[1];
    EXPECT_EQ(intensity.part.partId, 1);
    EXPECT_EQ(intensity.part.pixelFormat, "Mono16");
    EXPECT_EQ(range.part.partId, 2);
    EXPECT_EQ(range.part.dataType, 5);
    ASSERT_EQ(intensity.data.size(), kPoints * 2);
    ASSERT_EQ(range.data.size(), kPoints * 12);
    for (std::size_t i = 0; i < kPoints; ++i) {
        const auto p = fakePoint(i, kWidth, 0);
        const std::uint16_t gray = static_cast<std::uint16_t>(intensity.data[2 * i] | intensity.data[2 * i + 1] << 8);
        ASSERT_EQ(gray, p.intensity) << i;
        float xyz[3];
        std::memcpy(xyz, range.data.data() + 12 * i, 12);
        ASSERT_EQ(xyz[0], static_cast<float>(p.x)) << i;
        ASSERT_EQ(xyz[1], static_cast<float>(p.y)) << i;
        ASSERT_EQ(xyz[2], static_cast<float>(p.z)) << i;
    }
    EXPECT_EQ(count("SetTriggerSoftware"), 1);
    int clouds = 0;
    for (const auto& call : FakeCorvane::instance().calls()) clouds += call.rfind("GetPointCloud", 0) == 0;
    EXPECT_EQ(clouds, 1);
}

TEST_F(StreamingTest, Rgb16MapsTheMeasuringVolume) {
    enable3d(false, true, "RGB16");
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    waitStopped();
    const auto sent = camera().sentBlocks();
    ASSERT_EQ(sent.size(), 1u);
    const auto& range = sent[0].parts.at(0);
    ASSERT_EQ(range.data.size(), kPoints * 6);
    // The fixture's volume: x from -160 to 160, y from -130.125 to 130.125, z from 350.5 to 540.5 mm.
    const auto step = [](double value, double low, double span) {
        const double s = std::trunc((value - low) / (span / 65535.0));
        return static_cast<std::uint16_t>(s < 0 ? 0 : (s > 65535 ? 65535 : s));
    };
    for (std::size_t i = 0; i < kPoints; ++i) {
        const auto p = fakePoint(i, kWidth, 0);
        std::uint16_t rgb[3];
        std::memcpy(rgb, range.data.data() + 6 * i, 6);
        if (p.z <= 0) {
            ASSERT_EQ(rgb[0] | rgb[1] | rgb[2], 0) << i;
            continue;
        }
        ASSERT_EQ(rgb[0], step(p.x, -160.0, 320.0)) << i;
        ASSERT_EQ(rgb[1], step(p.y, -130.125, 260.25)) << i;
        ASSERT_EQ(rgb[2], step(p.z, 350.5, 190.0)) << i;
    }
}

TEST_F(StreamingTest, TemperatureChunkIsSignExtendedBigEndian) {
    ASSERT_TRUE(camera().clientWriteInt("ChunkEnable", 1));
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    FakeCorvane::instance().setReadAnswer("GetTemperature", {0, "-5"});
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    // The next start waits until the single frame's acquisition has ended (a start before is answered busy).
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 1 && main().acquisitionStopped.load(); }));
    FakeCorvane::instance().setReadAnswer("GetTemperature", {-4, ""});
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 2; }));
    const auto sent = camera().sentBlocks();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& block : sent) {
        ASSERT_EQ(block.chunks.size(), 1u);
        EXPECT_EQ(block.chunks[0].id, 0xFFFFF0u);
        EXPECT_EQ(block.chunks[0].data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFB}));
    }
    EXPECT_EQ(main().temperature.load(), -5);
}

TEST_F(StreamingTest, SoftwareTriggerReleasesOneFrameEach) {
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerSource", "Software"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(blocks(), 0u);
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
        ASSERT_TRUE(waitUntil([&] { return blocks() == n; }));
    }
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    waitStopped();
    EXPECT_EQ(blocks(), 3u);
    EXPECT_EQ(count("SetTriggerSoftware"), 3);
}

// A multi-exposure trigger leaves the sensor at the last exposure time and gain of its lists, one refused part way at
// what it had set by then: the reads after it show that at once, though the bridge's clock stands still.
TEST_F(StreamingTest, ReadsAfterAMultiExposureTriggerShowWhatItLeft) {
    const auto readFloat = [&](const char* feature) {
        float value = 0.0f;
        return camera().clientReadFloat(feature, value) ? value : -1.0f;
    };
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 1));
    ASSERT_TRUE(camera().clientWriteInt("MultiExposureTime3", 15250));  // three exposures since the bridge went online
    ASSERT_TRUE(camera().clientWriteInt("MultiExposureGain3", 12));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    ASSERT_EQ(readFloat("ExposureTime"), 5000.0f);
    ASSERT_EQ(readFloat("Gain"), 3.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
    ASSERT_TRUE(waitUntil([&] { return blocks() == 1; }));
    EXPECT_EQ(readFloat("ExposureTime"), 15250.0f);
    EXPECT_EQ(readFloat("Gain"), 12.0f);

    // Refused after its first exposure: the camera has that one.
    auto& fake = FakeCorvane::instance();
    fake.setWriteResult("SetTriggerSoftware", -101);
    fake.setAfterWrite([](const std::string& text) {
        auto& sensor = FakeCorvane::instance();
        if (text == "SetTriggerSoftware")
            sensor.setDescriptor(withValue(sensor.descriptor(), "device:settings:exposuretime:current", "9000"));
    });
    const int triggers = count("SetTriggerSoftware");
    ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
    // A lost frame is triggered again: the second trigger comes once the first one's result was taken.
    ASSERT_TRUE(waitUntil([&] { return count("SetTriggerSoftware") >= triggers + 2; }));
    EXPECT_EQ(readFloat("ExposureTime"), 9000.0f);
    fake.setAfterWrite(nullptr);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    waitStopped();
}

int descriptorQueries() {
    int n = 0;
    for (const auto& call : FakeCorvane::instance().calls()) n += call == "ReadData GetXmlDescriptor 132000";
    return n;
}

// A client that reads ExposureTime after each frame of a free-running range acquisition (on the acquisition thread,
// between a frame's cloud and the next trigger). Without multi-exposure a trigger changes no value: no read fetches
// the descriptor. With it each trigger leaves the last exposure of its lists (3000): every read fetches and shows it.
TEST_F(StreamingTest, OnlyMultiExposureTriggersMakeTheReadsAfterThemFetchTheDescriptor) {
    constexpr std::size_t kFrames = 8;
    enable3d(false, true);
    for (const bool multiExposure : {false, true}) {
        SCOPED_TRACE(multiExposure ? "multi-exposure on" : "multi-exposure off");
        ASSERT_TRUE(camera().clientWriteInt("MultiExposure", multiExposure ? 1 : 0));
        ASSERT_TRUE(camera().clientWriteFloat("ExposureTime", 5000.0f));
        float exposure = 0.0f;
        ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));  // the copy holds the writes
        struct Read {
            bool fetched;
            float exposure;
        };
        struct Reads {
            std::mutex mutex;
            std::vector<Read> done;
        };
        // Shared with the hook, which the acquisition thread may still run when a failed check ends the test.
        const auto reads = std::make_shared<Reads>();
        FakeCorvane::instance().setAfterFrame([this, reads] {
            {
                std::lock_guard lock(reads->mutex);
                if (reads->done.size() >= kFrames) return;
            }
            const int queries = descriptorQueries();
            float value = -1.0f;
            camera().clientReadFloat("ExposureTime", value);
            const Read read{descriptorQueries() > queries, value};
            std::lock_guard lock(reads->mutex);
            reads->done.push_back(read);
        });
        ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(reads->mutex);
            return reads->done.size() >= kFrames;
        }));
        EXPECT_TRUE(camera().clientExecute("AcquisitionStop"));  // answered once the last frame's hook has run
        FakeCorvane::instance().setAfterFrame(nullptr);
        std::lock_guard lock(reads->mutex);
        ASSERT_EQ(reads->done.size(), kFrames);
        for (std::size_t f = 0; f < kFrames; ++f) {
            EXPECT_EQ(reads->done[f].fetched, multiExposure) << "the read after frame " << f;
            EXPECT_EQ(reads->done[f].exposure, multiExposure ? 3000.0f : 5000.0f) << "the read after frame " << f;
        }
    }
}

// A client's read of Gain on a thread of its own, its descriptor refresh held until released (at the latest when the
// object goes).
class HeldRead {
public:
    explicit HeldRead(RecordingCamera& camera) {
        refresh_.arm();
        reader_ = std::thread([&camera] {
            float ignored = 0.0f;
            camera.clientReadFloat("Gain", ignored);
        });
    }
    ~HeldRead() { release(); }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;
    bool waitHolding() { return refresh_.waitHolding(); }
    /// Lets the refresh go on and waits for the read's answer.
    void release() {
        refresh_.release();
        if (reader_.joinable()) reader_.join();
    }

private:
    QueryHold refresh_;
    std::thread reader_;
};

// A client that reads on a thread of its own after each frame, its refresh (held here) still under way when the next
// trigger runs. Without multi-exposure only writes make the reads fetch: a trigger during a refresh that began after
// the last write marks nothing, and the read after that frame answers from the copy.
TEST_F(StreamingTest, TriggersDuringRefreshesWithoutMultiExposureMakeNoFetchOnceTheWritesAreIn) {
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 0));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    float value = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("Gain", value));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(camera().clientWriteInt("LightBrightness", 20));  // the first read after it fetches
    for (std::size_t frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        if (frame == 2) harness_.setTicks(7000);  // the copy's age alone makes this read fetch
        HeldRead read(camera());
        ASSERT_TRUE(read.waitHolding());
        ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
        ASSERT_TRUE(waitUntil([&] { return blocks() == frame; }));
    }
    const int queries = descriptorQueries();
    ASSERT_TRUE(camera().clientReadFloat("Gain", value));
    EXPECT_EQ(descriptorQueries(), queries) << "the read after the second frame fetched the descriptor";
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
}

// A trigger right after multi-exposure was switched on, while a read that began after the switch is still storing
// the descriptor it fetched before the trigger (held here): the reads after the trigger show what it left.
TEST_F(StreamingTest, ATriggerMeetingTheSwitchToMultiExposureInFlightMarksTheCopyStale) {
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 0));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    float exposure = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));
    ASSERT_EQ(exposure, 5000.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 1));
    HeldRead read(camera());
    ASSERT_TRUE(read.waitHolding());
    ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
    ASSERT_TRUE(waitUntil([&] { return blocks() == 1; }));
    read.release();
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));
    EXPECT_EQ(exposure, 3000.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
}

// The sensor decides on multi-exposure when a trigger begins. A client that switches it off during a multi-exposure
// trigger and reads at once (the trigger at its first exposure then) gets a copy that says off; the trigger still
// leaves the last exposure of its lists, and the reads after it show that.
TEST_F(StreamingTest, MultiExposureSwitchedOffDuringItsTriggerStillMarksTheCopyStale) {
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 1));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    float exposure = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));  // the copy holds multi-exposure on
    ASSERT_EQ(exposure, 5000.0f);
    // Shared with the hook, which the acquisition thread runs inside the trigger.
    const auto during = std::make_shared<std::atomic<bool>>(false);
    auto& fake = FakeCorvane::instance();
    fake.setAfterWrite([this, during](const std::string& text) {
        if (text != "SetTriggerSoftware" || during->exchange(true)) return;
        auto& sensor = FakeCorvane::instance();
        sensor.setDescriptor(withValue(sensor.descriptor(), "device:settings:exposuretime:current", "1000"));
        float ignored = 0.0f;
        camera().clientWriteInt("MultiExposure", 0);
        camera().clientReadFloat("Gain", ignored);
        sensor.setDescriptor(withValue(sensor.descriptor(), "device:settings:exposuretime:current", "3000"));
    });
    struct Unhook {
        ~Unhook() { FakeCorvane::instance().setAfterWrite(nullptr); }
    } unhook;
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(camera().clientExecute("TriggerSoftware"));
    ASSERT_TRUE(waitUntil([&] { return blocks() == 1; }));
    ASSERT_TRUE(during->load());
    std::int64_t multiExposure = 1;
    ASSERT_TRUE(camera().clientReadInt("MultiExposure", multiExposure));
    EXPECT_EQ(multiExposure, 0);
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));
    EXPECT_EQ(exposure, 3000.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
}

// A trigger that begins while the sensor takes a switch to multi-exposure, before the bridge has counted the write:
// the copy says off as the trigger begins. A read after the write, during the trigger (at its first exposure then),
// gets a copy that says on; the reads after the trigger show the last exposure of its lists.
TEST_F(StreamingTest, ATriggerBegunAsTheSensorTookTheSwitchToMultiExposureMarksTheCopyStale) {
    enable3d(false, true);
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 0));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    float exposure = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));  // the copy holds multi-exposure off
    ASSERT_EQ(exposure, 5000.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    // Shared with the hooks, which the test's and the acquisition thread run.
    struct Steps {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<bool> triggered{false};
        bool inTrigger = false;
        bool released = false;
        bool waitFor(bool Steps::*step) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return this->*step; });
        }
        void set(bool Steps::*step) {
            {
                std::lock_guard lock(mutex);
                this->*step = true;
            }
            changed.notify_all();
        }
    };
    const auto steps = std::make_shared<Steps>();
    FakeCorvane::instance().setAfterWrite([this, steps](const std::string& text) {
        auto& sensor = FakeCorvane::instance();
        if (text == "SetMultiExposureEnabled=1") {
            main().SoftwareTriggerEvent.Set();  // a trigger now, the write not counted yet
            steps->waitFor(&Steps::inTrigger);
        } else if (text == "SetTriggerSoftware" && !steps->triggered.exchange(true)) {
            sensor.setDescriptor(withValue(sensor.descriptor(), "device:settings:exposuretime:current", "1000"));
            steps->set(&Steps::inTrigger);
            steps->waitFor(&Steps::released);
            sensor.setDescriptor(withValue(sensor.descriptor(), "device:settings:exposuretime:current", "3000"));
        }
    });
    struct Unhook {
        std::shared_ptr<Steps> steps;
        ~Unhook() {
            steps->set(&Steps::released);
            FakeCorvane::instance().setAfterWrite(nullptr);
        }
    } unhook{steps};
    ASSERT_TRUE(camera().clientWriteInt("MultiExposure", 1));
    ASSERT_TRUE(steps->waitFor(&Steps::inTrigger));
    float gain = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("Gain", gain));  // the copy now says on
    steps->set(&Steps::released);
    ASSERT_TRUE(waitUntil([&] { return blocks() == 1; }));
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));
    EXPECT_EQ(exposure, 3000.0f);
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
}

TEST_F(StreamingTest, StopBeforeStartLeavesNoTrace) {
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 1; }));
    EXPECT_EQ(blocks(), 1u);
}

TEST_F(StreamingTest, ClientDisconnectStopsAWaitingAcquisition) {
    enable3d(true, false);
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=1") == 1; }));
    camera().clientDisconnect();
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 1; }));
    EXPECT_EQ(blocks(), 0u);
    EXPECT_EQ(count("SetTriggerSoftware"), 0);
}

TEST_F(StreamingTest, LostFramesAreFetchedAgain) {
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    FakeCorvane::instance().scriptFrameResults({-6, -6});
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    waitStopped();
    EXPECT_EQ(blocks(), 1u);
    const auto out = harness_.out();
    std::size_t lost = 0;
    for (auto at = out.find("WARNING: Image is lost\n"); at != std::string::npos;
         at = out.find("WARNING: Image is lost\n", at + 1)) {
        ++lost;
    }
    EXPECT_EQ(lost, 2u);

    enable3d(true, false);
    FakeCorvane::instance().scriptFrameResults({-102});
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    ASSERT_TRUE(waitUntil([&] { return count("SetAcquisitionStart=0") == 2; }));
    EXPECT_EQ(blocks(), 2u);
    EXPECT_EQ(count("SetTriggerSoftware"), 2);
}

TEST_F(StreamingTest, DlpReadyFollowsTheProjectorUpdate) {
    auto& fake = FakeCorvane::instance();
    fake.setStatusWord(kStatusConnected | kStatusProjectorUpdating);
    ASSERT_TRUE(camera().clientWriteEnum("StackAcquisitionMode", "mode1"));
    std::this_thread::sleep_for(20ms);
    const auto dlp = [&] {
        int n = 0;
        for (const auto& e : camera().sentEvents()) n += e.id == kEventDlpReady;
        return n;
    };
    EXPECT_EQ(dlp(), 0);
    fake.setStatusWord(kStatusConnected);
    ASSERT_TRUE(waitUntil([&] { return dlp() == 1; }));
    EXPECT_FALSE(main().dlpReadyPending);
}

TEST_F(StreamingTest, LostSensorEndsTheWait) {
    FakeCorvane::instance().setStatusWord(0);
    ASSERT_TRUE(waitUntil([&] { return main().IsExitRequested(); }));
    EXPECT_TRUE(main().sensorLost);
    EXPECT_NE(harness_.out().find("Error: Connection to Lumetra 3D Sensor is lost\n"), std::string::npos);
}

// A point without a measurement keeps its z of -1, the z axis's invalid value: a pixel never measured (0, 0, -1),
// a point a filter took out with its x and y.
TEST(StreamPartsTest, Coord3DKeepsInvalidPoints) {
    const double xyz[9] = {1.5, -2.25, 400.125, 0.0, 0.0, -1.0, 12.5, -7.75, -1.0};
    float out[9] = {};
    ConvertToCoord3D(3, 1, xyz, out);
    EXPECT_EQ(std::vector<float>(out, out + 9),
              (std::vector<float>{1.5f, -2.25f, 400.125f, 0.0f, 0.0f, -1.0f, 12.5f, -7.75f, -1.0f}));
}

TEST(StreamPartsTest, Rgb16ClampsAndGuardsAZeroRange) {
    const double xyz[12] = {-500.0, 500.0, 1000.0, 0.0, 0.0, -1.0, 10.0, 10.0, 10.0, 10.0, 10.0, -1.0};
    std::uint16_t out[12] = {};
    ConvertToRgb16(4, 1, xyz, out, Rgb16Mapping{100.0, 100.0, -300.0, 200.0 / 65535.0, 200.0 / 65535.0, 0.0});
    EXPECT_EQ(out[0], 0);       // below the volume
    EXPECT_EQ(out[1], 65535);   // above the volume
    EXPECT_EQ(out[2], 0);       // zero measuring range in z
    EXPECT_EQ(out[3] | out[4] | out[5], 0);
    EXPECT_EQ(out[6], static_cast<std::uint16_t>(std::trunc(110.0 / (200.0 / 65535.0))));
    // A point a filter took out (z = -1, x and y kept) is all 0, as a pixel never measured.
    EXPECT_EQ(out[9] | out[10] | out[11], 0);
}

TEST(StreamPartsTest, FormatTablesAnswerZeroForUnknownNames) {
    EXPECT_EQ(PixelFormatBytes("Mono8"), 1);
    EXPECT_EQ(PixelFormatBytes("RGB16"), 6);
    EXPECT_EQ(PixelFormatBytes("Coord3D_ABC32f"), 12);
    EXPECT_EQ(PixelFormatDataType("Coord3D_ABC32f"), 5);
    EXPECT_EQ(PixelFormatDataType("Mono16"), 1);
    EXPECT_EQ(PixelFormatBytes("BayerRG8"), 0);
    EXPECT_EQ(PixelFormatDataType("BayerRG8"), 0);
}

}  // namespace
