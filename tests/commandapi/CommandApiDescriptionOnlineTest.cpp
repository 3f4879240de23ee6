// Description, descriptor, connection-state and sensor-database queries and commands against the simulated
// Spinnaker sensor and its LIMA board on 127.0.0.1, beside the same queries of an offline connection.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/SimulatedSensor.h"
#include "corvane/CorvaneApi.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/ReadCommandTable.h"
#include "commandapi/SensorDatabaseCommands.h"
#include "corvane/IKernel.h"
#include "devices/DeviceSpinImpl.h"
#include "sensordb/SensorDbTestData.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::status;
using iqs::test::SimulatedSensor;
using iqs::test::writeData;

class CommandApiDescriptionOnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The download progress is process-wide: each case starts from no download, as in a new process.
        testing::internal::CaptureStdout();
        iqs::commandapi::OnDownloadProgress(0);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        if (handle_ != nullptr) Corvane_Disconnect(handle_);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
    }
    /// Attaches the sensor and connects with short watchdog and temperature-log periods.
    void connect(std::chrono::milliseconds logPeriod = 60000ms, std::chrono::milliseconds timeout = 1000ms) {
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor_->board);
        options.watchdogIdle = 20ms;
        options.watchdogPeriod = 20ms;
        options.temperatureLogPeriod = logPeriod;
        options.defaultTimeout = timeout;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
        handle_ = Corvane_Connect("127.0.0.1", sensor_->port().c_str(), 1000);
        ASSERT_NE(handle_, nullptr);
    }
    bool received(const std::string& line) const {
        const auto lines = sensor_->commands();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<SimulatedSensor> sensor_ = std::make_unique<SimulatedSensor>(17001234, "4321");
    void* handle_ = nullptr;
};

/// What one query must answer: an exact text, or any text with result 0 (kAny), with its result.
struct Expectation {
    const char* text;
    int result = CommandApiResult_Ok;
};
constexpr const char* kAny = nullptr;

struct QueryRow {
    const char* query;
    Expectation offline;
    Expectation online;
};

// Online the board serves FactoryDocument{} (camera 17001234, sensor 4321, order QZVR410, hardware 3.5.3, stack
// mode 1 max exposure 15000), firmware "2.7.1" and temperature "41.5"; offline the built-in documents answer.
// Camera-mode and stack-mode fields beyond the rows below are checked in the loop at the end of the test.
const QueryRow kQueries[] = {
    {"GetCalibrationId", {kAny}, {kAny}},
    {"GetDatabaseId", {kAny}, {kAny}},
    {"GetCalibrationMeasurementTime", {kAny}, {kAny}},
    {"GetCalibrationCreationTime", {kAny}, {kAny}},
    {"GetCalibrationGitHash", {kAny}, {kAny}},
    {"GetCalibrationVersion", {kAny}, {kAny}},
    {"GetCalibrationDatabaseCRC", {kAny}, {kAny}},
    {"GetCameraType", {kAny}, {kAny}},
    {"GetCameraSerialnumber", {kAny}, {"17001234"}},
    {"GetCameraConnectionType", {kAny}, {kAny}},
    {"GetCameraSDK", {kAny}, {kAny}},
    {"GetOrderNumber", {kAny}, {"QZVR410"}},
    {"GetProductVersion", {kAny}, {kAny}},
    {"GetProducer", {kAny}, {kAny}},
    {"GetDescription", {kAny}, {kAny}},
    {"GetSerialNumber", {kAny}, {"4321"}},
    {"GetMacAddress", {kAny}, {kAny}},
    {"GetRevision", {kAny}, {kAny}},
    {"GetWorkingRangeZ", {kAny}, {kAny}},
    {"GetMeasuringRangeX", {kAny}, {kAny}},
    {"GetMeasuringRangeY", {kAny}, {kAny}},
    {"GetMeasuringRangeZ", {kAny}, {kAny}},
    {"GetPixelXmax", {kAny}, {kAny}},
    {"GetPixelYmax", {kAny}, {kAny}},
    {"GetHardwareVersion", {kAny}, {"3.5.3"}},
    {"GetFirmwareVersion", {"", CommandApiResult_UnknownCommand}, {"2.7.1"}},
    {"GetIpAddress", {kAny}, {kAny}},
    {"GetGateway", {kAny}, {kAny}},
    {"GetIpMask", {kAny}, {kAny}},
    {"GetDHCP", {kAny}, {kAny}},
    {"GetDataPort", {kAny}, {kAny}},
    {"GetLimaPortClient", {kAny}, {kAny}},
    {"GetLimaPortServer", {kAny}, {kAny}},
    {"GetStackAcquisitionMode1MaxExposureTime", {kAny}, {"15000"}},
    {"GetStackAcquisitionMode3Name", {""}, {""}},
    {"GetStackAcquisitionMode4Help", {""}, {""}},
    {"GetXmlDescriptor", {kAny}, {kAny}},
    {"GetXmlDescriptorExpert", {kAny}, {kAny}},
    {"GetIntrinsicCameraParameter", {"", CommandApiResult_SensorDatabaseError},
     {"", CommandApiResult_SensorDatabaseError}},
    {"GetCameraImageDistortion", {"normal"}, {"normal"}},
    {"GetFunctionLogFilename", {""}, {""}},
    {"GetFunctionLoggingEnabled", {"0"}, {"0"}},
    {"GetMultiExposureGain1", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureGain2", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureGain3", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureGain4", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureGain5", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureTime1", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureTime2", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureTime3", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureTime4", {"not initialized"}, {"not initialized"}},
    {"GetMultiExposureTime5", {"not initialized"}, {"not initialized"}},
    {"GetPointCloudFormat", {"XYZ"}, {"XYZ"}},
    {"GetSdbPath", {""}, {""}},
    {"GetMaskImagePath", {""}, {""}},
    {"GetConnectionStatus", {"1"}, {"1"}},
    {"GetSdbLoaded", {"0"}, {"0"}},
    {"GetTemperature", {"-1.0"}, {"41.5"}},
    {"GetStacksPerSecond", {"0.000000"}, {"0.000000"}},
};

void expectAnswers(void* handle, bool online) {
    for (const QueryRow& row : kQueries) {
        const Expectation& expected = online ? row.online : row.offline;
        const auto read = readData(handle, row.query, 1 << 20);
        EXPECT_EQ(read.result, expected.result) << row.query << (online ? " online" : " offline");
        if (expected.text != kAny) {
            EXPECT_EQ(read.answer, expected.text) << row.query << (online ? " online" : " offline");
        }
    }
    // Every camera-mode and stack-mode field answers with result 0.
    for (const auto& [name, id] : iqs::commandapi::DeviceInterface::InitReadCommands()) {
        if (name.rfind("GetCameraMode1", 0) == 0 || name.rfind("GetCameraMode2", 0) == 0 ||
            name.rfind("GetStackAcquisitionMode", 0) == 0) {
            EXPECT_EQ(readData(handle, name).result, CommandApiResult_Ok) << name;
        }
    }
}

TEST_F(CommandApiDescriptionOnlineTest, EveryQueryAnswersOfflineAndOnline) {
    void* offline = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline, nullptr);
    expectAnswers(offline, false);
    EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);

    sensor_->board->SetValue("FirmwareVersion", "2.7.1");
    sensor_->board->SetValue("Temperature", "41.5");
    connect();
    expectAnswers(handle_, true);
    EXPECT_TRUE(received("GetFirmwareVersion"));
    // The query table covers each name of the description, descriptor and state queries once.
    for (const QueryRow& row : kQueries)
        EXPECT_NE(iqs::commandapi::DeviceInterface::InitReadCommands().count(row.query), 0U) << row.query;
}

// The connect returns once the board link's first temperature poll has been answered: the first "GetTemperature"
// gives the board's reading, though the link is busy and its idle poll would come much later.
TEST_F(CommandApiDescriptionOnlineTest, TemperatureRightAfterConnectIsTheBoards) {
    sensor_->board->SetValue("Temperature", "38.5");
    iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor_->board);
    options.watchdogIdle = 60s;
    iqs::Terminate();
    iqs::KernelImpl::SetDeviceMgrOptions(options, {});
    handle_ = Corvane_Connect("127.0.0.1", sensor_->port().c_str(), 1000);
    ASSERT_NE(handle_, nullptr);
    const auto temperature = readData(handle_, "GetTemperature");
    EXPECT_EQ(temperature.result, CommandApiResult_Ok);
    EXPECT_EQ(temperature.answer, "38.5");
}

TEST_F(CommandApiDescriptionOnlineTest, DownloadFromTheSensorReportsProgressAndLoads) {
    // The device names the downloaded file after the board's sensor serial, padded; the factory document holds the
    // same text, so the load that follows finds the file.
    sensor_.reset();
    sensor_ = std::make_unique<SimulatedSensor>(17001235, iqs::DeviceSpinImpl::PaddedSensorSerial(4321));
    sensor_->board->SetValue("SensorSerial", "4321");
    const auto image = corvane_sim::SensorDatabaseWriter::Write(iqs::test::MakeContent());
    sensor_->board->SetSensorDatabase(image.bytes);
    connect();
    const std::string file = "SDB_QZVR410_" + iqs::DeviceSpinImpl::PaddedSensorSerial(4321) + ".bin";
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    testing::internal::CaptureStdout();
    const int result = writeData(handle_, "SetLoadSdbFromSensor");
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, CommandApiResult_Ok) << console;
    EXPECT_NE(console.find("\rProgress: 100%\n"), std::string::npos) << console;
    EXPECT_EQ(readData(handle_, "GetSdbDownloadProgress").answer, "100");
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
    EXPECT_TRUE(received("SdbGetChecksum"));
    const auto intrinsic = readData(handle_, "GetIntrinsicCameraParameter");
    EXPECT_EQ(intrinsic.result, CommandApiResult_Ok);
    EXPECT_NE(intrinsic.answer.find("\t\t<first>2400.500000</first>\n"), std::string::npos);
    EXPECT_EQ(status(handle_) & 0x02, 0x02);
    EXPECT_EQ(iqs::test::fileText(file).size(), image.bytes.size());
}

TEST_F(CommandApiDescriptionOnlineTest, BoardChecksumGatesTheCheckedLoadAndExpertSkipsIt) {
    corvane_sim::SensorDatabaseWriter::WriteFile(iqs::test::MakeContent(), "SDB_QZVR410_4321.bin");
    sensor_->board->SetValue("SdbGetChecksum", "00000000");
    connect();
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    EXPECT_EQ(writeData(handle_, "SetLoadSdb"), CommandApiResult_SensorDatabaseInvalid);
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    EXPECT_EQ(writeData(handle_, "SetLoadSdbExpert"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
    // The check stays off for later loads.
    EXPECT_EQ(writeData(handle_, "SetLoadSensorDatabase"), CommandApiResult_Ok);
}

TEST_F(CommandApiDescriptionOnlineTest, TemperatureLogGetsLinesWhileOn) {
    sensor_->board->SetValue("Temperature", "41.5");
    connect(30ms);
    EXPECT_EQ(writeData(handle_, "SetTemperatureLoggingEnabled=false"), CommandApiResult_Ok);  // anything but "0"
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
        log = iqs::test::fileText("temperatureLog.txt");
        if (std::count(log.begin(), log.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("41.5\n"), std::string::npos) << log;
    EXPECT_EQ(writeData(handle_, "SetTemperatureLoggingEnabled=0"), CommandApiResult_Ok);
}

TEST_F(CommandApiDescriptionOnlineTest, BrokenDownloadLeavesNoFileAndAnswersMinus105) {
    const auto image = corvane_sim::SensorDatabaseWriter::Write(iqs::test::MakeContent());
    sensor_->board->SetSensorDatabase(image.bytes);
    connect();
    corvane_sim::FaultPlan broken;
    broken.closeAfterDataBytes = image.bytes.size() / 2;
    sensor_->board->SetFaultPlan(broken);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeData(handle_, "SetLoadSdbFromSensor"), CommandApiResult_SensorDatabaseError);
    testing::internal::GetCapturedStdout();
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_NE(entry.path().filename().string().rfind("SDB_", 0), 0U) << entry.path();
    }
}

// The board holds the database after the host's first block, until the cancel has been asked for, and after its
// second, until the cancel comes: "SetSdbDownloadCancel" from a second host thread while "SetLoadSdbFromSensor" runs
// ends the transfer on the board, leaves no file, loads nothing, and the connection downloads and loads the database
// afterwards.
TEST_F(CommandApiDescriptionOnlineTest, CancelDuringARunningDownloadLeavesNoFileAndTheLinkUsable) {
    sensor_.reset();
    sensor_ = std::make_unique<SimulatedSensor>(17001235, iqs::DeviceSpinImpl::PaddedSensorSerial(4321));
    sensor_->board->SetValue("SensorSerial", "4321");
    const auto image = corvane_sim::SensorDatabaseWriter::Write(iqs::test::MakeContent());
    ASSERT_GT(image.bytes.size(), 2u * 65536u) << "the database must take more than one block";
    sensor_->board->SetSensorDatabase(image.bytes);
    // The host waits for the held block as long as the test may take to cancel on a loaded machine.
    connect(60000ms, 20000ms);
    corvane_sim::FaultPlan held;
    held.dataHolds = {65536, 2 * 65536};
    sensor_->board->SetFaultPlan(held);
    const std::string file = "SDB_QZVR410_" + iqs::DeviceSpinImpl::PaddedSensorSerial(4321) + ".bin";
    testing::internal::CaptureStdout();
    int downloadResult = 0;
    std::thread download([&] { downloadResult = writeData(handle_, "SetLoadSdbFromSensor"); });
    // The progress value is process-wide: wait for this download's first block; the board holds the second.
    std::string progress;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        std::this_thread::sleep_for(2ms);
        progress = readData(handle_, "GetSdbDownloadProgress").answer;
    } while ((progress == "0" || progress == "100") && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(writeData(handle_, "SetSdbDownloadCancel"), CommandApiResult_Ok);
    sensor_->board->ReleaseHeldData();
    download.join();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(progress, "100");
    EXPECT_EQ(downloadResult, CommandApiResult_SensorDatabaseError);
    EXPECT_EQ(sensor_->board->CancelledTransfers(), 1u);
    EXPECT_TRUE(received("SdbDownloadCancel"));
    EXPECT_NE(readData(handle_, "GetSdbDownloadProgress").answer, "100");
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "0");
    for (const auto& entry : std::filesystem::directory_iterator("."))
        EXPECT_NE(entry.path().filename().string().rfind("SDB_", 0), 0U) << entry.path();

    sensor_->board->SetFaultPlan({});
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeData(handle_, "SetLoadSdbFromSensor"), CommandApiResult_Ok);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readData(handle_, "GetSdbLoaded").answer, "1");
    EXPECT_EQ(iqs::test::fileText(file).size(), image.bytes.size());
}

TEST_F(CommandApiDescriptionOnlineTest, CancelReachesTheBoard) {
    connect();
    EXPECT_EQ(writeData(handle_, "SetSdbDownloadCancel"), CommandApiResult_Ok);
    EXPECT_TRUE(received("SdbDownloadCancel"));
}

/// \return the text of the element at \p path ("a/b/c") under \p root, or null.
const char* textAt(const tinyxml2::XMLElement* root, const std::string& path) {
    const tinyxml2::XMLElement* at = root;
    size_t begin = 0;
    while (at != nullptr && begin <= path.size()) {
        const size_t end = path.find('/', begin);
        at = at->FirstChildElement(path.substr(begin, end - begin).c_str());
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return at != nullptr ? at->GetText() : nullptr;
}

TEST_F(CommandApiDescriptionOnlineTest, DescriptorHoldsTheBoardsUserValuesAndFactoryGeneralElement) {
    connect();
    const auto descriptor = readData(handle_, "GetXmlDescriptor", 1 << 20);
    ASSERT_EQ(descriptor.result, CommandApiResult_Ok);
    tinyxml2::XMLDocument parsed;
    ASSERT_EQ(parsed.Parse(descriptor.answer.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* device = parsed.FirstChildElement("device");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->LastChildElement(), nullptr);
    EXPECT_STREQ(device->LastChildElement()->Name(), "general");
    EXPECT_EQ(device->FirstChildElement("factory"), nullptr);
    // The documents the board served, value by value.
    const iqs::test::UserDocument user;
    const iqs::test::FactoryDocument factory;
    const std::pair<const char*, std::string> values[] = {
        {"settings/ledpower/current", user.ledPower},
        {"settings/gain/current", user.gain},
        {"general/ordernumber", factory.orderNumber},
        {"general/serialnumber", factory.sensorSerial},
        {"general/hardwareversion/general", factory.hardwareVersion},
    };
    for (const auto& [path, value] : values) {
        const char* text = textAt(device, path);
        ASSERT_NE(text, nullptr) << path;
        EXPECT_EQ(std::string(text), value) << path;
    }
    // The expert form is the factory document: it holds the camera's serial number of the board's factory document.
    const auto expert = readData(handle_, "GetXmlDescriptorExpert", 1 << 20);
    tinyxml2::XMLDocument factoryParsed;
    ASSERT_EQ(factoryParsed.Parse(expert.answer.c_str()), tinyxml2::XML_SUCCESS);
    const char* camera = textAt(factoryParsed.FirstChildElement("device"), "factory/camera/serialnumber");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(std::string(camera), factory.cameraSerial);
}

struct BoardAnswerCase {
    const char* name;
    const char* value;     // the board's firmware value; it answers "FirmwareVersion=" + value
    const char* expected;  // the query's answer
};

class CommandApiFirmwareAnswerTest : public CommandApiDescriptionOnlineTest,
                                     public ::testing::WithParamInterface<BoardAnswerCase> {};

TEST_P(CommandApiFirmwareAnswerTest, AnswerIsThePieceAfterTheFirstEqualsSign) {
    sensor_->board->SetValue("FirmwareVersion", GetParam().value);
    connect();
    const auto firmware = readData(handle_, "GetFirmwareVersion");
    EXPECT_EQ(firmware.result, CommandApiResult_Ok);
    EXPECT_EQ(firmware.answer, GetParam().expected);
}

const BoardAnswerCase kBoardAnswers[] = {
    {"Plain", "2.7.1", "2.7.1"},
    {"SecondEqualsSignEndsIt", "1.0=beta", "1.0"},
};

INSTANTIATE_TEST_SUITE_P(Board, CommandApiFirmwareAnswerTest, ::testing::ValuesIn(kBoardAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
