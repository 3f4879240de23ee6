// The Corvane_* exports against the simulated Spinnaker sensor and its LIMA board on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "commandapi/SimulatedSensor.h"
#include "devices/DeviceImpl.h"
#include "devices/SerialPortSpin.h"
#include "sensordb/SensorDbTestData.h"
#include "sim/SensorDatabaseWriter.h"
#include "support/FileBytes.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::status;
using iqs::test::writeData;
using iqs::test::SimulatedSensor;

class CommandApiOnlineTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (void* handle : handles_) Corvane_Disconnect(handle);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensors_.clear();
    }

    SimulatedSensor& attach(uint32_t cameraSerial, const std::string& sensorSerial = "4321") {
        sensors_.push_back(std::make_unique<SimulatedSensor>(cameraSerial, sensorSerial));
        return *sensors_.back();
    }
    /// Link options for the kernel's device manager: loopback, short waits, a watchdog that polls after \p idle.
    void useOptions(const SimulatedSensor& sensor, std::chrono::milliseconds idle = 60000ms) {
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor.board);
        options.watchdogIdle = idle;
        options.watchdogPeriod = 20ms;
        options.defaultTimeout = 1000ms;
        iqs::Terminate();  // the next factory takes the options
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
    }
    void* connect(const SimulatedSensor& sensor) {
        void* handle = Corvane_Connect("127.0.0.1", sensor.port().c_str(), 1000);
        if (handle != nullptr) handles_.push_back(handle);
        return handle;
    }
    void disconnect(void* handle) {
        EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    }
    static bool waitForStatus(void* handle, int mask, int bits, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int word = 0;
            if (Corvane_GetSensorStatus(handle, &word) == CommandApiResult_Ok && (word & mask) == bits) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::vector<std::unique_ptr<SimulatedSensor>> sensors_;
    std::vector<void*> handles_;
};

TEST_F(CommandApiOnlineTest, ConnectChecksTheBoardTakesItsSettingsAndAsksForTheChecksum) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status(handle), 0x01);  // no sensor database file: connected without it
    const std::vector<std::string> lines = sensor.commands();
    const auto at = [&](const std::string& name) {
        return std::find(lines.begin(), lines.end(), name) - lines.begin();
    };
    ASSERT_LT(at("ReadUserSettings"), static_cast<long>(lines.size()));
    ASSERT_LT(at("ReadFactorySettings"), static_cast<long>(lines.size()));
    ASSERT_LT(at("SdbGetChecksum"), static_cast<long>(lines.size()));
    EXPECT_LT(at("ReadUserSettings"), at("SdbGetChecksum"));
    EXPECT_LT(at("ReadFactorySettings"), at("SdbGetChecksum"));
    // The board's documents reached the parameter model.
    EXPECT_EQ(readData(handle, "GetLEDPower").answer, iqs::test::UserDocument{}.ledPower);
    EXPECT_EQ(readData(handle, "GetGain").answer, iqs::test::UserDocument{}.gain);
    disconnect(handle);
}

TEST_F(CommandApiOnlineTest, ConnectLoadsTheDatabaseCheckedAgainstTheBoardsChecksum) {
    SimulatedSensor& sensor = attach(17001234, "4321");
    // The default file of order number and serial number, in the working directory; the board holds the same.
    const auto image = corvane_sim::SensorDatabaseWriter::WriteFile(iqs::test::MakeContent(), "SDB_QZVR410_4321.bin");
    sensor.board->SetSensorDatabase(image.bytes);
    useOptions(sensor);
    iqs::commandapi::DeviceInterface connection;
    void* handle = connection.Connect("127.0.0.1", sensor.port(), 1000, false);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(connection.StatusWord(), 0x03);
    const cv::Mat matrix = connection.CameraMatrix();
    ASSERT_EQ(matrix.type(), CV_32F);
    const auto camera = iqs::test::MakeCalibration().camera;
    const float expected[3][3] = {{float(camera.fx), 0, float(camera.cx)}, {0, float(camera.fy), float(camera.cy)}, {0, 0, 1}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(matrix.at<float>(r, c), expected[r][c]) << r << c;
    const cv::Mat distortion = connection.DistortionCoefficients();
    ASSERT_EQ(distortion.rows, 4);
    EXPECT_EQ(distortion.at<float>(0), float(camera.k1));
    EXPECT_EQ(distortion.at<float>(1), float(camera.k2));
    EXPECT_EQ(distortion.at<float>(2), float(camera.p1));
    EXPECT_EQ(distortion.at<float>(3), float(camera.p2));
    EXPECT_EQ(connection.Disconnect(handle), CommandApiResult_Ok);

    // A board whose checksum differs: the file is refused and the connection is made without it.
    sensor.board->SetValue("SdbGetChecksum", "00000000");
    void* again = connect(sensor);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(status(again), 0x01);
    disconnect(again);
}

TEST_F(CommandApiOnlineTest, HandleFreeQueriesListTheCameras) {
    EXPECT_EQ(readData(nullptr, "GetCameraSerialList").result, CommandApiResult_NotConnected);
    attach(17001234);
    attach(17005678);
    const auto serials = readData(nullptr, "GetCameraSerialList");
    EXPECT_EQ(serials.result, CommandApiResult_Ok);
    EXPECT_EQ(serials.answer, "17001234\r17005678\r");
    EXPECT_EQ(readData(nullptr, "GetCameraSerialList", 18).result, CommandApiResult_BufferTooSmall);
}

TEST_F(CommandApiOnlineTest, ImageStackDumpChecksItsArgumentsBeforeGrabbing) {
    short pixels[4] = {};
    int key = 0;
    EXPECT_EQ(Corvane_GetImageStack(&key, pixels, 28), CommandApiResult_NotConnected);  // no camera
    attach(17001234);
    EXPECT_EQ(Corvane_GetImageStack(&key, pixels, 16), CommandApiResult_InvalidImageCount);
    EXPECT_EQ(Corvane_GetImageStack(&key, nullptr, 28), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_GetImageStack(nullptr, pixels, 28), CommandApiResult_NotConnected);
}

TEST_F(CommandApiOnlineTest, NoBoardAtTheAddressGivesNull) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    const std::string port = sensor.port();
    sensor.board.reset();
    EXPECT_EQ(Corvane_Connect("127.0.0.1", port.c_str(), 100), nullptr);
}

TEST_F(CommandApiOnlineTest, ConnectedBitClearsWhenTheDeviceReportsItselfDisconnected) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor, 50ms);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(waitForStatus(handle, 0x01, 0x01));
    sensor.board.reset();  // the watchdog's next poll finds the board gone
    EXPECT_TRUE(waitForStatus(handle, 0x01, 0x00));
    EXPECT_EQ(writeData(handle, "SetGain=2"), CommandApiResult_NotConnected);
    disconnect(handle);
}

TEST_F(CommandApiOnlineTest, OverheatedBitFollowsTheBoardsStatus) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor, 50ms);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    corvane_sim::FaultPlan hot;
    hot.highTemperature = true;
    sensor.board->SetFaultPlan(hot);
    EXPECT_TRUE(waitForStatus(handle, 0x09, 0x09));
    sensor.board->SetFaultPlan({});
    EXPECT_TRUE(waitForStatus(handle, 0x09, 0x01));
    disconnect(handle);
}

TEST_F(CommandApiOnlineTest, UnknownNamesPassToTheBoardByteForByte) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    sensor.board->ClearRecords();
    EXPECT_EQ(writeData(handle, "SetLED=1\rSetLEDPower=30"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle, "NoSuchBoardCommand=7"), CommandApiResult_UnknownCommand);
    const std::vector<uint8_t> bytes = sensor.board->ReceivedBytes();
    const std::string received(bytes.begin(), bytes.end());
    EXPECT_NE(received.find("SetLED=1\r"), std::string::npos) << received;
    EXPECT_NE(received.find("NoSuchBoardCommand=7\r"), std::string::npos) << received;
    EXPECT_EQ(readData(handle, "GetLEDPower").answer, "30");

    const auto answer = readData(handle, "GetFirmwareVersionFPGA");
    EXPECT_EQ(answer.result, CommandApiResult_Ok);
    EXPECT_EQ(answer.answer, "1.7.0");  // the part after '='
    sensor.board->SetValue("FirmwareVersionUB", "1.0=rc");
    EXPECT_EQ(readData(handle, "GetFirmwareVersionUB").answer, "1.0");  // between the two '='
    const auto refused = readData(handle, "GetNothing");
    EXPECT_EQ(refused.result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(refused.answer, "");
    disconnect(handle);
}

// The three pass-through forms that used to leave a board reply unread (a CR inside a ReadData text, an LF in any
// text, a board query sent by WriteData): afterwards the temperature watchdog still reads the temperature.
TEST_F(CommandApiOnlineTest, PassThroughKeepsTheBoardLinkInStep) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor, 50ms);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    sensor.board->ClearRecords();
    EXPECT_EQ(readData(handle, "E\rS").result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(readData(handle, "n\nn").result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(writeData(handle, "n\nn"), CommandApiResult_UnknownCommand);
    // Nothing reached the board but the watchdog's own polls.
    const std::vector<uint8_t> bytes = sensor.board->ReceivedBytes();
    std::string received(bytes.begin(), bytes.end());
    for (size_t at = 0; (at = received.find("GetTemperature\r")) != std::string::npos;) received.erase(at, 15);
    EXPECT_EQ(received, "");
    EXPECT_EQ(writeData(handle, "GetTemperature"), CommandApiResult_Ok);
    sensor.board->SetValue("Temperature", "47.25");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string temperature;
    while (std::chrono::steady_clock::now() < deadline && temperature != "47.25") {
        temperature = readData(handle, "GetTemperature").answer;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(temperature, "47.25");
    EXPECT_EQ(writeData(handle, "SetLED=1"), CommandApiResult_Ok);
    disconnect(handle);
}

/// The connection behind \p handle.
std::shared_ptr<iqs::commandapi::DeviceInterface> connectionOf(void* handle) {
    return iqs::commandapi::ConnectionRegistry::Get().Find(handle);
}

/// Whether the board link of \p handle is up and in step: a temperature the board reports from now on is what the
/// next temperature query of the link answers, and then the connection's "GetTemperature" (when \p query is set).
::testing::AssertionResult temperatureAnswers(SimulatedSensor& sensor, void* handle, const std::string& value,
                                              bool query = true) {
    const auto connection = connectionOf(handle);
    const auto device = connection ? connection->DeviceImplementation() : nullptr;
    const auto link = device ? std::dynamic_pointer_cast<iqs::SerialPortSpin>(device->GetSerialPort()) : nullptr;
    if (!link) return ::testing::AssertionFailure() << "no board link";
    if (!link->Running()) return ::testing::AssertionFailure() << "the board link is stopped";
    sensor.board->SetValue("Temperature", value);
    const std::string polled = link->SendSpecial(iqs::SerialPort::GetTemperature, "").text;
    if (polled != "Temperature=" + value) return ::testing::AssertionFailure() << "the board link read " << polled;
    if (!query) return ::testing::AssertionSuccess();
    const auto answer = readData(handle, "GetTemperature");
    if (answer.result != CommandApiResult_Ok || answer.answer != value)
        return ::testing::AssertionFailure() << "GetTemperature answers " << answer.result << " " << answer.answer;
    return ::testing::AssertionSuccess();
}

std::string receivedText(const SimulatedSensor& sensor) {
    const std::vector<uint8_t> bytes = sensor.board->ReceivedBytes();
    return {bytes.begin(), bytes.end()};
}

// A pass-through text is judged by the command name the board sees, the text before "=": one that merely holds the
// name of a command the link drives itself (a transfer, the flash erase and its heartbeat) or of an erase goes to
// the board as written and gets the board's ordinary answer; the command itself is refused before anything is sent,
// and the board's sensor database stays. Either way the link stays up and in step.
TEST_F(CommandApiOnlineTest, PassThroughTextsAreJudgedByTheirCommandName) {
    SimulatedSensor& sensor = attach(17001234);
    const std::vector<uint8_t> database(4096, 0x5A);
    sensor.board->SetSensorDatabase(database);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    struct Case {
        std::string text;
        bool sent;
        int result;
    };
    std::vector<Case> cases;
    for (const std::string name : {"FPGAConfigurationSpiFlashErase", "SdbSpiFlashErase", "SpiFlashEraseAll",
                                   "SdbDownload", "SdbUpload", "FPGAConfigurationSpiUpdate",
                                   "FPGAConfigurationSpiVerify", "ReadFactorySettings", "WriteFactorySettings",
                                   "ReadSystemSettings", "WriteSystemSettings", "ReadUserSettings",
                                   "WriteUserSettings"}) {
        cases.push_back({"X" + name, true, CommandApiResult_UnknownCommand});  // the board knows no such command
        cases.push_back({"SetLED=" + name, true, CommandApiResult_Ok});
        cases.push_back({name, false, CommandApiResult_UnknownCommand});
        cases.push_back({name + "=1", false, CommandApiResult_UnknownCommand});
    }
    int fresh = 0;
    for (const Case& c : cases) {
        for (const bool read : {false, true}) {
            SCOPED_TRACE(c.text + (read ? " through ReadData" : " through WriteData"));
            sensor.board->ClearRecords();
            EXPECT_EQ(read ? readData(handle, c.text).result : writeData(handle, c.text), c.result);
            EXPECT_EQ(receivedText(sensor), c.sent ? c.text + "\r" : "");
            ASSERT_TRUE(temperatureAnswers(sensor, handle, std::to_string(++fresh) + ".25", false));
        }
    }
    EXPECT_EQ(sensor.board->SensorDatabase(), database);
    EXPECT_TRUE(temperatureAnswers(sensor, handle, "20.5"));
    EXPECT_EQ(status(handle) & iqs::commandapi::Connected, iqs::commandapi::Connected);
    disconnect(handle);
}

// The board drops the connection on a command line longer than it takes: a longer pass-through text is refused
// before anything is sent, as a command the board refuses, and the connection stays; a text at the limit is sent.
TEST_F(CommandApiOnlineTest, PassThroughTextsOverTheBoardsLineLimitAreRefusedBeforeAnythingIsSent) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    const size_t limit = iqs::SerialPortSpin::kMaxLineLength;
    const size_t connections = sensor.board->ConnectionCount();
    struct Case {
        std::string text;
        bool sent;
        int writeResult;
    };
    const Case cases[] = {
        {"SetLED=" + std::string(limit - 6, '1'), false, CommandApiResult_UnknownCommand},
        {std::string(limit + 1, 'A'), false, CommandApiResult_UnknownCommand},
        {std::string(2 * limit, 'A'), false, CommandApiResult_UnknownCommand},  // the board would drop the connection
        {"SetLED=" + std::string(limit - 7, '1'), true, CommandApiResult_Ok},
    };
    int fresh = 0;
    for (const Case& c : cases) {
        for (const bool read : {false, true}) {
            SCOPED_TRACE(std::to_string(c.text.size()) + (read ? " bytes through ReadData" : " bytes through WriteData"));
            sensor.board->ClearRecords();
            if (read) {
                const auto answer = readData(handle, c.text);
                EXPECT_EQ(answer.result, c.sent ? CommandApiResult_Ok : CommandApiResult_UnknownCommand);
                EXPECT_EQ(answer.answer, c.sent ? "OK" : "");
            } else {
                EXPECT_EQ(writeData(handle, c.text), c.writeResult);
            }
            const std::string received = receivedText(sensor);
            EXPECT_EQ(received.size(), c.sent ? c.text.size() + 1 : 0u);
            EXPECT_TRUE(received == (c.sent ? c.text + "\r" : std::string()));
            ASSERT_TRUE(temperatureAnswers(sensor, handle, std::to_string(++fresh) + ".5"));
        }
    }
    EXPECT_EQ(sensor.board->ConnectionCount(), connections);  // never reconnected
    EXPECT_EQ(status(handle) & iqs::commandapi::Connected, iqs::commandapi::Connected);
    disconnect(handle);
}

// The board ignores an empty line and would never answer it: an empty or blank pass-through text is refused before
// anything is sent, and the link stays in step.
TEST_F(CommandApiOnlineTest, EmptyAndBlankPassThroughTextsAreRefusedBeforeAnythingIsSent) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    int fresh = 0;
    for (const std::string text : {"", " ", "\t", "   "}) {
        SCOPED_TRACE("\"" + text + "\"");
        sensor.board->ClearRecords();
        const auto answer = readData(handle, text);
        EXPECT_EQ(answer.result, CommandApiResult_UnknownCommand);
        EXPECT_EQ(answer.answer, "");
        // A WriteData text without any command at all keeps its own result.
        EXPECT_EQ(writeData(handle, text), text.empty() ? CommandApiResult_Exception : CommandApiResult_UnknownCommand);
        if (!text.empty()) {
            EXPECT_EQ(writeData(handle, "SetGain=2\r" + text), CommandApiResult_UnknownCommand);
        }
        EXPECT_EQ(receivedText(sensor), "");
        ASSERT_TRUE(temperatureAnswers(sensor, handle, std::to_string(++fresh) + ".75"));
    }
    disconnect(handle);
}

// Once the board link is lost, no query that reads the board answers 0 with an empty text: each fails as it does
// for a board that refuses it, the hardware version falling back to the factory settings.
TEST_F(CommandApiOnlineTest, BoardQueriesFailOnceTheLinkIsLost) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor, 50ms);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    const std::string hardware = iqs::test::FactoryDocument{}.hardwareVersion;
    struct Case {
        const char* query;
        const char* answer;  // while the link runs
        int lostResult;
        std::string lostAnswer;
    };
    const Case cases[] = {
        {"GetFirmwareVersion", "2.4.1", CommandApiResult_UnknownCommand, ""},
        {"GetHardwareVersion", hardware.c_str(), CommandApiResult_Ok, hardware},  // the board has no such query
        {"GetFirmwareVersionFPGA", "1.7.0", CommandApiResult_UnknownCommand, ""},  // passed through
        {"GetFirmwareVersionUB", "1.0.3", CommandApiResult_UnknownCommand, ""},
        {"SensorSerialRead", "123456", CommandApiResult_UnknownCommand, ""},
        {"SensorModelRead", "SIM-3D", CommandApiResult_UnknownCommand, ""},
    };
    sensor.board->SetValue("FirmwareVersion", "2.4.1");
    sensor.board->SetValue("FirmwareVersionFPGA", "1.7.0");
    sensor.board->SetValue("FirmwareVersionUB", "1.0.3");
    sensor.board->SetValue("SensorSerial", "123456");
    sensor.board->SetValue("SensorModel", "SIM-3D");
    for (const Case& c : cases) {
        const auto answer = readData(handle, c.query);
        EXPECT_EQ(answer.result, CommandApiResult_Ok) << c.query;
        EXPECT_EQ(answer.answer, c.answer) << c.query;
    }
    sensor.board.reset();  // the watchdog's next poll finds the board gone and stops the link
    ASSERT_TRUE(waitForStatus(handle, iqs::commandapi::Connected, 0));
    // The status thread has ended: the word is held as it is between a loss and the thread's next look.
    connectionOf(handle)->SetStatusBits(iqs::commandapi::Connected);
    for (const Case& c : cases) {
        const auto answer = readData(handle, c.query);
        EXPECT_EQ(answer.result, c.lostResult) << c.query;
        EXPECT_EQ(answer.answer, c.lostAnswer) << c.query;
    }
    disconnect(handle);
}

TEST_F(CommandApiOnlineTest, WriteBufferSendsTheRawBytes) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    sensor.board->ClearRecords();
    // The board never answers "RawProbe" whatever the plan, so no reply is left behind for a later call to read.
    corvane_sim::FaultPlan healthy;
    healthy.silentCommands = {"RawProbe"};
    sensor.board->SetFaultPlan(healthy);
    unsigned char probe[] = {'R', 'a', 'w', 'P', 'r', 'o', 'b', 'e', '=', 0x7F, '\r'};
    EXPECT_EQ(Corvane_WriteBuffer(handle, probe, sizeof probe, false, 0), static_cast<int>(sizeof probe));
    ASSERT_TRUE(sensor.board->WaitForCommands(1, 2000ms));
    const std::vector<uint8_t> received = sensor.board->ReceivedBytes();
    EXPECT_EQ(received, std::vector<uint8_t>(std::begin(probe), std::end(probe)));

    // Waiting for the reply: "OK" gives the byte count, a refusal 0.
    unsigned char bytes[] = {'S', 'e', 't', 'L', 'E', 'D', '=', '0', '\r'};
    EXPECT_EQ(Corvane_WriteBuffer(handle, bytes, sizeof bytes, true, 0), static_cast<int>(sizeof bytes));
    corvane_sim::FaultPlan refusing = healthy;
    refusing.badCommands = {"SetLED"};
    sensor.board->SetFaultPlan(refusing);
    EXPECT_EQ(Corvane_WriteBuffer(handle, bytes, sizeof bytes, true, 0), 0);
    corvane_sim::FaultPlan silent = healthy;
    silent.silentCommands.insert("SetLED");
    sensor.board->SetFaultPlan(silent);  // no reply within the link's time: the link's 0 passes unchanged
    EXPECT_EQ(Corvane_WriteBuffer(handle, bytes, sizeof bytes, true, 0), 0);
    sensor.board.reset();  // gone: the link's failure, the lost connection or a send error, never a count
    EXPECT_LT(Corvane_WriteBuffer(handle, bytes, sizeof bytes, true, 0), 0);
    disconnect(handle);
}

std::vector<unsigned short> progressSeen;
void recordProgress(unsigned short percent) { progressSeen.push_back(percent); }

TEST_F(CommandApiOnlineTest, UploadDatabaseTransfersTheFileAndReportsProgress) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> database(300000);
    for (size_t i = 0; i < database.size(); ++i) database[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        std::ofstream out("upload.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(database.data()), static_cast<std::streamsize>(database.size()));
    }
    progressSeen.clear();
    EXPECT_EQ(Corvane_UploadDatabase(handle, "upload.bin", &recordProgress), CommandApiResult_Ok);
    EXPECT_EQ(sensor.board->SensorDatabase(), database);
    ASSERT_FALSE(progressSeen.empty());
    EXPECT_EQ(progressSeen.back(), 100);
    EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));

    corvane_sim::FaultPlan silent;
    silent.silentCommands = {"SdbUpload"};
    sensor.board->SetFaultPlan(silent);
    EXPECT_LT(Corvane_UploadDatabase(handle, "upload.bin", nullptr), 0);
    EXPECT_LT(Corvane_UploadDatabase(handle, "missing.bin", nullptr), 0);
    disconnect(handle);
}

// The progress function carries no context: one recorder per host.
std::mutex uploadReportsMutex;
std::vector<unsigned short> firstReports;
std::vector<unsigned short> secondReports;
std::vector<unsigned short> missingReports;
void reportFirst(unsigned short percent) {
    std::lock_guard lock(uploadReportsMutex);
    firstReports.push_back(percent);
}
void reportSecond(unsigned short percent) {
    std::lock_guard lock(uploadReportsMutex);
    secondReports.push_back(percent);
}
void reportMissing(unsigned short percent) {
    std::lock_guard lock(uploadReportsMutex);
    missingReports.push_back(percent);
}

/// The reports of an upload of \p size bytes: the share sent after each block of the link, in whole per cent.
std::vector<unsigned short> reportsOf(size_t size) {
    std::vector<unsigned short> reports;
    for (size_t sent = 0; sent < size;) {
        sent = std::min(size, sent + iqs::SerialPortSpin::kUploadBlockSize);
        reports.push_back(static_cast<unsigned short>(sent * 100 / size));
    }
    return reports;
}

std::vector<uint8_t> patternBytes(size_t size, uint8_t offset) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + offset);
    return bytes;
}

// Two hosts upload on one connection at once: the second waits for the board while the first transfers, and each
// host sees its own transfer's reports only, rising to 100. A file that cannot be read is refused before anything
// is sent, with no report, also while another upload runs.
TEST_F(CommandApiOnlineTest, UploadsAtOnceReportTheirOwnProgress) {
    SimulatedSensor& sensor = attach(17001234);
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> first = patternBytes(300000, 3);
    const std::vector<uint8_t> second = patternBytes(100000, 5);
    iqs::test::writeFile("first.bin", first);
    iqs::test::writeFile("second.bin", second);
    {
        std::lock_guard lock(uploadReportsMutex);
        firstReports.clear();
        secondReports.clear();
        missingReports.clear();
    }
    EXPECT_EQ(Corvane_UploadDatabase(handle, "missing.bin", &reportMissing), CommandApiResult_NullArgument);

    // The board answers the flash erase late, so the first upload holds the link while the others come in.
    corvane_sim::FaultPlan slowErase;
    slowErase.commandDelay["SpiFlashEraseAll"] = 300ms;
    sensor.board->SetFaultPlan(slowErase);
    int firstResult = 1;
    int secondResult = 1;
    std::thread firstHost([&] { firstResult = Corvane_UploadDatabase(handle, "first.bin", &reportFirst); });
    const auto erases = [&] {
        const std::vector<std::string> lines = sensor.commands();
        return std::count(lines.begin(), lines.end(), "SpiFlashEraseAll");
    };
    while (erases() == 0 && sensor.board->WaitForCommands(sensor.board->ReceivedCommands().size() + 1, 10s)) {
    }
    EXPECT_EQ(erases(), 1);  // the first upload holds the link
    std::thread secondHost([&] { secondResult = Corvane_UploadDatabase(handle, "second.bin", &reportSecond); });
    EXPECT_EQ(Corvane_UploadDatabase(handle, "missing.bin", &reportMissing), CommandApiResult_NullArgument);
    firstHost.join();
    secondHost.join();

    EXPECT_EQ(firstResult, CommandApiResult_Ok);
    EXPECT_EQ(secondResult, CommandApiResult_Ok);
    EXPECT_EQ(erases(), 2);
    EXPECT_EQ(sensor.board->SensorDatabase(), second);  // the second waited for the first
    std::lock_guard lock(uploadReportsMutex);
    EXPECT_EQ(firstReports, reportsOf(first.size()));
    EXPECT_EQ(secondReports, reportsOf(second.size()));
    EXPECT_TRUE(missingReports.empty());
}

TEST_F(CommandApiOnlineTest, TwoConnectionsDriveTwoSensors) {
    SimulatedSensor& first = attach(17001234, "4321");
    SimulatedSensor& second = attach(17005678, "8765");
    useOptions(first);
    void* a = connect(first);
    ASSERT_NE(a, nullptr);
    void* b = connect(second);  // the first camera is taken: the second one checks its board
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(status(a) & 0x01, 0x01);
    EXPECT_EQ(status(b) & 0x01, 0x01);
    EXPECT_EQ(writeData(a, "SetGain=3"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(b, "SetGain=5"), CommandApiResult_Ok);
    EXPECT_EQ(readData(a, "GetGain").answer, "3");
    EXPECT_EQ(readData(b, "GetGain").answer, "5");
    int word = 0;
    EXPECT_EQ(Corvane_GetSensorStatus(a, &word), CommandApiResult_Ok);
    disconnect(a);
    EXPECT_EQ(readData(b, "GetGain").answer, "5");  // the factory stays with the last connection
    disconnect(b);
}

}  // namespace
