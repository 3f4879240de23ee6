// The Corvane_* exports on an offline connection: handles, status, version, framing, pass-through and lifecycle.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IKernel.h"

namespace {

using iqs::test::OfflineConnectionTest;
using iqs::test::readData;
using iqs::test::status;
using iqs::test::writeData;

// Every test uses the offline connection handle_ that OfflineConnectionTest prepares.
class CommandApiOfflineTest : public OfflineConnectionTest {};

// A status of exactly 0x20 means no other bit is set; a second offline connection gets its own
// handle with the same status, and closing it leaves the first untouched.
TEST_F(CommandApiOfflineTest, OfflineConnectionReportsExactlyOfflineMode) {
    EXPECT_EQ(status(handle_), 0x20);
    void* second = Corvane_Connect("0.0.0.0", "32001", 0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, handle_);
    EXPECT_EQ(status(second), 0x20);
    EXPECT_EQ(Corvane_Disconnect(second), CommandApiResult_Ok);
    EXPECT_EQ(status(handle_), 0x20);
}

TEST_F(CommandApiOfflineTest, OtherSpellingsTakeTheOnlineSequence) {
    // No camera is attached: the online sequence finds none and the other connection keeps its factory.
    const auto manager = std::weak_ptr<iqs::IDeviceMgr>(iqs::Kernel().GetDeviceMgr());
    // Only the exact spellings select offline mode: lowercase, a trailing space or empty text go
    // online, find no camera and return nullptr, and the weak_ptr shows the device manager
    // survives those attempts.
    for (const char* ip : {"offlinemode", "OfflineMode ", "0.0.0.0 ", ""}) EXPECT_EQ(Corvane_Connect(ip, "1", 10), nullptr) << ip;
    EXPECT_FALSE(manager.expired());
    EXPECT_EQ(status(handle_), 0x20);
}

// Either null argument makes Connect return nullptr.
TEST(CommandApiHandleTest, NullIpOrPortBuildsNothing) {
    EXPECT_EQ(Corvane_Connect(nullptr, "1", 0), nullptr);
    EXPECT_EQ(Corvane_Connect("OfflineMode", nullptr, 0), nullptr);
}

// A null handle and an address never returned by Connect both count as unknown for every export,
// even when the other arguments are null; GetImageStack alone answers NotConnected to a null
// handle.
TEST_F(CommandApiOfflineTest, UnknownAndNullHandlesGiveMinusThree) {
    int word = 0;
    unsigned char bytes[4] = {1, 2, 3, 4};
    PointCloudBuffers buffers{};
    int foreign = 0;
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)}) {
        EXPECT_EQ(Corvane_GetSensorStatus(handle, &word), CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_GetSensorStatus(handle, nullptr), CommandApiResult_UnknownHandle);
        EXPECT_EQ(writeData(handle, "SetGain=2"), CommandApiResult_UnknownHandle);
        EXPECT_EQ(readData(handle, "GetGain").result, CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_WriteBuffer(handle, bytes, 4, false, 0), CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_UploadDatabase(handle, "sdb.bin", nullptr), CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_GetPointCloud(handle, &buffers, 0, nullptr, 0), CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_GetCameraImage(handle, bytes, 4, nullptr, 0), CommandApiResult_UnknownHandle);
        EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_UnknownHandle);
    }
    EXPECT_EQ(Corvane_GetImageStack(nullptr, nullptr, 28), CommandApiResult_NotConnected);
    EXPECT_EQ(status(handle_), 0x20);  // the registry kept the real connection
}

// With a valid handle, each null pointer argument yields NullArgument.
TEST_F(CommandApiOfflineTest, NullArgumentsGiveMinusEleven) {
    char answer[16];
    EXPECT_EQ(Corvane_GetSensorStatus(handle_, nullptr), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_ReadData(handle_, nullptr, answer, sizeof answer), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_ReadData(handle_, "GetGain", nullptr, 16), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_WriteData(handle_, nullptr), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_WriteBuffer(handle_, nullptr, 4, false, 0), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_UploadDatabase(handle_, nullptr, nullptr), CommandApiResult_NullArgument);
    EXPECT_EQ(Corvane_GetDllVersion(nullptr, 16), CommandApiResult_NullArgument);
}

// "1.6.0" needs six bytes with its NUL: size 5 and negative sizes fail and leave text[0]
// untouched, while size 6 writes exactly six bytes and leaves text[6] as 'x'.
TEST(CommandApiHandleTest, VersionNeedsRoomForItsNul) {
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(Corvane_GetDllVersion(text, 5), CommandApiResult_BufferTooSmall);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(Corvane_GetDllVersion(text, -6), CommandApiResult_BufferTooSmall);
    EXPECT_EQ(Corvane_GetDllVersion(text, 6), CommandApiResult_Ok);
    EXPECT_STREQ(text, "1.6.0");
    EXPECT_EQ(text[6], 'x');
}

// GetVersion answers without a handle, but the name is case sensitive: "getversion" is not
// recognised and fails on the null handle.
TEST(CommandApiHandleTest, VersionQueryNeedsNoHandle) {
    const auto answer = readData(nullptr, "GetVersion");
    EXPECT_EQ(answer.result, CommandApiResult_Ok);
    EXPECT_EQ(answer.answer, "1.6.0");
    EXPECT_EQ(readData(nullptr, "GetVersion", 5).result, CommandApiResult_BufferTooSmall);
    EXPECT_EQ(readData(nullptr, "getversion").result, CommandApiResult_UnknownHandle);
}

// Disconnecting the last connection releases the device manager, seen through the expired
// weak_ptr, and the old handle becomes unknown; the next Connect builds a new manager that takes
// and reports settings.
TEST(CommandApiHandleTest, LastDisconnectDisposesOfTheFactoryAndTheNextConnectBuildsOne) {
    iqs::test::SwitchFolderScope folder;
    void* handle = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(handle, nullptr);
    const auto manager = std::weak_ptr<iqs::IDeviceMgr>(iqs::Kernel().GetDeviceMgr());
    ASSERT_FALSE(manager.expired());
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
    EXPECT_TRUE(manager.expired());
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_UnknownHandle);

    handle = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(iqs::Kernel().GetDeviceMgr(), nullptr);
    EXPECT_EQ(writeData(handle, "SetGain=2"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle, "GetGain").answer, "2");
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
}

// Commands split at '\r' run left to right, a failing one does not stop later ones, and only the
// last result is returned: SetGain=-1 first gives Ok, last gives InvalidValue.
TEST_F(CommandApiOfflineTest, CommandsOfOneTextRunInOrderAndTheLastResultCounts) {
    EXPECT_EQ(writeData(handle_, "SetGain=3\rSetLEDPower=100"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetGain").answer, "3");
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "100");
    EXPECT_EQ(writeData(handle_, "SetGain=-1\rSetLEDPower=101"), CommandApiResult_Ok);  // a failure does not stop
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "101");
    EXPECT_EQ(writeData(handle_, "SetLEDPower=102\rSetGain=-1"), CommandApiResult_InvalidValue);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "102");
}

// "Name=A=B" holds no single value: the command gets the empty value, not "A".
TEST_F(CommandApiOfflineTest, ACommandWithTwoEqualsSignsGetsAnEmptyValue) {
    ASSERT_EQ(writeData(handle_, "SetGain=3"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetGain=5=6"), CommandApiResult_InvalidValue);  // the empty value is refused
    EXPECT_EQ(readData(handle_, "GetGain").answer, "3");
    // The same empty-value rule refuses a distortion command whose first part alone would be
    // valid.
    EXPECT_EQ(writeData(handle_, "SetCameraImageDistortion=undistorted=normal"), CommandApiResult_InvalidValue);
}

// Empty segments from leading, trailing or doubled '\r' are skipped; a text with no command at all
// returns Exception, and the connection's status stays 0x20.
TEST_F(CommandApiOfflineTest, EmptyCommandsAreSkipped) {
    EXPECT_EQ(writeData(handle_, "SetGain=4\r"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "\rSetGain=5"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetGain").answer, "5");
    EXPECT_EQ(writeData(handle_, "SetGain=6\r\r"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetGain").answer, "6");
    EXPECT_EQ(writeData(handle_, ""), CommandApiResult_Exception);  // a text without any command
    EXPECT_EQ(writeData(handle_, "\r\r"), CommandApiResult_Exception);
    EXPECT_EQ(status(handle_), 0x20);
}

// Names match exactly and case sensitively: an unknown name, an empty name, lowercase, a read
// query carrying a value or an extended name all give UnknownCommand with an empty answer.
TEST_F(CommandApiOfflineTest, NamesOutsideTheVocabularyGiveMinusTenOffline) {
    EXPECT_EQ(writeData(handle_, "SetLED=1"), CommandApiResult_UnknownCommand);
    EXPECT_EQ(writeData(handle_, "=5"), CommandApiResult_UnknownCommand);
    EXPECT_EQ(writeData(handle_, "setgain=2"), CommandApiResult_UnknownCommand);
    const auto answer = readData(handle_, "GetGain=2");
    EXPECT_EQ(answer.result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(answer.answer, "");
    EXPECT_EQ(readData(handle_, "GetLEDPowerCurrentCurrent").result, CommandApiResult_UnknownCommand);
    EXPECT_EQ(readData(handle_, "getledpower").result, CommandApiResult_UnknownCommand);
}

// Offline, WriteBuffer returns WrongHandle; UploadDatabase returns NullArgument when the file is
// missing and the sensor-database error when it exists.
TEST_F(CommandApiOfflineTest, BufferAndDatabaseUploadNeedABoard) {
    unsigned char bytes[3] = {1, 2, 3};
    EXPECT_EQ(Corvane_WriteBuffer(handle_, bytes, 3, false, 0), CommandApiResult_WrongHandle);
    EXPECT_EQ(Corvane_UploadDatabase(handle_, "missing.bin", nullptr), CommandApiResult_NullArgument);  // no file
    std::ofstream("present.bin") << "database";
    EXPECT_EQ(Corvane_UploadDatabase(handle_, "present.bin", nullptr), CommandApiResult_SensorDatabaseError);
}

// The exposure value is refused and the LED power write must succeed; "123" needs four bytes with
// its NUL, so size 3 fails and size 4 returns the text.
TEST_F(CommandApiOfflineTest, AnswerMustFitWithItsNul) {
    ASSERT_EQ(writeData(handle_, "SetExposureTime=1234567890"), CommandApiResult_InvalidValue);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=123"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetLEDPower", 3).result, CommandApiResult_BufferTooSmall);
    const auto fits = readData(handle_, "GetLEDPower", 4);
    EXPECT_EQ(fits.result, CommandApiResult_Ok);
    EXPECT_EQ(fits.answer, "123");
}

}  // namespace
