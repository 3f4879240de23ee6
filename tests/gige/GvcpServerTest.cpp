// GVCP on loopback: discovery, registers, the XML, feature reads and writes through the callbacks, control
// privilege, heartbeat, PENDING_ACK, requests that wait while others are served, and a table of malformed packets.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkCameraFixture.h"

namespace {

using gige_test::GvcpTestClient;
using gige_test::get32;
using gige_test::put16;
using gige_test::put32;

// On a loaded machine the device may take longer than a client's usual second, and a test may stall longer than
// a heartbeat time-out between two commands: answers are waited for up to 10 s, and control lasts 30 s without a
// command unless a case sets its own time-out.
class GvcpServerTest : public gige_test::NetworkCameraFixture {
protected:
    GvcpServerTest() { answerWait_ = std::chrono::seconds(10); }
    void SetUp() override {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = std::chrono::seconds(30);
        start(options);
    }
};

std::string textAt(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    std::string s(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    return s.substr(0, s.find('\0'));
}

std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

std::vector<std::uint8_t> floatBytes(float value) {
    std::vector<std::uint8_t> out;
    put32(out, floatBits(value));
    return out;
}

TEST_F(GvcpServerTest, DiscoveryAnswersWithTheBootstrapIdentity) {
    const auto ack = client_->discovery();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0);
    EXPECT_EQ(ack->answer, 0x0003);
    EXPECT_EQ(ack->id, 0xFFFF);
    ASSERT_EQ(ack->payload.size(), 0xF8u);
    EXPECT_EQ(get32(ack->payload, 0x00), 0x00020000u);
    EXPECT_EQ(get32(ack->payload, 0x04) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(get32(ack->payload, 0x08), 0x00000211u);
    EXPECT_EQ(get32(ack->payload, 0x0C), 0x22334455u);
    EXPECT_EQ(get32(ack->payload, 0x24), 0x7F000001u);
    EXPECT_EQ(textAt(ack->payload, 0x48, 32), "Corvane");
    EXPECT_EQ(textAt(ack->payload, 0x68, 32), "CV-3D-100");
    EXPECT_EQ(textAt(ack->payload, 0x88, 32), "2.1.0");
    EXPECT_EQ(textAt(ack->payload, 0xD8, 16), "SN4711");
}

TEST_F(GvcpServerTest, XmlIsServedThroughTheUrlRegisterPaddedToFourBytes) {
    const std::string url = client_->text(0x0200, 512);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Local:corvane.xml;100000;%X", static_cast<unsigned>(xml_.size()));
    EXPECT_EQ(url, expected);
    EXPECT_EQ(xml_.size() % 4, 0u);
    std::string served;
    for (std::uint32_t at = 0; at < xml_.size(); at += 512) {
        const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(512, xml_.size() - at));
        const auto ack = client_->readMem(0x100000 + at, count);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->status, 0) << "at " << at;
        served.append(ack->payload.begin() + 4, ack->payload.end());
    }
    EXPECT_EQ(served, xml_);
    const auto past = client_->readMem(0x100000 + static_cast<std::uint32_t>(xml_.size()), 4);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 0x8003);
}

TEST_F(GvcpServerTest, WriteWithoutControlIsRefused) {
    const auto ack = client_->writeMem(address("regExposureTime"), floatBytes(500.0f));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0x8006);
    const auto reg = client_->writeReg(0x0D18, 0x7F000001);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->status, 0x8006);
    EXPECT_TRUE(log_.writesSoFar().empty());
}

TEST_F(GvcpServerTest, ControllerWritesReachTheWriteCallbackAndTheGetter) {
    ASSERT_TRUE(client_->takeControl());
    ASSERT_TRUE(eventually([&] { return log_.connectionsSoFar() == std::vector<bool>{true}; }));
    const auto ack = client_->writeMem(address("regExposureTime"), floatBytes(2500.0f));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0);
    EXPECT_EQ(log_.writesSoFar(), std::vector<std::string>{"ExposureTime"});
    float exposure = 0;
    ASSERT_TRUE(camera_->getFloatValue("ExposureTime", exposure));
    EXPECT_EQ(exposure, 2500.0f);

    std::vector<std::uint8_t> text(12, 0);
    std::memcpy(text.data(), "SetLED=1", 8);
    ASSERT_EQ(client_->writeMem(address("AsciiCommand"), text)->status, 0);
    char buffer[128];
    ASSERT_TRUE(camera_->getStringValue("AsciiCommand", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "SetLED=1");

    std::vector<std::uint8_t> one;
    put32(one, 1);
    ASSERT_EQ(client_->writeMem(address("regTriggerSoftware"), one)->status, 0);
    EXPECT_EQ(log_.writesSoFar().back(), "TriggerSoftware");
    EXPECT_EQ(client_->reg(address("regTriggerSoftware")), 0u);  // done
}

TEST_F(GvcpServerTest, ReadRunsTheReadCallbackBeforeAnswering) {
    const auto ack = client_->readMem(address("regDeviceTemperature"), 8);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 0);
    EXPECT_EQ(gige_test::get64(ack->payload, 4), 37u);
    std::lock_guard lock(log_.mutex);
    EXPECT_EQ(log_.reads, std::vector<std::string>{"DeviceTemperature"});
}

TEST_F(GvcpServerTest, PayloadSizeRegisterFollowsThePartsAndChunks) {
    const auto payload = [&] {
        const auto ack = client_->readMem(address("regPayloadSize"), 8);
        return ack && ack->status == 0 ? gige_test::get64(ack->payload, 4) : 0;
    };
    EXPECT_EQ(payload(), 64u * 48u);
    camera_->addPart(PartRecord{1, 0, 0, 64, 48, 1, "Mono16"});
    camera_->addPart(PartRecord{2, 0, 0, 64, 48, 5, "Coord3D_ABC32f"});
    camera_->setChunkPayload(4, 1, 0);
    EXPECT_EQ(payload(), 64u * 48u * 14u + 4u + 8u);
}

// A callback that the test holds: the device's work for one feature waits until the test releases it, as a stop
// waits for the acquisition's end.
struct HeldCallback {
    std::string feature;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; });
    }
};

bool holdCallback(void* context, const char* name) {
    auto& held = *static_cast<HeldCallback*>(context);
    std::unique_lock lock(held.mutex);
    if (held.feature != name) return true;
    ++held.calls;
    held.changed.notify_all();
    // Bounded, so that a failing test still ends.
    held.changed.wait_for(lock, std::chrono::seconds(20), [&] { return held.released; });
    return true;
}

// At a test's end, whatever failed: releases the held callback, then takes the camera offline, so the callbacks end
// before the held callback goes.
struct ReleaseAtEnd {
    HeldCallback& held;
    CGevCamera& camera;
    ~ReleaseAtEnd() {
        held.release();
        camera.goOffline();
    }
};

// A read whose callback takes long is answered PENDING_ACK until its answer comes.
TEST_F(GvcpServerTest, SlowCallbackIsAnnouncedWithPendingAck) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.pendingAckAfter = std::chrono::milliseconds(20);
    start(options);
    HeldCallback held;
    held.feature = "LightBrightness";
    camera_->setReadCallback(&held, holdCallback);
    const ReleaseAtEnd releaseAtEnd{held, *camera_};
    std::vector<std::uint8_t> payload;
    put32(payload, address("regLightBrightness"));
    put16(payload, 0);
    put16(payload, 8);
    client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, payload, 600));
    const auto pending = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->answer, 0x0089);
    EXPECT_EQ(pending->id, 600);
    ASSERT_EQ(pending->payload.size(), 4u);
    // The answer is promised within ten periods: the next PENDING_ACK is due after one, but a loaded machine may
    // send it several periods late, and a client that waits only the promised time would give up meanwhile.
    EXPECT_EQ(gige_test::get16(pending->payload, 2), 200);
    held.release();
    std::optional<gige_test::Ack> ack;
    while ((ack = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)))) && ack->answer == 0x0089) {
    }
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0);
    EXPECT_EQ(ack->answer, 0x0085);
    EXPECT_EQ(ack->id, 600);
}

// The controller's write waits in the device; meanwhile every other client is served as before, the controller's
// own next command is answered busy, its repeat of the waiting write runs nothing twice, and the controller keeps
// control past its heartbeat time-out, since it waits for the device.
TEST_F(GvcpServerTest, AWriteThatWaitsLeavesEveryoneElseServed) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.pendingAckAfter = std::chrono::milliseconds(20);
    options.heartbeatTimeout = std::chrono::milliseconds(2000);
    start(options);
    client_->answerWait = std::chrono::seconds(10);
    HeldCallback held;
    held.feature = "TriggerSoftware";
    camera_->setWriteCallback(&held, holdCallback);
    const ReleaseAtEnd releaseAtEnd{held, *camera_};

    std::vector<std::uint8_t> payload;
    put32(payload, address("regTriggerSoftware"));
    put32(payload, 1);
    std::vector<std::uint8_t> write;
    std::uint16_t id = 0;
    // A stall of the test between taking control and the write may lose control first (the write is then refused
    // access): both are done again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "control was lost before every write";
        ASSERT_TRUE(client_->takeControl());
        id = client_->nextId();
        write = GvcpTestClient::command(0x0086, payload, id);
        client_->socket().sendTo(camera_->controlPort(), write);
        const auto first = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)));
        ASSERT_TRUE(first) << "the write was not answered";
        ASSERT_EQ(first->id, id);
        if (first->answer == 0x0089) break;
        ASSERT_EQ(first->status, 0x8006) << "answered while the write still waits";
    }
    ASSERT_TRUE(held.waitEntered());
    const auto connections = log_.connectionsSoFar();

    // PENDING_ACKs keep the controller waiting, 20 ms apart at least: 110 of them outlast its heartbeat time-out.
    int pendings = 1;
    while (pendings < 110) {
        const auto ack = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)));
        ASSERT_TRUE(ack) << "no PENDING_ACK after " << pendings;
        ASSERT_EQ(ack->answer, 0x0089) << "answered while the write still waits";
        ASSERT_EQ(ack->id, id);
        ++pendings;
    }
    EXPECT_EQ(log_.connectionsSoFar(), connections) << "the waiting controller lost control";

    // Another client reads registers and features and discovers the device while the write waits.
    GvcpTestClient other(camera_->controlPort());
    other.answerWait = std::chrono::seconds(10);
    const auto version = other.readReg(0x0000);
    ASSERT_TRUE(version) << "a register read waited for the write";
    EXPECT_EQ(version->status, 0);
    EXPECT_EQ(get32(version->payload, 0), 0x00020000u);
    const auto temperature = other.readMem(address("regDeviceTemperature"), 8);
    ASSERT_TRUE(temperature) << "a feature read waited for the write";
    ASSERT_EQ(temperature->status, 0);
    EXPECT_EQ(gige_test::get64(temperature->payload, 4), 37u);
    const auto discovery = other.discovery();
    ASSERT_TRUE(discovery) << "discovery waited for the write";
    EXPECT_EQ(discovery->answer, 0x0003);
    EXPECT_EQ(other.reg(0x0A00), 0u);

    // The controller's next command is refused until its write is answered; its repeat of the write runs nothing.
    const auto busy = client_->readReg(0x0A00);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 0x8007);
    EXPECT_EQ(busy->answer, 0x0081);
    // The repeat, and a register read behind it: the device handles a client's datagrams in order, so once the read
    // is answered (busy) the repeat has been answered before it, while the write still waited.
    client_->socket().sendTo(camera_->controlPort(), write);
    std::vector<std::uint8_t> controlRegister;
    put32(controlRegister, 0x0A00);
    const std::uint16_t behind = client_->nextId();
    client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0080, controlRegister, behind));
    int pendingsBehind = 0;
    while (true) {
        const auto ack = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)));
        ASSERT_TRUE(ack) << "the read behind the repeat was not answered";
        if (ack->id == behind) {
            EXPECT_EQ(ack->status, 0x8007) << "the read behind the repeat was not refused";
            EXPECT_EQ(ack->answer, 0x0081);
            break;
        }
        ASSERT_EQ(ack->id, id);
        ASSERT_EQ(ack->answer, 0x0089) << "the repeat of the waiting write was answered with status " << ack->status;
        ++pendingsBehind;
    }
    EXPECT_GE(pendingsBehind, 1) << "the repeat of the waiting write was not answered";
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.calls, 1) << "the repeat ran the write again";
    }

    held.release();
    std::optional<gige_test::Ack> answer;
    while ((answer = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)))) &&
           answer->answer == 0x0089) {
    }
    ASSERT_TRUE(answer) << "the write was never answered";
    EXPECT_EQ(answer->answer, 0x0087);
    EXPECT_EQ(answer->id, id);
    EXPECT_EQ(answer->status, 0);
    // The controller's next command is answered once every request of its has been: had the repeat started the
    // write again, that one would have run its callback by then.
    ASSERT_TRUE(eventually(
        [&] {
            const auto next = client_->readReg(0x0A00);
            return next && next->status == 0;
        },
        std::chrono::seconds(20)))
        << "the controller's next command stayed refused";
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.calls, 1) << "the repeat ran the write again";
}

// The next datagram the client receives from the device within \p wait, if any.
std::optional<gige_test::Ack> nextDatagram(GvcpTestClient& client, std::chrono::milliseconds wait) {
    return GvcpTestClient::parse(client.socket().receive(wait));
}

std::string describeAck(const gige_test::Ack& ack) {
    char text[64];
    std::snprintf(text, sizeof text, "answer 0x%04X status 0x%04X id %u", ack.answer, ack.status, ack.id);
    return text;
}

std::vector<std::uint8_t> lightBrightnessWrite(std::uint32_t address, std::uint16_t id, std::uint8_t flags) {
    std::vector<std::uint8_t> payload;
    put32(payload, address);
    put32(payload, 0);
    put32(payload, 80);
    return GvcpTestClient::command(0x0086, payload, id, flags);
}

constexpr std::uint8_t kNoAcknowledge = 0x00;
constexpr std::uint8_t kAcknowledge = 0x01;

// A request that asks for no acknowledge gets none: no PENDING_ACK while its callback waits, no answer once it has
// run, and no BUSY for the client's next command that asks for none either.
TEST_F(GvcpServerTest, ARequestAskingForNoAcknowledgeIsNeverAnswered) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.pendingAckAfter = std::chrono::milliseconds(20);
    start(options);
    HeldCallback heldWrite;
    heldWrite.feature = "LightBrightness";
    camera_->setWriteCallback(&heldWrite, holdCallback);
    HeldCallback heldRead;
    heldRead.feature = "DeviceTemperature";
    camera_->setReadCallback(&heldRead, holdCallback);
    const ReleaseAtEnd releaseWrite{heldWrite, *camera_};
    const ReleaseAtEnd releaseRead{heldRead, *camera_};

    ASSERT_TRUE(client_->takeControl());
    client_->socket().sendTo(camera_->controlPort(),
                             lightBrightnessWrite(address("regLightBrightness"), client_->nextId(), kNoAcknowledge));
    ASSERT_TRUE(heldWrite.waitEntered()) << "the write asking for no acknowledge did not run";
    std::vector<std::uint8_t> controlRegister;
    put32(controlRegister, 0x0A00);
    client_->socket().sendTo(camera_->controlPort(),
                             GvcpTestClient::command(0x0080, controlRegister, client_->nextId(), kNoAcknowledge));

    // Another client's read waits too, started after the write: once its first PENDING_ACK has come, the device has
    // passed the write's PENDING_ACK time as well, and whatever it sent the client is already there.
    GvcpTestClient other(camera_->controlPort());
    std::vector<std::uint8_t> read;
    put32(read, address("regDeviceTemperature"));
    put16(read, 0);
    put16(read, 8);
    other.socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, read, 900));
    ASSERT_TRUE(heldRead.waitEntered());
    const auto pending = nextDatagram(other, std::chrono::seconds(10));
    ASSERT_TRUE(pending) << "the other client's waiting read was not announced";
    EXPECT_EQ(pending->answer, 0x0089);
    if (const auto unasked = nextDatagram(*client_, std::chrono::milliseconds(0)))
        ADD_FAILURE() << "a request asking for no acknowledge was answered: " << describeAck(*unasked);

    heldWrite.release();
    heldRead.release();
    // The client's next command asking for an answer gets the first datagram: busy while the write still ends, then
    // its answer; the write itself is never answered.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        const std::uint16_t id = client_->nextId();
        client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0080, controlRegister, id));
        const auto ack = nextDatagram(*client_, std::chrono::seconds(10));
        ASSERT_TRUE(ack) << "the read was not answered";
        ASSERT_EQ(ack->id, id) << "a request asking for no acknowledge was answered: " << describeAck(*ack);
        ASSERT_EQ(ack->answer, 0x0081) << describeAck(*ack);
        served = ack->status == 0;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(served) << "the client stayed busy after its write had run";
    std::lock_guard lock(heldWrite.mutex);
    EXPECT_EQ(heldWrite.calls, 1);
}

// A client's datagram of the same command and id as its request that waits: a repeat when it asks for no more than
// the waiting request was asked (PENDING_ACK if it asks for an answer, nothing if it asks for none); one asking for
// an answer the waiting request will not give is another command of a client that waits, answered busy.
struct RepeatCase {
    const char* name;
    std::uint8_t waitingFlags;
    std::uint8_t repeatFlags;
    std::optional<std::uint16_t> answer;  // the answer code the repeat gets, if any
    std::uint16_t status;
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

const RepeatCase kRepeats[] = {
    {"BothAskForAnAnswer", kAcknowledge, kAcknowledge, 0x0089, 0},
    {"OnlyTheWaitingOneAsks", kAcknowledge, kNoAcknowledge, std::nullopt, 0},
    {"OnlyTheRepeatAsks", kNoAcknowledge, kAcknowledge, 0x0087, 0x8007},
};

class GvcpRepeatTest : public gige_test::NetworkCameraFixture, public testing::WithParamInterface<RepeatCase> {
protected:
    GvcpRepeatTest() { answerWait_ = std::chrono::seconds(10); }
    void SetUp() override {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = std::chrono::seconds(30);
        // No PENDING_ACK of the waiting request comes on its own while the case runs.
        options.pendingAckAfter = std::chrono::seconds(30);
        start(options);
    }
};

TEST_P(GvcpRepeatTest, IsAnsweredAsItAsks) {
    const RepeatCase& c = GetParam();
    HeldCallback held;
    held.feature = "LightBrightness";
    camera_->setWriteCallback(&held, holdCallback);
    const ReleaseAtEnd releaseAtEnd{held, *camera_};
    ASSERT_TRUE(client_->takeControl());
    const std::uint16_t id = client_->nextId();
    const std::uint32_t reg = address("regLightBrightness");
    client_->socket().sendTo(camera_->controlPort(), lightBrightnessWrite(reg, id, c.waitingFlags));
    ASSERT_TRUE(held.waitEntered());

    // The repeat, and a read behind it: the device handles a client's datagrams in order, so whatever answers the
    // repeat comes before the read's answer (busy, as the write still waits).
    client_->socket().sendTo(camera_->controlPort(), lightBrightnessWrite(reg, id, c.repeatFlags));
    std::vector<std::uint8_t> controlRegister;
    put32(controlRegister, 0x0A00);
    const std::uint16_t behind = client_->nextId();
    client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0080, controlRegister, behind));
    std::vector<gige_test::Ack> answers;
    while (true) {
        const auto ack = nextDatagram(*client_, std::chrono::seconds(10));
        ASSERT_TRUE(ack) << "the read behind the repeat was not answered";
        if (ack->id == behind) {
            EXPECT_EQ(ack->status, 0x8007) << describeAck(*ack);
            break;
        }
        answers.push_back(*ack);
    }
    if (!c.answer) {
        for (const auto& a : answers) ADD_FAILURE() << "the repeat asking for no answer got " << describeAck(a);
    } else {
        ASSERT_EQ(answers.size(), 1u) << "the repeat got " << answers.size() << " answers";
        EXPECT_EQ(answers[0].id, id);
        EXPECT_EQ(answers[0].answer, *c.answer) << describeAck(answers[0]);
        EXPECT_EQ(answers[0].status, c.status) << describeAck(answers[0]);
    }

    // The write runs once, and is answered when it asked to be.
    held.release();
    if (c.waitingFlags == kAcknowledge) {
        const auto last = nextDatagram(*client_, std::chrono::seconds(10));
        ASSERT_TRUE(last) << "the waiting write was never answered";
        EXPECT_EQ(last->id, id);
        EXPECT_EQ(last->answer, 0x0087);
        EXPECT_EQ(last->status, 0);
    }
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.calls, 1) << "the repeat ran the write again";
}

INSTANTIATE_TEST_SUITE_P(Table, GvcpRepeatTest, testing::ValuesIn(kRepeats),
                         [](const testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// A client whose time-out ran out as the answer left sends its request again and, once the first answer is in, its
// next request right behind: the repeat gets the answer again, and the next request is served, never busy.
TEST_F(GvcpServerTest, ARepeatOfAnAnsweredRequestLeavesTheNextOneServed) {
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> read;
    put32(read, address("regDeviceTemperature"));
    put16(read, 0);
    put16(read, 4);
    // The answer to the request \p id, PENDING_ACKs passed over (a loaded machine may send them); the answers to
    // other requests that come first go to \p others.
    const auto answerTo = [&](std::uint16_t id, std::vector<gige_test::Ack>& others) {
        std::optional<gige_test::Ack> ack;
        while ((ack = nextDatagram(*client_, std::chrono::seconds(10)))) {
            if (ack->answer == 0x0089) continue;
            if (ack->id == id) break;
            others.push_back(*ack);
        }
        return ack;
    };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint16_t id = client_->nextId();
        client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, read, id));
        std::vector<gige_test::Ack> before;
        const auto first = answerTo(id, before);
        ASSERT_TRUE(first) << "the read was not answered";
        ASSERT_EQ(first->status, 0) << describeAck(*first);
        ASSERT_TRUE(before.empty()) << describeAck(before[0]);
        const std::uint16_t next = client_->nextId();
        client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, read, id));
        client_->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, read, next));
        std::vector<gige_test::Ack> repeats;
        const auto answer = answerTo(next, repeats);
        ASSERT_TRUE(answer) << "the next read was not answered";
        EXPECT_EQ(answer->answer, 0x0085) << describeAck(*answer);
        EXPECT_EQ(answer->status, 0) << "the next read was refused: " << describeAck(*answer);
        ASSERT_EQ(repeats.size(), 1u) << "the repeat got " << repeats.size() << " answers before the next read's";
        EXPECT_EQ(repeats[0].id, id);
        EXPECT_EQ(repeats[0].answer, 0x0085) << describeAck(repeats[0]);
        EXPECT_EQ(repeats[0].status, 0) << describeAck(repeats[0]);
    }
}

// A write the device refuses is answered with the status it names (busy among them), the generic error when it names
// none or one that is no refusal.
struct RefusalCase {
    const char* name;
    int named;  // 0: none
    std::uint16_t status;
};

struct Refusal {
    CGevCamera* camera = nullptr;
    std::atomic<int> named{0};
};

bool refuseWrite(void* context, const char* name) {
    auto& refusal = *static_cast<Refusal*>(context);
    if (std::string(name) != "LightBrightness") return true;
    if (refusal.named != 0) refusal.camera->setWriteStatus(refusal.named);
    return false;
}

class GvcpRefusalTest : public gige_test::NetworkCameraFixture, public testing::WithParamInterface<RefusalCase> {
protected:
    GvcpRefusalTest() { answerWait_ = std::chrono::seconds(10); }
    void SetUp() override {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = std::chrono::seconds(30);
        start(options);
    }
};

TEST_P(GvcpRefusalTest, IsAnsweredWithTheStatusTheDeviceNames) {
    Refusal refusal;
    refusal.camera = camera_.get();
    refusal.named = GetParam().named;
    camera_->setWriteCallback(&refusal, refuseWrite);
    const gige_test::OfflineAtScopeEnd offline{*camera_};
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> value(8, 0);
    value[7] = 5;
    const auto ack = client_->writeMem(address("regLightBrightness"), value);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, GetParam().status);
    // Only the write it was named for: the next one answers for itself.
    refusal.named = 0;
    EXPECT_EQ(client_->writeMem(address("regLightBrightness"), value)->status, 0x8FFF);
}

INSTANTIATE_TEST_SUITE_P(Statuses, GvcpRefusalTest,
                         testing::Values(RefusalCase{"Busy", GEV_STATUS_BUSY, 0x8007},
                                         RefusalCase{"InvalidParameter", GEV_STATUS_INVALID_PARAMETER, 0x8002},
                                         RefusalCase{"AccessDenied", GEV_STATUS_ACCESS_DENIED, 0x8006},
                                         RefusalCase{"NoneNamed", 0, 0x8FFF},
                                         RefusalCase{"NoRefusal", 0x0001, 0x8FFF}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(GvcpServerTest, SecondClientCannotTakeControlUntilTheFirstReleasesIt) {
    ASSERT_TRUE(client_->takeControl());
    GvcpTestClient other(camera_->controlPort());
    const auto denied = other.writeReg(0x0A00, 2);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 0x8006);
    EXPECT_EQ(other.reg(0x0A00), 0u);
    EXPECT_EQ(client_->reg(0x0A00), 2u);
    ASSERT_EQ(client_->writeReg(0x0A00, 0)->status, 0);
    EXPECT_TRUE(other.takeControl());
    EXPECT_EQ(log_.connectionsSoFar(), (std::vector<bool>{true, false, true}));
}

TEST_F(GvcpServerTest, ExclusiveControlLocksOutReadsOfOthers) {
    ASSERT_EQ(client_->writeReg(0x0A00, 1)->status, 0);
    GvcpTestClient other(camera_->controlPort());
    const auto ack = other.readReg(0x0000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0x8006);
    EXPECT_TRUE(other.discovery());
}

TEST_F(GvcpServerTest, MissedHeartbeatsEndTheControlSession) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.heartbeatTimeout = std::chrono::milliseconds(60);
    start(options);
    ASSERT_TRUE(client_->takeControl());
    ASSERT_TRUE(eventually([&] { return log_.connectionsSoFar() == std::vector<bool>{true, false}; }));
    EXPECT_EQ(client_->reg(0x0A00), 0u);
    const auto ack = client_->writeReg(0x0D18, 0x7F000001);
    EXPECT_EQ(ack->status, 0x8006);
}

TEST_F(GvcpServerTest, HeartbeatReadsKeepControl) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.heartbeatTimeout = std::chrono::milliseconds(1000);
    start(options);
    ASSERT_TRUE(client_->takeControl());
    // Longer than the time-out in all, each read well within it.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(client_->reg(0x0A00), 2u);
    }
    EXPECT_EQ(log_.connectionsSoFar(), std::vector<bool>{true});
}

TEST_F(GvcpServerTest, RepeatedRequestIsAnsweredAgainWithoutRunningTwice) {
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> payload;
    put32(payload, address("regTriggerSoftware"));
    put32(payload, 1);
    const auto bytes = GvcpTestClient::command(0x0086, payload, 777);
    const auto first = client_->raw(bytes);
    const auto second = client_->raw(bytes);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 0);
    EXPECT_EQ(second->status, 0);
    EXPECT_EQ(second->id, 777);
    EXPECT_EQ(log_.writesSoFar(), std::vector<std::string>{"TriggerSoftware"});
}

// Another client's requests answered in between do not make the device forget the answer a client may ask again.
TEST_F(GvcpServerTest, ARepeatIsAnsweredAgainAfterOtherClientsWereAnswered) {
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> payload;
    put32(payload, address("regTriggerSoftware"));
    put32(payload, 1);
    const auto bytes = GvcpTestClient::command(0x0086, payload, 778);
    const auto first = client_->raw(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 0);
    GvcpTestClient other(camera_->controlPort());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(other.readReg(0x0000));
        ASSERT_TRUE(other.readMem(address("regDeviceTemperature"), 8));
    }
    const auto again = client_->raw(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 0);
    EXPECT_EQ(again->id, 778);
    EXPECT_EQ(log_.writesSoFar(), std::vector<std::string>{"TriggerSoftware"});
}

TEST_F(GvcpServerTest, ConcatenatedRegisterReadsAnswerEachAddress) {
    std::vector<std::uint8_t> payload;
    for (std::uint32_t a : {0x0000u, 0x0904u, 0x093Cu, 0x0940u}) put32(payload, a);
    const auto ack = client_->send(0x0080, payload);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->payload.size(), 16u);
    EXPECT_EQ(get32(ack->payload, 4), 1u);
    EXPECT_EQ((std::uint64_t{get32(ack->payload, 8)} << 32) | get32(ack->payload, 12), 1000000000ull);
}

TEST_F(GvcpServerTest, MultipartIsOfferedAndEnabledOnlyByTheController) {
    EXPECT_EQ(client_->reg(0x0D20), 0x40u);
    ASSERT_TRUE(client_->takeControl());
    EXPECT_EQ(client_->writeReg(0x0D24, 0x40)->status, 0);
    EXPECT_EQ(client_->reg(0x0D24), 0x40u);
    EXPECT_EQ(client_->writeReg(0x0D24, 0x80)->status, 0x8002);
}

// Malformed or refused packets: each answered with its status, or dropped; the server keeps serving.
struct MalformedCase {
    const char* name;
    bool control;                          // sent while holding control
    std::vector<std::uint8_t> (*packet)(const std::string& xml);
    int status;                            // -1: no answer expected
};

std::vector<std::uint8_t> withPayload(std::uint16_t code, std::vector<std::uint8_t> payload) {
    return GvcpTestClient::command(code, payload, 4242);
}

std::vector<std::uint8_t> addressAndValue(std::uint32_t a, std::uint32_t v) {
    std::vector<std::uint8_t> p;
    put32(p, a);
    put32(p, v);
    return p;
}

std::vector<std::uint8_t> writeFloat(const std::string& xml, const char* feature, float value) {
    std::vector<std::uint8_t> p;
    put32(p, gige_test::registerAddress(xml, std::string("reg") + feature));
    put32(p, floatBits(value));
    return withPayload(0x0086, p);
}

std::vector<std::uint8_t> writeInteger(const std::string& xml, const char* feature, std::int64_t value) {
    std::vector<std::uint8_t> p;
    put32(p, gige_test::registerAddress(xml, std::string("reg") + feature));
    put32(p, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
    put32(p, static_cast<std::uint32_t>(value));
    return withPayload(0x0086, p);
}

std::vector<std::uint8_t> readMem(std::uint32_t a, std::uint16_t count) {
    std::vector<std::uint8_t> p;
    put32(p, a);
    put16(p, 0);
    put16(p, count);
    return withPayload(0x0084, p);
}

// A device whose reads publish the value it holds, and whose write of LightBrightness takes the client's value only
// once the test releases it: a write callback slower than another client's read.
struct SlowWriter {
    CGevCamera* camera = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false;
    bool released = false;
    std::optional<std::int64_t> taken;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

bool publishHeldValue(void* context, const char* name) {
    auto& device = *static_cast<SlowWriter*>(context);
    if (std::string(name) == "LightBrightness") device.camera->setIntValue("LightBrightness", 7);
    return true;
}

bool takeWhenReleased(void* context, const char* name) {
    auto& device = *static_cast<SlowWriter*>(context);
    if (std::string(name) != "LightBrightness") return true;
    std::unique_lock lock(device.mutex);
    device.writing = true;
    device.changed.notify_all();
    // Bounded, so that a failing test still ends.
    device.changed.wait_for(lock, std::chrono::seconds(20), [&] { return device.released; });
    std::int64_t value = -1;
    if (device.camera->getIntValue("LightBrightness", value)) device.taken = value;
    return true;
}

// Another client's read publishes the device's value while the controller's write waits in its callback: the
// callback still gets the value the controller wrote, and once the write is handled the getter answers what the
// device published.
TEST_F(GvcpServerTest, AWriteCallbackGetsTheClientsValueWhateverAReadPublishedMeanwhile) {
    SlowWriter device;
    device.camera = camera_.get();
    camera_->setReadCallback(&device, publishHeldValue);
    camera_->setWriteCallback(&device, takeWhenReleased);
    struct ReleaseAtEnd {
        SlowWriter& device;
        CGevCamera& camera;
        ~ReleaseAtEnd() {
            device.release();
            camera.goOffline();
        }
    } releaseAtEnd{device, *camera_};
    ASSERT_TRUE(client_->takeControl());
    const std::uint16_t id = client_->nextId();
    auto write = writeInteger(xml_, "LightBrightness", 42);
    write[6] = static_cast<std::uint8_t>(id >> 8);
    write[7] = static_cast<std::uint8_t>(id);
    client_->socket().sendTo(camera_->controlPort(), write);
    {
        std::unique_lock lock(device.mutex);
        ASSERT_TRUE(device.changed.wait_for(lock, std::chrono::seconds(10), [&] { return device.writing; }))
            << "the write callback never ran";
    }
    GvcpTestClient other(camera_->controlPort());
    other.answerWait = std::chrono::seconds(10);
    const auto read = other.readMem(address("regLightBrightness"), 8);
    ASSERT_TRUE(read) << "a read waited for the write";
    ASSERT_EQ(read->status, 0);
    EXPECT_EQ(gige_test::get64(read->payload, 4), 7u);

    device.release();
    std::optional<gige_test::Ack> answer;
    while ((answer = GvcpTestClient::parse(client_->socket().receive(std::chrono::seconds(10)))) &&
           (answer->id != id || answer->answer == 0x0089)) {
    }
    ASSERT_TRUE(answer) << "the write was never answered";
    EXPECT_EQ(answer->status, 0);
    {
        std::lock_guard lock(device.mutex);
        ASSERT_TRUE(device.taken);
        EXPECT_EQ(*device.taken, 42) << "the write callback got the value another client's read published";
    }
    std::int64_t published = 0;
    ASSERT_TRUE(camera_->getIntValue("LightBrightness", published));
    EXPECT_EQ(published, 7);
}

TEST_F(GvcpServerTest, ValuesWithinTheBoundsAndTheStreamsGeometryAreTaken) {
    ASSERT_TRUE(client_->takeControl());
    EXPECT_EQ(client_->raw(writeInteger(xml_, "LightBrightness", 255))->status, 0);
    EXPECT_EQ(client_->raw(writeFloat(xml_, "ExposureTime", 100000.0f))->status, 0);
    EXPECT_EQ(client_->raw(writeInteger(xml_, "Width", 64))->status, 0);
    EXPECT_EQ(client_->writeReg(0x0D08, 10000000)->status, 0);  // 10 ms, the bound
    EXPECT_EQ(client_->reg(0x0D08), 10000000u);
    EXPECT_EQ(client_->raw(writeInteger(xml_, "LightBrightness", 256))->status, 0x8002);
    std::int64_t brightness = 0;
    ASSERT_TRUE(camera_->getIntValue("LightBrightness", brightness));
    EXPECT_EQ(brightness, 255);
    // The served description gives the packet delay's bound through a register.
    const std::string gevScpd = "<Integer Name=\"GevSCPD\" NameSpace=\"Standard\">";
    const auto at = xml_.find(gevScpd);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(xml_.find("<pMax>regGevSCPDMax</pMax>", at), std::string::npos);
    EXPECT_EQ(client_->reg(address("regGevSCPDMax")), 10000000u);
}

TEST_F(GvcpServerTest, ThePacketDelaysMaxFollowsThePayloadAndNoneIsCut) {
    ASSERT_TRUE(client_->takeControl());
    // A 640 x 512 Mono16 part: 655360 bytes, in 1500-byte packets 1464 bytes each, 448 packets with leader and
    // trailer 450. Their 449 pauses add up to 2 s at most: 2e9 / 449 = 4454342 ns.
    camera_->setImageSize(640, 512, 0);
    ASSERT_TRUE(camera_->addPart(PartRecord{1, 0, 0, 640, 512, 1, "Mono16"}));
    EXPECT_EQ(client_->reg(address("regGevSCPDMax")), 4454342u);
    EXPECT_EQ(client_->writeReg(0x0D08, 4454343)->status, 0x8002);
    EXPECT_EQ(client_->reg(0x0D08), 0u);
    ASSERT_EQ(client_->writeReg(0x0D08, 4454342)->status, 0);
    EXPECT_EQ(client_->reg(0x0D08), 4454342u);
    // Smaller packets make more of them: 540 bytes each, 1214 + 2, 2e9 / 1215 = 1646090 ns. The delay reads as the
    // one the stream now uses.
    ASSERT_EQ(client_->writeReg(0x0D04, 576)->status, 0);
    EXPECT_EQ(client_->reg(address("regGevSCPDMax")), 1646090u);
    EXPECT_EQ(client_->reg(0x0D08), 1646090u);
    EXPECT_EQ(client_->writeReg(0x0D08, 1646091)->status, 0x8002);
}

TEST_F(GvcpServerTest, TheImageGeometryAnnouncesTheStreamsValueAsItsRange) {
    ASSERT_TRUE(client_->takeControl());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml_.c_str()));
    const auto root = doc.child("RegisterDescription");
    for (const char* name : {"Width", "Height", "OffsetX", "OffsetY"}) {
        const auto node = root.find_child_by_attribute("Integer", "Name", name);
        ASSERT_TRUE(node) << name;
        const std::string reg = std::string("reg") + name;
        EXPECT_EQ(node.child_value("pMin"), reg);
        EXPECT_EQ(node.child_value("pMax"), reg);
        EXPECT_FALSE(node.child("Min"));
        EXPECT_FALSE(node.child("Max"));
        // Read every time: the device changes it with the part it sends.
        EXPECT_STREQ(root.find_child_by_attribute("IntReg", "Name", reg.c_str()).child_value("Cachable"), "NoCache");
    }
    // The part switch: the range that Min and Max give moves with the value.
    camera_->setImageSize(32, 24, 0);
    const auto send = [&](std::vector<std::uint8_t> command) {
        const std::uint16_t id = client_->nextId();  // each its own request, not a repeat
        command[6] = static_cast<std::uint8_t>(id >> 8);
        command[7] = static_cast<std::uint8_t>(id);
        return client_->raw(command);
    };
    const auto width = send(readMem(address("regWidth"), 8));
    ASSERT_TRUE(width);
    ASSERT_EQ(width->payload.size(), 12u);  // address, then the value
    EXPECT_EQ(gige_test::get64(width->payload, 4), 32u);
    EXPECT_EQ(send(writeInteger(xml_, "Width", 64))->status, 0x8002);
    EXPECT_EQ(send(writeInteger(xml_, "Width", 32))->status, 0);
    EXPECT_EQ(send(writeInteger(xml_, "Height", 24))->status, 0);
}

TEST_F(GvcpServerTest, LockedFeaturesAreRefusedUntilTheLockIsLifted) {
    ASSERT_TRUE(client_->takeControl());
    const auto enable = [&](std::uint32_t value) { return client_->writeReg(address("regComponentEnable"), value)->status; };
    const auto chunkMode = [&](std::uint32_t value) {
        return client_->writeReg(address("regChunkModeActive"), value)->status;
    };
    ASSERT_EQ(client_->raw(writeInteger(xml_, "TLParamsLocked", 1))->status, 0);
    EXPECT_EQ(enable(1), 0x8006);
    EXPECT_EQ(chunkMode(0), 0x8006);
    EXPECT_EQ(log_.writesSoFar(), std::vector<std::string>{"TLParamsLocked"});
    // The device may lock on its own too: what counts is the lock's value when the write comes.
    ASSERT_EQ(client_->raw(writeInteger(xml_, "TLParamsLocked", 0))->status, 0);
    camera_->setIntValue("TLParamsLocked", 1);
    EXPECT_EQ(enable(1), 0x8006);
    camera_->setIntValue("TLParamsLocked", 0);
    EXPECT_EQ(enable(1), 0);
    EXPECT_EQ(chunkMode(0), 0);
    std::int64_t enabled = 0;
    ASSERT_TRUE(camera_->getIntValue("ComponentEnable", enabled));
    EXPECT_EQ(enabled, 1);
}

// A host that refuses some writes, naming the status or not, and hears of the writes the library refuses itself.
struct RefusingHost {
    CGevCamera* camera = nullptr;
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<std::pair<std::string, int>> refused;
};

bool refuseSome(void* context, const char* featureName) {
    auto& host = *static_cast<RefusingHost*>(context);
    const std::string name(featureName);
    {
        std::lock_guard lock(host.mutex);
        host.written.push_back(name);
    }
    if (name == "LightBrightness") {
        host.camera->setWriteStatus(GEV_STATUS_INVALID_PARAMETER);
        return false;
    }
    if (name == "AsciiCommand") {
        host.camera->setWriteStatus(0);  // not a refusal: the generic error stays
        return false;
    }
    if (name == "TriggerSoftware") {
        host.camera->setWriteStatus(GEV_STATUS_ACCESS_DENIED);
        return true;  // taken after all
    }
    return name != "ExposureTime";  // refused without a status named
}

int noteRefused(void* context, const char* featureName, int status) {
    auto& host = *static_cast<RefusingHost*>(context);
    std::lock_guard lock(host.mutex);
    host.refused.emplace_back(featureName, status);
    return status;
}

TEST_F(GvcpServerTest, ARefusedWriteIsAnsweredWithTheStatusItsHostNamed) {
    RefusingHost host;
    host.camera = camera_.get();
    camera_->setWriteCallback(&host, refuseSome);
    camera_->setWriteRefusedCallback(&host, noteRefused);
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> one;
    put32(one, 1);
    std::vector<std::uint8_t> text(12, 0);
    std::memcpy(text.data(), "SetLED=1", 8);
    EXPECT_EQ(client_->raw(writeInteger(xml_, "LightBrightness", 8))->status, 0x8002);
    // The next refusal does not inherit the status named before it.
    EXPECT_EQ(client_->writeMem(address("regExposureTime"), floatBytes(2500.0f))->status, 0x8FFF);
    EXPECT_EQ(client_->writeMem(address("AsciiCommand"), text)->status, 0x8FFF);
    EXPECT_EQ(client_->writeMem(address("regTriggerSoftware"), one)->status, 0);
    {
        std::lock_guard lock(host.mutex);
        EXPECT_EQ(host.written,
                  (std::vector<std::string>{"LightBrightness", "ExposureTime", "AsciiCommand", "TriggerSoftware"}));
        EXPECT_TRUE(host.refused.empty());
    }
    // Refused by the library itself: no write callback, the host hears the feature and the status.
    ASSERT_EQ(client_->raw(writeInteger(xml_, "TLParamsLocked", 1))->status, 0);
    EXPECT_EQ(client_->writeReg(address("regComponentEnable"), 1)->status, 0x8006);
    EXPECT_EQ(client_->raw(writeInteger(xml_, "LightBrightness", 256))->status, 0x8002);
    // Transport values refused: a packet delay above its bound, a packet size and a heartbeat time-out too small, a
    // stream configuration bit the device does not offer.
    EXPECT_EQ(client_->writeReg(0x0D08, 1000000000)->status, 0x8002);
    EXPECT_EQ(client_->writeReg(0x0D04, 100)->status, 0x8002);
    EXPECT_EQ(client_->writeReg(0x0938, 100)->status, 0x8002);
    EXPECT_EQ(client_->writeReg(0x0D24, 0x80000040)->status, 0x8002);
    EXPECT_EQ(client_->writeReg(0x0D08, 1000)->status, 0);
    EXPECT_EQ(client_->writeReg(0x0D24, 0x00000040)->status, 0);
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.written.back(), "TLParamsLocked");
    EXPECT_EQ(host.refused, (std::vector<std::pair<std::string, int>>{{"ComponentEnable", 0x8006},
                                                                      {"LightBrightness", 0x8002},
                                                                      {"GevSCPD", 0x8002},
                                                                      {"GevSCPSPacketSize", 0x8002},
                                                                      {"GevHeartbeatTimeout", 0x8002},
                                                                      {"GevSCCFG", 0x8002}}));
}

// A host that, told of a write locked by TLParamsLocked, waits for the lock to go (here: lifts it itself) and has
// the write checked again, or names another status.
struct UnlockingHost {
    CGevCamera* camera = nullptr;
    int answer = 0;  // what the refused-write callback returns
    std::atomic<int> refusals{0};
};

int unlockAndRetry(void* context, const char*, int status) {
    auto& host = *static_cast<UnlockingHost*>(context);
    ++host.refusals;
    if (status != GEV_STATUS_ACCESS_DENIED) return status;
    if (host.answer == 0) host.camera->setIntValue("TLParamsLocked", 0);
    return host.answer;
}

TEST_F(GvcpServerTest, ARefusedWriteIsCheckedOnceMoreWhenItsHostWaitedForTheLock) {
    UnlockingHost host;
    host.camera = camera_.get();
    camera_->setWriteRefusedCallback(&host, unlockAndRetry);
    ASSERT_TRUE(client_->takeControl());
    camera_->setIntValue("TLParamsLocked", 1);
    // The host lifted the lock: the write is taken, its write callback runs.
    EXPECT_EQ(client_->writeReg(address("regComponentEnable"), 1)->status, 0);
    std::int64_t enabled = 0;
    ASSERT_TRUE(camera_->getIntValue("ComponentEnable", enabled));
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(log_.writesSoFar(), std::vector<std::string>{"ComponentEnable"});
    EXPECT_EQ(host.refusals, 1);
    // Still locked on the second check: answered with the model's own status, the host asked once.
    camera_->setIntValue("TLParamsLocked", 1);
    camera_->setWriteRefusedCallback(&host, [](void* context, const char*, int) {
        ++static_cast<UnlockingHost*>(context)->refusals;
        return 0;
    });
    EXPECT_EQ(client_->writeReg(address("regComponentEnable"), 0)->status, 0x8006);
    EXPECT_EQ(host.refusals, 2);
    // The status the host names instead.
    host.answer = GEV_STATUS_BUSY;
    camera_->setWriteRefusedCallback(&host, unlockAndRetry);
    EXPECT_EQ(client_->writeReg(address("regComponentEnable"), 0)->status, 0x8007);
    ASSERT_TRUE(camera_->getIntValue("ComponentEnable", enabled));
    EXPECT_EQ(enabled, 1);
}

// Eight other clients each have a read waiting in the device, every place other clients may take: the controller's
// writes, reads and commands are served all the same, and a ninth other client waits its turn (busy).
TEST_F(GvcpServerTest, TheControllerAlwaysHasItsPlace) {
    HeldCallback held;
    held.feature = "DeviceTemperature";
    camera_->setReadCallback(&held, holdCallback);
    const ReleaseAtEnd releaseAtEnd{held, *camera_};
    ASSERT_TRUE(client_->takeControl());
    std::vector<std::uint8_t> read;
    put32(read, address("regDeviceTemperature"));
    put16(read, 0);
    put16(read, 8);
    std::vector<std::unique_ptr<GvcpTestClient>> monitors;
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        monitors.push_back(std::make_unique<GvcpTestClient>(camera_->controlPort()));
        ids.push_back(monitors.back()->nextId());
        monitors.back()->socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, read, ids.back()));
    }
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.calls == 8; }))
            << held.calls << " of 8 reads reached the device";
    }
    std::vector<std::uint8_t> one;
    put32(one, 1);
    EXPECT_EQ(client_->writeMem(address("regExposureTime"), floatBytes(2500.0f))->status, 0);
    EXPECT_EQ(client_->writeMem(address("regTriggerSoftware"), one)->status, 0);
    const auto brightness = client_->readMem(address("regLightBrightness"), 8);
    ASSERT_TRUE(brightness);
    EXPECT_EQ(brightness->status, 0);
    EXPECT_EQ(log_.writesSoFar(), (std::vector<std::string>{"ExposureTime", "TriggerSoftware"}));

    GvcpTestClient ninth(camera_->controlPort());
    ninth.answerWait = std::chrono::seconds(10);
    const auto busy = ninth.readMem(address("regDeviceTemperature"), 8);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 0x8007);

    held.release();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        std::optional<gige_test::Ack> ack;
        while ((ack = GvcpTestClient::parse(monitors[i]->socket().receive(std::chrono::seconds(10)))) &&
               ack->answer == 0x0089) {
        }
        ASSERT_TRUE(ack) << "monitor " << i << " was never answered";
        EXPECT_EQ(ack->id, ids[i]);
        EXPECT_EQ(ack->status, 0);
    }
}

// Holds the worker of the next request answered, once armed, until released: a request answered whose worker has
// not ended yet. Shared with the camera's options, which may call it after the test's scope.
struct AnsweredHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool released = false;

    void hold() {
        std::unique_lock lock(mutex);
        if (!armed) return;
        armed = false;
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
    }
    bool waitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// Seven other clients wait for their reads in the device, and an eighth has been answered while its worker is still
// ending: the places count only requests not yet answered, so another client's read takes the eighth place.
TEST_F(GvcpServerTest, AnAnsweredRequestFreesItsPlaceWhileItsWorkerEnds) {
    camera_.reset();
    auto ending = std::make_shared<AnsweredHold>();
    auto options = gige_test::loopbackOptions();
    options.heartbeatTimeout = std::chrono::seconds(30);
    options.afterAnswer = [ending] { ending->hold(); };
    start(options);
    HeldCallback held;
    held.feature = "DeviceTemperature";
    camera_->setReadCallback(&held, holdCallback);
    struct ReleaseBoth {
        AnsweredHold& ending;
        ReleaseAtEnd callbacks;
        ~ReleaseBoth() { ending.release(); }
    } releaseAtEnd{*ending, {held, *camera_}};

    std::vector<std::uint8_t> read;
    put32(read, address("regDeviceTemperature"));
    put16(read, 0);
    put16(read, 8);
    std::vector<std::unique_ptr<GvcpTestClient>> waiting;
    for (int i = 0; i < 7; ++i) {
        waiting.push_back(std::make_unique<GvcpTestClient>(camera_->controlPort()));
        waiting.back()->socket().sendTo(camera_->controlPort(),
                                        GvcpTestClient::command(0x0084, read, waiting.back()->nextId()));
    }
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.calls == 7; }))
            << held.calls << " of 7 reads reached the device";
    }
    ending->arm();
    GvcpTestClient answered(camera_->controlPort());
    answered.answerWait = std::chrono::seconds(10);
    const auto first = answered.readMem(address("regLightBrightness"), 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 0);
    ASSERT_TRUE(ending->waitHolding()) << "the answered request's worker did not come to its end";

    GvcpTestClient eighth(camera_->controlPort());
    eighth.answerWait = std::chrono::seconds(10);
    const auto ack = eighth.readMem(address("regLightBrightness"), 8);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 0) << "the eighth place was still held by a request already answered";
}

// Eight other clients read back to back while the controller writes and reads back: none of them is ever answered
// busy, since each has one request at a time and eight places are theirs. As on a loaded machine, each read takes
// the device a while and each worker a while to end after its answer: the others' reads are under way when a
// reader's next read comes while its last worker still ends.
TEST_F(GvcpServerTest, EightReadersBesideAControllerAreNeverAnsweredBusy) {
    camera_.reset();
    auto options = gige_test::loopbackOptions();
    options.heartbeatTimeout = std::chrono::seconds(30);
    options.afterAnswer = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    start(options);
    camera_->setReadCallback(nullptr, [](void*, const char*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    });
    ASSERT_TRUE(client_->takeControl());
    constexpr int kReaders = 8;
    constexpr int kReads = 100;
    std::vector<std::unique_ptr<GvcpTestClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<GvcpTestClient>(camera_->controlPort()));
        readers.back()->answerWait = std::chrono::seconds(10);
    }
    const std::uint32_t temperature = address("regDeviceTemperature");
    std::vector<std::vector<std::string>> faults(kReaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kReads; ++n) {
                const auto ack = readers[static_cast<std::size_t>(i)]->readMem(temperature, 8);
                if (!ack)
                    faults[static_cast<std::size_t>(i)].push_back("read " + std::to_string(n) + " unanswered");
                else if (ack->status != 0)
                    faults[static_cast<std::size_t>(i)].push_back("read " + std::to_string(n) + " answered status " +
                                                                  std::to_string(ack->status));
            }
        });
    }
    std::vector<std::string> controllerFaults;
    for (int n = 0; n < 60; ++n) {
        const float exposure = 1000.0f + static_cast<float>(n);
        const auto write = client_->writeMem(address("regExposureTime"), floatBytes(exposure));
        if (!write || write->status != 0) controllerFaults.push_back("write " + std::to_string(n) + " failed");
        const auto back = client_->readMem(address("regExposureTime"), 4);
        if (!back || back->status != 0 || back->payload.size() != 8 ||
            gige_test::get32(back->payload, 4) != floatBits(exposure))
            controllerFaults.push_back("read-back " + std::to_string(n) + " wrong");
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(controllerFaults.empty()) << controllerFaults.front();
    for (int i = 0; i < kReaders; ++i) {
        const auto& f = faults[static_cast<std::size_t>(i)];
        EXPECT_TRUE(f.empty()) << "reader " << i << ": " << f.size() << " of " << kReads << " reads failed, first "
                               << f.front();
    }
}

TEST_F(GvcpServerTest, EventSelectorNamesAnEventFromTheStart) {
    const auto ack = client_->readMem(address("regEventSelector"), 4);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 0);
    EXPECT_EQ(get32(ack->payload, 4), 36864u);  // ExposureAutoEnd, the first entry
}

TEST_F(GvcpServerTest, ChunkModeOffLeavesTheChunksOutOfThePayload) {
    camera_->addPart(PartRecord{1, 0, 0, 64, 48, 1, "Mono16"});
    camera_->setChunkPayload(4, 1, 0);
    const auto payload = [&] {
        const auto ack = client_->readMem(address("regPayloadSize"), 8);
        return ack && ack->status == 0 ? gige_test::get64(ack->payload, 4) : 0;
    };
    EXPECT_EQ(client_->reg(address("regChunkModeActive")), 1u);
    EXPECT_EQ(payload(), 64u * 48u * 2u + 4u + 8u);
    ASSERT_TRUE(client_->takeControl());
    ASSERT_EQ(client_->writeReg(address("regChunkModeActive"), 0)->status, 0);
    EXPECT_EQ(payload(), 64u * 48u * 2u);
}

const MalformedCase kMalformed[] = {
    {"ShortDatagram", false, [](const std::string&) { return std::vector<std::uint8_t>{0x42, 0x01, 0x00}; }, -1},
    {"BadKey", false, [](const std::string&) {
         auto p = readMem(0, 4);
         p[0] = 0x43;
         return p;
     }, -1},
    {"UnknownCommand", false, [](const std::string&) { return withPayload(0x1234, {}); }, 0x8001},
    {"LengthBeyondDatagram", false, [](const std::string&) {
         auto p = readMem(0, 4);
         p[5] = 64;
         return p;
     }, 0x800E},
    {"LengthNotWords", false, [](const std::string&) {
         auto p = GvcpTestClient::command(0x0080, {0, 0, 0, 0, 0, 0}, 4242);
         return p;
     }, 0x800E},
    {"ReadRegUnaligned", false, [](const std::string&) { return withPayload(0x0080, {0, 0, 0, 2}); }, 0x8005},
    {"ReadRegOutOfRange", false, [](const std::string&) { return withPayload(0x0080, {0x00, 0xF0, 0, 0}); }, 0x8003},
    {"ReadRegEmpty", false, [](const std::string&) { return withPayload(0x0080, {}); }, 0x8002},
    {"ReadMemZeroCount", false, [](const std::string&) { return readMem(0, 0); }, 0x8002},
    {"ReadMemTooLong", false, [](const std::string&) { return readMem(0, 1000); }, 0x8002},
    {"ReadMemOddCount", false, [](const std::string&) { return readMem(0, 6); }, 0x8005},
    {"ReadMemWrapsAround", false, [](const std::string&) { return readMem(0xFFFFFFFC, 8); }, 0x8003},
    {"ReadMemTruncatedPayload", false, [](const std::string&) { return withPayload(0x0084, {0, 0, 0, 0}); }, 0x8002},
    {"WriteRegHalfPair", true, [](const std::string&) { return withPayload(0x0082, {0, 0, 0x0D, 0x18}); }, 0x8002},
    {"WriteRegReadOnlyBootstrap", true, [](const std::string&) { return withPayload(0x0082, addressAndValue(0x0000, 1)); }, 0x8004},
    {"WriteRegUnknownAddress", true, [](const std::string&) { return withPayload(0x0082, addressAndValue(0x00F00000, 1)); }, 0x8003},
    {"WriteMemReadOnlyFeature", true, [](const std::string& xml) {
         std::vector<std::uint8_t> p;
         put32(p, gige_test::registerAddress(xml, "regDeviceTemperature"));
         for (int i = 0; i < 8; ++i) p.push_back(0);
         return withPayload(0x0086, p);
     }, 0x8004},
    {"WriteMemHalfOfAnInteger", true, [](const std::string& xml) {
         std::vector<std::uint8_t> p;
         put32(p, gige_test::registerAddress(xml, "regLightBrightness"));
         put32(p, 5);
         return withPayload(0x0086, p);
     }, 0x8002},
    {"WriteMemEnumerationValueWithoutEntry", true, [](const std::string& xml) {
         return withPayload(0x0086, addressAndValue(gige_test::registerAddress(xml, "regComponentSelector"), 9));
     }, 0x8002},
    {"WriteMemIntoTheXml", true, [](const std::string&) { return withPayload(0x0086, addressAndValue(0x100000, 0)); }, 0x8004},
    {"WriteMemNoData", true, [](const std::string&) { return withPayload(0x0086, {0, 0, 0x0D, 0x18}); }, 0x8002},
    {"WriteMemPacketSizeTooSmall", true, [](const std::string&) { return withPayload(0x0086, addressAndValue(0x0D04, 100)); }, 0x8002},
    // A packet delay that would stretch a block over minutes (1 s between packets).
    {"WriteRegPacketDelayAboveItsBound", true, [](const std::string&) { return withPayload(0x0082, addressAndValue(0x0D08, 1000000000)); }, 0x8002},
    // Values outside a feature's Min and Max, and floats that are not numbers, never reach the device.
    {"WriteMemIntegerAboveMax", true, [](const std::string& xml) { return writeInteger(xml, "LightBrightness", 256); }, 0x8002},
    {"WriteMemIntegerBelowMin", true, [](const std::string& xml) { return writeInteger(xml, "LightBrightness", -1); }, 0x8002},
    {"WriteMemFloatAboveMax", true, [](const std::string& xml) { return writeFloat(xml, "ExposureTime", 1e9f); }, 0x8002},
    {"WriteMemFloatBelowMin", true, [](const std::string& xml) { return writeFloat(xml, "ExposureTime", 1.0f); }, 0x8002},
    {"WriteMemFloatNaN", true, [](const std::string& xml) { return writeFloat(xml, "ExposureTime", std::nanf("")); }, 0x8002},
    {"WriteMemFloatInfinity", true, [](const std::string& xml) {
         return writeFloat(xml, "ExposureTime", std::numeric_limits<float>::infinity());
     }, 0x8002},
    {"WriteMemBooleanTwo", true, [](const std::string& xml) {
         return withPayload(0x0086, addressAndValue(gige_test::registerAddress(xml, "regComponentEnable"), 2));
     }, 0x8002},
    // The image geometry is the stream's (64 x 48 at 0, 0); a client cannot make it another.
    {"WriteMemWidthOtherThanTheStreams", true, [](const std::string& xml) { return writeInteger(xml, "Width", 100); }, 0x8002},
    {"WriteMemOffsetOtherThanTheStreams", true, [](const std::string& xml) { return writeInteger(xml, "OffsetY", 8); }, 0x8002},
    {"PacketResendGarbage", true, [](const std::string&) { return withPayload(0x0040, {1, 2, 3, 4}); }, -1},
    {"PacketResendOtherChannel", true, [](const std::string&) {
         std::vector<std::uint8_t> p;
         put32(p, 0x00050001);
         put32(p, 1);
         put32(p, 2);
         return withPayload(0x0040, p);
     }, -1},
};

class GvcpMalformedTest : public gige_test::NetworkCameraFixture, public testing::WithParamInterface<MalformedCase> {};

TEST_P(GvcpMalformedTest, IsAnsweredWithoutHarm) {
    const MalformedCase& c = GetParam();
    if (c.control) {
        ASSERT_TRUE(client_->takeControl());
    }
    const auto ack = client_->raw(c.packet(xml_), std::chrono::milliseconds(c.status < 0 ? 100 : 1000));
    if (c.status < 0) {
        EXPECT_FALSE(ack);
    } else {
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->status, c.status);
        EXPECT_EQ(ack->id, 4242);
    }
    EXPECT_TRUE(log_.writesSoFar().empty());
    // Still serving, and control unchanged.
    const auto discovery = client_->discovery();
    ASSERT_TRUE(discovery);
    EXPECT_EQ(discovery->status, 0);
    EXPECT_EQ(client_->reg(0x0A00), c.control ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, GvcpMalformedTest, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace
