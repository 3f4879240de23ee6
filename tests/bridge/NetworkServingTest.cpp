// The bridge served by the network camera on loopback, clients speaking GVCP: while an acquisition ends (a frame the
// test holds back), a stop or a departure leaves the device serving every client, a stop ends the block in flight
// at once, and what cannot be done before the acquisition has ended is answered busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gige/GevServerOptions.h"
#include "gige/NetworkCameraFixture.h"

#include "BridgeTestSupport.h"
#include "CMainClass.h"
#include "FakeCorvane.h"
#include "HookHold.h"
#include "support/Eventually.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;
using gige_test::Ack;
using gige_test::GvcpTestClient;
using gige_test::put32;

constexpr std::uint16_t kBusy = 0x8007;

class NetworkServingTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCorvane::instance().reset(fixtureDescriptor()); }

    // The bridge online on 127.0.0.1 at an ephemeral port, with a client in control. Control lasts 30 s without a
    // command, so that a test stalling between two commands keeps it.
    static GevServerOptions serverOptions() {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = 30s;
        return options;
    }
    void start(GevServerOptions options = serverOptions()) {
        options.pendingAckAfter = 20ms;
        camera_ = harness_.connectOnLoopback(options);
        ASSERT_TRUE(camera_ && camera_->isOnline());
        xml_ = camera_->genicamXml();
        controller_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        controller_->answerWait = 10s;
        ASSERT_TRUE(controller_->takeControl());
    }
    std::uint32_t address(const std::string& node) const { return gige_test::registerAddress(xml_, node); }

    // WRITEMEM of 1 to a command feature, with its request id.
    std::vector<std::uint8_t> execute(const std::string& feature, std::uint16_t id) const {
        std::vector<std::uint8_t> payload;
        put32(payload, address("reg" + feature));
        put32(payload, 1);
        return GvcpTestClient::command(0x0086, payload, id);
    }
    std::optional<Ack> run(GvcpTestClient& client, const std::string& feature) {
        return client.raw(execute(feature, client.nextId()), 10s);
    }
    // WRITEMEM of a 4-byte value (enumeration, boolean, float bits) to a feature's register, with its request id.
    std::vector<std::uint8_t> write32(const std::string& feature, std::uint32_t value, std::uint16_t id) const {
        std::vector<std::uint8_t> payload;
        put32(payload, address("reg" + feature));
        put32(payload, value);
        return GvcpTestClient::command(0x0086, payload, id);
    }
    std::optional<Ack> set(GvcpTestClient& client, const std::string& feature, std::uint32_t value) {
        return client.raw(write32(feature, value, client.nextId()), 10s);
    }
    // The answer to request id on the client's socket after its PENDING_ACKs, which are counted.
    static std::optional<Ack> answerTo(GvcpTestClient& client, std::uint16_t id, int* pendings = nullptr) {
        while (true) {
            auto ack = GvcpTestClient::parse(client.socket().receive(10s));
            if (!ack) return ack;
            if (ack->answer == 0x0089 && ack->id == id) {
                if (pendings != nullptr) ++*pendings;
                continue;
            }
            if (ack->id == id) return ack;
        }
    }
    std::int64_t readInteger(GvcpTestClient& client, const std::string& feature) {
        const auto ack = client.readMem(address("reg" + feature), 8);
        return ack && ack->status == 0 && ack->payload.size() == 12 ? static_cast<std::int64_t>(gige_test::get64(ack->payload, 4))
                                                                   : -1;
    }
    int count(const std::string& command) {
        int n = 0;
        for (const auto& w : FakeCorvane::instance().writes()) n += w == command;
        return n;
    }
    // Another program: a register read, a feature read and a discovery, each answered.
    void expectServed(const char* while_) {
        GvcpTestClient other(camera_->controlPort());
        other.answerWait = 10s;
        const auto version = other.readReg(0x0000);
        ASSERT_TRUE(version) << "a register read was not answered " << while_;
        EXPECT_EQ(version->status, 0);
        EXPECT_EQ(gige_test::get32(version->payload, 0), 0x00020000u);
        const auto temperature = other.readMem(address("regDeviceTemperature"), 8);
        ASSERT_TRUE(temperature) << "a feature read was not answered " << while_;
        EXPECT_EQ(temperature->status, 0);
        const auto discovery = other.discovery();
        ASSERT_TRUE(discovery) << "discovery was not answered " << while_;
        EXPECT_EQ(discovery->answer, 0x0003);
    }
    // Starts the acquisition and holds its next frame.
    void startAndHold() {
        const auto started = run(*controller_, "AcquisitionStart");
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, 0);
        hold_.arm();
        ASSERT_TRUE(hold_.waitHolding()) << [] {
            std::string calls;
            for (const auto& c : FakeCorvane::instance().calls()) calls += c + "\n";
            return calls;
        }() << harness_.out();
    }

    BridgeHarness harness_;
    FrameHold hold_;  // after the harness: released before the bridge shuts down
    CGevNetworkCamera* camera_ = nullptr;
    std::string xml_;
    std::unique_ptr<GvcpTestClient> controller_;
};

// The controller stops while the acquisition holds a frame: PENDING_ACKs keep it waiting, every other program is
// served, and the controller's next command is answered busy until the stop is answered, once the acquisition has
// ended.
TEST_F(NetworkServingTest, AStopWaitingForTheFrameLeavesEveryoneElseServed) {
    start();
    startAndHold();
    const std::uint16_t id = controller_->nextId();
    controller_->socket().sendTo(camera_->controlPort(), execute("AcquisitionStop", id));
    const auto pending = GvcpTestClient::parse(controller_->socket().receive(10s));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->answer, 0x0089) << "the stop was answered before the acquisition ended";
    EXPECT_EQ(pending->id, id);

    expectServed("while a stop waits");
    const auto busy = controller_->readReg(0x0A00);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, kBusy);
    EXPECT_TRUE(hold_.holding());
    EXPECT_FALSE(harness_.main().acquisitionStopped);

    hold_.release();
    const auto stopped = answerTo(*controller_, id);
    ASSERT_TRUE(stopped) << "the stop was never answered";
    EXPECT_EQ(stopped->answer, 0x0087);
    EXPECT_EQ(stopped->status, 0);
    // Answered once the acquisition had ended.
    EXPECT_TRUE(harness_.main().acquisitionStopped);
    EXPECT_EQ(count("SetAcquisitionStart=0"), 1);
    EXPECT_EQ(readInteger(*controller_, "TLParamsLocked"), 0);
}

// A transport value the device refuses is answered invalid-parameter, and the debug output names it and why.
TEST_F(NetworkServingTest, ARefusedTransportValueSaysWhy) {
    start();
    harness_.main().EnableConsoleDebug();
    const auto max = controller_->readReg(address("regGevSCPDMax"));
    ASSERT_TRUE(max && max->status == 0);
    const std::uint32_t bound = gige_test::get32(max->payload, 0);
    const auto refused = controller_->writeReg(0x0D08, bound + 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 0x8002);
    EXPECT_NE(harness_.out().find("WARNING: GevSCPD refused: the value is outside the feature's range, steps or "
                                  "entries\n"),
              std::string::npos)
        << harness_.out();
    EXPECT_EQ(controller_->writeReg(0x0D08, bound)->status, 0);
}

// How the controller leaves while the acquisition holds a frame.
enum class Departure { ControlReleased, HeartbeatLost };

class NetworkDepartureTest : public NetworkServingTest, public testing::WithParamInterface<Departure> {};

// Control is released at once and every program served while the acquisition ends behind, TLParamsLocked reading 1
// meanwhile; a new controller's AcquisitionStart waits for that end (PENDING_ACK) and then starts, as if the
// departed controller had stopped before leaving.
TEST_P(NetworkDepartureTest, ReleasesControlAtOnceAndTheAcquisitionEndsBehind) {
    // Longer than the hold: nothing that waits for the acquisition's end is answered before the test releases it.
    harness_.environment.acquisitionStopWait = 60s;
    start();
    startAndHold();
    // The departing controller's heartbeat time-out is the shortest a client may set.
    if (GetParam() == Departure::HeartbeatLost) {
        ASSERT_EQ(controller_->writeReg(0x0938, 500)->status, 0);
    }
    GvcpTestClient newcomer(camera_->controlPort());
    newcomer.answerWait = 10s;
    if (GetParam() == Departure::ControlReleased) {
        const auto released = controller_->writeReg(0x0A00, 0);
        ASSERT_TRUE(released) << "the release waited for the acquisition";
        EXPECT_EQ(released->status, 0);
        ASSERT_TRUE(newcomer.takeControl());
    } else {
        // The newcomer keeps control with a longer time-out (taken again should it lose it before).
        ASSERT_TRUE(iqs::test::eventually(
            [&] {
                if (!newcomer.takeControl()) return false;
                const auto longer = newcomer.writeReg(0x0938, 30000);
                return longer && longer->status == 0;
            },
            20s))
            << "control was never released";
    }
    expectServed("while a departed controller's acquisition ends");
    EXPECT_EQ(readInteger(newcomer, "TLParamsLocked"), 1);
    const std::uint16_t id = newcomer.nextId();
    newcomer.socket().sendTo(camera_->controlPort(), execute("AcquisitionStart", id));
    const auto pending = GvcpTestClient::parse(newcomer.socket().receive(10s));
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->answer, 0x0089) << "the start was answered " << std::hex << pending->status
                                       << " before the departed controller's acquisition ended";
    EXPECT_EQ(pending->id, id);
    EXPECT_TRUE(hold_.holding());
    expectServed("while a new controller's start waits");
    GvcpTestClient monitor(camera_->controlPort());
    monitor.answerWait = 10s;
    EXPECT_EQ(readInteger(monitor, "TLParamsLocked"), 1);
    EXPECT_EQ(count("SetAcquisitionStart=1"), 1);

    hold_.release();
    const auto started = answerTo(newcomer, id);
    ASSERT_TRUE(started) << "the start was never answered";
    EXPECT_EQ(started->answer, 0x0087);
    EXPECT_EQ(started->status, 0);
    const auto stopped = run(newcomer, "AcquisitionStop");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 0);
    // The departed controller's acquisition ended before the new one began.
    std::vector<std::string> switches;
    for (const auto& w : FakeCorvane::instance().writes())
        if (w.rfind("SetAcquisitionStart=", 0) == 0) switches.push_back(w);
    EXPECT_EQ(switches, (std::vector<std::string>{"SetAcquisitionStart=1", "SetAcquisitionStart=0",
                                                  "SetAcquisitionStart=1", "SetAcquisitionStart=0"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, NetworkDepartureTest, testing::Values(Departure::ControlReleased, Departure::HeartbeatLost),
                         [](const testing::TestParamInfo<Departure>& info) {
                             return std::string(info.param == Departure::ControlReleased ? "ControlReleased"
                                                                                         : "HeartbeatLost");
                         });

constexpr std::uint32_t kMono16 = 0x01100007u;
constexpr std::uint32_t kRgb16 = 0x02300033u;
constexpr std::uint32_t kCoord3dAbc32f = 0x026000C0u;
constexpr std::uint32_t kIntensity = 1;
constexpr std::uint32_t kRange = 2;

// The new controller's first command, which meets the departed controller's acquisition still ending.
struct FirstWrite {
    const char* feature;
    std::uint32_t value;  // unused for AcquisitionStart
};

void PrintTo(const FirstWrite& w, std::ostream* os) { *os << w.feature; }

class NetworkNewControllerTest : public NetworkServingTest, public testing::WithParamInterface<FirstWrite> {
protected:
    // The parts and their pixel formats announced in the leader of the next multi-part block on \p receiver.
    static std::vector<std::pair<std::uint16_t, std::uint32_t>> nextLeaderParts(gige_test::UdpSocket& receiver) {
        for (int packets = 0; packets < 100000; ++packets) {
            const auto packet = receiver.receive(10s);
            if (!packet) return {};
            // Extended header: format byte at 4 (leader 1), part count in the low byte of the next 24 bits.
            if (packet->size() < 32 || ((*packet)[4] & 0x7F) != 1) continue;
            std::vector<std::pair<std::uint16_t, std::uint32_t>> parts;
            for (std::size_t i = 0; i < (*packet)[7] && 32 + 48 * (i + 1) <= packet->size(); ++i)
                parts.emplace_back(gige_test::get16(*packet, 32 + 48 * i + 20), gige_test::get32(*packet, 32 + 48 * i + 8));
            return parts;
        }
        return {};
    }
};

// A controller leaves while its range acquisition holds a frame (as long as a slow sensor's); a second program
// takes control and at once configures (TriggerMode, ComponentSelector, ComponentEnable, PixelFormat) and starts.
// Its first command waits for the departed acquisition's end with PENDING_ACKs, then every write and the start
// succeed, and the stream carries its configuration, not the departed controller's.
TEST_P(NetworkNewControllerTest, ConfiguresAndStartsWhileTheDepartedAcquisitionEnds) {
    harness_.environment.acquisitionStopWait = 60s;
    start();
    ASSERT_EQ(set(*controller_, "ComponentSelector", kRange)->status, 0);
    ASSERT_EQ(set(*controller_, "PixelFormat", kCoord3dAbc32f)->status, 0);
    ASSERT_EQ(set(*controller_, "ComponentEnable", 1)->status, 0);
    startAndHold();
    ASSERT_EQ(controller_->writeReg(0x0A00, 0)->status, 0);

    GvcpTestClient newcomer(camera_->controlPort());
    newcomer.answerWait = 10s;
    ASSERT_TRUE(newcomer.takeControl());

    const FirstWrite first = GetParam();
    const bool starts = std::string(first.feature) == "AcquisitionStart";
    const std::uint16_t id = newcomer.nextId();
    newcomer.socket().sendTo(camera_->controlPort(),
                             starts ? execute(first.feature, id) : write32(first.feature, first.value, id));
    const auto pending = GvcpTestClient::parse(newcomer.socket().receive(10s));
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->answer, 0x0089) << first.feature << " was answered " << std::hex << pending->status
                                       << " before the departed controller's acquisition ended";
    EXPECT_TRUE(hold_.holding());
    hold_.release();
    const auto answer = answerTo(newcomer, id);
    ASSERT_TRUE(answer) << first.feature << " was never answered";
    EXPECT_EQ(answer->status, 0) << first.feature;
    if (starts) {
        ASSERT_EQ(run(newcomer, "AcquisitionStop")->status, 0);
    }
    // The stream from here on: only the acquisition started below.
    gige_test::UdpSocket receiver;
    ASSERT_EQ(newcomer.writeReg(0x0D18, 0x7F000001)->status, 0);
    ASSERT_EQ(newcomer.writeReg(0x0D00, receiver.port())->status, 0);
    ASSERT_EQ(newcomer.writeReg(0x0D24, 0x40)->status, 0);  // multi-part

    // Intensity in Mono16 and range in RGB16, free-running.
    for (const auto& [feature, value] : std::vector<std::pair<std::string, std::uint32_t>>{{"TriggerMode", 0},
                                                                                          {"ComponentSelector", kIntensity},
                                                                                          {"ComponentEnable", 1},
                                                                                          {"ComponentSelector", kRange},
                                                                                          {"PixelFormat", kRgb16}}) {
        const auto ack = set(newcomer, feature, value);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->status, 0) << feature;
    }
    const auto started = run(newcomer, "AcquisitionStart");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 0);
    EXPECT_EQ(nextLeaderParts(receiver),
              (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{kIntensity, kMono16}, {kRange, kRgb16}}));
    EXPECT_EQ(run(newcomer, "AcquisitionStop")->status, 0);
}

INSTANTIATE_TEST_SUITE_P(FirstCommand, NetworkNewControllerTest,
                         testing::Values(FirstWrite{"TriggerMode", 0}, FirstWrite{"ComponentSelector", kIntensity},
                                         FirstWrite{"ComponentEnable", 1}, FirstWrite{"PixelFormat", kRgb16},
                                         FirstWrite{"AcquisitionStart", 0}),
                         [](const testing::TestParamInfo<FirstWrite>& info) { return std::string(info.param.feature); });

// Past the stop's bound, a new controller's locked write and its start are answered busy (not access-denied) while
// the departed controller's acquisition still ends, and succeed once it has. The controller's own writes during its
// own stop keep their answers: see AStopNotCompletedWithinItsBoundIsAnsweredBusy.
TEST_F(NetworkServingTest, ANewControllerIsAnsweredBusyOnlyPastTheStopBound) {
    harness_.environment.acquisitionStopWait = 100ms;
    start();
    startAndHold();
    ASSERT_EQ(controller_->writeReg(0x0A00, 0)->status, 0);
    GvcpTestClient newcomer(camera_->controlPort());
    newcomer.answerWait = 10s;
    ASSERT_TRUE(newcomer.takeControl());
    const auto write = set(newcomer, "TriggerMode", 1);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, kBusy);
    const auto refusedStart = run(newcomer, "AcquisitionStart");
    ASSERT_TRUE(refusedStart);
    EXPECT_EQ(refusedStart->status, kBusy);
    EXPECT_TRUE(hold_.holding());
    EXPECT_EQ(readInteger(newcomer, "TLParamsLocked"), 1);

    hold_.release();
    ASSERT_TRUE(iqs::test::eventually([&] { return harness_.main().acquisitionStopped.load(); }, 10s));
    EXPECT_EQ(set(newcomer, "TriggerMode", 1)->status, 0);
    EXPECT_EQ(run(newcomer, "AcquisitionStart")->status, 0);
    EXPECT_EQ(run(newcomer, "AcquisitionStop")->status, 0);
    EXPECT_EQ(count("SetAcquisitionStart=1"), 2);
}

// A stop whose acquisition has not ended within the stop's bound is answered busy, not success; so is a start
// meanwhile. Once the acquisition has ended, both succeed.
TEST_F(NetworkServingTest, AStopNotCompletedWithinItsBoundIsAnsweredBusy) {
    harness_.environment.acquisitionStopWait = 100ms;
    start();
    startAndHold();
    // Whether a PENDING_ACK comes before the busy answer depends on how the machine schedules the two threads
    // within the 100 ms: not asserted.
    const std::uint16_t id = controller_->nextId();
    controller_->socket().sendTo(camera_->controlPort(), execute("AcquisitionStop", id));
    const auto stop = answerTo(*controller_, id);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->answer, 0x0087);
    EXPECT_EQ(stop->status, kBusy) << "a stop that has not completed was answered " << stop->status;
    const auto refusedStart = run(*controller_, "AcquisitionStart");
    ASSERT_TRUE(refusedStart);
    EXPECT_EQ(refusedStart->status, kBusy);
    // The controller's own locked write during its own stop is refused access-denied, as before: only a departed
    // controller's acquisition is waited for.
    const auto locked = set(*controller_, "TriggerMode", 1);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 0x8006);
    EXPECT_TRUE(hold_.holding());
    EXPECT_EQ(readInteger(*controller_, "TLParamsLocked"), 1);
    EXPECT_EQ(count("SetAcquisitionStart=0"), 0);

    hold_.release();
    // The acquisition ends behind the busy stop; a stop written again then succeeds (waited for first: the bound of
    // 100 ms is shorter than a loaded machine may take to run the stop).
    ASSERT_TRUE(iqs::test::eventually([&] { return harness_.main().acquisitionStopped.load(); }, 10s));
    const auto again = run(*controller_, "AcquisitionStop");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 0);
    const auto restarted = run(*controller_, "AcquisitionStart");
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 0);
    ASSERT_EQ(run(*controller_, "AcquisitionStop")->status, 0);
    EXPECT_EQ(count("SetAcquisitionStart=1"), 2);
}

// Shutdown while a stop waits for a held frame: the stop is answered (busy: it has not completed) and the server goes
// offline without waiting for the acquisition.
TEST_F(NetworkServingTest, ShutdownAnswersAStopThatWaitsForTheAcquisition) {
    harness_.environment.acquisitionStopWait = 60s;
    start();
    startAndHold();
    const std::uint16_t id = controller_->nextId();
    controller_->socket().sendTo(camera_->controlPort(), execute("AcquisitionStop", id));
    const auto pending = GvcpTestClient::parse(controller_->socket().receive(10s));
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->answer, 0x0089);
    std::thread shutdown([&] { harness_.destroy(); });
    const auto answer = answerTo(*controller_, id);
    const bool held = hold_.holding();
    hold_.release();
    shutdown.join();
    ASSERT_TRUE(answer) << "the stop was not answered at shutdown";
    EXPECT_EQ(answer->status, kBusy);
    EXPECT_TRUE(held);
}

// A stop during a paced block of camera images ends the block at once: the client has the packets sent so far and
// never the rest. The block is long (about 6 s), the stop comes right after its leader.
TEST_F(NetworkServingTest, AStopEndsAPacedBlockAtOnce) {
    std::string descriptor = fixtureDescriptor();
    for (const auto& [path, value] :
         std::vector<std::pair<std::string, std::string>>{{"device:general:pixel_x_max", "640"},
                                                          {"device:general:pixel_y_max", "480"},
                                                          {"device:settings:roi:roi1:width:current", "640"},
                                                          {"device:settings:roi:roi1:width:max", "640"},
                                                          {"device:settings:roi:roi1:height:current", "480"},
                                                          {"device:settings:roi:roi1:height:max", "480"}})
        descriptor = withValue(descriptor, path, value);
    FakeCorvane::instance().reset(descriptor);
    FakeCorvane::instance().setFrameSize(640, 480);
    auto options = serverOptions();
    options.maxBlockPacing = 60s;
    start(options);
    gige_test::UdpSocket receiver;
    ASSERT_EQ(controller_->writeReg(0x0D18, 0x7F000001)->status, 0);
    ASSERT_EQ(controller_->writeReg(0x0D00, receiver.port())->status, 0);
    ASSERT_EQ(controller_->writeReg(0x0D04, 576)->status, 0);
    ASSERT_EQ(controller_->writeReg(0x0D08, 10000000)->status, 0);  // 10 ms between packets
    ASSERT_EQ(run(*controller_, "AcquisitionStart")->status, 0);
    const auto leader = receiver.receive(10s);
    ASSERT_TRUE(leader);
    const auto stop = run(*controller_, "AcquisitionStop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 0);
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.blocksSent, 0u) << "the block ran out its pacing before the stop ended it";
    EXPECT_EQ(counters.blocksAborted, 1u);
    // 640 x 480 bytes in 540-byte packets, with leader and trailer.
    EXPECT_LT(counters.packetsSent, (640u * 480u + 539u) / 540u + 2u);
    EXPECT_EQ(count("SetAcquisitionStart=0"), 1);
}

// Eight other programs read features back to back while the controller cycles start and stop and writes features:
// every one of the controller's commands is served, none answered busy.
TEST_F(NetworkServingTest, EightMonitorsNeverMakeTheControllerBusy) {
    start();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> monitors;
    struct JoinAtEnd {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~JoinAtEnd() {
            done = true;
            for (auto& t : threads) t.join();
        }
    } joinAtEnd{done, monitors};
    const std::uint32_t temperature = address("regDeviceTemperature");
    const std::uint32_t width = address("regWidth");
    for (int i = 0; i < 8; ++i)
        monitors.emplace_back([&done, &reads, temperature, width, port = camera_->controlPort()] {
            GvcpTestClient monitor(port);
            monitor.answerWait = 10s;
            for (int n = 0; !done; ++n)
                if (monitor.readMem(n % 2 == 0 ? temperature : width, 8)) ++reads;
        });
    ASSERT_TRUE(iqs::test::eventually([&] { return reads.load() >= 80; }, 30s)) << "the monitors are not served";

    // As a GigE Vision client does, the controller sends a request again (same id) when no answer came in time: a
    // datagram lost on a loaded machine is not what this test is about, a busy answer is.
    const auto request = [&](const std::vector<std::uint8_t>& bytes) {
        std::optional<Ack> ack;
        for (int attempt = 0; attempt < 4 && !ack; ++attempt) ack = controller_->raw(bytes, 3s);
        return ack;
    };
    float exposure = 1500.0f;
    std::uint32_t bits = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        exposure += 1.0f;
        std::memcpy(&bits, &exposure, 4);
        for (const auto& [feature, value] : std::vector<std::pair<std::string, std::uint32_t>>{
                 {"ExposureTime", bits}, {"TriggerMode", 0}, {"AcquisitionStart", 0}, {"AcquisitionStop", 0}}) {
            const bool command = feature == "AcquisitionStart" || feature == "AcquisitionStop";
            const std::uint16_t id = controller_->nextId();
            const auto ack = request(command ? execute(feature, id) : write32(feature, value, id));
            ASSERT_TRUE(ack) << feature << " of cycle " << cycle << " was not answered";
            ASSERT_EQ(ack->status, 0) << feature << " of cycle " << cycle << " answered " << std::hex << ack->status;
        }
    }
    EXPECT_EQ(count("SetAcquisitionStart=1"), 20);
    EXPECT_EQ(count("SetAcquisitionStart=0"), 20);
}

}  // namespace
