// Connects, disconnects and handle-free queries of the command API racing with each other and with the reads of an
// open connection.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/KernelImpl.h"
#include "commandapi/CommandApiTestSupport.h"
#include "commandapi/HandleFreeQueries.h"
#include "commandapi/SimulatedSensor.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::readData;
using iqs::test::SimulatedSensor;

/// Lets two threads start their calls at the same moment.
class StartLine {
public:
    void arrive() {
        ++waiting_;
        while (waiting_.load() < 2) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_{0};
};

/// Simulated sensors on 127.0.0.1 behind the factory's device manager; every handle still open is disconnected at
/// the end.
class CommandApiConnectionRaceTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (void* handle : open_) Corvane_Disconnect(handle);
        iqs::Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
        iqs::commandapi::SetListDevicesScanOptions(std::nullopt);
        sensors_.clear();
    }

    SimulatedSensor& attach(uint32_t cameraSerial, const std::string& sensorSerial) {
        sensors_.push_back(std::make_unique<SimulatedSensor>(cameraSerial, sensorSerial));
        return *sensors_.back();
    }
    /// Link options of every device: loopback, and waits that take \p timeout.
    void useOptions(const SimulatedSensor& sensor, std::chrono::milliseconds timeout = 1000ms) {
        iqs::SerialPortSpinOptions options = iqs::test::loopbackLinkOptions(*sensor.board);
        options.defaultTimeout = timeout;
        options.stopGrace = 100ms;
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(options, {});
    }
    void* connect(const SimulatedSensor& sensor) {
        void* handle = Corvane_Connect("127.0.0.1", sensor.port().c_str(), 1000);
        remember(handle);
        return handle;
    }
    void remember(void* handle) {
        if (handle != nullptr && std::find(open_.begin(), open_.end(), handle) == open_.end()) open_.push_back(handle);
    }
    void forget(void* handle) { open_.erase(std::remove(open_.begin(), open_.end(), handle), open_.end()); }

    /// Disconnects the sensor's connection \p handle while another thread connects to the same sensor, \p rounds
    /// times, the connect starting a little later each round. Whatever the order, the disconnect succeeds and a
    /// connect that returned a handle leaves a registered, usable connection; else the sensor can be connected again.
    void raceConnectAgainstDisconnect(const SimulatedSensor& sensor, void* handle, int rounds) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            StartLine start;
            int disconnected = 1;
            void* connected = nullptr;
            std::thread disconnector([&] {
                start.arrive();
                disconnected = Corvane_Disconnect(handle);
            });
            std::thread connector([&] {
                start.arrive();
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
                connected = Corvane_Connect("127.0.0.1", sensor.port().c_str(), 1000);
            });
            disconnector.join();
            connector.join();
            forget(handle);
            remember(connected);
            EXPECT_EQ(disconnected, CommandApiResult_Ok);
            if (connected != nullptr) {
                EXPECT_EQ(readData(connected, "GetGain").result, CommandApiResult_Ok) << "a dead handle came back";
                int word = 0;
                EXPECT_EQ(Corvane_GetSensorStatus(connected, &word), CommandApiResult_Ok);
                EXPECT_EQ(word & 0x01, 0x01);
                handle = connected;
            } else {
                handle = connect(sensor);
                ASSERT_NE(handle, nullptr) << "the sensor is held by no connection and cannot be connected";
            }
        }
        EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
        forget(handle);
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::vector<std::unique_ptr<SimulatedSensor>> sensors_;
    std::vector<void*> open_;
};

TEST_F(CommandApiConnectionRaceTest, ConnectOverlappingADisconnectOfTheSameSensor) {
    SimulatedSensor& sensor = attach(17001234, "4321");
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    raceConnectAgainstDisconnect(sensor, handle, 6);
}

// With another connection open the factory stays, so a connection lost in the race would hold its camera for good.
TEST_F(CommandApiConnectionRaceTest, ConnectOverlappingADisconnectWhileASecondSensorStaysConnected) {
    SimulatedSensor& first = attach(17001234, "4321");
    SimulatedSensor& second = attach(17005678, "8765");
    useOptions(first);
    void* handle = connect(first);
    ASSERT_NE(handle, nullptr);
    void* other = connect(second);  // the first camera is taken: the second one checks its board
    ASSERT_NE(other, nullptr);
    raceConnectAgainstDisconnect(first, handle, 6);
    EXPECT_EQ(readData(other, "GetGain").result, CommandApiResult_Ok);
}

TEST_F(CommandApiConnectionRaceTest, OfTwoDisconnectsOfOneHandleTheLaterAnswersUnknownHandle) {
    for (int round = 0; round < 20; ++round) {
        void* handle = Corvane_Connect("OfflineMode", "", 0);
        ASSERT_NE(handle, nullptr);
        StartLine start;
        std::array<int, 2> results{1, 1};
        std::vector<std::thread> threads;
        for (int& result : results)
            threads.emplace_back([&start, &result, handle] {
                start.arrive();
                result = Corvane_Disconnect(handle);
            });
        for (std::thread& thread : threads) thread.join();
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results[0], CommandApiResult_UnknownHandle) << "round " << round;
        EXPECT_EQ(results[1], CommandApiResult_Ok) << "round " << round;
    }
}

// A network scan listens for its whole reply wait; a read of a connection meanwhile does not wait for it.
TEST_F(CommandApiConnectionRaceTest, ReadOfAConnectionDoesNotWaitForANetworkScan) {
    SimulatedSensor& sensor = attach(17001234, "4321");
    useOptions(sensor);
    void* handle = connect(sensor);
    ASSERT_NE(handle, nullptr);
    iqs::LimaScanOptions scan;
    scan.timeout = 4000ms;
    scan.localAddresses = {"127.0.0.1"};
    scan.target = {"127.0.0.1", sensor.board->UdpPort(), 0};
    iqs::commandapi::SetListDevicesScanOptions(scan);

    std::atomic<bool> scanned{false};
    testing::internal::CaptureStdout();  // the scanner prints the address it uses
    std::thread scanner([&] {
        EXPECT_EQ(readData(nullptr, "ListDevices").result, CommandApiResult_Ok);
        scanned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sensor.board->ReceivedDatagrams().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(sensor.board->ReceivedDatagrams().empty()) << "the scan did not start";
    EXPECT_EQ(readData(handle, "GetGain").result, CommandApiResult_Ok);
    EXPECT_FALSE(scanned.load()) << "the read waited for the scan";
    scanner.join();
    testing::internal::GetCapturedStdout();
}

// A connect holds the lifecycle lock for its whole sequence; here the second sensor's board takes long to answer
// one of the connect's commands. A read of the first connection meanwhile does not wait for the connect.
TEST_F(CommandApiConnectionRaceTest, ReadOfAConnectionDoesNotWaitForAnotherSensorsConnect) {
    SimulatedSensor& first = attach(17001234, "4321");
    SimulatedSensor& second = attach(17005678, "8765");
    useOptions(first, 5000ms);
    void* handle = connect(first);
    ASSERT_NE(handle, nullptr);
    corvane_sim::FaultPlan slow;
    slow.commandDelay["SdbGetChecksum"] = 3000ms;
    second.board->SetFaultPlan(slow);

    std::atomic<bool> connected{false};
    void* other = nullptr;
    std::thread connector([&] {
        other = Corvane_Connect("127.0.0.1", second.port().c_str(), 1000);
        connected = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto asked = [&] {
        const std::vector<std::string> lines = second.commands();
        return std::find(lines.begin(), lines.end(), "SdbGetChecksum") != lines.end();
    };
    while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(asked()) << "the connect did not reach its slow command";
    EXPECT_EQ(readData(handle, "GetGain").result, CommandApiResult_Ok);
    EXPECT_FALSE(connected.load()) << "the read waited for the other sensor's connect";
    connector.join();
    remember(other);
    EXPECT_NE(other, nullptr);
}

}  // namespace
