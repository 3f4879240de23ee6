// DeviceInterface on the offline device: failure paths, status bits, acquisition start and stop, foreign handles.
#include "commandapi/DeviceInterface.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/SensorStatus.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/ISettings.h"

namespace {

using iqs::commandapi::DeviceInterface;

class DeviceInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = connection_.Connect("OfflineMode", "", 0, true);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { connection_.Disconnect(handle_); }

    iqs::test::SwitchFolderScope folder_;
    DeviceInterface connection_;
    void* handle_ = nullptr;
};

TEST_F(DeviceInterfaceTest, AnExceptionInACommandKeepsTheConnection) {
    connection_.Settings()->SetUserSetting("settings:gain", "min", "none", false);
    connection_.fillMaps();
    EXPECT_EQ(connection_.WriteData(handle_, "SetGain=2"), CommandApiResult_Exception);
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode);
    // The remaining commands of the text do not run; later texts do.
    EXPECT_EQ(connection_.WriteData(handle_, "SetGain=2\rSetLEDPower=40"), CommandApiResult_Exception);
    std::string answer;
    EXPECT_EQ(connection_.ReadData(handle_, "GetLEDPower", answer), CommandApiResult_Ok);
    EXPECT_NE(answer, "40");
    EXPECT_EQ(connection_.WriteData(handle_, "SetLEDPower=40"), CommandApiResult_Ok);
}

TEST_F(DeviceInterfaceTest, AcquisitionStartsAndStopsOnce) {
    EXPECT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode | iqs::commandapi::AcquisitionRunning);
    EXPECT_TRUE(connection_.ContinuousGrabber()->Grabbing());
    EXPECT_EQ(connection_.StartAcquisition(), CommandApiResult_AcquisitionRunning);
    EXPECT_EQ(connection_.StopAcquisition(), CommandApiResult_Ok);
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode);
    EXPECT_FALSE(connection_.ContinuousGrabber()->Grabbing());
    EXPECT_EQ(connection_.StopAcquisition(), CommandApiResult_AcquisitionNotRunning);
}

TEST_F(DeviceInterfaceTest, StopEndsTheGrabberTheStartStartedAfterAModeSwitch) {
    ASSERT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);
    connection_.SetStatusBits(iqs::commandapi::TriggerInProgress);
    connection_.SetCameraMode(1);
    // Stacks queued after the switch, as triggers queue them, go with the stop too.
    ASSERT_TRUE(connection_.PushStack(std::make_shared<iqs::ImageStackImpl>()));
    ASSERT_TRUE(connection_.PushStack(std::make_shared<iqs::ImageStackImpl>()));
    EXPECT_EQ(connection_.StopAcquisition(), CommandApiResult_Ok);
    EXPECT_EQ(connection_.QueuedStacks(), 0u);
    EXPECT_FALSE(connection_.ContinuousGrabber()->Grabbing());  // the 2-D grabber the start started
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode);  // trigger bit cleared as well
    EXPECT_EQ(connection_.StartAcquisition(), CommandApiResult_Ok);  // now in 3-D
    EXPECT_FALSE(connection_.ContinuousGrabber()->Grabbing());
    EXPECT_EQ(connection_.StopAcquisition(), CommandApiResult_Ok);
}

TEST_F(DeviceInterfaceTest, OverheatedBoardRefusesTheStart) {
    connection_.SetStatusBits(iqs::commandapi::Overheated);
    EXPECT_EQ(connection_.StartAcquisition(), CommandApiResult_Overheated);
    EXPECT_FALSE(connection_.AcquisitionRunning());
}

TEST_F(DeviceInterfaceTest, ForeignHandlesGiveMinusTwo) {
    int other = 0;
    int word = 0;
    EXPECT_EQ(connection_.GetSensorStatus(&other, &word), CommandApiResult_Ok);  // offline: not tested
    EXPECT_EQ(word, iqs::commandapi::OfflineMode);
    std::string answer;
    EXPECT_EQ(connection_.ReadData(&other, "GetGain", answer), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection_.WriteBuffer(&other, nullptr, 0, false, 0), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection_.UploadDatabase(&other, "x", nullptr), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection_.Disconnect(&other), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection_.Disconnect(nullptr), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode);
}

TEST_F(DeviceInterfaceTest, DispatchersRefuseIdsOutsideTheirTables) {
    std::string answer;
    for (const int id : {-1, 0, 4, 10, 94, 1000}) {
        EXPECT_EQ(connection_.ExecuteWriteCommand(id, "1"), CommandApiResult_UnknownCommand) << id;
    }
    for (const int id : {-1, 99, 437, 479, 100000}) {
        EXPECT_EQ(connection_.ExecuteReadCommand(id, answer), CommandApiResult_UnknownCommand) << id;
    }
    EXPECT_EQ(answer, "");
}

TEST_F(DeviceInterfaceTest, OfflineDatabaseLoadWithoutFileLeavesTheBitClear) {
    EXPECT_EQ(connection_.LoadSensorDatabase(""), CommandApiResult_SensorDatabaseError);
    EXPECT_EQ(connection_.StatusWord(), iqs::commandapi::OfflineMode);
    EXPECT_TRUE(connection_.CameraMatrix().empty());
}

TEST(DeviceInterfaceLifecycleTest, DisconnectEndsTheConnection) {
    iqs::test::SwitchFolderScope folder;
    DeviceInterface connection;
    void* handle = connection.Connect("0.0.0.0", "", 0, true);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(connection.Disconnect(handle), CommandApiResult_Ok);
    EXPECT_EQ(connection.StatusWord(), 0);
    EXPECT_FALSE(connection.Offline());
    EXPECT_EQ(connection.Device(), nullptr);
    EXPECT_EQ(connection.WriteData(handle, "SetGain=2"), CommandApiResult_WrongHandle);
    EXPECT_EQ(connection.Disconnect(handle), CommandApiResult_WrongHandle);
}

}  // namespace
