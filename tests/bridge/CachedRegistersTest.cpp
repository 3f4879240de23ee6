// The bridge's served XML against a caching GenICam client: every register a client keeps changes only through a
// write of a feature it names as invalidator (or is read every time), walked over every writable feature on loopback.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/GevServerOptions.h"
#include "gige/NetworkCameraFixture.h"

#include "BridgeTestSupport.h"
#include "CMainClass.h"
#include "FakeCorvane.h"
#include "InvalidatorWalk.h"
#include "support/Eventually.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;
using gige_test::GvcpTestClient;
using gige_test::put32;

class CachedRegistersTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCorvane::instance().reset(fixtureDescriptor()); }

    // The bridge online on 127.0.0.1 at an ephemeral port, streaming to a socket of the test, with the range part
    // selected and enabled alone and the third coordinate selected (the one with an invalid value).
    void start() {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = 60s;
        camera_ = harness_.connectOnLoopback(options);
        ASSERT_TRUE(camera_ && camera_->isOnline());
        xml_ = camera_->genicamXml();
        controller_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        controller_->answerWait = 10s;
        ASSERT_TRUE(controller_->takeControl());
        ASSERT_EQ(controller_->writeReg(0x0D18, 0x7F000001)->status, 0);
        ASSERT_EQ(controller_->writeReg(0x0D00, stream_.port())->status, 0);
        ASSERT_EQ(writeWord("ComponentSelector", 2), 0);
        ASSERT_EQ(writeWord("ComponentEnable", 1), 0);
        ASSERT_EQ(writeWord("Scan3dCoordinateSelector", 2), 0);
    }
    int writeWord(const std::string& feature, std::uint32_t value) {
        std::vector<std::uint8_t> bytes;
        put32(bytes, value);
        const auto ack = controller_->writeMem(gige_test::registerAddress(xml_, "reg" + feature), bytes);
        return ack ? ack->status : -1;
    }

    // A free-text command and an auto-exposure run go to the sensor from a worker: once the sensor has the command,
    // the next read refreshes the descriptor (the bridge's clock is moved past the descriptor's age limit).
    void settle(const std::string& feature, const std::string& value) {
        std::string sent;
        if (feature == "AsciiCommand")
            sent = value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : "";
        else if (feature == "ExposureAuto" && value == "Once")
            sent = "SetAutoExposure";
        else
            return;
        const int seen = ++sends_[sent];
        ASSERT_TRUE(iqs::test::eventually([&] {
            int count = 0;
            for (const auto& w : FakeCorvane::instance().writes()) count += w == sent;
            return count >= seen;
        })) << "the sensor never got \"" << sent << "\" after " << feature << " = " << value;
        ticks_ += 2000;
        harness_.setTicks(ticks_);
    }

    BridgeHarness harness_;
    CGevNetworkCamera* camera_ = nullptr;
    std::string xml_;
    gige_test::UdpSocket stream_;
    std::unique_ptr<GvcpTestClient> controller_;
    std::map<std::string, int> sends_;
    std::uint32_t ticks_ = 5000;
};

// Every kept register of the served XML, read before and after each value of every writable feature: one that
// changed names the written feature as invalidator, on itself or on the feature it feeds. A client with a register
// cache otherwise goes on showing the value from before the write (the scale of the coordinates after a switch to
// RGB16, for one).
TEST_F(CachedRegistersTest, EveryRegisterAWriteChangesNamesThatWrite) {
    start();
    InvalidatorWalk walk(xml_, *controller_,
                         {{"AsciiCommand", {"SetGain=7", "SetLEDPower=20"}}, {"PathToMask", {"mask.png", ""}}},
                         [this](const std::string& feature, const std::string& value) { settle(feature, value); });
    const auto findings = walk.run();
    std::ostringstream all;
    for (const auto& f : findings) all << f << "\n";
    EXPECT_TRUE(findings.empty()) << all.str();

    // The walk went through what a client does: the pairs a caching client met are among the writes.
    const auto& walked = walk.walked();
    std::ostringstream writes;
    for (const auto& w : walked) writes << w << "\n";
    for (const char* expected : {"PixelFormat = RGB16", "PixelFormat = Coord3D_ABC32f", "FilterMode = 1",
                                 "FilterMode = 0", "AsciiCommand = \"SetGain=7\"", "ExposureAuto = Once"}) {
        EXPECT_NE(std::find(walked.begin(), walked.end(), expected), walked.end())
            << expected << " was not written, or refused; the writes:\n"
            << writes.str();
    }
}

}  // namespace
