// Tests of the feature writes, driven as a client would through the recording camera, with the fake sensor's
// command log as the oracle.
#include "Callbacks.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"
#include "HookHold.h"
#include "support/DecimalCommaLocale.h"
#include "support/Eventually.h"
#include "support/NonRegularFile.h"
#include "support/UnprivilegedChild.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;

// A bridge online with a client in control; each test starts with an empty command log.
class FeatureWriteFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCorvane::instance().reset(fixtureDescriptor());
        harness_.connectAndBuild();
        main().EnableConsoleDebug();
        camera().clientConnect();
        clearLogs();
    }
    void clearLogs() {
        settle();
        writesBefore_ = FakeCorvane::instance().writes().size();
        outBefore_ = harness_.out().size();
    }
    // Joins the auto exposure a write may have started, so its command is in the log.
    void settle() {
        std::lock_guard workers(main().workerMutex);
        if (main().autoExposureThread && main().autoExposureThread->joinable()) main().autoExposureThread->join();
    }
    static int descriptorQueries() {
        int count = 0;
        for (const auto& call : FakeCorvane::instance().calls()) count += call == "ReadData GetXmlDescriptor 132000";
        return count;
    }
    // A feature's value as a client reads it (integers and enumerations as numbers); NaN when the read fails.
    double read(const std::string& feature, bool isFloat) {
        if (isFloat) {
            float value = 0.0f;
            return camera().clientReadFloat(feature, value) ? value : std::nan("");
        }
        std::int64_t value = 0;
        return camera().clientReadInt(feature, value) ? static_cast<double>(value) : std::nan("");
    }
    std::vector<std::string> sent() {
        settle();
        const auto all = FakeCorvane::instance().writes();
        return {all.begin() + static_cast<std::ptrdiff_t>(writesBefore_), all.end()};
    }
    std::string debug() { return harness_.out().substr(outBefore_); }
    CMainClass& main() { return harness_.main(); }
    RecordingCamera& camera() { return harness_.camera(); }

    BridgeHarness harness_;
    std::size_t writesBefore_ = 0;
    std::size_t outBefore_ = 0;
};

struct WriteRow {
    const char* name;
    std::function<bool(RecordingCamera&)> write;
    std::vector<std::string> sent;
    std::string debug;
    std::string readBack;  ///< the feature that shows the value the sensor now has (none: empty)
    bool readsFloat = false;
    double shown = 0.0;
};

void PrintTo(const WriteRow& row, std::ostream* os) { *os << row.name; }

// The debug text without the lines of feature reads and descriptor refreshes.
std::string withoutReads(const std::string& text) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.rfind("Read ", 0) != 0 && line != "Updating Data" &&
            line.rfind("data has been updated", 0) != 0)
            kept += line + "\n";
    return kept;
}

std::function<bool(RecordingCamera&)> writeInt(std::string feature, std::int64_t value) {
    return [=](RecordingCamera& c) { return c.clientWriteInt(feature, value); };
}
std::function<bool(RecordingCamera&)> writeFloat(std::string feature, float value) {
    return [=](RecordingCamera& c) { return c.clientWriteFloat(feature, value); };
}
std::function<bool(RecordingCamera&)> writeEnum(std::string feature, std::string entry) {
    return [=](RecordingCamera& c) { return c.clientWriteEnum(feature, entry); };
}
std::function<bool(RecordingCamera&)> writeString(std::string feature, std::string text) {
    return [=](RecordingCamera& c) { return c.clientWriteString(feature, text); };
}

// Each write with what it sends and, where it changed the sensor, the value a read shows at once. The fixture's
// values differ from those written: 5000 us, gain 3, LED 16, mode 2, multi-exposure on with 3 stacks (set when the
// bridge went online), times 1000 to 5000 and gains 1 to 5.
std::vector<WriteRow> sensorRows() {
    std::vector<WriteRow> rows = {
        {"ExposureTime", writeFloat("ExposureTime", 1500.0f), {"SetExposureTime=1500.000000"},
         "Write ExposureTime = 1500\n", "ExposureTime", true, 1500.0},
        {"Gain", writeFloat("Gain", 7.0f), {"SetGain=7.000000"}, "Write Gain = 7\n", "Gain", true, 7.0},
        {"LightBrightness", writeInt("LightBrightness", 80), {"SetLEDPower=80"}, "Write LightBrightness = 80\n",
         "LightBrightness", false, 80.0},
        {"StackAcquisitionMode", writeEnum("StackAcquisitionMode", "mode3"), {"SetStackAcquisitionMode=3"},
         "Write StackAcquisitionMode = 3\n", "StackAcquisitionMode", false, 3.0},
        {"MultiExposure", writeInt("MultiExposure", 0), {"SetMultiExposureEnabled=0"}, "Write MultiExposure = 0\n",
         "MultiExposure", false, 0.0},
        {"MultiExposureNumber", writeInt("MultiExposureNumber", 5), {"SetMultiExposureNumber=5"},
         "Write MultiExposureNumber = 5\n", "MultiExposureNumber", false, 5.0},
        {"UnknownFeature", writeInt("PayloadSize", 7), {}, "WARNING: PayloadSize refused: the feature is read-only\n",
         "", false, 0.0},
        {"TriggerSelector", writeEnum("TriggerSelector", "FrameStart"), {}, "Write TriggerSelector = 0\n", "", false,
         0.0},
    };
    for (int n = 1; n <= 5; ++n) {
        const auto i = std::to_string(n);
        const std::string time = "MultiExposureTime" + i;
        const std::string gain = "MultiExposureGain" + i;
        rows.push_back({"", writeInt(time, 1000 * n + 7), {"Set" + time + "=" + std::to_string(1000 * n + 7)},
                        "Write " + time + " = " + std::to_string(1000 * n + 7) + "\n", time, false, 1000.0 * n + 7});
        rows.push_back({"", writeInt(gain, n + 10), {"Set" + gain + "=" + std::to_string(n + 10)},
                        "Write " + gain + " = " + std::to_string(n + 10) + "\n", gain, false, n + 10.0});
    }
    return rows;
}

class FeatureWriteRowTest : public FeatureWriteFixture, public ::testing::WithParamInterface<WriteRow> {};

// A write the sensor took reads back at once: the next read fetches the descriptor the command changed.
TEST_P(FeatureWriteRowTest, SendsTheCommandAndReadsBackAtOnce) {
    const auto& row = GetParam();
    // The projector keeps updating: no DLPReady comes to refresh anything behind a write's back. A read first, so
    // that nothing before the write has left the descriptor copy to be fetched again.
    FakeCorvane::instance().setStatusWord(FakeCorvane::instance().statusWord() | kStatusProjectorUpdating);
    ASSERT_FALSE(std::isnan(read("LightBrightness", false)));
    clearLogs();
    if (std::string(row.name) == "UnknownFeature") {
        // A feature the bridge has no handler for: only the debug line.
        EXPECT_TRUE(OnFeatureWrite(main(), "PayloadSize"));
        EXPECT_EQ(debug(), "Write PayloadSize\n");
    } else {
        ASSERT_TRUE(row.write(camera()));
        // A feature bounded through pMin and pMax has its bounds read first: only the write's own lines count here.
        EXPECT_EQ(withoutReads(debug()), row.debug);
    }
    EXPECT_EQ(sent(), row.sent);
    if (!row.readBack.empty()) {
        EXPECT_EQ(read(row.readBack, row.readsFloat), row.shown) << row.readBack;
    }
}

INSTANTIATE_TEST_SUITE_P(SensorParameters, FeatureWriteRowTest, ::testing::ValuesIn(sensorRows()));

TEST_F(FeatureWriteFixture, RefusedCommandWarnsAndFailsTheWrite) {
    FakeCorvane::instance().setWriteResult("SetGain=3.000000", -10);
    const auto before = main().descriptorCache.generation();
    // The client learns that the sensor did not take the value: an error, not a success.
    EXPECT_FALSE(camera().clientWriteFloat("Gain", 3.0f));
    EXPECT_EQ(debug(), "Write Gain = 3\nWARNING: Failed WriteData [SetGain=3.000000]. Error code -10\n");
    EXPECT_EQ(main().descriptorCache.generation(), before);
}

// Every write that sends a sensor command fails when the sensor refuses the command. A filter's command may have
// changed the sensor before it failed: a read right after shows what the sensor has.
struct RefusedRow {
    const char* name;
    std::function<bool(RecordingCamera&)> prepare;  ///< a write before the one refused
    std::function<bool(RecordingCamera&)> write;
    const char* refusedPrefix;
    const char* changed = nullptr;  ///< the descriptor element the refused command changed (none: nullptr)
    const char* to = nullptr;        ///< its text then
    const char* readBack = nullptr;  ///< the feature that shows it
    bool readsFloat = false;
    double shown = 0.0;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class RefusedCommandTest : public FeatureWriteFixture, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedCommandTest, FailsTheWrite) {
    const auto& row = GetParam();
    if (row.prepare) {
        ASSERT_TRUE(row.prepare(camera()));
    }
    if (row.readBack != nullptr) {
        ASSERT_FALSE(std::isnan(read(row.readBack, row.readsFloat)));  // the copy is fresh: the clock stands still
        FakeCorvane::instance().setAfterWrite([&row](const std::string& text) {
            auto& fake = FakeCorvane::instance();
            if (text.rfind(row.refusedPrefix, 0) == 0)
                fake.setDescriptor(withValue(fake.descriptor(), row.changed, row.to));
        });
    }
    clearLogs();
    FakeCorvane::instance().setWritePrefixResult(row.refusedPrefix, -12);
    EXPECT_FALSE(row.write(camera()));
    FakeCorvane::instance().setAfterWrite(nullptr);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].rfind(row.refusedPrefix, 0), 0u) << commands[0];
    if (row.readBack != nullptr) {
        EXPECT_EQ(read(row.readBack, row.readsFloat), row.shown) << row.readBack;
    }
    // Accepted, the same write succeeds.
    FakeCorvane::instance().setWritePrefixResult(row.refusedPrefix, 0);
    EXPECT_TRUE(row.write(camera()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedCommandTest,
    ::testing::Values(
        RefusedRow{"ExposureTime", nullptr, writeFloat("ExposureTime", 19000.0f), "SetExposureTime="},
        RefusedRow{"LightBrightness", nullptr, writeInt("LightBrightness", 200), "SetLEDPower="},
        RefusedRow{"StackAcquisitionMode", nullptr, writeEnum("StackAcquisitionMode", "mode1"),
                   "SetStackAcquisitionMode="},
        RefusedRow{"MultiExposure", nullptr, writeInt("MultiExposure", 1), "SetMultiExposureEnabled="},
        RefusedRow{"MultiExposureNumber", nullptr, writeInt("MultiExposureNumber", 5), "SetMultiExposureNumber="},
        RefusedRow{"MultiExposureTime3", nullptr, writeInt("MultiExposureTime3", 3000), "SetMultiExposureTime3="},
        RefusedRow{"MultiExposureGain2", nullptr, writeInt("MultiExposureGain2", 7), "SetMultiExposureGain2="},
        RefusedRow{"FilterMode", writeInt("FilterSelector", 1), writeInt("FilterMode", 1),
                   "SetSDKPhaseImagePrefilter=", "device:settings:stackfilter:filters:filter2:current", "1",
                   "FilterMode", false, 1.0},
        RefusedRow{"PropertyValue", writeInt("FilterSelector", 3), writeFloat("PropertyValue", 5.0f), "SetSDK",
                   "device:settings:pointcloudfilter:filters:filter1:filterproperty1:current", "7", "PropertyValue",
                   true, 7.0},
        RefusedRow{"ComponentEnable", writeEnum("ComponentSelector", "Range"), writeInt("ComponentEnable", 1),
                   "SetCameraMode="}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

TEST_F(FeatureWriteFixture, ValuesOutsideTheFeatureBoundsNeverReachTheSensor) {
    // The fixture's sensor: LED power 0 to 255, gain 0 to 18, multi-exposure number 2 to 5.
    EXPECT_FALSE(camera().clientWriteInt("LightBrightness", 256));
    EXPECT_FALSE(camera().clientWriteInt("LightBrightness", -1));
    EXPECT_FALSE(camera().clientWriteFloat("Gain", 1000.0f));
    EXPECT_FALSE(camera().clientWriteInt("MultiExposureNumber", 99));
    EXPECT_FALSE(camera().clientWriteInt("MultiExposureGain1", 19));
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", std::nanf("")));
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(camera().clientWriteInt("MultiExposure", 2));
    // Bounded through pMin and pMax: exposure 1000 to 20000 us for ExposureTime and the five multi-exposure times,
    // the selected filter property's own bounds for PropertyValue.
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", 999.0f));
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", 20001.0f));
    for (int n = 1; n <= 5; ++n) {
        const std::string name = "MultiExposureTime" + std::to_string(n);
        EXPECT_FALSE(camera().clientWriteInt(name, 999)) << name;
        EXPECT_FALSE(camera().clientWriteInt(name, 20001)) << name;
        EXPECT_FALSE(camera().clientWriteInt(name, -5)) << name;
    }
    for (std::int64_t filter = 0; filter < 6; ++filter) {
        ASSERT_TRUE(camera().clientWriteInt("FilterSelector", filter));
        float min = 0.0f;
        float max = 0.0f;
        ASSERT_TRUE(camera().clientReadFloat("PropertyValueMin", min));
        ASSERT_TRUE(camera().clientReadFloat("PropertyValueMax", max));
        EXPECT_FALSE(camera().clientWriteFloat("PropertyValue", max + 1.0f)) << "filter " << filter;
        EXPECT_FALSE(camera().clientWriteFloat("PropertyValue", min - 1.0f)) << "filter " << filter;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(camera().clientWriteInt("LightBrightness", 255));
    EXPECT_TRUE(camera().clientWriteFloat("ExposureTime", 20000.0f));
    EXPECT_TRUE(camera().clientWriteInt("MultiExposureTime2", 1000));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetLEDPower=255", "SetExposureTime=20000.000000",
                                                "SetMultiExposureTime2=1000"}));
}

TEST_F(FeatureWriteFixture, ValuesTheSensorWouldChangeAreRefused) {
    // The sensor holds exposure and gain in whole units: 4000.5 would read back as 4000, 2.5 as 2.
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", 4000.5f));
    EXPECT_FALSE(camera().clientWriteFloat("Gain", 2.5f));
    EXPECT_FALSE(camera().clientWriteFloat("Gain", 0.001f));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(camera().clientWriteFloat("ExposureTime", 4000.0f));
    EXPECT_TRUE(camera().clientWriteFloat("Gain", 2.0f));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetExposureTime=4000.000000", "SetGain=2.000000"}));
}

// The bounds of the exposure time and of a filter property are the sensor's, writable as described: a client's value
// would change nothing, so the write is refused (write-protect) with its warning, and the bound reads as before.
TEST_F(FeatureWriteFixture, BoundsTheSensorSetsRefuseAWriteAndSayWhy) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 3));  // the outlier filter: kernel size 3 to 21
    const struct {
        const char* feature;
        double bound;
    } bounds[] = {
        {"ExposureTimeMin", 1000.0}, {"ExposureTimeMax", 20000.0}, {"PropertyValueMin", 3.0},
        {"PropertyValueMax", 21.0}};
    for (const auto& b : bounds) {
        clearLogs();
        EXPECT_FALSE(camera().clientWriteFloat(b.feature, 100000.0f)) << b.feature;
        EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_WRITE_PROTECT) << b.feature;
        EXPECT_EQ(debug(), std::string("Write ") + b.feature + " = 100000\nWARNING: " + b.feature +
                               " refused: the sensor sets this bound\n");
        float shown = 0.0f;
        ASSERT_TRUE(camera().getFloatValue(b.feature, shown));  // what the device holds, before any read
        EXPECT_EQ(shown, b.bound) << b.feature;
        EXPECT_EQ(read(b.feature, true), b.bound) << b.feature;
        EXPECT_TRUE(sent().empty()) << b.feature;
    }
}

// Writes the bridge itself refuses: each is answered with its status and a warning that names it and why, and the
// feature reads as before.
TEST_F(FeatureWriteFixture, WritesTheBridgeRefusesSayWhy) {
    const struct {
        const char* feature;
        std::function<bool(RecordingCamera&)> write;
        const char* debug;
        std::function<bool(RecordingCamera&)> accepted;  ///< a write of the same feature that is taken
    } rows[] = {
        {"EventNotification", writeEnum("EventNotification", "Off"),
         "Write EventNotification = 0\nWARNING: EventNotification refused: the events are always sent\n",
         writeEnum("EventNotification", "On")},
        {"PathToMask", writeString("PathToMask", "missing.png"),
         "Write PathToMask = missing.png\nWARNING: PathToMask refused: missing.png is no readable .png file\n",
         writeString("PathToMask", "")},
        {"PixelFormat", writeEnum("PixelFormat", "Mono16"),  // the camera image's component is selected
         "Write PixelFormat = Mono16\nWARNING: PixelFormat refused: Mono16 is not offered for the selected "
         "component\n",
         writeEnum("PixelFormat", "Mono8")},
    };
    // What a client reads: strings as they are, other values as numbers.
    const auto shown = [&](const char* feature) {
        std::string text;
        if (camera().clientReadString(feature, text)) return text;
        std::int64_t value = 0;
        return camera().clientReadInt(feature, value) ? std::to_string(value) : std::string("(unreadable)");
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.feature);
        const std::string before = shown(row.feature);
        clearLogs();
        EXPECT_FALSE(row.write(camera()));
        EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(withoutReads(debug()), row.debug);
        EXPECT_EQ(shown(row.feature), before);
        EXPECT_TRUE(row.accepted(camera()));
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(FeatureWriteFixture, ImageGeometryIsTheStreams) {
    // A 64 x 48 region at 0, 0: other values are refused, the stream's are taken.
    EXPECT_FALSE(camera().clientWriteInt("Width", 100));
    EXPECT_FALSE(camera().clientWriteInt("Height", 10));
    EXPECT_FALSE(camera().clientWriteInt("OffsetX", 4));
    EXPECT_TRUE(camera().clientWriteInt("Width", 64));
    EXPECT_TRUE(camera().clientWriteInt("OffsetY", 0));
    std::int64_t width = 0;
    ASSERT_TRUE(camera().clientReadInt("Width", width));
    EXPECT_EQ(width, 64);
}

TEST(FeatureWriteStreamSizeTest, WidthAndHeightFollowThePartThatIsSent) {
    // The resize filter halves the 3D parts: the camera image is 64 x 48, intensity and range 32 x 24.
    std::string descriptor = withValue(fixtureDescriptor(), "device:settings:stackfilter:filters:filter1:current", "1");
    descriptor = withValue(descriptor, "device:settings:stackfilter:filters:filter1:filterproperty1:current", "2");
    FakeCorvane::instance().reset(descriptor);
    BridgeHarness harness;
    harness.connectAndBuild();
    RecordingCamera& client = harness.camera();
    client.clientConnect();
    const auto size = [&] {
        std::int64_t width = 0, height = 0;
        client.clientReadInt("Width", width);
        client.clientReadInt("Height", height);
        return std::pair{width, height};
    };
    EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{64, 48}));
    ASSERT_TRUE(client.clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(client.clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{32, 24}));
    EXPECT_EQ(client.payloadSize(), 32u * 24u * 12u);
    EXPECT_TRUE(client.clientWriteInt("Width", 32));
    EXPECT_FALSE(client.clientWriteInt("Width", 64));
    ASSERT_TRUE(client.clientWriteEnum("ComponentSelector", "CameraImage"));
    ASSERT_TRUE(client.clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{64, 48}));
}

TEST_F(FeatureWriteFixture, StackModeMarksDlpReadyEvenWhenRefused) {
    FakeCorvane::instance().setWritePrefixResult("SetStackAcquisitionMode", -12);
    main().dlpReadyPending = false;
    // Keep the projector busy so the status thread does not consume the mark before it is seen.
    FakeCorvane::instance().setStatusWord(kStatusConnected | kStatusProjectorUpdating);
    EXPECT_FALSE(camera().clientWriteEnum("StackAcquisitionMode", "mode4"));
    EXPECT_TRUE(main().dlpReadyPending);
    EXPECT_EQ(sent(), std::vector<std::string>{"SetStackAcquisitionMode=4"});
}

TEST_F(FeatureWriteFixture, FilterSelectionPicksTheFirstProperty) {
    const struct {
        std::int64_t filter;
        std::uint16_t propertySelector;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 6}, {5, 7}};
    for (const auto& row : rows) {
        main().propertyIndex = 2;
        ASSERT_TRUE(camera().clientWriteInt("FilterSelector", row.filter));
        EXPECT_EQ(main().filterSelector, row.filter);
        EXPECT_EQ(main().propertySelector, row.propertySelector);
        EXPECT_EQ(main().propertyIndex, 0);
    }
}

TEST_F(FeatureWriteFixture, PropertySelectionMapsToThePropertyIndex) {
    const std::uint16_t expected[10] = {0, 0, 0, 0, 1, 2, 0, 0, 1, 2};
    for (std::int64_t v = 0; v < 10; ++v) {
        ASSERT_TRUE(camera().clientWriteInt("PropertySelector", v));
        EXPECT_EQ(main().propertySelector, v);
        EXPECT_EQ(main().propertyIndex, expected[v]) << v;
    }
}

TEST_F(FeatureWriteFixture, SelectorsOutsideTheirTablesAreRefused) {
    const struct {
        const char* feature;
        std::int64_t good;
        std::int64_t bad;
    } rows[] = {{"FilterSelector", 5, 6},         {"PropertySelector", 4, 12},
                {"ComponentSelector", 2, 3},     {"Scan3dCoordinateSelector", 1, 3},
                {"ChunkSelector", 0, 10},        {"AcquisitionStatusSelector", 0, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.feature);
        camera().setIntValue(row.feature, row.good);
        EXPECT_TRUE(OnFeatureWrite(main(), row.feature));
        camera().setIntValue(row.feature, row.bad);
        EXPECT_FALSE(OnFeatureWrite(main(), row.feature));
        std::int64_t published = -1;
        camera().getIntValue(row.feature, published);
        EXPECT_EQ(published, row.good);
    }
    EXPECT_EQ(main().propertySelector, 4);
    EXPECT_EQ(main().propertyIndex, 1);
    EXPECT_EQ(main().filterSelector, 5);
    EXPECT_EQ(main().componentSelector, 2);
    EXPECT_EQ(main().coordinateSelector, 1);
}

TEST_F(FeatureWriteFixture, FilterModeSendsOnlyAChange) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 1));  // PhaseImagePrefilter, disabled
    const auto before = main().descriptorCache.generation();
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 0));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(main().descriptorCache.generation(), before);
    main().propertyIndex = 2;
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 1));
    EXPECT_EQ(sent(), std::vector<std::string>{"SetSDKPhaseImagePrefilter=1"});
    EXPECT_GT(main().descriptorCache.generation(), before);
    EXPECT_EQ(main().propertyIndex, 0);
}

// What a write compares is what the sensor has: a filter turned on and at once off again, with no read between the
// writes, is off, and so is read back.
TEST_F(FeatureWriteFixture, FilterModeBackAndForthReachesTheSensor) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 1));  // PhaseImagePrefilter, disabled
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 1));
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 0));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetSDKPhaseImagePrefilter=1", "SetSDKPhaseImagePrefilter=0"}));
    EXPECT_EQ(read("FilterMode", false), 0.0);
}

// Turning a filter on selects its first property: PropertySelector reads it, and PropertyValue writes it.
TEST_F(FeatureWriteFixture, AFilterTurnedOnShowsAndWritesItsFirstProperty) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 3));    // OutlierFilter, enabled
    ASSERT_TRUE(camera().clientWriteInt("PropertySelector", 4));  // its Threshold
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 0));
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 1));
    EXPECT_EQ(read("PropertySelector", false), 3.0);
    ASSERT_TRUE(camera().clientWriteFloat("PropertyValue", 7.0f));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetSDKOutlierFilter=0", "SetSDKOutlierFilter=1",
                                                "SetSDKOutlierFilterKernelSize=7.000000"}));
}

TEST_F(FeatureWriteFixture, ResizeFilterSwitchesThroughItsValue) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 0));  // ResizeFactor at 1: shown disabled
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 1));
    {
        std::lock_guard lock(main().stateMutex);
        main().descriptor.filters[0].enabled = true;
    }
    ASSERT_TRUE(camera().clientWriteInt("FilterMode", 0));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetSDKResizeFactorValue=2", "SetSDKResizeFactorValue=1"}));
}

TEST_F(FeatureWriteFixture, PropertyValueGoesToTheSelectedProperty) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 3));
    ASSERT_TRUE(camera().clientWriteInt("PropertySelector", 4));
    FakeCorvane::instance().setWritePrefixResult("SetSDKOutlierFilterThreshold", -12);
    const auto before = main().descriptorCache.generation();
    EXPECT_FALSE(camera().clientWriteFloat("PropertyValue", 0.25f));
    EXPECT_EQ(sent(), std::vector<std::string>{"SetSDKOutlierFilterThreshold=0.250000"});
    EXPECT_GT(main().descriptorCache.generation(), before);
    EXPECT_FLOAT_EQ(main().Descriptor().filters[3].properties[1].current, 0.02f);
}

// A host whose locale writes a decimal comma: float values still reach the sensor in the "C" form, the only one it
// takes. The locale is in force for the bridge's whole life, from before it starts to after it ends.
TEST(FeatureWriteLocaleTest, FloatValuesReachTheSensorInTheCFormUnderADecimalCommaLocale) {
    struct LocaleScope {
        const std::string previous = std::setlocale(LC_ALL, nullptr);
        ~LocaleScope() { std::setlocale(LC_ALL, previous.c_str()); }
    } locale;
    if (!iqs::test::UseDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << "no locale with a decimal comma";
    FakeCorvane::instance().reset(fixtureDescriptor());
    BridgeHarness harness;
    harness.connectAndBuild();
    harness.main().EnableConsoleDebug();
    harness.camera().clientConnect();
    const std::size_t before = FakeCorvane::instance().writes().size();
    const std::size_t outBefore = harness.out().size();
    EXPECT_TRUE(harness.camera().clientWriteFloat("ExposureTime", 1500.0f));
    ASSERT_TRUE(harness.camera().clientWriteInt("FilterSelector", 3));
    ASSERT_TRUE(harness.camera().clientWriteInt("PropertySelector", 4));
    EXPECT_TRUE(harness.camera().clientWriteFloat("PropertyValue", 0.25f));
    const auto all = FakeCorvane::instance().writes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"SetExposureTime=1500.000000", "SetSDKOutlierFilterThreshold=0.250000"}));
    EXPECT_NE(harness.out().find("Write PropertyValue = 0.25\n", outBefore), std::string::npos) << harness.out();
    harness.destroy();
}

// A value the sensor refuses (-12), such as a fraction for a whole-number filter property, is an invalid parameter
// to the client; any other failure of the command stays the generic error.
TEST_F(FeatureWriteFixture, AValueTheSensorRefusesIsAnInvalidParameter) {
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 0));  // ResizeFactor: its value is a whole number
    ASSERT_TRUE(camera().clientWriteInt("PropertySelector", 0));
    FakeCorvane::instance().setWritePrefixResult("SetSDKResizeFactorValue=", -12);
    EXPECT_FALSE(camera().clientWriteFloat("PropertyValue", 2.5f));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_INVALID_PARAMETER);
    FakeCorvane::instance().setWritePrefixResult("SetSDKResizeFactorValue=", -10);
    EXPECT_FALSE(camera().clientWriteFloat("PropertyValue", 2.0f));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ERROR);
    FakeCorvane::instance().setWritePrefixResult("SetExposureTime=", -12);
    EXPECT_FALSE(camera().clientWriteFloat("ExposureTime", 5000.0f));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_INVALID_PARAMETER);
    FakeCorvane::instance().setWritePrefixResult("SetSDKResizeFactorValue=", 0);
    EXPECT_TRUE(camera().clientWriteFloat("PropertyValue", 2.0f));
    EXPECT_EQ(camera().lastWriteStatus(), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetSDKResizeFactorValue=2.500000", "SetSDKResizeFactorValue=2.000000",
                                                "SetExposureTime=5000.000000", "SetSDKResizeFactorValue=2.000000"}));
}

// Writes the library refuses never reach a handler: the bridge still says why, naming the lock that holds.
TEST_F(FeatureWriteFixture, WritesTheLibraryRefusesAreLoggedWithTheReason) {
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 1));
    EXPECT_FALSE(camera().clientWriteEnum("ComponentSelector", "Range"));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 0));
    EXPECT_FALSE(camera().clientWriteInt("LightBrightness", 256));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(withoutReads(debug()), "Write TLParamsLocked\n"
                                     "WARNING: ComponentSelector refused: TLParamsLocked is set\n"
                                     "Write TLParamsLocked\n"
                                     "WARNING: LightBrightness refused: the value is outside the feature's range, "
                                     "steps or entries\n");
    EXPECT_TRUE(sent().empty());
}

// An acquisition holds TLParamsLocked at 1 until it has ended: the client's unlock is refused (access denied), the
// lock still reads 1, and the client's own lock is what remains once the acquisition has ended.
TEST_F(FeatureWriteFixture, UnlockingDuringAnAcquisitionIsRefused) {
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 1));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    clearLogs();
    EXPECT_FALSE(camera().clientWriteInt("TLParamsLocked", 0));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    std::int64_t locked = 0;
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 1);
    EXPECT_FALSE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(camera().lastWriteStatus(), GEV_STATUS_ACCESS_DENIED);
    // The write lines and warnings; the acquisition thread's own lines (its start time) come in between.
    std::string writes;
    std::istringstream lines(debug());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Write ", 0) == 0 || line.rfind("WARNING: ", 0) == 0) writes += line + "\n";
    EXPECT_EQ(writes, "Write TLParamsLocked\n"
                      "WARNING: TLParamsLocked=0 refused: an acquisition is running\n"
                      "WARNING: ComponentEnable refused: an acquisition is running\n");
    ASSERT_TRUE(camera().clientExecute("AcquisitionStop"));  // answered once the acquisition has ended
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 1);  // the client's own lock
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 0));
    ASSERT_TRUE(camera().clientReadInt("TLParamsLocked", locked));
    EXPECT_EQ(locked, 0);
    EXPECT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
}

// A command line goes to the sensor unchanged (cut to 127 characters) before the write is answered, and a read
// right after shows what it changed; a line the sensor refuses fails the write.
TEST_F(FeatureWriteFixture, AsciiCommandIsTakenBeforeTheWriteIsAnswered) {
    ASSERT_EQ(read("LightBrightness", false), 16.0);
    for (int power = 20; power < 70; ++power) {
        ASSERT_TRUE(camera().clientWriteString("AsciiCommand", "SetLEDPower=" + std::to_string(power)));
        EXPECT_EQ(FakeCorvane::instance().writes().back(), "SetLEDPower=" + std::to_string(power));
        EXPECT_EQ(read("LightBrightness", false), power) << "read right after the command line";
    }
    EXPECT_NE(debug().find("Write AsciiCommand = SetLEDPower=20\n"), std::string::npos);
    FakeCorvane::instance().setWritePrefixResult("AAAA", -1);
    EXPECT_FALSE(camera().clientWriteString("AsciiCommand", std::string(200, 'A')));
    EXPECT_EQ(FakeCorvane::instance().writes().back(), std::string(127, 'A'));
    EXPECT_NE(debug().find("WARNING: Failed WriteData [" + std::string(127, 'A') + "]. Error code -1\n"),
              std::string::npos);
}

// Writes that only choose what the bridge shows, or change its own state, send nothing and make no descriptor query:
// a client walking selectors costs what a read costs.
TEST_F(FeatureWriteFixture, SelectorAndViewWritesMakeNoDescriptorQuery) {
    ASSERT_EQ(read("LightBrightness", false), 16.0);
    const int queries = descriptorQueries();
    const struct {
        const char* feature;
        const char* entry;  // an enumeration's entry, else the integer value
        std::int64_t value;
        const char* shows;  // a feature the write selects, and the value it then reads
        double shown;
    } walk[] = {
        {"ComponentSelector", "Range", 0, "ComponentEnable", 0.0},
        {"PixelFormat", "RGB16", 0, "ComponentIDValue", 2.0},
        {"ComponentEnable", nullptr, 0, "ComponentEnable", 0.0},
        {"Scan3dCoordinateSelector", "CoordinateC", 0, "Scan3dInvalidDataFlag", 1.0},
        {"ChunkSelector", nullptr, 0, "ChunkEnable", 0.0},
        {"ChunkEnable", nullptr, 1, "ChunkEnable", 1.0},
        {"FilterSelector", nullptr, 3, "PropertySelector", 3.0},
        {"PropertySelector", nullptr, 4, "PropertySelector", 4.0},
        {"TriggerSelector", "FrameStart", 0, "TriggerMode", 0.0},
        {"TriggerMode", "On", 0, "TriggerMode", 1.0},
        {"TriggerSource", "Software", 0, "TriggerSource", 0.0},
        {"AcquisitionMode", "SingleFrame", 0, "AcquisitionMode", 2.0},
        {"AcquisitionStatusSelector", "FrameActive", 0, "AcquisitionStatus", 0.0},
    };
    for (const auto& w : walk) {
        const bool written = w.entry != nullptr ? camera().clientWriteEnum(w.feature, w.entry)
                                                : camera().clientWriteInt(w.feature, w.value);
        ASSERT_TRUE(written) << w.feature;
        EXPECT_EQ(read(w.shows, false), w.shown) << w.shows << " after " << w.feature;
        EXPECT_FALSE(std::isnan(read("PropertyValue", true))) << "after " << w.feature;
        EXPECT_FALSE(std::isnan(read("Scan3dCoordinateScale", true))) << "after " << w.feature;
        EXPECT_EQ(descriptorQueries(), queries) << "a write of " << w.feature << " made the sensor describe itself";
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(FeatureWriteFixture, AutoExposureEndsWithItsEventAlsoWhenRefused) {
    ASSERT_TRUE(camera().clientWriteEnum("ExposureAuto", "Off"));
    EXPECT_TRUE(sent().empty());
    FakeCorvane::instance().setWriteResult("SetAutoExposure", -30);
    ASSERT_TRUE(camera().clientWriteEnum("ExposureAuto", "Once"));
    ASSERT_TRUE(camera().clientWriteEnum("ExposureAuto", "Once"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetAutoExposure", "SetAutoExposure"}));
    int ends = 0;
    for (const auto& e : camera().sentEvents()) ends += e.id == kEventExposureAutoEnd;
    EXPECT_EQ(ends, 2);
    EXPECT_NE(debug().find("WARNING: Failed WriteData [SetAutoExposure]. Error code -30\n"), std::string::npos);
}

// A client's wait for a one-time auto exposure: ExposureAuto = Once, ExposureAuto read until it reads Off, then
// ExposureTime and Gain. While the sensor's run is under way (held here) ExposureAuto reads Once; from the moment
// the run has set exposure and gain it reads Off, also to a client the end event wakes, and the reads that follow
// show the run's values (the fake's dim scene: both at their maximum). A run the sensor refuses ends the same way,
// with the values the sensor kept.
TEST_F(FeatureWriteFixture, ExposureAutoReadsOnceUntilTheRunHasSetExposureAndGain) {
    struct Row {
        int result;
        double exposure;
        double gain;
    };
    for (const Row row : {Row{-30, 5000.0, 3.0}, Row{0, 20000.0, 18.0}}) {
        SCOPED_TRACE("auto exposure result " + std::to_string(row.result));
        FakeCorvane::instance().setWriteResult("SetAutoExposure", row.result);
        std::mutex eventMutex;
        std::vector<double> atEvent;  // ExposureAuto, ExposureTime and Gain as read by a client the event wakes
        // Last: the run released, its worker joined, the hook removed.
        struct OnExit {
            std::function<void()> run;
            ~OnExit() { run(); }
        } endRun{[this] {
            settle();
            camera().setEventHook(nullptr);
        }};
        WriteHold run("SetAutoExposure");
        run.arm();
        camera().setEventHook([&](const RecordedEvent& event) {
            if (event.id != kEventExposureAutoEnd) return;
            const std::vector<double> values{read("ExposureAuto", false), read("ExposureTime", true),
                                             read("Gain", true)};
            std::lock_guard lock(eventMutex);
            atEvent = values;
        });
        ASSERT_TRUE(camera().clientWriteEnum("ExposureAuto", "Once"));
        ASSERT_TRUE(run.waitHolding()) << "the auto exposure never reached the sensor";
        for (int poll = 0; poll < 3; ++poll)
            EXPECT_EQ(read("ExposureAuto", false), 1.0) << "while the run is under way";
        EXPECT_EQ(read("ExposureTime", true), 5000.0);
        run.release();
        EXPECT_TRUE(iqs::test::eventually([&] { return read("ExposureAuto", false) == 0.0; }))
            << "ExposureAuto never read Off";
        EXPECT_EQ(read("ExposureTime", true), row.exposure);
        EXPECT_EQ(read("Gain", true), row.gain);
        settle();
        std::lock_guard lock(eventMutex);
        EXPECT_EQ(atEvent, (std::vector<double>{0.0, row.exposure, row.gain}));
    }
}

// A run whose worker cannot start (the bridge's user may make no more threads) never began: the write is answered
// busy and says why, ExposureAuto reads Off, and a Once written once threads can be made again runs.
TEST(AutoExposureWorkerTest, AWorkerThatCannotStartLeavesExposureAutoOff) {
    const iqs::test::SharedScratch scratch;
    const iqs::test::ChildOutcome outcome = iqs::test::runUnprivileged(scratch.path(), [] {
        std::string found;
        FakeCorvane::instance().reset(fixtureDescriptor());
        BridgeHarness harness;
        harness.connectAndBuild();
        CMainClass& main = harness.main();
        RecordingCamera& camera = harness.camera();
        main.EnableConsoleDebug();
        camera.clientConnect();
        const auto exposureAuto = [&] {
            std::int64_t value = -1;
            camera.clientReadInt("ExposureAuto", value);
            return value;
        };
        const auto runs = [] {
            const auto writes = FakeCorvane::instance().writes();
            return std::count(writes.begin(), writes.end(), "SetAutoExposure");
        };
        rlimit threads{};
        ::getrlimit(RLIMIT_NPROC, &threads);
        const rlimit none{1, threads.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("RLIMIT_NPROC cannot be lowered");
        const bool written = camera.clientWriteEnum("ExposureAuto", "Once");
        const int status = camera.lastWriteStatus();
        ::setrlimit(RLIMIT_NPROC, &threads);
        if (written || status != GEV_STATUS_BUSY)
            found += "the write without a worker was answered " + std::to_string(status) + "\n";
        if (exposureAuto() != 0) found += "ExposureAuto reads Once without a run\n";
        if (harness.out().find("WARNING: ExposureAuto refused: the auto exposure could not start") ==
            std::string::npos)
            found += "no warning line in\n" + harness.out();
        if (runs() != 0) found += "an auto exposure was sent\n";
        if (!camera.clientWriteEnum("ExposureAuto", "Once")) found += "the next Once was refused\n";
        {
            std::lock_guard workers(main.workerMutex);
            if (main.autoExposureThread && main.autoExposureThread->joinable()) main.autoExposureThread->join();
        }
        if (runs() != 1) found += "the next Once ran no auto exposure\n";
        if (exposureAuto() != 0) found += "ExposureAuto reads Once after the next run\n";
        return found;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.report;
    EXPECT_EQ(outcome.report, "");
}

// The auto exposure sets exposure and gain in the sensor, also a run cut short by a failure: once its end event has
// gone out, a read shows what the sensor has now.
TEST_F(FeatureWriteFixture, ReadsAfterTheAutoExposureEndShowItsExposure) {
    for (const int result : {0, -6}) {
        SCOPED_TRACE("auto exposure result " + std::to_string(result));
        const float exposure = result == 0 ? 7000.0f : 9000.0f;
        ASSERT_FALSE(std::isnan(read("ExposureTime", true)));
        FakeCorvane::instance().setWriteResult("SetAutoExposure", result);
        FakeCorvane::instance().setAfterWrite([exposure](const std::string& text) {
            auto& fake = FakeCorvane::instance();
            if (text == "SetAutoExposure")
                fake.setDescriptor(withValue(fake.descriptor(), "device:settings:exposuretime:current",
                                             std::to_string(static_cast<int>(exposure))));
        });
        const auto ends = [&] {
            int count = 0;
            for (const auto& e : camera().sentEvents()) count += e.id == kEventExposureAutoEnd;
            return count;
        };
        const int before = ends();
        ASSERT_TRUE(camera().clientWriteEnum("ExposureAuto", "Once"));
        ASSERT_TRUE(iqs::test::eventually([&] { return ends() > before; })) << "no ExposureAutoEnd";
        EXPECT_EQ(read("ExposureTime", true), exposure);
        FakeCorvane::instance().setAfterWrite(nullptr);
    }
}

// A stack acquisition mode reads back at once; what the projector update changes in the sensor by its end is shown
// to the reads that DLPReady prompts.
TEST_F(FeatureWriteFixture, ReadsAfterDlpReadyShowWhatTheProjectorUpdateChanged) {
    auto& fake = FakeCorvane::instance();
    fake.setStatusWord(fake.statusWord() | kStatusProjectorUpdating);
    ASSERT_EQ(read("ExposureTimeMax", true), 20000.0);
    ASSERT_TRUE(camera().clientWriteEnum("StackAcquisitionMode", "mode3"));
    EXPECT_EQ(read("StackAcquisitionMode", false), 3.0);
    // The new mode's longest exposure applies once the projector holds its patterns.
    fake.setDescriptor(withValue(fake.descriptor(), "device:settings:exposuretime:max", "15000"));
    fake.setStatusWord(fake.statusWord() & ~kStatusProjectorUpdating);
    ASSERT_TRUE(iqs::test::eventually([&] {
        for (const auto& e : camera().sentEvents())
            if (e.id == kEventDlpReady) return true;
        return false;
    })) << "no DLPReady";
    EXPECT_EQ(read("ExposureTimeMax", true), 15000.0);
}

TEST_F(FeatureWriteFixture, ComponentEnableSwitchesTheCameraMode) {
    auto parts = [&] {
        std::vector<int> ids;
        for (const auto& p : camera().announcedParts()) ids.push_back(p.partId);
        return ids;
    };
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(parts(), std::vector<int>{2});
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Intensity"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(parts(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "CameraImage"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    EXPECT_EQ(parts(), std::vector<int>{0});
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetCameraMode=1", "SetCameraMode=1", "SetCameraMode=0"}));
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 0));
    EXPECT_EQ(parts(), std::vector<int>{0});
    EXPECT_FALSE(main().parts[2].enabled);
    bool removed = false;
    for (const auto& line : camera().log()) removed = removed || line.rfind("removePart({2,", 0) == 0;
    EXPECT_TRUE(removed);
}

TEST_F(FeatureWriteFixture, PixelFormatOnlyWhereTheComponentOffersIt) {
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteEnum("PixelFormat", "RGB16"));
    EXPECT_EQ(main().parts[2].record.pixelFormat, "RGB16");
    EXPECT_EQ(main().parts[2].record.dataType, 1);
    EXPECT_FALSE(camera().clientWriteEnum("PixelFormat", "Mono8"));
    EXPECT_EQ(main().parts[2].record.pixelFormat, "RGB16");
    std::int64_t published = 0;
    camera().getIntValue("PixelFormat", published);
    EXPECT_EQ(camera().getPixelFormatName(published), "RGB16");
    ASSERT_TRUE(camera().clientWriteEnum("PixelFormat", "Coord3D_ABC32f"));
    EXPECT_EQ(main().parts[2].record.dataType, 5);
    // A disabled part changes its format without being announced.
    for (const auto& p : camera().announcedParts()) EXPECT_NE(p.partId, 2);
}

TEST_F(FeatureWriteFixture, MaskPathMustNameAReadablePng) {
    { std::ofstream("mask.png") << "png"; }
    { std::ofstream("mask.bmp") << "bmp"; }
    std::string shown;
    ASSERT_TRUE(camera().clientWriteString("PathToMask", "mask.png"));
    EXPECT_EQ(main().maskPath, "mask.png");
    EXPECT_FALSE(camera().clientWriteString("PathToMask", "missing.png"));
    EXPECT_EQ(main().maskPath, "mask.png");
    ASSERT_TRUE(camera().clientReadString("PathToMask", shown));
    EXPECT_EQ(shown, "mask.png");
    EXPECT_FALSE(camera().clientWriteString("PathToMask", "mask.bmp"));
    EXPECT_EQ(main().maskPath, "mask.png");
    ASSERT_TRUE(camera().clientWriteString("PathToMask", ""));
    EXPECT_EQ(main().maskPath, "");
    EXPECT_TRUE(sent().empty());
}

// The mask path is checked without being opened: a FIFO, a folder or a device is refused at once.
TEST_F(FeatureWriteFixture, MaskPathThatIsNoRegularFileIsRefusedAtOnce) {
    using namespace iqs::test;
    for (const SpecialPath kind : {SpecialPath::Fifo, SpecialPath::Directory, SpecialPath::DevZeroLink}) {
        SCOPED_TRACE(specialPathName(kind));
        const std::string path = makeSpecialPath(kind, std::string(specialPathName(kind)) + ".png", 0);
        EXPECT_FALSE(callWithin<bool>([&] { return camera().clientWriteString("PathToMask", path); }, {path}));
        EXPECT_EQ(main().maskPath, "");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(FeatureWriteFixture, TemperatureChunkCountsOnce) {
    ASSERT_TRUE(camera().clientWriteInt("ChunkEnable", 1));
    ASSERT_TRUE(camera().clientWriteInt("ChunkEnable", 1));
    EXPECT_EQ(main().enabledChunkCount, 1);
    EXPECT_EQ(main().chunkPayloadSize, 4);
    ASSERT_TRUE(camera().clientWriteInt("ChunkEnable", 0));
    EXPECT_EQ(main().enabledChunkCount, 0);
    EXPECT_EQ(main().chunkPayloadSize, 0);
    std::vector<std::string> payloads;
    for (const auto& line : camera().log()) {
        if (line.rfind("setChunkPayload", 0) == 0) payloads.push_back(line);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"setChunkPayload(4, 1, 0)", "setChunkPayload(0, 0, 0)"}));
}

TEST_F(FeatureWriteFixture, AcquisitionAndTriggerStateFollowTheWrites) {
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "On"));
    ASSERT_TRUE(camera().clientWriteEnum("TriggerSource", "Software"));
    EXPECT_TRUE(main().triggerMode);
    EXPECT_EQ(main().triggerSource, 0);
    ASSERT_TRUE(camera().clientWriteEnum("TriggerMode", "Off"));
    EXPECT_FALSE(main().triggerMode);
    ASSERT_TRUE(camera().clientWriteEnum("AcquisitionMode", "SingleFrame"));
    EXPECT_EQ(main().acquisitionMode, 2);
    EXPECT_EQ(debug(),
              "Write TriggerMode = 1\nWrite TriggerSource = 0\nWrite TriggerMode = 0\nWrite AcquisitionMode = 2\n");
}

TEST_F(FeatureWriteFixture, ClientLockHoldsTheStreamSettingsUntilLifted) {
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 1));
    EXPECT_FALSE(camera().clientWriteEnum("ComponentSelector", "Range"));
    EXPECT_FALSE(camera().clientWriteInt("ChunkEnable", 1));
    EXPECT_FALSE(camera().clientWriteEnum("TriggerMode", "On"));
    EXPECT_TRUE(camera().clientWriteFloat("Gain", 4.0f));  // not a stream setting
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 0));
    EXPECT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    EXPECT_EQ(main().componentSelector, 2);
}

TEST_F(FeatureWriteFixture, DisconnectStopsAndUnlocks) {
    ASSERT_TRUE(camera().clientWriteInt("TLParamsLocked", 1));
    ASSERT_TRUE(camera().clientExecute("AcquisitionStart"));
    // The disconnect returns at once; the acquisition ends behind it.
    camera().clientDisconnect();
    ASSERT_TRUE(iqs::test::eventually([&] { return main().acquisitionStopped.load(); }));
    EXPECT_FALSE(main().acquisitionStopRequest);
    const auto all = FakeCorvane::instance().writes();
    EXPECT_EQ(std::count(all.begin(), all.end(), "SetAcquisitionStart=0"), 1);
    std::int64_t locked = 1;
    camera().getIntValue("TLParamsLocked", locked);
    EXPECT_EQ(locked, 0);
    EXPECT_NE(harness_.out().find("\nClient is disconnected\n"), std::string::npos);
    camera().clientConnect();
    EXPECT_TRUE(camera().clientWriteInt("ChunkEnable", 1));
}

}  // namespace
