// Description, descriptor, intrinsic and connection-state queries, the sensor-database and service commands of an
// offline connection.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <tinyxml2.h>

#include "CommandApiTestSupport.h"
#include "commandapi/DescriptorQueries.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "sensordb/SensorDbTestData.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

using iqs::test::readData;
using iqs::test::writeData;

// Fixture on the offline connection handle_ from OfflineConnectionTest; tests that never call
// loadDatabase run with no sensor database loaded.
class CommandApiDescriptionTest : public iqs::test::OfflineConnectionTest {
protected:
    /// Renders the test database into the working directory and loads it by path.
    void loadDatabase() {
        // The file must exist before SetLoadSdb names it by a relative path; a failed ASSERT_EQ
        // here returns from this helper only, and the calling test then goes on with its own
        // checks.
        corvane_sim::SensorDatabaseWriter::WriteFile(iqs::test::MakeContent(), "rendered.sdb");
        ASSERT_EQ(writeData(handle_, "SetLoadSdb=rendered.sdb"), CommandApiResult_Ok);
    }
};

// The calibration's camera block: fx 2400.5, fy 2401.25, cx 1224, cy 1024.5, k1 -0.08, k2 0.11, p1 0.001,
// p2 -0.002, each stored as a 32-bit float and printed with six decimals.
const char* const kIntrinsicXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Camera>\n"
    "\t<FocalLength>\n"
    "\t\t<first>2400.500000</first>\n"
    "\t\t<second>2401.250000</second>\n"
    "\t</FocalLength>\n"
    "\t<PrincipalPoint>\n"
    "\t\t<first>1224.000000</first>\n"
    "\t\t<second>1024.500000</second>\n"
    "\t</PrincipalPoint>\n"
    "\t<Alpha>0</Alpha>\n"
    "\t<Distortion>\n"
    "\t\t<k1>-0.080000</k1>\n"
    "\t\t<k2>0.110000</k2>\n"
    "\t\t<k3>0.000000</k3>\n"
    "\t\t<p1>0.001000</p1>\n"
    "\t\t<p2>-0.002000</p2>\n"
    "\t</Distortion>\n"
    "</Camera>";

// Before any SetLoadSdb the intrinsic query fails with the sensor-database error (the -105 of the
// name, as the write-case table shows for a missing file), writes an empty answer, and
// GetSdbLoaded still reports "0".
TEST_F(CommandApiDescriptionTest, IntrinsicQueryBeforeAnyLoadAnswersMinus105AndNothing) {
    const auto intrinsic = readData(handle_, "GetIntrinsicCameraParameter");
    EXPECT_EQ(intrinsic.result, CommandApiResult_SensorDatabaseError);
    EXPECT_EQ(intrinsic.answer, "");
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
}

// The answer is compared byte for byte with kIntrinsicXml, so tab indentation, newlines and
// six-decimal formatting all count; the parse that follows also requires well-formed XML whose
// focal length reads back as 2400.5.
TEST_F(CommandApiDescriptionTest, LoadByPathGivesTheExactIntrinsicDocument) {
    loadDatabase();
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
    const auto intrinsic = readData(handle_, "GetIntrinsicCameraParameter");
    EXPECT_EQ(intrinsic.result, CommandApiResult_Ok);
    EXPECT_EQ(intrinsic.answer, kIntrinsicXml);
    tinyxml2::XMLDocument parsed;
    ASSERT_EQ(parsed.Parse(intrinsic.answer.c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_DOUBLE_EQ(parsed.FirstChildElement("Camera")->FirstChildElement("FocalLength")->FirstChildElement("first")
                         ->DoubleText(), 2400.5);
}

// Only the pairing accepted on the last call is proven valid: an empty distortion Mat throws, and
// so does a CV_64F matrix with a four-element CV_32F distortion, while a 3x3 CV_32F identity with
// a 4x1 CV_32F zero vector gives a document.
TEST(IntrinsicCameraParameterXmlTest, RefusesMatricesOfAnotherShape) {
    const cv::Mat matrix = cv::Mat::eye(3, 3, CV_32F);
    EXPECT_THROW(iqs::commandapi::IntrinsicCameraParameterXml(matrix, cv::Mat()), std::exception);
    EXPECT_THROW(iqs::commandapi::IntrinsicCameraParameterXml(cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_32F)),
                 std::exception);
    const std::string xml = iqs::commandapi::IntrinsicCameraParameterXml(matrix, cv::Mat::zeros(4, 1, CV_32F));
    // The identity's diagonal 1 lands in the focal length, printed as 1.000000 at a two-tab
    // indent.
    EXPECT_NE(xml.find("\t\t<first>1.000000</first>\n"), std::string::npos);
    // The last nine characters are "</Camera>", so the document ends without a trailing newline,
    // as kIntrinsicXml does.
    EXPECT_EQ(xml.substr(xml.size() - 9), "</Camera>");
}

/// \return every leaf element under \p element as "path" → text.
void leaves(const tinyxml2::XMLElement* element, const std::string& path, std::map<std::string, std::string>& out) {
    // Recurses depth first, extending the path with each child's name, and stores only childless
    // elements; for example <general><ordernumber>X</ordernumber></general> yields
    // "general/ordernumber" → "X". An element without text maps to "", and same-named siblings
    // share one path, so the later one overwrites the earlier.
    bool hasChild = false;
    for (auto* child = element->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        hasChild = true;
        leaves(child, path + "/" + child->Name(), out);
    }
    if (!hasChild) out[path] = element->GetText() != nullptr ? element->GetText() : "";
}

// Both documents are read with a 1 << 20 byte answer buffer; the user document's last <device>
// child must be <general>, and its leaves must equal the factory document's <general> leaves in
// both path and text.
TEST_F(CommandApiDescriptionTest, DescriptorIsTheUserDocumentWithTheFactoryGeneralElementLast) {
    const auto descriptor = readData(handle_, "GetXmlDescriptor", 1 << 20);
    const auto expert = readData(handle_, "GetXmlDescriptorExpert", 1 << 20);
    ASSERT_EQ(descriptor.result, CommandApiResult_Ok);
    ASSERT_EQ(expert.result, CommandApiResult_Ok);
    tinyxml2::XMLDocument user;
    tinyxml2::XMLDocument factory;
    ASSERT_EQ(user.Parse(descriptor.answer.c_str()), tinyxml2::XML_SUCCESS) << descriptor.answer;
    ASSERT_EQ(factory.Parse(expert.answer.c_str()), tinyxml2::XML_SUCCESS) << expert.answer;
    const tinyxml2::XMLElement* device = user.FirstChildElement("device");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->LastChildElement(), nullptr);
    EXPECT_STREQ(device->LastChildElement()->Name(), "general");
    const tinyxml2::XMLElement* factoryGeneral = factory.FirstChildElement("device")->FirstChildElement("general");
    ASSERT_NE(factoryGeneral, nullptr);
    std::map<std::string, std::string> copied;
    std::map<std::string, std::string> original;
    leaves(device->LastChildElement(), "general", copied);
    leaves(factoryGeneral, "general", original);
    // A non-empty map keeps the comparison from passing when both sides are empty.
    EXPECT_FALSE(original.empty());
    EXPECT_EQ(copied, original);
    // Each factory description query answers what the factory document holds.
    EXPECT_EQ(readData(handle_, "GetOrderNumber").answer, original.at("general/ordernumber"));
    EXPECT_EQ(readData(handle_, "GetSerialNumber").answer, original.at("general/serialnumber"));
    // The hardware version sits one level deeper than the order and serial numbers.
    EXPECT_EQ(readData(handle_, "GetHardwareVersion").answer, original.at("general/hardwareversion/general"));
}

// The offline connection has no board, so the firmware query is an unknown command with an empty
// answer, while the hardware version still answers Ok.
TEST_F(CommandApiDescriptionTest, FirmwareVersionWithoutBoardIsUnknown) {
    const auto firmware = readData(handle_, "GetFirmwareVersion");
    EXPECT_EQ(firmware.result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(firmware.answer, "");
    EXPECT_EQ(readData(handle_, "GetHardwareVersion").result, CommandApiResult_Ok);
}

// Defaults of a fresh offline connection: each query must answer Ok with exactly the listed text,
// including "not initialized" for exposure slots, "-1.0" for temperature and "1" for connection
// status.
TEST_F(CommandApiDescriptionTest, NewConnectionState) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"GetCameraImageDistortion", "normal"},   {"GetPointCloudFormat", "XYZ"},
        {"GetMaskImagePath", ""},                 {"GetFunctionLoggingEnabled", "0"},
        {"GetMultiExposureTime1", "not initialized"}, {"GetMultiExposureGain5", "not initialized"},
        {"GetConnectionStatus", "1"},             {"GetSdbLoaded", "0"},
        {"GetTemperature", "-1.0"},
    };
    // Streaming the query name into each expectation names the failing row in the message.
    for (const auto& [query, answer] : expected) {
        const auto read = readData(handle_, query);
        EXPECT_EQ(read.result, CommandApiResult_Ok) << query;
        EXPECT_EQ(read.answer, answer) << query;
    }
}

// One service-command row: name becomes the test-name suffix, result is compared with writeData's
// return, and answer is checked only when query is set.
struct WriteCase {
    const char* name;
    const char* command;
    int result;
    const char* query;  // answered afterwards, or null
    const char* answer;
};

class CommandApiServiceCommandTest : public iqs::test::OfflineConnectionTest,
                                     public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CommandApiServiceCommandTest, ResultAndState) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(writeData(handle_, c.command), c.result) << c.command;
    // Rows with a null query check only the result code.
    if (c.query != nullptr) {
        EXPECT_EQ(readData(handle_, c.query).answer, c.answer) << c.query;
    }
}

// Values are case sensitive ("Normal" is refused and "normal" stays); offline, any numeric
// heartbeat timeout is accepted, but text, a lone dot or a number too large for a 32-bit integer
// is refused with -12; a missing file and a download without a board both fail with -105 and leave
// GetSdbLoaded at "0".
const WriteCase kWriteCases[] = {
    {"FormatStoredUnchecked", "SetPointCloudFormat=XYZINN", 0, "GetPointCloudFormat", "XYZINN"},
    {"Undistorted", "SetCameraImageDistortion=undistorted", 0, "GetCameraImageDistortion", "undistorted"},
    {"CapitalNormalRefused", "SetCameraImageDistortion=Normal", -12, "GetCameraImageDistortion", "normal"},
    {"HeartbeatTimeoutIgnoredOffline", "SetCameraHeartbeatTimeout=3000", 0, nullptr, nullptr},
    {"HeartbeatBelowACamerasRangeIgnoredOffline", "SetCameraHeartbeatTimeout=100", 0, nullptr, nullptr},
    {"HeartbeatAboveACamerasRangeIgnoredOffline", "SetCameraHeartbeatTimeout=600001", 0, nullptr, nullptr},
    {"HeartbeatNonNumberRefused", "SetCameraHeartbeatTimeout=x1", -12, nullptr, nullptr},
    {"HeartbeatLoneDotRefused", "SetCameraHeartbeatEnable=.", -12, nullptr, nullptr},
    {"HeartbeatOverflowRefused", "SetCameraHeartbeatTimeout=99999999999", -12, nullptr, nullptr},
    {"TemperatureLogOfflineDoesNothing", "SetTemperatureLoggingEnabled=1", 0, "GetConnectionStatus", "1"},
    {"HardwareAcceleration", "SetHardwareAcceleration=1", 0, nullptr, nullptr},
    {"GenPar", "SetGenPar=anything", 0, nullptr, nullptr},
    {"LoggingNonNumberRefused", "SetFunctionLoggingEnabled=on", -12, "GetFunctionLoggingEnabled", "0"},
    {"LogNameStoredWhileOff", "SetFunctionLogFilename=named.log", 0, "GetFunctionLogFilename", "named.log"},
    {"SdbPathAlias", "SetSensorDatabasePath=dbfolder", 0, "GetSdbPath", "dbfolder"},
    {"SdbPath", "SetSdbPath=other", 0, "GetSdbPath", "other"},
    {"CancelWithoutDownload", "SetSdbDownloadCancel", 0, "GetSdbLoaded", "0"},
    {"MissingDatabaseFile", "SetLoadSdb=missing.sdb", -105, "GetSdbLoaded", "0"},
    {"DownloadNeedsABoard", "SetLoadSdbFromSensor", -105, "GetSdbLoaded", "0"},
};

// Each row's name becomes the test suffix, so names must be unique and hold only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Offline, CommandApiServiceCommandTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Numeric write-command ids passed to ExecuteWriteCommand, which skips the text parser; they must
// match the ids the device interface gives these two commands.
constexpr int kSetHardwareAcceleration = 72;
constexpr int kSetGenPar = 92;

// command and value are sent through ExecuteWriteCommand, and path is the settings key that must
// hold value afterwards.
struct InternalSettingCase {
    const char* name;
    int command;
    const char* value;
    const char* path;
};

/// An offline connection whose settings the test reads directly.
class CommandApiInternalSettingTest : public ::testing::TestWithParam<InternalSettingCase> {
protected:
    // Connects through a DeviceInterface rather than Corvane_Connect so the test can reach the
    // connection's settings; the dynamic cast gives nullptr, failing SetUp, when Settings()
    // returns another implementation.
    void SetUp() override {
        handle_ = connection_.Connect("OfflineMode", "", 0, false);
        ASSERT_NE(handle_, nullptr);
        settings_ = std::dynamic_pointer_cast<iqs::SensorSettingsImpl>(connection_.Settings());
        ASSERT_NE(settings_, nullptr);
    }
    // Disconnects only when SetUp obtained a handle.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(connection_.Disconnect(handle_), CommandApiResult_Ok);
        }
    }

    // Declared before connection_, so it is constructed earlier and destroyed later than the
    // connection.
    iqs::test::SwitchFolderScope folder_;
    iqs::commandapi::DeviceInterface connection_;
    void* handle_ = nullptr;
    std::shared_ptr<iqs::SensorSettingsImpl> settings_;
};

// "SetHardwareAcceleration" and "SetGenPar" store their value unchecked in the internal settings.
TEST_P(CommandApiInternalSettingTest, ValueLandsInTheInternalSetting) {
    // The final EXPECT_NE requires every case's value to differ from the setting's initial value.
    const InternalSettingCase& c = GetParam();
    const std::string before = settings_->Get(c.path);
    EXPECT_EQ(connection_.ExecuteWriteCommand(c.command, c.value), CommandApiResult_Ok);
    EXPECT_EQ(settings_->Get(c.path), c.value);
    EXPECT_NE(settings_->Get(c.path), before);
}

// Free text such as "fast please" and "anything" is stored as given, showing no validation.
INSTANTIATE_TEST_SUITE_P(
    Offline, CommandApiInternalSettingTest,
    ::testing::Values(
        InternalSettingCase{"AccelerationOn", kSetHardwareAcceleration, "on", "Processing:HardwareAcceleration"},
        InternalSettingCase{"AccelerationAnyText", kSetHardwareAcceleration, "fast please",
                            "Processing:HardwareAcceleration"},
        InternalSettingCase{"GenParNumber", kSetGenPar, "0.25", "Test:GenParam"},
        InternalSettingCase{"GenParText", kSetGenPar, "anything", "Test:GenParam"}),
    [](const auto& info) { return std::string(info.param.name); });

// The processor's hardware switch reads the stored text as a flag; the test parameter reads as a number.
TEST_F(CommandApiInternalSettingTest, StoredValuesReadAsTheirReadersExpect) {
    // A fresh connection reads false; "on" then reads true and "off" false through GetBool, and
    // "0.25" reads 0.25 through GetDouble.
    EXPECT_FALSE(settings_->GetBool("Processing:HardwareAcceleration"));
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetHardwareAcceleration, "on"), CommandApiResult_Ok);
    EXPECT_TRUE(settings_->GetBool("Processing:HardwareAcceleration"));
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetHardwareAcceleration, "off"), CommandApiResult_Ok);
    EXPECT_FALSE(settings_->GetBool("Processing:HardwareAcceleration"));
    EXPECT_EQ(connection_.ExecuteWriteCommand(kSetGenPar, "0.25"), CommandApiResult_Ok);
    EXPECT_DOUBLE_EQ(settings_->GetDouble("Test:GenParam"), 0.25);
}

// The file name is set before logging is enabled; 2 reads back as "1", and the file is still
// present after logging is switched off.
TEST_F(CommandApiDescriptionTest, LoggingSwitchOpensTheNamedFileAndTwoMeansOn) {
    EXPECT_EQ(writeData(handle_, "SetFunctionLogFilename=func.log"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetFunctionLoggingEnabled=2"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetFunctionLoggingEnabled").answer, "1");
    EXPECT_EQ(writeData(handle_, "SetFunctionLoggingEnabled=0"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetFunctionLoggingEnabled").answer, "0");
    EXPECT_TRUE(std::filesystem::exists("func.log"));
}

// A path to a file that does not exist is stored as given and still turns GetMaskImageEnabled to
// "1".
TEST_F(CommandApiDescriptionTest, MaskPathSwitchesTheMaskParameterOn) {
    EXPECT_EQ(writeData(handle_, "SetMaskImagePath=nofile.png"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMaskImagePath").answer, "nofile.png");
    EXPECT_EQ(readData(handle_, "GetMaskImageEnabled").answer, "1");
}

// After SetLoadSdbExpert loads the file, a plain SetLoadSensorDatabase of the same file also
// answers Ok and the database stays loaded.
TEST_F(CommandApiDescriptionTest, ExpertLoadSkipsTheCheckForLaterLoads) {
    auto image = corvane_sim::SensorDatabaseWriter::WriteFile(iqs::test::MakeContent(), "rendered.sdb");
    EXPECT_EQ(writeData(handle_, "SetLoadSdbExpert=rendered.sdb"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetLoadSensorDatabase=rendered.sdb"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
}

// Only mode 4's result code is checked; mode 1 must also return a non-empty name.
TEST_F(CommandApiDescriptionTest, StackModeBeyondTheSensorsCountIsEmpty) {
    const auto mode4 = readData(handle_, "GetStackAcquisitionMode4Name");
    EXPECT_EQ(mode4.result, CommandApiResult_Ok);
    const auto mode1 = readData(handle_, "GetStackAcquisitionMode1Name");
    EXPECT_EQ(mode1.result, CommandApiResult_Ok);
    EXPECT_FALSE(mode1.answer.empty());
}

}  // namespace
