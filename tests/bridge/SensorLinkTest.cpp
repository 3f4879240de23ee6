// Tests of the sensor link: every branch of the connect sequence against the fake sensor, the descriptor values
// and the debug file.
#include "CMainClass.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "corvane/CorvaneApi.h"

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"
#include "support/NonRegularFile.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;

const std::vector<std::string> kQueries = {
    "ReadData GetTemperature 100",        "ReadData GetMultiExposureTime1 100", "ReadData GetMultiExposureTime2 100",
    "ReadData GetMultiExposureTime3 100", "ReadData GetMultiExposureTime4 100", "ReadData GetMultiExposureTime5 100",
    "ReadData GetMultiExposureGain1 100", "ReadData GetMultiExposureGain2 100", "ReadData GetMultiExposureGain3 100",
    "ReadData GetMultiExposureGain4 100", "ReadData GetMultiExposureGain5 100",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ConnectCase {
    const char* name;
    int initialStatus;
    int loadResult;            // "SetLoadSdb"
    int downloadResult;        // "SetLoadSdbFromSensor"
    bool downloadLoads;        // the download sets the database bit
    std::vector<int> statusResults;
    int descriptorResult;      // "GetXmlDescriptor"
    bool badDescriptor;
    bool connected;            // the result
    std::vector<std::string> calls;
    std::string output;        // standard output after the first line
    std::string debug;         // debug lines (-d)
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

const std::string kHead = "Connect 10.0.0.5 32001 0";
const std::string kLoaded = "Lumetra 3D Sensor is connected\n";

std::vector<ConnectCase> connectCases() {
    const std::vector<std::string> describe = {"ReadData GetXmlDescriptor 132000"};
    return {
        {"DatabaseAlreadyLoaded", 0x03, 0, 0, true, {}, 0, false, true,
         concat(concat({kHead, "GetSensorStatus"}, describe), kQueries), kLoaded, ""},
        {"LoadsDatabaseFromProgramFolder", 0x01, 0, 0, true, {}, 0, false, true,
         concat(concat({kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
                        "GetSensorStatus"},
                       describe),
                kQueries),
         kLoaded, ""},
        {"DownloadsDatabaseAfterMissingFile", 0x01, -105, 0, true, {}, 0, false, true,
         concat(concat({kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
                        "WriteData SetLoadSdbFromSensor", "GetSensorStatus", "GetSensorStatus"},
                       describe),
                kQueries),
         kLoaded,
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"},
        {"DownloadsDatabaseAfterException", 0x01, -1000, 0, true, {}, 0, false, true,
         concat(concat({kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
                        "WriteData SetLoadSdbFromSensor", "GetSensorStatus", "GetSensorStatus"},
                       describe),
                kQueries),
         kLoaded,
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"},
        {"DownloadsDatabaseAfterStaleFile", 0x01, -106, 0, true, {}, 0, false, true,
         concat(concat({kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
                        "WriteData SetLoadSdbFromSensor", "GetSensorStatus", "GetSensorStatus"},
                       describe),
                kQueries),
         kLoaded,
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"},
        {"OtherLoadFailureEnds", 0x01, -12, 0, true, {}, 0, false, false,
         {kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb", "Disconnect"},
         "ERROR: Failed Loading SDB. Error code -12\n", "ERROR: Failed WriteData [SetLoadSdb]. Error code -12\n"},
        {"FailedDownloadEnds", 0x01, -105, -4, true, {}, 0, false, false,
         {kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
          "WriteData SetLoadSdbFromSensor", "Disconnect"},
         "ERROR: Failed loading SDB from Lumetra 3D Sensor\n",
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"
         "ERROR: Failed WriteData [SetLoadSdbFromSensor]. Error code -4\n"},
        {"DownloadWithoutDatabaseEnds", 0x01, -105, 0, false, {}, 0, false, false,
         {kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
          "WriteData SetLoadSdbFromSensor", "GetSensorStatus", "Disconnect"},
         "ERROR: Failed to load database from Lumetra 3D Sensor\n",
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"},
        {"FirstStatusFailureEnds", 0x03, 0, 0, true, {-4}, 0, false, false, {kHead, "GetSensorStatus", "Disconnect"},
         "ERROR: Failed reading SensorStatus. Error code -4\n", "WARNING: Failed GetSensorStatus. Error code -4\n"},
        // A failed status read after the load says why the bridge ends, not only in a debug line.
        {"StatusFailureAfterLoadEnds", 0x01, 0, 0, true, {0, -6}, 0, false, false,
         {kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb", "GetSensorStatus",
          "Disconnect"},
         "ERROR: Failed reading SensorStatus. Error code -6\nERROR: Failed to load database from Lumetra 3D Sensor\n",
         "WARNING: Failed GetSensorStatus. Error code -6\n"},
        {"StatusFailureAfterDownloadEnds", 0x01, -105, 0, true, {0, -7}, 0, false, false,
         {kHead, "GetSensorStatus", "WriteData SetSdbPath=/opt/pellwick/", "WriteData SetLoadSdb",
          "WriteData SetLoadSdbFromSensor", "GetSensorStatus", "Disconnect"},
         "ERROR: Failed reading SensorStatus. Error code -7\nERROR: Failed to load database from Lumetra 3D Sensor\n",
         "WARNING: The Sensor database is not available. Downloading it from the sensor.\n"
         "WARNING: It might take up to 10 minutes\n"
         "WARNING: Failed GetSensorStatus. Error code -7\n"},
        {"DescriptorQueryFailureEnds", 0x03, 0, 0, true, {}, -13, false, false,
         {kHead, "GetSensorStatus", "ReadData GetXmlDescriptor 132000", "Disconnect"},
         "ERROR: failed to read 3D Sensor settings. Error code -13\n", ""},
        {"UnreadableDescriptorEnds", 0x03, 0, 0, true, {}, 0, true, false,
         {kHead, "GetSensorStatus", "ReadData GetXmlDescriptor 132000", "Disconnect"},
         "ERROR: failed to parse 3D Sensor settings\n", "Failed to read the XML data\n"},
    };
}

class SensorLinkConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(SensorLinkConnectTest, FollowsTheConnectSequence) {
    const auto& c = GetParam();
    auto& fake = FakeCorvane::instance();
    fake.reset(c.badDescriptor ? std::string("<device><general>") : fixtureDescriptor());
    fake.setStatusWord(c.initialStatus);
    fake.setWriteResult("SetLoadSdb", c.loadResult);
    fake.setWriteResult("SetLoadSdbFromSensor", c.downloadResult);
    fake.setDownloadLoadsDatabase(c.downloadLoads);
    fake.scriptStatusResults(c.statusResults);
    if (c.descriptorResult != 0) fake.setReadAnswer("GetXmlDescriptor", {c.descriptorResult, ""});

    BridgeHarness harness;
    auto& main = harness.make();
    main.EnableConsoleDebug();
    const std::string before = harness.out();
    const bool connected = main.ConnectSensor("10.0.0.5", "bench-7");

    EXPECT_EQ(connected, c.connected);
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(fake.connected(), c.connected);
    EXPECT_EQ(main.sensorHandle != nullptr, c.connected);
    const std::string first = "Connecting to Lumetra 3D Sensor...Please wait!\n";
    const std::string out = harness.out().substr(before.size());
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    // Debug lines and messages interleave; remove the debug lines to compare the messages.
    std::string messages = out.substr(first.size());
    std::string debug;
    std::size_t start = 0;
    while (start < messages.size()) {
        const auto end = messages.find('\n', start) + 1;
        const std::string line = messages.substr(start, end - start);
        if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR: Failed WriteData", 0) == 0 ||
            line == "Failed to read the XML data\n") {
            debug += line;
            messages.erase(start, end - start);
        } else {
            start = end;
        }
    }
    EXPECT_EQ(messages, c.output);
    EXPECT_EQ(debug, c.debug);
}

INSTANTIATE_TEST_SUITE_P(Branches, SensorLinkConnectTest, ::testing::ValuesIn(connectCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class SensorLinkTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCorvane::instance().reset(fixtureDescriptor()); }
    BridgeHarness harness_;
};

TEST_F(SensorLinkTest, ConnectFailureReportsAndDisconnectsNothing) {
    FakeCorvane::instance().setConnectFails(true);
    auto& main = harness_.make();
    EXPECT_FALSE(main.ConnectSensor("10.0.0.9", ""));
    EXPECT_EQ(harness_.out(),
              "Connecting to Lumetra 3D Sensor...Please wait!\n"
              "ERROR: failed to connect to Lumetra 3D Sensor\nPlease check the IP address\n");
    EXPECT_EQ(FakeCorvane::instance().calls(), std::vector<std::string>{"Connect 10.0.0.9 32001 0"});
    harness_.destroy();
    EXPECT_EQ(FakeCorvane::instance().calls(), std::vector<std::string>{"Connect 10.0.0.9 32001 0"});
}

TEST_F(SensorLinkTest, ProgramPathWithoutFolderSendsEmptyPath) {
    harness_.environment.programPath = [] { return std::string("Pellwick"); };
    auto& main = harness_.make();
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", ""));
    EXPECT_EQ(FakeCorvane::instance().writes().front(), "SetSdbPath=");
}

TEST_F(SensorLinkTest, DescriptorValuesReachTheBridge) {
    auto& main = harness_.make();
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", "bench-7"));
    const auto d = main.Descriptor();
    EXPECT_EQ(main.userDefinedName, "bench-7");
    EXPECT_FLOAT_EQ(d.exposureTimeMin, 1000.0f);
    EXPECT_FLOAT_EQ(d.exposureTimeMax, 20000.0f);
    EXPECT_FLOAT_EQ(d.exposureTime, 5000.0f);
    EXPECT_EQ(d.gainMin, 0);
    EXPECT_EQ(d.gainMax, 18);
    EXPECT_EQ(d.gain, 3);
    EXPECT_EQ(d.orderNumber, "LM3D-0450");
    EXPECT_EQ(d.productVersion, "3.2");
    EXPECT_EQ(d.producer, "Lumetra GmbH");
    EXPECT_EQ(d.description, "Structured light 3D sensor");
    EXPECT_EQ(d.serialNumber, "20240009");
    EXPECT_EQ(d.macAddress, "00:1b:c5:0a:33:10");
    EXPECT_DOUBLE_EQ(d.workingRangeZStart, 350.5);
    EXPECT_DOUBLE_EQ(d.measuringRangeX, 320.0);
    EXPECT_DOUBLE_EQ(d.measuringRangeY, 260.25);
    EXPECT_DOUBLE_EQ(d.measuringRangeZ, 190.0);
    EXPECT_EQ(d.sensorWidth, 64);
    EXPECT_EQ(d.sensorHeight, 48);
    EXPECT_EQ(d.ledPower, 16);
    EXPECT_EQ(d.ledPowerMin, 0);
    EXPECT_EQ(d.ledPowerMax, 255);
    EXPECT_EQ(d.roiOffsetX, 0);
    EXPECT_EQ(d.roiOffsetY, 0);
    EXPECT_EQ(d.roiWidth, 64);
    EXPECT_EQ(d.roiHeight, 48);
    EXPECT_TRUE(d.multiExposureEnabled);
    EXPECT_EQ(d.multiExposureNumber, 4);
    EXPECT_EQ(d.multiExposureNumberMin, 2);
    EXPECT_EQ(d.multiExposureNumberMax, 5);
    EXPECT_EQ(d.stackAcquisitionModeCurrent, 2);
    EXPECT_EQ(d.stackAcquisitionModeMin, 1);
    EXPECT_EQ(d.stackAcquisitionModeMax, 4);

    const struct {
        const char* name;
        const char* command;
        bool enabled;
        std::vector<FilterProperty> properties;
    } filters[] = {
        {"ResizeFactor", "SetSDKResizeFactor", false, {{"ResizeFactorValue", "SetSDKResizeFactorValue", 1, 1, 16}}},
        {"PhaseImagePrefilter", "SetSDKPhaseImagePrefilter", false,
         {{"PhaseImagePrefilterKernelSize", "SetSDKPhaseImagePrefilterKernelSize", 3, 3, 18}}},
        {"ContrastComparisonFilter", "SetSDKContrastComparisonFilter", true,
         {{"ContrastComparisonFilterMinPhase", "SetSDKContrastComparisonFilterMinPhase", 0.15f, 0.01f, 0.2f}}},
        {"OutlierFilter", "SetSDKOutlierFilter", true,
         {{"OutlierFilterKernelSize", "SetSDKOutlierFilterKernelSize", 5, 3, 21},
          {"OutlierFilterThreshold", "SetSDKOutlierFilterThreshold", 0.02f, 0.01f, 1},
          {"OutlierFilterSubstitute", "SetSDKOutlierFilterSubstitute", 1, 0, 1}}},
        {"PMedianFilter", "SetSDKPMedianFilter", true,
         {{"PMedianFilterKernelSize", "SetSDKPMedianFilterKernelSize", 5, 1, 21}}},
        {"MSAL2Filter", "SetSDKMSAL2Filter", false,
         {{"MSAL2FilterKernelSize", "SetSDKMSAL2FilterKernelSize", 9, 3, 21},
          {"MSAL2FilterIteration", "SetSDKMSAL2FilterIteration", 3, 1, 3},
          {"MSAL2FilterReductionFactor", "SetSDKMSAL2FilterReductionFactor", 1, 1, 3}}},
    };
    for (std::size_t f = 0; f < std::size(filters); ++f) {
        SCOPED_TRACE(filters[f].name);
        const auto& record = d.filters[f];
        EXPECT_EQ(record.name, filters[f].name);
        EXPECT_EQ(record.command, filters[f].command);
        EXPECT_EQ(record.enabled, filters[f].enabled);
        for (std::size_t p = 0; p < filters[f].properties.size(); ++p) {
            const auto& expected = filters[f].properties[p];
            EXPECT_EQ(record.properties[p].name, expected.name);
            EXPECT_EQ(record.properties[p].command, expected.command);
            EXPECT_FLOAT_EQ(record.properties[p].current, expected.current);
            EXPECT_FLOAT_EQ(record.properties[p].min, expected.min);
            EXPECT_FLOAT_EQ(record.properties[p].max, expected.max);
        }
    }
    EXPECT_EQ(main.temperature.load(), 36);
    EXPECT_EQ(main.multiExposureTimes, (std::array<int, 5>{1000, 2000, 3000, 4000, 5000}));
    EXPECT_EQ(main.multiExposureGains, (std::array<int, 5>{1, 2, 3, 4, 5}));
}

TEST_F(SensorLinkTest, ResizeFactorShowsDisabledOnlyAtOne) {
    const std::string path = "device:settings:stackfilter:filters:filter1:filterproperty1:current";
    auto& main = harness_.make();
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", ""));
    EXPECT_FALSE(main.Descriptor().filters[0].enabled);
    ASSERT_TRUE(main.ParseSensorDescriptor(withValue(fixtureDescriptor(), path, "2.0")));
    EXPECT_TRUE(main.Descriptor().filters[0].enabled);
    const auto disabled = withValue(withValue(fixtureDescriptor(), path, "2.0"),
                                    "device:settings:stackfilter:filters:filter1:current", "0");
    ASSERT_TRUE(main.ParseSensorDescriptor(disabled));
    EXPECT_FALSE(main.Descriptor().filters[0].enabled);
}

TEST_F(SensorLinkTest, ReparseKeepsEarlierValuesWhenItFails) {
    auto& main = harness_.make();
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", ""));
    harness_.setTicks(9000);
    const auto text = withValue(without(fixtureDescriptor(), "device:settings:MultiExposureNumber:min"),
                                "device:settings:gain:current", "7");
    EXPECT_FALSE(main.ParseSensorDescriptor(text));
    EXPECT_EQ(main.Descriptor().gain, 3);
    EXPECT_EQ(main.descriptorCache.readTime(), 5000u);
    EXPECT_TRUE(main.ParseSensorDescriptor(withValue(fixtureDescriptor(), "device:settings:gain:current", "7")));
    EXPECT_EQ(main.Descriptor().gain, 7);
    EXPECT_EQ(main.descriptorCache.readTime(), 9000u);
}

TEST_F(SensorLinkTest, FailedQueryKeepsThePreviousValue) {
    auto& fake = FakeCorvane::instance();
    auto& main = harness_.make();
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", ""));
    fake.setReadAnswer("GetTemperature", {-4, ""});
    fake.setReadAnswer("GetMultiExposureGain2", {-10, ""});
    fake.setReadAnswer("GetMultiExposureTime1", {0, "no number"});
    ASSERT_TRUE(main.ParseSensorDescriptor(fixtureDescriptor()));
    EXPECT_EQ(main.temperature.load(), 36);
    EXPECT_EQ(main.multiExposureGains[1], 2);
    EXPECT_EQ(main.multiExposureTimes[0], 0);
}

TEST_F(SensorLinkTest, DebugFileGetsItsMarkersAndTheDebugLines) {
    auto& main = harness_.make();
    main.SetDebugFilePath("pellwick-debug.txt");
    {
        std::ofstream old("pellwick-debug.txt");
        old << "old content\n";
    }
    ASSERT_TRUE(main.ConnectSensor("10.0.0.5", ""));
    EXPECT_TRUE(main.debugFileOpen);
    main.Debug("Write Gain = 2\n");
    harness_.destroy();
    std::ifstream in("pellwick-debug.txt");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "///////////\n///////////\nWrite Gain = 2\n");
}

TEST_F(SensorLinkTest, UnopenableDebugFileFailsButKeepsTheSensor) {
    auto& main = harness_.make();
    main.SetDebugFilePath("missing-folder/debug.txt");
    EXPECT_FALSE(main.ConnectSensor("10.0.0.5", ""));
    EXPECT_TRUE(FakeCorvane::instance().connected());
    EXPECT_NE(harness_.out().find("Lumetra 3D Sensor is connected\nfailed to open the debug file\n"
                                  "ERROR: cannot open the debug file missing-folder/debug.txt (-f): No such file or "
                                  "directory\n"),
              std::string::npos)
        << harness_.out();
}

// A debug file that is no regular file is refused at once, without being opened.
class DebugFileKindTest : public SensorLinkTest, public ::testing::WithParamInterface<iqs::test::SpecialPath> {};

TEST_P(DebugFileKindTest, IsRefusedAtOnceButKeepsTheSensor) {
    using namespace iqs::test;
    const std::string path = makeSpecialPath(GetParam(), std::string("debug-") + specialPathName(GetParam()) + ".txt", 0);
    auto& main = harness_.make();
    main.SetDebugFilePath(path);
    EXPECT_FALSE(callWithin<bool>([&] { return main.ConnectSensor("10.0.0.5", ""); }, {path}));
    EXPECT_FALSE(main.debugFileOpen);
    EXPECT_TRUE(FakeCorvane::instance().connected());
    EXPECT_NE(harness_.out().find("failed to open the debug file\nERROR: cannot open the debug file " + path +
                                  " (-f): not a regular file\n"),
              std::string::npos)
        << harness_.out();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DebugFileKindTest,
                         ::testing::Values(iqs::test::SpecialPath::Fifo, iqs::test::SpecialPath::Directory,
                                           iqs::test::SpecialPath::DevZeroLink),
                         [](const auto& info) { return std::string(iqs::test::specialPathName(info.param)); });

// Every row of the value table must be present, not empty and (for numbers) a number.
class SensorDescriptorPathTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SensorDescriptorPathTest, MissingOrEmptyOrNotANumberFails) {
    SensorDescriptor values;
    std::string failure;
    ASSERT_TRUE(parseDescriptorValues(fixtureDescriptor(), values, failure));
    const SensorDescriptor before = values;
    EXPECT_FALSE(parseDescriptorValues(without(fixtureDescriptor(), GetParam()), values, failure));
    EXPECT_EQ(failure, GetParam());
    EXPECT_FALSE(parseDescriptorValues(withValue(fixtureDescriptor(), GetParam(), ""), values, failure));
    EXPECT_EQ(failure, GetParam());
    EXPECT_EQ(values.gain, before.gain);
}

INSTANTIATE_TEST_SUITE_P(Paths, SensorDescriptorPathTest,
                         ::testing::Values("device:settings:exposuretime:min", "device:general:mac",
                                           "device:general:hardwareversion:general",
                                           "device:general:pixel_y_max",
                                           "device:settings:MultiExposureNumber:min",
                                           "device:settings:pointcloudfilter:filters:filter3:filterproperty3:max",
                                           "device:settings:stackacquisitionmode:max"));

TEST(SensorDescriptorTest, NumbersTakeTheirLeadingPart) {
    EXPECT_EQ(leadingInteger("42abc"), 42);
    EXPECT_EQ(leadingInteger("  -7"), -7);
    EXPECT_EQ(leadingInteger("+5"), 5);
    EXPECT_EQ(leadingInteger("3.9"), 3);
    EXPECT_FALSE(leadingInteger("abc"));
    EXPECT_FALSE(leadingInteger(""));
    EXPECT_FALSE(leadingInteger("99999999999999999999"));
    EXPECT_DOUBLE_EQ(*leadingNumber("0.15mm"), 0.15);
    EXPECT_DOUBLE_EQ(*leadingNumber(" 1e3"), 1000.0);
    EXPECT_FALSE(leadingNumber("x1"));
    EXPECT_FALSE(leadingNumber("inf"));
}

TEST(SensorDescriptorTest, ValuesOutOfTheirFieldFail) {
    SensorDescriptor values;
    std::string failure;
    EXPECT_FALSE(parseDescriptorValues(withValue(fixtureDescriptor(), "device:general:pixel_x_max", "70000"),
                                       values, failure));
    EXPECT_EQ(failure, "device:general:pixel_x_max");
    EXPECT_FALSE(parseDescriptorValues(withValue(fixtureDescriptor(), "device:settings:gain:current", "high"),
                                       values, failure));
    EXPECT_EQ(failure, "device:settings:gain:current");
}

TEST(SensorDescriptorTest, FindXmlValueFollowsFirstChildren) {
    tinyxml2::XMLDocument document;
    document.Parse("<a><b>one</b><b>two</b><c/><d><e>x</e></d></a>");
    std::string out = "unchanged";
    EXPECT_TRUE(FindXmlValue(document, "a:b", out));
    EXPECT_EQ(out, "one");
    EXPECT_FALSE(FindXmlValue(document, "a:z", out));
    EXPECT_EQ(out, "one");
    EXPECT_FALSE(FindXmlValue(document, "a:c", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(FindXmlValue(document, "a:d:e", out));
    EXPECT_EQ(out, "x");
}

}  // namespace
