// The bridge's feature reads served on loopback with two clients at once: a monitor reads while the controller
// writes and reads back, and every read answered after a write's success shows that write, whichever client's read
// refreshed the descriptor and however the refreshes overlap.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
using gige_test::put16;
using gige_test::put32;

constexpr std::uint16_t kPendingAck = 0x0089;

std::vector<std::uint8_t> floatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    std::vector<std::uint8_t> out;
    put32(out, bits);
    return out;
}

float floatOf(const Ack& ack) {
    const std::uint32_t bits = gige_test::get32(ack.payload, 4);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// The payload of the range part alone (Coord3D_ABC32f, 12 bytes a point) of the 64 x 48 fixture at a resize factor.
std::int64_t rangePayload(int factor) { return std::int64_t{64 / factor} * (48 / factor) * 12; }

class NetworkFeatureReadsTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCorvane::instance().reset(fixtureDescriptor()); }

    // The bridge online on 127.0.0.1 at an ephemeral port with the range part enabled alone, a controller and a
    // monitor. A request that runs longer than pendingAckAfter is announced with a PENDING_ACK: the sign that it
    // waits for something.
    void start() {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = 30s;
        options.pendingAckAfter = 100ms;
        harness_.environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
        harness_.environment.cameraFactory = [this, options] {
            auto camera = createNetworkCamera(options);
            camera_ = camera.get();
            return std::unique_ptr<CGevCamera>(std::move(camera));
        };
        harness_.connectAndBuild("127.0.0.1", -1);
        ASSERT_TRUE(camera_->isOnline());
        xml_ = camera_->genicamXml();
        controller_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        controller_->answerWait = 10s;
        monitor_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        monitor_->answerWait = 10s;
        ASSERT_TRUE(controller_->takeControl());
        ASSERT_EQ(writeWord("ComponentSelector", 2), 0);
        ASSERT_EQ(writeWord("ComponentEnable", 1), 0);
        ASSERT_EQ(readInteger(*controller_, "PayloadSize"), rangePayload(1));
    }
    // The register of a feature, looked up in the served XML once.
    std::uint32_t address(const std::string& feature) {
        std::lock_guard lock(addressMutex_);
        auto [it, added] = addresses_.try_emplace(feature, 0);
        if (added) it->second = gige_test::registerAddress(xml_, "reg" + feature);
        return it->second;
    }

    // The controller's writes; \return the status (-1: no answer).
    int writeWord(const std::string& feature, std::uint32_t value) {
        std::vector<std::uint8_t> bytes;
        put32(bytes, value);
        const auto ack = controller_->writeMem(address(feature), bytes);
        return ack ? ack->status : -1;
    }
    int writeFloat(const std::string& feature, float value) {
        const auto ack = controller_->writeMem(address(feature), floatBytes(value));
        return ack ? ack->status : -1;
    }

    std::optional<float> readFloat(GvcpTestClient& client, const std::string& feature) {
        const auto ack = client.readMem(address(feature), 4);
        if (!ack || ack->status != 0 || ack->payload.size() != 8) return std::nullopt;
        return floatOf(*ack);
    }
    std::int64_t readInteger(GvcpTestClient& client, const std::string& feature) {
        const auto ack = client.readMem(address(feature), 8);
        return ack && ack->status == 0 && ack->payload.size() == 12
                   ? static_cast<std::int64_t>(gige_test::get64(ack->payload, 4))
                   : -1;
    }

    // A READMEM or WRITEMEM sent without waiting for its answer; \return its request id.
    std::uint16_t sendRead(GvcpTestClient& client, const std::string& feature, std::uint16_t count) {
        std::vector<std::uint8_t> payload;
        put32(payload, address(feature));
        put16(payload, 0);
        put16(payload, count);
        const std::uint16_t id = client.nextId();
        client.socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, payload, id));
        return id;
    }
    std::uint16_t sendWrite(GvcpTestClient& client, const std::string& feature, std::vector<std::uint8_t> value) {
        std::vector<std::uint8_t> payload;
        put32(payload, address(feature));
        payload.insert(payload.end(), value.begin(), value.end());
        const std::uint16_t id = client.nextId();
        client.socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0086, payload, id));
        return id;
    }
    // The device's answer to request id. A request that waits (a PENDING_ACK came) may wait for the held query: the
    // hold is released then, and the answer waited for.
    std::optional<Ack> answerReleasing(GvcpTestClient& client, std::uint16_t id) {
        while (true) {
            std::uint16_t from = 0;
            auto ack = GvcpTestClient::parse(client.socket().receive(10s, &from));
            if (!ack) return ack;
            if (from != camera_->controlPort() || ack->id != id) continue;
            if (ack->answer != kPendingAck) return ack;
            hold_.release();
        }
    }

    BridgeHarness harness_;
    QueryHold hold_;  // after the harness: released before the bridge shuts down
    CGevNetworkCamera* camera_ = nullptr;
    std::string xml_;
    std::unique_ptr<GvcpTestClient> controller_;
    std::unique_ptr<GvcpTestClient> monitor_;
    std::mutex addressMutex_;
    std::map<std::string, std::uint32_t> addresses_;
};

// What the controller writes and what it reads back, with the value that read must answer.
struct WriteAndReadBack {
    const char* name;
    const char* written;
    float value;
    const char* readBack;
    bool readsFloat;
    std::int64_t expected;  // for an integer read-back
};

void PrintTo(const WriteAndReadBack& c, std::ostream* out) { *out << c.name; }

class NetworkReadBackTest : public NetworkFeatureReadsTest, public testing::WithParamInterface<WriteAndReadBack> {
protected:
    // The controller's read-back of the case's feature, sent without waiting; the answer is checked by expectShown.
    std::uint16_t sendReadBack() {
        return sendRead(*controller_, GetParam().readBack, GetParam().readsFloat ? 4 : 8);
    }
    void expectShown(const std::optional<Ack>& ack, const char* when) {
        const auto& c = GetParam();
        ASSERT_TRUE(ack) << "no answer " << when;
        ASSERT_EQ(ack->status, 0) << when;
        if (c.readsFloat) {
            ASSERT_EQ(ack->payload.size(), 8u);
            EXPECT_EQ(floatOf(*ack), c.value) << c.readBack << " " << when;
        } else {
            ASSERT_EQ(ack->payload.size(), 12u);
            EXPECT_EQ(static_cast<std::int64_t>(gige_test::get64(ack->payload, 4)), c.expected)
                << c.readBack << " " << when;
        }
    }
};

// The monitor's read refreshes the descriptor after the controller's write and is held before it stores what it
// fetched: the controller's read-back waits for that refresh (or makes its own), never answers the model from before
// the write.
TEST_P(NetworkReadBackTest, ReadAfterAWriteWaitsForARefreshAnotherClientBegan) {
    start();
    ASSERT_EQ(writeFloat(GetParam().written, GetParam().value), 0);
    hold_.arm();
    const std::uint16_t monitorRead = sendRead(*monitor_, "ExposureTime", 4);
    ASSERT_TRUE(hold_.waitHolding()) << "the monitor's read did not refresh the descriptor after the write";
    const std::uint16_t id = sendReadBack();
    expectShown(answerReleasing(*controller_, id), "read back while another client's refresh was under way");
    hold_.release();
    const auto monitor = answerReleasing(*monitor_, monitorRead);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->status, 0);
    EXPECT_EQ(floatOf(*monitor), GetParam().written == std::string("ExposureTime") ? GetParam().value : 5000.0f)
        << "the monitor's read began after the write";
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back again");
}

// The monitor's refresh fetched the descriptor before the controller's write and is held before it stores it: it
// never overwrites what a refresh begun after the write stored, so every later read-back still shows the write.
TEST_P(NetworkReadBackTest, ARefreshBegunBeforeAWriteNeverOverwritesAFresherOne) {
    start();
    hold_.arm();
    // The descriptor is older than its age limit: the monitor's next read refreshes it.
    harness_.setTicks(5000 + 2000);
    const std::uint16_t monitorRead = sendRead(*monitor_, "ExposureTime", 4);
    ASSERT_TRUE(hold_.waitHolding()) << "the monitor's read did not refresh the aged descriptor";
    const auto written = answerReleasing(*controller_, sendWrite(*controller_, GetParam().written,
                                                                 floatBytes(GetParam().value)));
    ASSERT_TRUE(written) << "the write was not answered";
    ASSERT_EQ(written->status, 0) << harness_.out();
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back after the write");
    hold_.release();
    const auto monitor = answerReleasing(*monitor_, monitorRead);
    ASSERT_TRUE(monitor) << "the monitor's read was not answered";
    EXPECT_EQ(monitor->status, 0);
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back once the older refresh had ended");
}

INSTANTIATE_TEST_SUITE_P(
    Features, NetworkReadBackTest,
    testing::Values(WriteAndReadBack{"ExposureTime", "ExposureTime", 1500.0f, "ExposureTime", true, 0},
                    WriteAndReadBack{"ResizeFactorValue", "PropertyValue", 4.0f, "PropertyValue", true, 0},
                    WriteAndReadBack{"PayloadSize", "PropertyValue", 4.0f, "PayloadSize", false, rangePayload(4)}),
    [](const testing::TestParamInfo<WriteAndReadBack>& info) { return std::string(info.param.name); });

// A monitor reads back to back while the controller writes ExposureTime and the resize factor and reads back each,
// and PayloadSize with it: every read-back after a write's success shows that write.
TEST_F(NetworkFeatureReadsTest, AMonitorReadingBackToBackNeverHidesTheControllersWrites) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> monitorReads{0};
    std::thread monitor([&] {
        const char* features[] = {"ExposureTime", "PropertyValue", "PayloadSize"};
        for (int i = 0; !stop; ++i) {
            const std::string feature = features[i % 3];
            if (monitor_->readMem(address(feature), feature == "PayloadSize" ? 8 : 4)) ++monitorReads;
        }
    });
    struct JoinAtEnd {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~JoinAtEnd() {
            stop = true;
            thread.join();
        }
    } joinAtEnd{stop, monitor};
    ASSERT_TRUE(iqs::test::eventually([&] { return monitorReads >= 3; }, 20s)) << "the monitor was not answered";

    const int factors[] = {2, 4, 1, 8};
    int stale = 0;
    for (int i = 0; i < 40; ++i) {
        const float exposure = 1001.0f + static_cast<float>(37 * i);
        ASSERT_EQ(writeFloat("ExposureTime", exposure), 0);
        const auto shown = readFloat(*controller_, "ExposureTime");
        ASSERT_TRUE(shown);
        if (*shown != exposure) ++stale;
        EXPECT_EQ(*shown, exposure) << "ExposureTime read back after write " << i;

        const int factor = factors[i % 4];
        ASSERT_EQ(writeFloat("PropertyValue", static_cast<float>(factor)), 0);
        const auto factorShown = readFloat(*controller_, "PropertyValue");
        ASSERT_TRUE(factorShown);
        if (*factorShown != static_cast<float>(factor)) ++stale;
        EXPECT_EQ(*factorShown, static_cast<float>(factor)) << "ResizeFactorValue read back after write " << i;
        const auto payload = readInteger(*controller_, "PayloadSize");
        if (payload != rangePayload(factor)) ++stale;
        EXPECT_EQ(payload, rangePayload(factor)) << "PayloadSize after resize factor " << factor << ", write " << i;
    }
    EXPECT_EQ(stale, 0) << "of 120 read-backs";
    EXPECT_GT(monitorReads.load(), 3);
}

}  // namespace
