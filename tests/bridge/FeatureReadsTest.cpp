// Tests of the feature reads, driven as a client would through the recording camera: every row of the read table,
// the lazy descriptor refresh, and the stream size after a refresh.
#include "Callbacks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;

// Each test starts from a fake sensor reset to the fixture descriptor, then builds and connects
// the bridge and a client. Console debug is switched on so that tests can search harness_.out()
// for the refresh and warning lines.
class FeatureReadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCorvane::instance().reset(fixtureDescriptor());
        harness_.connectAndBuild();
        main().EnableConsoleDebug();
        camera().clientConnect();
    }
    // Counts descriptor fetches by matching the exact call text in the fake's call log; each match
    // adds a bool, so 1. Going online already makes fetches, so tests compare a count taken before
    // with one taken after, never an absolute number.
    int descriptorQueries() {
        int count = 0;
        for (const auto& call : FakeCorvane::instance().calls()) count += call == "ReadData GetXmlDescriptor 132000";
        return count;
    }
    CMainClass& main() { return harness_.main(); }
    RecordingCamera& camera() { return harness_.camera(); }
    BridgeHarness harness_;
};

// A table row: the feature a client reads and the value the fixture sensor should publish for it.
struct IntRead {
    const char* feature;
    std::int64_t value;
};
struct FloatRead {
    const char* feature;
    float value;
};

// The sensor's values as it has them once the bridge is online: MultiExposureNumber is the 3 the bridge set.
TEST_F(FeatureReadFixture, IntegerFeaturesPublishTheirValues) {
    // Values come from the fixture descriptor, except MultiExposureNumber, which is the 3 the
    // bridge sends on going online.
    const IntRead rows[] = {
        {"ComponentSelector", 0},  {"ComponentEnable", 1},     {"ComponentIDValue", 0},
        {"AcquisitionMode", 1},    {"AcquisitionStart", 0},    {"AcquisitionStop", 1},
        {"MultiExposure", 1},      {"MultiExposureNumber", 3}, {"MultiExposureTime1", 1000},
        {"MultiExposureTime5", 5000}, {"ExposureAuto", 0},     {"TriggerSelector", 0},
        {"TriggerMode", 0},        {"TriggerSource", 0},       {"StackAcquisitionMode", 2},
        {"AcquisitionStatusSelector", 0}, {"AcquisitionStatus", 0}, {"LightBrightness", 16},
        {"Scan3dCoordinateSelector", 0}, {"Scan3dInvalidDataFlag", 0}, {"Scan3dDistanceUnit", 0},
        {"Scan3dCoordinateSystem", 0}, {"ChunkSelector", 0},   {"ChunkEnable", 0},
        {"DeviceTemperature", 36}, {"EventNotification", 1},   {"FilterSelector", 0},
        {"FilterMode", 0},         {"PropertySelector", 0},    {"MultiExposureGain2", 2},
        {"MultiExposureGain5", 5},
    };
    for (const auto& row : rows) {
        // The -99 sentinel makes the check fail if a read reports success but never stores a
        // value.
        std::int64_t value = -99;
        // EXPECT rather than ASSERT, so one bad row does not hide the rows after it; the feature
        // name labels each failure.
        EXPECT_TRUE(camera().clientReadInt(row.feature, value)) << row.feature;
        EXPECT_EQ(value, row.value) << row.feature;
    }
}

TEST_F(FeatureReadFixture, FloatFeaturesPublishTheirValues) {
    const FloatRead rows[] = {
        {"ExposureTime", 5000.0f},   {"ExposureTimeMin", 1000.0f}, {"ExposureTimeMax", 20000.0f},
        {"Gain", 3.0f},              {"Scan3dCoordinateScale", 1.0f}, {"Scan3dCoordinateOffset", 0.0f},
        {"Scan3dInvalidDataValue", 0.0f}, {"Scan3dAxisMin", -160.0f}, {"Scan3dAxisMax", 160.0f},
        {"PropertyValue", 1.0f},     {"PropertyValueMin", 1.0f},  {"PropertyValueMax", 16.0f},
    };
    for (const auto& row : rows) {
        float value = -99.0f;
        EXPECT_TRUE(camera().clientReadFloat(row.feature, value)) << row.feature;
        EXPECT_FLOAT_EQ(value, row.value) << row.feature;
    }
}

// The selectors change which axis and which filter property the shared Scan3d and Property
// features show. CoordinateC carries flag 1, invalid value -1 and maximum 540.5. Filter 5 with
// property 8 reads a maximum of 3 and a current value of 3.
TEST_F(FeatureReadFixture, SelectedAxisAndPropertyAreShown) {
    ASSERT_TRUE(camera().clientWriteEnum("Scan3dCoordinateSelector", "CoordinateC"));
    std::int64_t flag = 0;
    float value = 0.0f;
    ASSERT_TRUE(camera().clientReadInt("Scan3dInvalidDataFlag", flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(camera().clientReadFloat("Scan3dInvalidDataValue", value));
    EXPECT_FLOAT_EQ(value, -1.0f);
    ASSERT_TRUE(camera().clientReadFloat("Scan3dAxisMax", value));
    EXPECT_FLOAT_EQ(value, 540.5f);
    ASSERT_TRUE(camera().clientWriteInt("FilterSelector", 5));
    ASSERT_TRUE(camera().clientWriteInt("PropertySelector", 8));
    ASSERT_TRUE(camera().clientReadFloat("PropertyValueMax", value));
    EXPECT_FLOAT_EQ(value, 3.0f);
    ASSERT_TRUE(camera().clientReadFloat("PropertyValue", value));
    EXPECT_FLOAT_EQ(value, 3.0f);
}

// For the Range component in RGB16, each axis scale is its span divided by 65535, and its offset
// is the span's lower end. For example, CoordinateA covers -160 to 160, so scale = 320/65535 and
// offset = -160.
TEST_F(FeatureReadFixture, Rgb16RangePublishesItsScaleAndOffset) {
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteEnum("PixelFormat", "RGB16"));
    const struct {
        const char* axis;
        float scale;
        float offset;
    } rows[] = {{"CoordinateA", 320.0f / 65535.0f, -160.0f},
                {"CoordinateB", 260.25f / 65535.0f, -130.125f},
                {"CoordinateC", 190.0f / 65535.0f, 350.5f}};
    for (const auto& row : rows) {
        ASSERT_TRUE(camera().clientWriteEnum("Scan3dCoordinateSelector", row.axis));
        float scale = 0.0f;
        float offset = 0.0f;
        ASSERT_TRUE(camera().clientReadFloat("Scan3dCoordinateScale", scale));
        ASSERT_TRUE(camera().clientReadFloat("Scan3dCoordinateOffset", offset));
        EXPECT_FLOAT_EQ(scale, row.scale) << row.axis;
        EXPECT_FLOAT_EQ(offset, row.offset) << row.axis;
    }
    // The -5 sentinel shows that the read really stored the 0 the RGB16 range publishes.
    float invalid = -5.0f;
    ASSERT_TRUE(camera().clientReadFloat("Scan3dInvalidDataValue", invalid));
    EXPECT_FLOAT_EQ(invalid, 0.0f);
}

// A command line written to AsciiCommand reads back as an empty string.
TEST_F(FeatureReadFixture, StringsAndPixelFormat) {
    std::string text = "x";
    ASSERT_TRUE(camera().clientWriteString("AsciiCommand", "GetTemperature"));
    ASSERT_TRUE(camera().clientReadString("AsciiCommand", text));
    EXPECT_EQ(text, "");
    std::int64_t format = 0;
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Intensity"));
    // PixelFormat reads as an integer code; getPixelFormatName turns it back into a name, so
    // Intensity's format can be compared as text.
    ASSERT_TRUE(camera().clientReadInt("PixelFormat", format));
    EXPECT_EQ(camera().getPixelFormatName(format), "Mono16");
}

// The descriptor copy is fetched again only when it is stale. A clock of 5500 leaves it fresh;
// 6001 makes it stale. A read that refreshes also resets the copy's age, so a second read right
// after fetches nothing.
TEST_F(FeatureReadFixture, DescriptorIsQueriedOnlyWhenStale) {
    // The commands the bridge sent on going online changed the sensor: the first read fetches what they set.
    const int built = descriptorQueries();
    std::int64_t value = 0;
    ASSERT_TRUE(camera().clientReadInt("MultiExposureNumber", value));
    EXPECT_EQ(value, 3);
    EXPECT_EQ(descriptorQueries(), built + 1);
    const int before = descriptorQueries();
    harness_.setTicks(5500);
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(descriptorQueries(), before);
    harness_.setTicks(6001);
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(descriptorQueries(), before + 1);
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(descriptorQueries(), before + 1);

    // An accepted write makes the next read fetch the sensor's own value at once.
    ASSERT_TRUE(camera().clientWriteFloat("ExposureTime", 1500.0f));
    float exposure = 0.0f;
    ASSERT_TRUE(camera().clientReadFloat("ExposureTime", exposure));
    // The accepted write marked the copy stale, so this read costs exactly one more fetch (before
    // + 2) and logs the Updating Data lines.
    EXPECT_EQ(descriptorQueries(), before + 2);
    EXPECT_FLOAT_EQ(exposure, 1500.0f);
    EXPECT_NE(harness_.out().find("\nUpdating Data\ndata has been updated [0]\n"), std::string::npos);
}

// A fetch that fails with -4 still clears the stale mark, so the next read does not retry at once.
// The failed fetch is retried only after the clock passes the age limit, while reads keep the old
// value of 16.
TEST_F(FeatureReadFixture, FailedQueryWaitsForTheAgeLimit) {
    const int before = descriptorQueries();
    FakeCorvane::instance().setReadAnswer("GetXmlDescriptor", {-4, ""});
    main().MarkDescriptorStale();
    std::int64_t value = 0;
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(value, 16);
    EXPECT_FALSE(main().descriptorCache.stale());
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(descriptorQueries(), before + 1);
    harness_.setTicks(6001);
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(descriptorQueries(), before + 2);
    EXPECT_NE(harness_.out().find("WARNING: Failed ReadData [GetXmlDescriptor]. Error code -4\n"), std::string::npos);
}

// With ledpower:min removed, the descriptor no longer parses. The refresh warns and the read still
// shows the previous 16.
TEST_F(FeatureReadFixture, BrokenDescriptorKeepsTheOldValues) {
    FakeCorvane::instance().setDescriptor(without(fixtureDescriptor(), "device:settings:ledpower:min"));
    main().MarkDescriptorStale();
    std::int64_t value = 0;
    ASSERT_TRUE(camera().clientReadInt("LightBrightness", value));
    EXPECT_EQ(value, 16);
    EXPECT_NE(harness_.out().find("WARNING: XML parser error\n"), std::string::npos);
}

// With Range enabled and the resize property set to 2, the refresh halves the part to 32 × 24. The
// payload size becomes 32 × 24 × 12 = 9216, and the camera is told the new size through
// setImageSize.
TEST_F(FeatureReadFixture, RefreshResizesTheStreamParts) {
    ASSERT_TRUE(camera().clientWriteEnum("ComponentSelector", "Range"));
    ASSERT_TRUE(camera().clientWriteInt("ComponentEnable", 1));
    const std::string path = "device:settings:stackfilter:filters:filter1:filterproperty1:current";
    FakeCorvane::instance().setDescriptor(withValue(fixtureDescriptor(), path, "2"));
    main().MarkDescriptorStale();
    std::int64_t value = 0;
    // The stale copy is refreshed by this read, and the stream parts are resized during that
    // refresh.
    ASSERT_TRUE(camera().clientReadInt("Width", value));
    const auto parts = camera().announcedParts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].width, 32);
    EXPECT_EQ(parts[0].height, 24);
    EXPECT_EQ(camera().payloadSize(), 32u * 24u * 12u);
    bool resized = false;
    // Scans the recording camera's call log for the resize call that the refresh made.
    for (const auto& line : camera().log()) resized = resized || line == "setImageSize(32, 24, 0)";
    EXPECT_TRUE(resized);
}

// Calls the read handler directly rather than through a client. An unknown feature is still
// reported as handled, and its only effect is the debug line.
TEST_F(FeatureReadFixture, ReadsOfUnknownFeaturesOnlyLog) {
    EXPECT_TRUE(OnFeatureRead(main(), "NoSuchFeature"));
    EXPECT_NE(harness_.out().find("Read NoSuchFeature\n"), std::string::npos);
}

}  // namespace
