// Calls of one connection that overlap: triggers racing for the stack queue's last place, a write waiting for a
// running read of its handle, and calls made from inside the database upload's progress callback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/KernelImpl.h"
#include "commandapi/CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/OnlineSensor.h"
#include "commandapi/SimulatedSensor.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::SimulatedSensor;
using iqs::test::writeData;

/// A measuring sensor whose triggered stacks take a while: 10 ms between two frames.
class StackQueueRaceTest : public iqs::test::OnlineSensorTest {
protected:
    void SetUp() override {
        sensorOptions_.frameInterval = 10ms;
        OnlineSensorTest::SetUp();
    }
};

// Four stacks wait; a second trigger arrives while the first grabs the fifth. The second is refused without a grab
// of its own, and the last image stack is the queued fifth one.
TEST_F(StackQueueRaceTest, OfTwoTriggersForTheLastPlaceTheRefusedOneGrabsNothing) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok) << i;
    const size_t triggers = sensor_->Board().TriggerCount();

    std::atomic<int> first{1};
    std::thread grabbing([&] { first = writeData(handle_, "SetTriggerSoftware"); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sensor_->Board().TriggerCount() == triggers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const int second = writeData(handle_, "SetTriggerSoftware");
    grabbing.join();

    EXPECT_EQ(first.load(), CommandApiResult_Ok);
    EXPECT_EQ(second, CommandApiResult_StackQueueFull);
    EXPECT_EQ(sensor_->Board().TriggerCount(), triggers + 1);
    const std::shared_ptr<iqs::IImageStack> last = connection_->LastImageStack();
    std::shared_ptr<iqs::IImageStack> newest;
    for (int i = 0; i < 5; ++i) newest = connection_->PopStack();
    EXPECT_EQ(connection_->PopStack(), nullptr);
    EXPECT_EQ(newest, last) << "the refused trigger's stack became the last image stack";
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

/// One simulated sensor connected through Corvane_Connect over a link with \p timeout.
class ConnectedSensorTest : public ::testing::Test {
protected:
    void connect(std::chrono::milliseconds timeout) {
        sensor_ = std::make_unique<SimulatedSensor>(17001234, "4321");
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor_->board);
        options.defaultTimeout = timeout;
        options.stopGrace = 100ms;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
        handle_ = Corvane_Connect("127.0.0.1", sensor_->port().c_str(), 1000);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) Corvane_Disconnect(handle_);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        sensor_.reset();
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::unique_ptr<SimulatedSensor> sensor_;
    void* handle_ = nullptr;
};

// A board query of the handle is running (the board delays its answer). A write of a processing parameter, which
// never reaches the board, does not start before the read ends; a write of one of the five start-at-once texts does.
TEST_F(ConnectedSensorTest, WriteWaitsForARunningReadOfItsHandle) {
    ASSERT_NO_FATAL_FAILURE(connect(8000ms));
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    const int threshold = *connection->Parameters().IndexForWrite(32);  // "SetSDKOutlierFilterThreshold"
    const std::string before = connection->Parameters().Record(threshold)->current;
    ASSERT_NE(before, "0.5");
    corvane_sim::FaultPlan slow;
    slow.commandDelay["GetFirmwareVersionFPGA"] = 4000ms;
    sensor_->board->SetFaultPlan(slow);
    sensor_->board->ClearRecords();

    std::atomic<bool> readDone{false};
    std::thread reader([&] {
        EXPECT_EQ(readData(handle_, "GetFirmwareVersionFPGA").result, CommandApiResult_Ok);
        readDone = true;
    });
    ASSERT_TRUE(sensor_->board->WaitForCommands(1, 5000ms));
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_AcquisitionNotRunning);
    EXPECT_FALSE(readDone.load()) << "the start-at-once text waited for the read";

    std::atomic<bool> writeDone{false};
    std::atomic<int> written{1};
    std::thread writer([&] {
        written = writeData(handle_, "SetSDKOutlierFilterThreshold=0.5");
        writeDone = true;
    });
    std::this_thread::sleep_for(300ms);  // ample for the write to run if it did not wait
    EXPECT_FALSE(readDone.load());
    EXPECT_FALSE(writeDone.load()) << "the write ran while a read of its handle was running";
    EXPECT_EQ(connection->Parameters().Record(threshold)->current, before);
    reader.join();
    writer.join();
    EXPECT_EQ(written.load(), CommandApiResult_Ok);
    EXPECT_EQ(connection->Parameters().Record(threshold)->current, "0.5");
}

/// What the upload's progress callback does on its first report, and what its calls answered.
struct ProgressProbe {
    void* handle = nullptr;
    bool disconnect = false;
    bool called = false;
    std::vector<int> results;
};
ProgressProbe probe;

void callFromProgress(unsigned short) {
    if (probe.called) return;
    probe.called = true;
    if (probe.disconnect) {
        probe.results.push_back(Corvane_Disconnect(probe.handle));
        return;
    }
    probe.results.push_back(writeData(probe.handle, "SetLED=1"));  // passed to the board
    probe.results.push_back(readData(probe.handle, "GetFirmwareVersionFPGA").result);
    unsigned char bytes[] = {'S', 'e', 't', 'L', 'E', 'D', '=', '1', '\r'};
    probe.results.push_back(Corvane_WriteBuffer(probe.handle, bytes, sizeof bytes, true, 0));
}

class UploadProgressCallbackTest : public ConnectedSensorTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connect(1000ms));
        database_.resize(300000);
        for (size_t i = 0; i < database_.size(); ++i) database_[i] = static_cast<uint8_t>(i * 7 + 3);
        std::ofstream out("upload.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(database_.data()), static_cast<std::streamsize>(database_.size()));
        probe = ProgressProbe{};
        probe.handle = handle_;
    }
    /// Runs the upload on a host thread of its own; fails when it has not returned within the watchdog's bound.
    int upload() {
        auto running = std::async(std::launch::async, [this] {
            return Corvane_UploadDatabase(handle_, "upload.bin", &callFromProgress);
        });
        if (running.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "a call from inside the progress callback never returned";
            // The upload's thread is stuck for good: nothing but the end of the process ends the test.
            std::fflush(stdout);
            std::_Exit(1);
        }
        return running.get();
    }

    std::vector<uint8_t> database_;
};

// Board-bound calls from the callback wait until the transfer has ended, then run; the upload completes.
TEST_F(UploadProgressCallbackTest, BoardCallsFromTheCallbackReturn) {
    EXPECT_EQ(upload(), CommandApiResult_Ok);
    EXPECT_TRUE(probe.called);
    EXPECT_EQ(probe.results, (std::vector<int>{CommandApiResult_Ok, CommandApiResult_Ok, 9}));
    EXPECT_EQ(sensor_->board->SensorDatabase(), database_);
}

// A disconnect from the callback ends the connection (and the transfer, if it still runs).
TEST_F(UploadProgressCallbackTest, DisconnectFromTheCallbackEndsTheConnection) {
    probe.disconnect = true;
    const int uploaded = upload();
    EXPECT_TRUE(uploaded == CommandApiResult_Ok || uploaded == CommandApiResult_SensorDatabaseError) << uploaded;
    EXPECT_EQ(probe.results, std::vector<int>{CommandApiResult_Ok});
    EXPECT_EQ(readData(handle_, "GetGain").result, CommandApiResult_UnknownHandle);
    handle_ = nullptr;
}

}  // namespace
