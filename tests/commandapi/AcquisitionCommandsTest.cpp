// The acquisition and trigger commands on an offline connection: start and stop texts, trigger results and the
// stack queue's limit, camera mode values.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"

namespace {

using iqs::commandapi::SensorStatus;
using iqs::test::status;
using iqs::test::writeData;

class AcquisitionCommandsTest : public iqs::test::OfflineConnectionTest {
protected:
    void SetUp() override {
        OfflineConnectionTest::SetUp();
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        // The connection is released before the base TearDown runs, so this fixture no longer
        // holds a reference to it when the base fixture tears down.
        connection_.reset();
        OfflineConnectionTest::TearDown();
    }

    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

// Each pass first starts with value 1 and then sends one stop form. Values 0, 2 and empty, and
// SetAcquisitionStop with or without a value, must all stop the acquisition, and the running bit
// in the status word must clear along with AcquisitionRunning.
TEST_F(AcquisitionCommandsTest, StartValueOneStartsAnyOtherValueStops) {
    for (const char* stop : {"SetAcquisitionStart=0", "SetAcquisitionStart=2", "SetAcquisitionStart=",
                             "SetAcquisitionStop=1", "SetAcquisitionStop"}) {
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok) << stop;
        EXPECT_TRUE(connection_->AcquisitionRunning()) << stop;
        EXPECT_EQ(writeData(handle_, stop), CommandApiResult_Ok) << stop;
        EXPECT_FALSE(connection_->AcquisitionRunning()) << stop;
        EXPECT_EQ(status(handle_) & SensorStatus::AcquisitionRunning, 0) << stop;
    }
    // After the loop the acquisition is stopped, so another stop answers AcquisitionNotRunning; a
    // second start while running answers AcquisitionRunning rather than Ok.
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStop"), CommandApiResult_AcquisitionNotRunning);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_AcquisitionRunning);
}

// In camera mode 1 a software trigger with no stack queued answers NoImageStack, leaves the
// trigger bit clear and queues nothing.
TEST_F(AcquisitionCommandsTest, TriggerWithoutGrabbedStackAnswersNoStackAndClearsItsBit) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_NoImageStack);
    EXPECT_EQ(status(handle_) & SensorStatus::TriggerInProgress, 0);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
}

// The queue is filled to kMaxQueuedStacks through PushStack. The refused trigger must answer
// StackQueueFull, and popping then returns the pushed stacks in push order, so the trigger neither
// dropped nor added a stack.
TEST_F(AcquisitionCommandsTest, SixthStackIsRefusedAndTheQueueKeptWhole) {
    std::vector<std::shared_ptr<iqs::IImageStack>> stacks;
    for (size_t i = 0; i < iqs::commandapi::DeviceInterface::kMaxQueuedStacks; ++i) {
        stacks.push_back(std::make_shared<iqs::ImageStackImpl>());
        ASSERT_TRUE(connection_->PushStack(stacks.back()));
    }
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_StackQueueFull);
    EXPECT_EQ(status(handle_) & SensorStatus::TriggerInProgress, 0);
    for (const auto& stack : stacks) EXPECT_EQ(connection_->PopStack(), stack);
}

TEST_F(AcquisitionCommandsTest, OverheatedSensorIsNotTriggeredAlsoWithMultiExposure) {
    // The overheated bit is set directly on the connection; the trigger is refused with Overheated
    // both before and after multi-exposure is switched on.
    connection_->SetStatusBits(SensorStatus::Overheated);
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Overheated);
    connection_->Settings()->Set("CameraSettings:MultiExposureEnabled", "on");
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Overheated);
    EXPECT_EQ(status(handle_) & SensorStatus::TriggerInProgress, 0);
}

TEST_F(AcquisitionCommandsTest, OfflineMultiExposureTriggerChangesNothing) {
    // With multi-exposure on, the trigger answers Ok yet queues no stack and leaves LastImageStack
    // empty.
    connection_->Settings()->Set("CameraSettings:MultiExposureEnabled", "on");
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
    EXPECT_FALSE(connection_->LastImageStack());
}

TEST_F(AcquisitionCommandsTest, TriggerWithUnreadableSwitchAnswersTheFailureCode) {
    // A multi-exposure value the trigger cannot read turns into the Exception result, and the
    // trigger bit must not stay set afterwards.
    connection_->Settings()->Set("CameraSettings:MultiExposureEnabled", "maybe");
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Exception);
    EXPECT_EQ(status(handle_) & SensorStatus::TriggerInProgress, 0);
}

/// One "SetCameraMode" value and what it leaves.
struct CameraModeCase {
    // Used as the suffix of the test name by the naming lambda below.
    const char* name;
    const char* value;
    // Expected CommandApiResult code of the write.
    int result;
    int mode;  // camera mode afterwards, from 1
    // Whether the record's current text becomes value; if not, it must stay "1" from the write
    // made at the start of the test.
    bool stored;
};

class SetCameraModeTest : public AcquisitionCommandsTest, public ::testing::WithParamInterface<CameraModeCase> {};

// Mode 1 is written first so every case starts from mode 1 and record text "1"; the record index
// is looked up through the CameraMode write id and dereferenced unchecked.
TEST_P(SetCameraModeTest, ModeAndRecord) {
    const CameraModeCase& c = GetParam();
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    const int index = *connection_->Parameters().IndexForWrite(iqs::commandapi::write_id::CameraMode);
    EXPECT_EQ(writeData(handle_, std::string("SetCameraMode=") + c.value), c.result);
    EXPECT_EQ(connection_->CameraMode(), c.mode);
    EXPECT_EQ(connection_->Parameters().Record(index)->current, c.stored ? std::string(c.value) : "1");
}

// Only the exact texts "0" and "1" are accepted. "1.0" and "0.5" answer UnknownCommand, while
// "0..", "2" and "x" answer InvalidValue, and every refused case leaves the mode and the stored
// text at 1.
INSTANTIATE_TEST_SUITE_P(Values, SetCameraModeTest,
                         ::testing::Values(CameraModeCase{"Zero", "0", CommandApiResult_Ok, 0, true},
                                           CameraModeCase{"One", "1", CommandApiResult_Ok, 1, true},
                                           CameraModeCase{"NumberInRangeNotExact", "1.0",
                                                          CommandApiResult_UnknownCommand, 1, false},
                                           CameraModeCase{"FractionInRange", "0.5", CommandApiResult_UnknownCommand,
                                                          1, false},
                                           CameraModeCase{"ZeroWithTrailingDots", "0..",
                                                          CommandApiResult_InvalidValue, 1, false},
                                           CameraModeCase{"OutOfRange", "2", CommandApiResult_InvalidValue, 1, false},
                                           CameraModeCase{"NoNumber", "x", CommandApiResult_InvalidValue, 1, false}),
                         [](const ::testing::TestParamInfo<CameraModeCase>& info) {
                             return std::string(info.param.name);
                         });

// SetStackAcquisitionMode is refused with AcquisitionRunning while acquisition runs in camera mode
// 1, but accepted while it runs in mode 0. After that, the user setting's current value reads "1".
TEST_F(AcquisitionCommandsTest, StackModeChangeIsRefusedWhileThreeDimensionalAcquisitionRuns) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_AcquisitionRunning);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:stackacquisitionmode", "current", false), "1");
}

}  // namespace
