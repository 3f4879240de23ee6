// The bridge's served XML against a caching GenICam client: every register a client keeps changes only through a
// write of a feature it names as invalidator, before that write is answered (or is read every time), walked over
// every writable feature on loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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

    // What the bridge runs after a write was answered: an auto exposure on a worker, and an acquisition's triggers
    // on the acquisition thread. The first of each reaches the sensor only once the walk has read what the answer
    // left (held before the fake applies it); then the walk waits for it to end: the worker's end, or a frame of the
    // acquisition (fetched after its trigger). The bridge's clock stands still: reads fetch the descriptor again
    // only where the bridge marked its copy stale.
    void settle(const std::string& feature, const std::string& value) {
        if (feature == "ExposureAuto" && value == "Once") {
            late_.release("SetAutoExposure");
            std::lock_guard workers(harness_.main().workerMutex);
            auto& worker = harness_.main().autoExposureThread;
            if (worker && worker->joinable()) worker->join();
        } else if (feature == "AcquisitionStart" && value == "1") {
            const int frames = FakeCorvane::instance().framesDelivered();
            late_.release("SetTriggerSoftware");
            ASSERT_TRUE(iqs::test::eventually([&] { return FakeCorvane::instance().framesDelivered() > frames; }))
                << "no frame after AcquisitionStart";
        }
    }

    // Holds the first WriteData of each text until released. The fake runs the hook on the bridge's threads, which
    // may outlive the holds by a little: the hook keeps their state alive.
    class LateRuns {
    public:
        void install() {
            FakeCorvane::instance().setBeforeWrite([state = state_](const std::string& text) {
                std::unique_lock lock(state->mutex);
                const auto it = state->held.find(text);
                if (it == state->held.end()) return;
                state->released.wait_for(lock, 60s, [&] { return it->second; });
            });
        }
        void hold(const std::string& text) {
            std::lock_guard lock(state_->mutex);
            state_->held[text] = false;
        }
        void release(const std::string& text) {
            {
                std::lock_guard lock(state_->mutex);
                state_->held[text] = true;
            }
            state_->released.notify_all();
        }
        ~LateRuns() {
            FakeCorvane::instance().setBeforeWrite(nullptr);
            {
                std::lock_guard lock(state_->mutex);
                for (auto& [text, done] : state_->held) done = true;
            }
            state_->released.notify_all();
        }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable released;
            std::map<std::string, bool> held;  // text -> released
        };
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };

    BridgeHarness harness_;
    LateRuns late_;  // after the harness: released before the bridge shuts down
    CGevNetworkCamera* camera_ = nullptr;
    std::string xml_;
    gige_test::UdpSocket stream_;
    std::unique_ptr<GvcpTestClient> controller_;
};

// Every kept register of the served XML, read before each value of every writable feature, once the write is
// answered and once what it left to run has ended: one that changed names the written feature as invalidator, on
// itself or on the feature it feeds, and none changes after the answer. A client with a register cache otherwise
// goes on showing the value from before the write (the scale of the coordinates after a switch to RGB16, for one),
// or the one it read while an auto exposure or a multi-exposure trigger was still to set exposure and gain.
TEST_F(CachedRegistersTest, EveryRegisterAWriteChangesNamesThatWrite) {
    start();
    late_.install();
    late_.hold("SetAutoExposure");
    late_.hold("SetTriggerSoftware");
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
                                 "FilterMode = 0", "AsciiCommand = \"SetGain=7\"", "ExposureAuto = Once",
                                 "AcquisitionStart = 1"}) {
        EXPECT_NE(std::find(walked.begin(), walked.end(), expected), walked.end())
            << expected << " was not written, or refused; the writes:\n"
            << writes.str();
    }
}

// Sequences the walk does not meet, as it puts each feature back before the next: after each, every kept register
// the last write changed names it as invalidator.
struct Sequence {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> writes;
    const char* changes;  ///< a kept register the last write changes
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class CachedRegisterSequenceTest : public CachedRegistersTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(CachedRegisterSequenceTest, TheLastWriteNamesEveryRegisterItChanged) {
    start();
    InvalidatorWalk walk(xml_, *controller_, {});
    std::vector<std::string> changed;
    const auto findings = walk.sequence(GetParam().writes, changed);
    std::ostringstream all;
    for (const auto& f : findings) all << f << "\n";
    EXPECT_TRUE(findings.empty()) << all.str();
    EXPECT_NE(std::find(changed.begin(), changed.end(), GetParam().changes), changed.end())
        << GetParam().changes << " did not change";
}

// A filter turned on selects its first property: a client that read PropertySelector with another of the filter's
// properties selected shows the first after writing FilterMode.
INSTANTIATE_TEST_SUITE_P(
    Filters, CachedRegisterSequenceTest,
    ::testing::Values(Sequence{"OutlierFilterOnSelectsItsFirstProperty",
                               {{"FilterSelector", 3}, {"FilterMode", 1}, {"PropertySelector", 4},
                                {"FilterMode", 0}, {"FilterMode", 1}},
                               "regPropertySelector"},
                      Sequence{"LastFilterOnSelectsItsFirstProperty",
                               {{"FilterSelector", 5}, {"FilterMode", 1}, {"PropertySelector", 9},
                                {"FilterMode", 0}, {"FilterMode", 1}},
                               "regPropertySelector"}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

}  // namespace
