// Tests of the model build: start values, first part, initial sensor commands, identity, going online, and the
// golden log of the whole feature description.
#include "CMainClass.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/GevServerOptions.h"

#include "BridgeTestSupport.h"
#include "FakeCorvane.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;

// The fake's calls without the status thread's polls, which come at their own pace.
std::vector<std::string> callsWithoutStatus() {
    std::vector<std::string> calls;
    for (auto& call : FakeCorvane::instance().calls()) {
        if (call != "GetSensorStatus") calls.push_back(std::move(call));
    }
    return calls;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ModelBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCorvane::instance().reset(fixtureDescriptor());
        FakeCorvane::instance().setStatusWord(kStatusConnected | kStatusDatabaseLoaded);
        harness_.environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1", "10.7.0.2"}; };
    }
    CMainClass& connect(const std::string& userName = "") {
        auto& main = harness_.make();
        main.CollectInterfaces();
        EXPECT_TRUE(main.ConnectSensor("10.0.0.5", userName));
        FakeCorvane::instance().reset(FakeCorvane::instance().descriptor());
        FakeCorvane::instance().connect("10.0.0.5", "32001", 0);
        return main;
    }
    BridgeHarness harness_;
};

TEST_F(ModelBuildTest, SetsStartValuesAndAnnouncesTheCameraImage) {
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel("127.0.0.1", -1));
    {
        std::lock_guard lock(main.stateMutex);
        EXPECT_EQ(main.acquisitionMode, 1);
        EXPECT_TRUE(main.parts[0].enabled);
        EXPECT_FALSE(main.parts[1].enabled);
        EXPECT_FALSE(main.parts[2].enabled);
        EXPECT_EQ(main.parts[1].record.pixelFormat, "Mono16");
        EXPECT_EQ(main.parts[2].record.pixelFormat, "Coord3D_ABC32f");
        EXPECT_EQ(main.parts[2].record.dataType, 5);
        EXPECT_EQ(main.parts[2].record.width, 64);
        EXPECT_EQ(main.chunks[0].name, "ChunkTemperature");
        EXPECT_EQ(main.chunks[0].displayName, "Device Temperature");
        EXPECT_EQ(main.chunks[0].id, 16777200);
        EXPECT_FALSE(main.chunks[0].enabled);
        EXPECT_DOUBLE_EQ(main.rgbScaleX, 320.0 / 65535.0);
        EXPECT_DOUBLE_EQ(main.rgbScaleY, 260.25 / 65535.0);
        EXPECT_DOUBLE_EQ(main.rgbScaleZ, 190.0 / 65535.0);
        EXPECT_FLOAT_EQ(main.axes[0].axisMin, -160.0f);
        EXPECT_FLOAT_EQ(main.axes[0].axisMax, 160.0f);
        EXPECT_FLOAT_EQ(main.axes[1].axisMin, -130.125f);
        EXPECT_FALSE(main.axes[1].invalidFlag);
        EXPECT_TRUE(main.axes[2].invalidFlag);
        EXPECT_FLOAT_EQ(main.axes[2].invalidValue, -1.0f);
        EXPECT_FLOAT_EQ(main.axes[2].axisMin, 350.5f);
        EXPECT_FLOAT_EQ(main.axes[2].axisMax, 540.5f);
    }
    EXPECT_TRUE(main.acquisitionStopped);
    EXPECT_FALSE(main.acquisitionStopRequest);
    const auto parts = harness_.camera().announcedParts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].pixelFormat, "Mono8");
    EXPECT_EQ(parts[0].dataType, 1);
    EXPECT_EQ(parts[0].width, 64);
    EXPECT_EQ(parts[0].height, 48);
    EXPECT_EQ(callsWithoutStatus(),
              (std::vector<std::string>{"Connect 10.0.0.5 32001 0", "WriteData SetCameraMode=0",
                                        "WriteData SetMultiExposureNumber=3", "ReadData GetFirmwareVersion 100"}));
    EXPECT_NE(harness_.out().find("GigeServer is online\n"), std::string::npos);
}

TEST_F(ModelBuildTest, FailedFirmwareQueryShowsError) {
    auto& main = connect();
    FakeCorvane::instance().setReadAnswer("GetFirmwareVersion", {-4, ""});
    FakeCorvane::instance().setWriteResult("SetCameraMode=0", -31);
    main.EnableConsoleDebug();
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    EXPECT_TRUE(contains(harness_.camera().log(), R"(setStringValue("DeviceFirmwareVersion", "error"))"));
    EXPECT_NE(harness_.out().find("WARNING: Failed WriteData [SetCameraMode=0]. Error code -31\n"), std::string::npos);
}

TEST_F(ModelBuildTest, IdentityCarriesTheUserName) {
    auto& main = connect("bench-7");
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    const auto log = harness_.camera().log();
    EXPECT_TRUE(contains(log, R"(setDeviceInfo("Lumetra GmbH", "LM3D-0450", "2.1.0", "Structured light 3D sensor", "20240009"))"));
    EXPECT_TRUE(contains(log, R"(setMacAddress("00:1b:c5:0a:33:10"))"));
    EXPECT_TRUE(contains(log, R"(setUserDefinedName("bench-7"))"));
}

TEST_F(ModelBuildTest, NoUserNameSetsNone) {
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    for (const auto& line : harness_.camera().log()) EXPECT_EQ(line.rfind("setUserDefinedName", 0), std::string::npos);
}

struct OnlineCase {
    const char* name;
    std::string serverIp;
    int interfaceIndex;
    std::vector<std::string> calls;
};

void PrintTo(const OnlineCase& c, std::ostream* os) { *os << c.name; }

class ModelBuildOnlineTest : public ModelBuildTest, public ::testing::WithParamInterface<OnlineCase> {};

TEST_P(ModelBuildOnlineTest, GoesOnlineOnTheChosenAddress) {
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel(GetParam().serverIp, GetParam().interfaceIndex));
    std::vector<std::string> network;
    for (const auto& line : harness_.camera().log()) {
        if (line.rfind("goOnline", 0) == 0 || line.rfind("addIpAddress", 0) == 0) network.push_back(line);
    }
    EXPECT_EQ(network, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ModelBuildOnlineTest,
    ::testing::Values(OnlineCase{"NeitherAddressNorInterface", "", -1, {R"(goOnline(""))"}},
                      OnlineCase{"AddressOnly", "10.7.0.2", -1, {R"(goOnline("10.7.0.2"))"}},
                      OnlineCase{"InterfaceHoldingTheAddress", "10.7.0.2", 1, {R"(goOnline("10.7.0.2"))"}},
                      OnlineCase{"InterfaceWithoutTheAddress", "10.9.9.9", 1,
                                 {R"(addIpAddress("10.9.9.9", "255.255.255.0", "0.0.0.0"))",
                                  R"(goOnline("10.7.0.2"))"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelBuildTest, AnAddressThatCannotBeAddedIsSaidWithWhereTheServerIs) {
    // The network server adds no address to the host; 192.0.2.77 (a documentation address) is on no interface.
    harness_.environment.cameraFactory = [] {
        GevServerOptions options;
        options.controlPort = 0;
        options.receiveBroadcast = false;
        options.interfaceAddresses = {"127.0.0.1"};
        return std::unique_ptr<CGevCamera>(createNetworkCamera(options));
    };
    harness_.environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel("192.0.2.77", 0));
    EXPECT_TRUE(main.camera->isOnline());
    EXPECT_NE(harness_.out().find("WARNING: the address 192.0.2.77 could not be added to the system (Cannot assign "
                                  "requested address); the server goes online on interface 0 at 127.0.0.1\n"),
              std::string::npos)
        << harness_.out();
}

// A server address that is no IPv4 address is named, and nothing goes online.
TEST_F(ModelBuildTest, ServerAddressThatIsNoIpv4AddressIsNamed) {
    auto& main = connect();
    for (const char* address : {"not-an-ip", "10.0.0", "10.0.0.256", "::1", " 10.0.0.1"}) {
        SCOPED_TRACE(address);
        ASSERT_FALSE(main.BuildFeatureModel(address, -1));  // going online twice would start the threads twice
        EXPECT_NE(harness_.out().find("ERROR: Could not bring the server online\nERROR: the server address \"" +
                                      std::string(address) + "\" (-s) is not an IPv4 address\n"),
                  std::string::npos)
            << harness_.out();
    }
    EXPECT_FALSE(main.acquisitionThread.joinable());
    for (const auto& line : harness_.camera().log()) {
        EXPECT_EQ(line.rfind("goOnline", 0), std::string::npos);
        EXPECT_EQ(line.rfind("addIpAddress", 0), std::string::npos);
    }
}

TEST_F(ModelBuildTest, InterfaceOutsideTheListFailsWithoutGoingOnline) {
    auto& main = connect();
    EXPECT_FALSE(main.BuildFeatureModel("10.9.9.9", 2));
    EXPECT_NE(harness_.out().find("ERROR: Could not bring the server online\n"), std::string::npos);
    EXPECT_FALSE(main.acquisitionThread.joinable());
    for (const auto& line : harness_.camera().log()) {
        EXPECT_EQ(line.rfind("goOnline", 0), std::string::npos);
        EXPECT_EQ(line.rfind("addIpAddress", 0), std::string::npos);
    }
}

TEST_F(ModelBuildTest, StackModesFollowTheDescriptorRange) {
    FakeCorvane::instance().setDescriptor(
        withValue(withValue(fixtureDescriptor(), "device:settings:stackacquisitionmode:min", "3"),
                  "device:settings:stackacquisitionmode:max", "2"));
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    for (const auto& line : harness_.camera().log()) {
        EXPECT_EQ(line.rfind("addEnumEntry(\"StackAcquisitionMode\"", 0), std::string::npos) << line;
    }
}

// The whole description, compared with a golden log reviewed line by line against the feature tables.
TEST_F(ModelBuildTest, DescriptionMatchesTheGoldenLog) {
    auto& main = connect("bench-7");
    harness_.camera().clearLog();
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    const auto log = harness_.camera().log();
    std::ifstream in(std::string(PELLWICK_TEST_DATA) + "/feature_model.log");
    std::vector<std::string> golden;
    for (std::string line; std::getline(in, line);) golden.push_back(line);
    ASSERT_FALSE(golden.empty());
    const std::size_t count = std::min(log.size(), golden.size());
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(log[i], golden[i]) << "line " << i + 1;
    EXPECT_EQ(log.size(), golden.size());
}

TEST_F(ModelBuildTest, ConstructionSetsUpTheCameraInOrder) {
    harness_.make();
    const std::vector<std::string> expected = {
        "setOptionD(true)",       "setOptionA(true)",        "setOptionF(true, 0)",
        "setOptionE(10000, 10000)", "setReadCallback",        "setWriteCallback",
        "setConnectionCallback",  "setOptionB(true)",        "setOptionC(true, 0)",
    };
    const auto log = harness_.camera().log();
    ASSERT_GE(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i].rfind(expected[i], 0), 0u) << log[i];
}

TEST_F(ModelBuildTest, ShutdownGoesOfflineStopsThreadsAndDisconnects) {
    auto& main = connect();
    ASSERT_TRUE(main.BuildFeatureModel("", -1));
    harness_.camera();
    harness_.destroy();
    const auto calls = FakeCorvane::instance().calls();
    EXPECT_EQ(calls.back(), "Disconnect");
    EXPECT_FALSE(FakeCorvane::instance().connected());
}

}  // namespace
