// The real broadcast path of board discovery, inside a private network namespace that has only "lo".
#include <string>

#include <gtest/gtest.h>

#include "devices/LimaDeviceScanner.h"
#include "devices/SerialPortSpin.h"
#include "sim/SimProjectorBoard.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;

// The scenario, with the protocol's own ports and broadcast address.
int discoverByBroadcast(std::string& why) {
    // The board binds every address on the protocol's device port, so broadcasts sent inside the
    // namespace reach it.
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
        return kChildFailed;
    }
    // A SetLEDOn round trip shows the link can talk to the board it found.
    if (link.SendSpecial(iqs::SerialPort::SetLEDOn, "").status != iqs::SerialPort::Ok) {
        why = "board did not answer";
        return kChildFailed;
    }
    link.Stop();

    iqs::LimaScanOptions scan;
    scan.localAddresses = {"127.0.0.1"};
    // The scanner must get exactly one reply, the board's scan reply text.
    const auto replies = iqs::LimaDeviceScanner(scan).Scan("");
    if (replies != std::vector<std::string>{board.ScanReplyText()}) {
        why = "scanner got " + std::to_string(replies.size()) + " replies";
        return kChildFailed;
    }
    // The board must have received exactly two datagrams, the first being the link's scan request.
    const auto datagrams = board.ReceivedDatagrams();
    if (datagrams.size() != 2 || datagrams[0] != iqs::SerialPortSpin::deviceScanRequest_) {
        why = "board received unexpected datagrams";
        return kChildFailed;
    }
    return kChildPassed;
}

TEST(BroadcastDiscoveryTest, LinkAndScannerFindTheBoardByBroadcast) {
    testing::internal::CaptureStdout();  // the scanner prints its address in the child
    // The scenario runs in a child; a skipped outcome becomes a gtest skip with its message, and
    // any other code but passed fails the test.
    const auto outcome = corvane_test::runInPrivateNetwork(discoverByBroadcast);
    testing::internal::GetCapturedStdout();
    if (outcome.code == kChildSkipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.code, kChildPassed) << outcome.message;
}

}  // namespace
