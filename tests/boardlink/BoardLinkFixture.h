// Shared set-up of the board-link tests: a simulated board on 127.0.0.1 and a link with short time-outs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/SerialPortSpin.h"
#include "sim/SimProjectorBoard.h"
#include "support/FileBytes.h"

namespace iqs::test {

using namespace std::chrono_literals;

/// Options that keep every wait short and every datagram on the loopback interface.
inline SerialPortSpinOptions loopbackOptions(const corvane_sim::SimProjectorBoard& board) {
    SerialPortSpinOptions options;
    options.defaultTimeout = 2000ms;
    options.extraTimeout = 4000ms;
    options.findDeviceTimeout = 300ms;
    options.watchdogIdle = 3000ms;
    options.watchdogPeriod = 20ms;
    options.temperatureLogPeriod = 30000ms;
    options.stopGrace = 200ms;
    options.localAddresses = {"127.0.0.1"};
    options.broadcastAddress = "127.0.0.1";
    options.devicePort = board.UdpPort();
    options.hostPort = 0;
    return options;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string textOf(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

/// Bytes that differ from position to position (a fixed random start, so every run sends the same data).
inline std::vector<uint8_t> patternBytes(size_t count, uint32_t start = 0x2545F491u) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = start;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

/// A board and a link connected to it.
class BoardLinkTest : public ::testing::Test {
protected:
    // Each test works in a folder of its own, also when one process runs several tests.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        home_ = std::filesystem::current_path();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& c : name)
            if (c == '/') c = '_';
        std::filesystem::remove_all(home_ / name);
        std::filesystem::create_directories(home_ / name);
        std::filesystem::current_path(home_ / name);
        board_ = std::make_unique<corvane_sim::SimProjectorBoard>();
    }
    void TearDown() override {
        link_.reset();
        board_.reset();
        std::filesystem::current_path(home_);
    }

    /// Makes the link with \p options and connects it to the board's command port.
    SerialPortSpin& connect(SerialPortSpinOptions options) {
        link_ = std::make_unique<SerialPortSpin>("17001234", std::move(options));
        link_->SetBoardAdress("127.0.0.1", std::to_string(board_->TcpPort()));
        link_->Start();
        return *link_;
    }
    SerialPortSpin& connect() { return connect(loopbackOptions(*board_)); }

    /// Everything the board received since the last call, as text.
    std::string takeReceived() {
        const std::string text = textOf(board_->ReceivedBytes());
        board_->ClearRecords();
        return text;
    }

    std::unique_ptr<corvane_sim::SimProjectorBoard> board_;
    std::unique_ptr<SerialPortSpin> link_;
    std::filesystem::path home_;
};

}  // namespace iqs::test
