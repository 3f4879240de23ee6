// The real broadcast path of board discovery, inside a private network namespace that has only "lo".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/LimaDeviceScanner.h"
#include "devices/SerialPortSpin.h"
#include "sim/SimProjectorBoard.h"
#include "support/PrivateNetwork.h"

namespace {

// The scenario, with the protocol's own ports and broadcast address.
bool discoverByBroadcast(std::string& why) {
    corvane_sim::SimProjectorBoard::Options boardOptions;
    boardOptions.udpAddress = "0.0.0.0";
    boardOptions.udpPort = iqs::SerialPortSpin::PORT_UDP_TO_DEVICE_;
    corvane_sim::SimProjectorBoard board(boardOptions);

    iqs::SerialPortSpinOptions options;
    options.localAddresses = {"127.0.0.1"};
    iqs::SerialPortSpin link("1", options);
    link.Start();
    std::string ip;
    std::string port;
    link.GetBoardAdress(ip, port);
    if (!link.Running() || ip != "127.0.0.1" || port != std::to_string(board.TcpPort())) {
        why = "link did not find the board: " + ip + " " + port;
        return false;
    }
    if (link.SendSpecial(iqs::SerialPort::SetLEDOn, "").status != iqs::SerialPort::Ok) {
        why = "board did not answer";
        return false;
    }
    link.Stop();

    iqs::LimaScanOptions scan;
    scan.localAddresses = {"127.0.0.1"};
    const auto replies = iqs::LimaDeviceScanner(scan).Scan("");
    if (replies != std::vector<std::string>{board.ScanReplyText()}) {
        why = "scanner got " + std::to_string(replies.size()) + " replies";
        return false;
    }
    const auto datagrams = board.ReceivedDatagrams();
    if (datagrams.size() != 2 || datagrams[0] != iqs::SerialPortSpin::deviceScanRequest_) {
        why = "board received unexpected datagrams";
        return false;
    }
    return true;
}

TEST(BroadcastDiscoveryTest, LinkAndScannerFindTheBoardByBroadcast) {
    testing::internal::CaptureStdout();  // the scanner prints its address in the child
    const auto run = corvane_test::runInPrivateNetwork(discoverByBroadcast);
    testing::internal::GetCapturedStdout();
    if (run.outcome == corvane_test::PrivateNetworkRun::Outcome::Skipped) GTEST_SKIP() << run.message;
    EXPECT_EQ(run.outcome, corvane_test::PrivateNetworkRun::Outcome::Passed) << run.message;
}

}  // namespace
