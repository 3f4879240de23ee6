// "ListDevices" through Corvane_ReadData with the protocol's broadcast and ports, inside a private network namespace.
#include <string>

#include <gtest/gtest.h>

#include "commandapi/HandleFreeQueries.h"
#include "corvane/CorvaneApi.h"
#include "sim/SimProjectorBoard.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;

int listByBroadcast(std::string& why) {
    corvane_sim::SimProjectorBoard::Options boardOptions;
    boardOptions.udpAddress = "0.0.0.0";
    boardOptions.udpPort = iqs::LimaDiscoveryTarget{}.devicePort;
    corvane_sim::SimProjectorBoard board(boardOptions);

    // Only the local address is injected: the target stays the broadcast address and the fixed ports.
    iqs::LimaScanOptions scan;
    scan.localAddresses = {"127.0.0.1"};
    iqs::commandapi::SetListDevicesScanOptions(scan);
    char answer[4096] = {};
    const int result = Corvane_ReadData(nullptr, "ListDevices", answer, sizeof answer);
    iqs::commandapi::SetListDevicesScanOptions(std::nullopt);
    if (result != CommandApiResult_Ok) {
        why = "result " + std::to_string(result);
        return kChildFailed;
    }
    if (std::string(answer) != board.ScanReplyText()) {
        why = std::string("answer ") + answer;
        return kChildFailed;
    }
    return kChildPassed;
}

TEST(ListDevicesBroadcastTest, FindsTheBoardByBroadcast) {
    testing::internal::CaptureStdout();
    const auto outcome = corvane_test::runInPrivateNetwork(listByBroadcast);
    testing::internal::GetCapturedStdout();
    if (outcome.code == kChildSkipped) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.code, kChildPassed) << outcome.message;
}

}  // namespace
