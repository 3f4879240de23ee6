// GVSP: golden packet layouts, multi-part blocks with the temperature chunk over loopback, resend, pacing and
// single-part blocks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GvspStreamer.h"
#include "NetworkCameraFixture.h"

namespace {

using gige_test::get16;
using gige_test::get32;
using gige_test::get64;
using gige_test::put32;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(const gige::GvspBlock& block, std::size_t packet) {
    std::vector<std::uint8_t> out = block.packets[packet].header;
    const auto& p = block.packets[packet];
    out.insert(out.end(), block.data.begin() + static_cast<std::ptrdiff_t>(p.offset),
               block.data.begin() + static_cast<std::ptrdiff_t>(p.offset + p.size));
    return out;
}

gige::PendingBlock smallBlock() {
    gige::PendingBlock block;
    auto intensity = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[4]{0x11, 0x22, 0x33, 0x44});
    auto range = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[12]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    block.parts.push_back({PartRecord{1, 0, 0, 2, 1, 1, "Mono16"}, 0x01100007u, intensity, 4});
    block.parts.push_back({PartRecord{2, 0, 0, 1, 1, 5, "Coord3D_ABC32f"}, 0x026000C0u, range, 12});
    block.chunkData = {0, 0, 0, 41, 0x00, 0xFF, 0xFF, 0xF0, 0, 0, 0, 4};
    return block;
}

TEST(GvspPacketizerTest, MultipartLeaderDataAndTrailerMatchGoldenBytes) {
    gige::StreamDestination to{0x7F000001, 5000, 576, 0, true};
    gige::GvspBlock out;
    ASSERT_TRUE(gige::GvspPacketizer::layout(smallBlock(), 1, 0x0000000100000002ull, to, out));
    ASSERT_EQ(out.packets.size(), 5u);  // leader, one packet per part (chunk part included), trailer

    const std::vector<std::uint8_t> leader = {
        0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x03,              // status, flags, EI | leader, 3 parts
        0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,                           // block id 1, packet id 0
        0x00, 0x00, 0x40, 0x0A, 0, 0, 0, 1, 0, 0, 0, 2,               // multi-part with chunks, time stamp
        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,               // 2D image, 4 bytes
        0x01, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,               // Mono16, reserved, source, zones
        0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00,                           // zone directions, purpose 1, region 0
        0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,               // 2 x 1 at 0, 0
        0, 0, 0, 0, 0, 0, 0, 0,                                       // padding, reserved
        0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C,               // 3D image, 12 bytes
        0x02, 0x60, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00,               // Coord3D_ABC32f
        0, 0, 0, 0, 0x00, 0x02, 0x00, 0x00,                           // purpose 2
        0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C,               // chunk data, 12 bytes
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(bytesOf(out, 0), leader);

    const std::vector<std::uint8_t> range = {
        0x00, 0x00, 0x00, 0x00, 0x87, 0x00, 0x00, 0x00,  // EI | multi-part data
        0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2,              // block 1, packet 2
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,  // part 1, zone 0, offset 4 from the block start
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
    };
    EXPECT_EQ(bytesOf(out, 2), range);

    const std::vector<std::uint8_t> chunk = {
        0x00, 0x00, 0x00, 0x00, 0x87, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3,
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,  // part 2 at offset 16
        0, 0, 0, 41, 0x00, 0xFF, 0xFF, 0xF0, 0, 0, 0, 4,
    };
    EXPECT_EQ(bytesOf(out, 3), chunk);

    const std::vector<std::uint8_t> trailer = {
        0x00, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4,
        0x00, 0x00, 0x40, 0x0A, 0, 0, 0, 0,
    };
    EXPECT_EQ(bytesOf(out, 4), trailer);
}

TEST(GvspPacketizerTest, SinglePartUsesStandardIdsAndFullPayloadPackets) {
    gige::PendingBlock block;
    std::vector<std::uint8_t> pixels(1100);
    std::iota(pixels.begin(), pixels.end(), 0);
    auto data = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[1100]);
    std::memcpy(data.get(), pixels.data(), pixels.size());
    block.parts.push_back({PartRecord{0, 0, 0, 50, 22, 1, "Mono8"}, 0x01080001u, data, 1100});
    gige::StreamDestination to{0x7F000001, 5000, 576, 0, false};
    gige::GvspBlock out;
    ASSERT_TRUE(gige::GvspPacketizer::layout(block, 7, 0, to, out));
    ASSERT_EQ(out.packets.size(), 5u);  // leader, 540 + 540 + 20, trailer
    const std::vector<std::uint8_t> leader = {
        0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,
        0x01, 0x08, 0x00, 0x01, 0, 0, 0, 50, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(bytesOf(out, 0), leader);
    EXPECT_EQ(out.packets[1].size, 540u);
    EXPECT_EQ(out.packets[2].offset, 540u);
    EXPECT_EQ(out.packets[3].size, 20u);
    EXPECT_EQ(bytesOf(out, 3)[3], 0x07);
    EXPECT_EQ(get32(bytesOf(out, 3), 4), 0x03000003u);
    const std::vector<std::uint8_t> trailer = {0x00, 0x00, 0x00, 0x07, 0x02, 0x00, 0x00, 0x04,
                                               0x00, 0x00, 0x00, 0x01, 0, 0, 0, 22};
    EXPECT_EQ(bytesOf(out, 4), trailer);
}

TEST(GvspPacketizerTest, EmptyBlockIsNotLaidOut) {
    gige::GvspBlock out;
    EXPECT_FALSE(gige::GvspPacketizer::layout({}, 1, 0, {0x7F000001, 5000, 1500, 0, true}, out));
}

// A GVSP receiver that collects one block's packets by packet id.
struct ReceivedBlock {
    std::map<std::uint32_t, std::vector<std::uint8_t>> packets;
    std::uint64_t blockId = 0;
};

ReceivedBlock receiveBlock(gige_test::UdpSocket& socket, std::size_t expected,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
    ReceivedBlock block;
    while (block.packets.size() < expected) {
        const auto packet = socket.receive(wait);
        if (!packet) break;
        block.blockId = get64(*packet, 8);
        block.packets[get32(*packet, 16)] = *packet;
    }
    return block;
}

// What a resend request brings: the packets resent, by the id idOf reads, up to the "packet unavailable" answer.
struct ResendAnswer {
    std::map<std::uint32_t, std::vector<std::uint8_t>> resent;
    std::optional<std::vector<std::uint8_t>> unavailable;
};

template <typename IdOf>
ResendAnswer receiveResendAnswer(gige_test::UdpSocket& socket, IdOf idOf) {
    ResendAnswer answer;
    while (!answer.unavailable) {
        auto p = socket.receive(std::chrono::milliseconds(1000));
        if (!p) break;
        if (get16(*p, 0) == 0x800Cu) answer.unavailable = std::move(p);
        else answer.resent[idOf(*p)] = *p;
    }
    return answer;
}

class GvspStreamerTest : public gige_test::NetworkCameraFixture {
protected:
    // Answers are waited for up to 10 s: on a loaded machine the device may take longer than a client's usual second.
    GvspStreamerTest() { answerWait_ = 10s; }
    // Control lasts 30 s without a command: a test that stalls between two commands keeps it.
    void restartWithLongHeartbeat() {
        camera_.reset();
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = 30s;
        start(options);
    }

    void connectStream(bool multipart, std::uint32_t packetSize = 1500) {
        ASSERT_TRUE(client_->takeControl());
        ASSERT_EQ(client_->writeReg(0x0D18, 0x7F000001)->status, 0);
        ASSERT_EQ(client_->writeReg(0x0D00, receiver_.port())->status, 0);
        ASSERT_EQ(client_->writeReg(0x0D04, packetSize)->status, 0);
        ASSERT_EQ(client_->writeReg(0x0D24, multipart ? 0x40 : 0)->status, 0);
    }

    // Intensity 64 x 48 Mono16 and range 64 x 48 Coord3D_ABC32f with known contents, plus the temperature chunk.
    bool sendBlock() {
        GevBlockBuffer buffer;
        const PartRecord intensity{1, 0, 0, 64, 48, 1, "Mono16"};
        const PartRecord range{2, 0, 0, 64, 48, 5, "Coord3D_ABC32f"};
        auto gray = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[64 * 48]);
        auto xyz = std::shared_ptr<float[]>(new float[64 * 48 * 3]);
        for (int i = 0; i < 64 * 48; ++i) {
            gray[i] = static_cast<std::uint16_t>(i * 7 + 1);
            xyz[3 * i] = static_cast<float>(i);
            xyz[3 * i + 1] = -static_cast<float>(i);
            xyz[3 * i + 2] = 400.0f + static_cast<float>(i) * 0.5f;
        }
        expected_.assign(reinterpret_cast<std::uint8_t*>(gray.get()), reinterpret_cast<std::uint8_t*>(gray.get()) + 64 * 48 * 2);
        expected_.insert(expected_.end(), reinterpret_cast<std::uint8_t*>(xyz.get()),
                         reinterpret_cast<std::uint8_t*>(xyz.get()) + 64 * 48 * 12);
        const std::vector<std::uint8_t> chunk = {0, 0, 0, 38, 0x00, 0xFF, 0xFF, 0xF0, 0, 0, 0, 4};
        expected_.insert(expected_.end(), chunk.begin(), chunk.end());
        camera_->beginBlock(0);
        camera_->addPartData(gray, 64 * 48 * 2, intensity);
        camera_->addPartData(xyz, 64 * 48 * 12, range);
        const std::uint8_t temperature[4] = {0, 0, 0, 38};
        camera_->addChunkData(buffer, temperature, 4, 0xFFFFF0, 0);
        camera_->addChunkData(buffer, nullptr, 0, 0, 0);
        return camera_->sendBlock(buffer, 0, 0);
    }

    // Data bytes of a multi-part block put together by offset, as a client does.
    static std::vector<std::uint8_t> assemble(const ReceivedBlock& block, std::size_t total) {
        std::vector<std::uint8_t> data(total, 0xEE);
        for (const auto& [id, p] : block.packets) {
            if (p[4] != 0x87) continue;
            const std::uint64_t offset = std::uint64_t{get16(p, 22)} << 32 | get32(p, 24);
            std::memcpy(data.data() + offset, p.data() + 28, p.size() - 28);
        }
        return data;
    }

    // Asks for packets first to last of the block again, as a receiver does (with extended or standard ids).
    void askResend(std::uint64_t blockId, std::uint32_t first, std::uint32_t last, bool extendedIds = true) {
        client_->socket().sendTo(camera_->controlPort(), resendCommand(blockId, first, last, extendedIds));
    }
    std::vector<std::uint8_t> resendCommand(std::uint64_t blockId, std::uint32_t first, std::uint32_t last,
                                            bool extendedIds = true) {
        std::vector<std::uint8_t> payload;
        put32(payload, extendedIds ? 0 : static_cast<std::uint32_t>(blockId & 0xFFFF));
        put32(payload, first);
        put32(payload, last);
        if (extendedIds) {
            put32(payload, static_cast<std::uint32_t>(blockId >> 32));
            put32(payload, static_cast<std::uint32_t>(blockId));
        }
        return gige_test::GvcpTestClient::command(0x0040, payload, client_->nextId(), extendedIds ? 0x10 : 0);
    }

    gige_test::UdpSocket receiver_;
    std::vector<std::uint8_t> expected_;
};

// The block of sendBlock() in 576-byte packets: 6144 + 36864 + 12 bytes at 520 each, leader and trailer.
constexpr std::size_t kSmallPackets = (6144 + 519) / 520 + (36864 + 519) / 520 + 1 + 2;

TEST_F(GvspStreamerTest, MultipartBlockArrivesWithItsPartsAndChunk) {
    connectStream(true);
    ASSERT_TRUE(sendBlock());
    const std::uint32_t per = 1500 - 56;
    const std::size_t packets = (6144 + per - 1) / per + (36864 + per - 1) / per + 1 + 2;
    const auto block = receiveBlock(receiver_, packets);
    ASSERT_EQ(block.packets.size(), packets);
    const auto& leader = block.packets.at(0);
    EXPECT_EQ(leader[7], 3);                   // parts
    EXPECT_EQ(get16(leader, 22), 0x400A);      // multi-part with chunk data
    EXPECT_EQ(get16(leader, 32 + 48 * 0), 1);  // 2D image
    EXPECT_EQ(get32(leader, 40 + 48 * 1), 0x026000C0u);
    EXPECT_EQ(get16(leader, 32 + 48 * 2), 0x0A);  // chunk data
    EXPECT_EQ(block.packets.rbegin()->second[4], 0x82);  // trailer last
    EXPECT_EQ(assemble(block, expected_.size()), expected_);
    EXPECT_EQ(camera_->streamCounters().blocksSent, 1u);
}

TEST_F(GvspStreamerTest, DroppedPacketsAreResentOnRequest) {
    connectStream(true);
    camera_->dropPacketsOfNextBlock({2, 5});
    ASSERT_TRUE(sendBlock());
    const std::uint32_t per = 1500 - 56;
    const std::size_t packets = (6144 + per - 1) / per + (36864 + per - 1) / per + 1 + 2;
    auto block = receiveBlock(receiver_, packets - 2, std::chrono::milliseconds(500));
    ASSERT_EQ(block.packets.size(), packets - 2);
    ASSERT_EQ(block.packets.count(2), 0u);
    for (std::uint32_t id : {2u, 5u}) {
        std::vector<std::uint8_t> payload;
        put32(payload, 0);
        put32(payload, id);
        put32(payload, id);
        put32(payload, static_cast<std::uint32_t>(block.blockId >> 32));
        put32(payload, static_cast<std::uint32_t>(block.blockId));
        client_->socket().sendTo(camera_->controlPort(),
                                 gige_test::GvcpTestClient::command(0x0040, payload, client_->nextId(), 0x10));
    }
    const auto resent = receiveBlock(receiver_, 2);
    ASSERT_EQ(resent.packets.size(), 2u);
    for (const auto& [id, p] : resent.packets) block.packets[id] = p;
    EXPECT_EQ(assemble(block, expected_.size()), expected_);
    EXPECT_EQ(camera_->streamCounters().packetsResent, 2u);
}

TEST_F(GvspStreamerTest, AResendRequestWithoutARangeSendsNothing) {
    connectStream(true);
    ASSERT_TRUE(sendBlock());
    const auto block = receiveBlock(receiver_, 1000, std::chrono::milliseconds(100));
    askResend(block.blockId, 5, 2);
    EXPECT_FALSE(receiver_.receive(std::chrono::milliseconds(100)));
    EXPECT_EQ(client_->reg(0x0A00), 2u);
}

// The block of sendBlock() in 1500-byte packets.
constexpr std::size_t kPackets1500 = (6144 + 1443) / 1444 + (36864 + 1443) / 1444 + 1 + 2;

// Reads packets until the one with packetId of blockId (extended ids) arrives.
std::optional<std::vector<std::uint8_t>> packetOf(gige_test::UdpSocket& socket, std::uint64_t blockId,
                                                  std::uint32_t packetId) {
    while (auto p = socket.receive(std::chrono::milliseconds(1000)))
        if (p->size() >= 20 && get64(*p, 8) == blockId && get32(*p, 16) == packetId) return p;
    return std::nullopt;
}

TEST_F(GvspStreamerTest, BlocksOfTheLast200MillisecondsAreResentAtA100HzCadence) {
    // The history is bounded by age and memory, not by a count of blocks. The age bound is set long here so that a
    // slow machine cannot age the blocks out; the default (250 ms) is what the Aravis stream tests run with.
    auto options = gige_test::loopbackOptions();
    options.resendRetention = 60000ms;
    start(options);
    connectStream(true);
    // A block every 10 ms; after each, the block sent 200 ms (20 blocks) before is asked for again, as a receiver
    // does after its packet time-out. It is still held, with the default memory bound.
    std::vector<ReceivedBlock> blocks;
    for (std::size_t k = 0; k < 30; ++k) {
        ASSERT_EQ(client_->reg(0x0A00), 2u);  // the client keeps control, as its heartbeat would
        ASSERT_TRUE(sendBlock());
        blocks.push_back(receiveBlock(receiver_, kPackets1500));
        ASSERT_EQ(blocks.back().packets.size(), kPackets1500);
        if (k >= 20) {
            const ReceivedBlock& earlier = blocks[k - 20];
            askResend(earlier.blockId, 2, 2);
            const auto resent = packetOf(receiver_, earlier.blockId, 2);
            ASSERT_TRUE(resent) << "block " << k - 20 << " was not resent " << k << " blocks on";
            EXPECT_EQ(*resent, earlier.packets.at(2));
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(camera_->streamCounters().packetsResent, 10u);
    EXPECT_EQ(camera_->streamCounters().resendsUnavailable, 0u);
}

// What the history no longer holds: a block past its retention, a block beyond the memory bound, a packet beyond
// its block, a block never sent. Each request gets one packet of status "packet unavailable" (0x800C) for its first
// packet, so the receiver stops asking.
struct HistoryCase {
    const char* name;
    std::chrono::milliseconds retention;
    std::uint64_t memory;
    std::chrono::milliseconds wait;  ///< between the two blocks
};

class GvspResendHistoryTest : public GvspStreamerTest, public testing::WithParamInterface<HistoryCase> {};

TEST_P(GvspResendHistoryTest, ARequestForAPacketNotHeldIsAnsweredUnavailable) {
    auto options = gige_test::loopbackOptions();
    options.resendRetention = GetParam().retention;
    options.resendMemory = GetParam().memory;
    start(options);
    connectStream(true);
    ASSERT_TRUE(sendBlock());
    const auto old = receiveBlock(receiver_, kPackets1500);
    ASSERT_EQ(old.packets.size(), kPackets1500);
    std::this_thread::sleep_for(GetParam().wait);
    ASSERT_TRUE(sendBlock());
    const auto current = receiveBlock(receiver_, kPackets1500);
    ASSERT_EQ(current.packets.size(), kPackets1500);
    for (const auto& [blockId, first] : {std::pair{old.blockId, 3u}, std::pair{current.blockId, 900u},
                                         std::pair{current.blockId + 5, 1u}}) {
        askResend(blockId, first, first + 1);
        const auto answer = receiver_.receive(1000ms);
        ASSERT_TRUE(answer) << "no answer for block " << blockId;
        const std::vector<std::uint8_t> expected = {0x80, 0x0C, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00};
        EXPECT_EQ(std::vector<std::uint8_t>(answer->begin(), answer->begin() + 8), expected);
        EXPECT_EQ(answer->size(), 20u);  // the header alone
        EXPECT_EQ(get64(*answer, 8), blockId);
        EXPECT_EQ(get32(*answer, 16), first);
    }
    // The block that is held is still served.
    askResend(current.blockId, 1, 1);
    const auto resent = packetOf(receiver_, current.blockId, 1);
    ASSERT_TRUE(resent);
    EXPECT_EQ(*resent, current.packets.at(1));
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.resendsUnavailable, 3u);
    EXPECT_EQ(counters.packetsResent, 1u);
}

INSTANTIATE_TEST_SUITE_P(History, GvspResendHistoryTest,
                         testing::Values(HistoryCase{"PastItsRetention", 1ms, 256ull << 20, 5ms},
                                         HistoryCase{"BeyondTheMemoryBound", 60000ms, 1, 0ms}),
                         [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

// A range that runs past the end of a block sent whole: the packets of the block in it come again, then one packet
// "packet unavailable" for the first packet beyond the block, with the block's kind of ids.
class GvspResendPastTheEndTest : public GvspStreamerTest, public testing::WithParamInterface<bool> {};

TEST_P(GvspResendPastTheEndTest, TheHeldPacketsAreResentAndTheRestAnsweredUnavailable) {
    const bool multipart = GetParam();
    connectStream(multipart);
    ASSERT_TRUE(sendBlock());
    // Multi-part: extended ids (block id at 8, packet id at 16); single-part: standard ids (block at 2, packet at 4).
    const auto blockOf = [&](const std::vector<std::uint8_t>& p) { return multipart ? get64(p, 8) : get16(p, 2); };
    const auto packetIdOf = [&](const std::vector<std::uint8_t>& p) {
        return multipart ? get32(p, 16) : get32(p, 4) & 0x00FFFFFFu;
    };
    const std::size_t packets = multipart ? kPackets1500 : (6144 + 12 + 1463) / 1464 + 2;
    std::map<std::uint32_t, std::vector<std::uint8_t>> block;
    std::uint64_t blockId = 0;
    while (block.size() < packets) {
        const auto p = receiver_.receive(1000ms);
        if (!p) break;
        blockId = blockOf(*p);
        block[packetIdOf(*p)] = *p;
    }
    ASSERT_EQ(block.size(), packets);
    const auto n = static_cast<std::uint32_t>(packets);
    askResend(blockId, n - 3, n + 4, multipart);
    auto [resent, unavailable] = receiveResendAnswer(receiver_, packetIdOf);
    const std::map<std::uint32_t, std::vector<std::uint8_t>> expected(block.find(n - 3), block.end());
    EXPECT_EQ(resent, expected);
    ASSERT_TRUE(unavailable) << "no answer for the packets beyond the block";
    EXPECT_EQ(unavailable->size(), multipart ? 20u : 8u);  // the header alone
    EXPECT_EQ(blockOf(*unavailable), blockId);
    EXPECT_EQ(packetIdOf(*unavailable), n);
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.packetsResent, 3u);
    EXPECT_EQ(counters.resendsUnavailable, 1u);
}

INSTANTIATE_TEST_SUITE_P(Ids, GvspResendPastTheEndTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Extended" : "Standard");
                         });

// What a client sees of the stream is counted before it can see it: each packet, the block once its trailer is in,
// a resent packet, a "packet unavailable" answer. A packet missed in a batch is held for resend as soon as a later
// packet of that batch is in, so the receiver's request at once is served. Many rounds, as the order only shows
// when the sending thread loses the processor right after a packet leaves.
TEST_F(GvspStreamerTest, WhatAClientSeesIsCountedBeforeItArrives) {
    connectStream(true, 576);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto before = camera_->streamCounters();
        camera_->dropPacketsOfNextBlock({1});
        std::promise<bool> result;
        auto sent = result.get_future();
        std::jthread sender([&] { result.set_value(sendBlock()); });
        std::uint64_t blockId = 0;
        std::uint64_t firstSending = 0;
        bool asked = false;
        bool resent = false;
        bool trailer = false;
        while (!(trailer && resent)) {
            const auto p = receiver_.receive(1000ms);
            if (!p) break;
            const auto c = camera_->streamCounters();
            const std::uint32_t id = get32(*p, 16);
            blockId = get64(*p, 8);
            if (id == 1) {
                resent = true;
                EXPECT_EQ(c.packetsResent - before.packetsResent, 1u) << "a resent packet arrived uncounted";
            } else {
                ++firstSending;
            }
            EXPECT_GE(c.packetsSent - before.packetsSent, firstSending + (resent ? 1 : 0))
                << "packet " << id << " arrived uncounted";
            if ((*p)[4] == 0x82) {
                trailer = true;
                EXPECT_EQ(c.blocksSent - before.blocksSent, 1u) << "the trailer arrived before its block was counted";
            }
            if (id > 1 && !asked) {
                askResend(blockId, 1, 1);
                asked = true;
            }
        }
        sender.join();
        ASSERT_TRUE(sent.get());
        ASSERT_TRUE(trailer);
        ASSERT_TRUE(resent) << "the packet missed early in the batch was not resent";
        const auto end = static_cast<std::uint32_t>(kSmallPackets);
        askResend(blockId, end, end);
        const auto answer = receiver_.receive(1000ms);
        ASSERT_TRUE(answer);
        ASSERT_EQ(get16(*answer, 0), 0x800Cu);
        EXPECT_EQ(camera_->streamCounters().resendsUnavailable - before.resendsUnavailable, 1u)
            << "the answer arrived before it was counted";
    }
}

TEST_F(GvspStreamerTest, PacketDelaySpacesThePackets) {
    connectStream(true, 4000);
    ASSERT_EQ(client_->writeReg(0x0D08, 2000000)->status, 0);  // 2 ms at 1 GHz
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendBlock());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::uint32_t per = 4000 - 56;
    const std::size_t packets = (6144 + per - 1) / per + (36864 + per - 1) / per + 1 + 2;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2) * (packets - 1));
    EXPECT_EQ(receiveBlock(receiver_, packets).packets.size(), packets);
}

// How a block in flight is ended: the acquisition stops, the client goes, the camera goes offline.
enum class BlockEnd { AcquisitionStop, ClientGone, Offline };

class GvspBlockEndTest : public GvspStreamerTest, public testing::WithParamInterface<BlockEnd> {};

TEST_P(GvspBlockEndTest, ABlockInFlightEndsAtOnce) {
    connectStream(true, 576);
    // The longest delay a client may set: about 0.9 s for this block's packets.
    ASSERT_EQ(client_->writeReg(0x0D08, 10000000)->status, 0);
    std::promise<bool> result;
    auto sent = result.get_future();
    std::jthread sender([&] { result.set_value(sendBlock()); });
    const auto leader = receiver_.receive(1000ms);  // the block is under way
    ASSERT_TRUE(leader);
    const std::uint64_t blockId = get64(*leader, 8);
    const std::uint32_t trailer = static_cast<std::uint32_t>(kSmallPackets - 1);
    std::map<std::uint32_t, std::vector<std::uint8_t>> before{{0, *leader}};  // what the block sent
    std::vector<std::uint8_t> one;
    put32(one, 1);
    switch (GetParam()) {
        case BlockEnd::AcquisitionStop: {
            EXPECT_EQ(client_->writeMem(address("regAcquisitionStop"), one)->status, 0);
            // Ended once the stop is answered, whether or not its sender has woken yet: the trailer it will never
            // send is unavailable at once.
            askResend(blockId, trailer, trailer);
            std::optional<std::vector<std::uint8_t>> answer;
            while (!answer) {
                auto p = receiver_.receive(1000ms);
                if (!p) break;
                if (get16(*p, 0) == 0x800Cu) answer = std::move(p);
                else before[get32(*p, 16)] = *p;
            }
            ASSERT_TRUE(answer) << "no answer for the packet the block never sent";
            EXPECT_EQ(get64(*answer, 8), blockId);
            EXPECT_EQ(get32(*answer, 16), trailer);
            EXPECT_EQ(camera_->streamCounters().resendsUnavailable, 1u);
            break;
        }
        case BlockEnd::ClientGone: EXPECT_EQ(client_->writeReg(0x0A00, 0)->status, 0); break;
        case BlockEnd::Offline: camera_->goOffline(); break;
    }
    const bool ended = sent.wait_for(500ms) == std::future_status::ready;
    sender.join();
    EXPECT_TRUE(ended) << "the block ran on after its end";
    EXPECT_FALSE(sent.get());
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.blocksAborted, 1u);
    EXPECT_EQ(counters.blocksSent, 0u);
    EXPECT_LT(counters.packetsSent, kSmallPackets);
    if (GetParam() == BlockEnd::AcquisitionStop) {
        ASSERT_EQ(client_->writeReg(0x0D08, 0)->status, 0);
        // The sender has returned: the rest of what the ended block sent is in the socket already.
        while (const auto p = receiver_.receive(50ms)) before[get32(*p, 16)] = *p;
        const auto sentBefore = static_cast<std::uint32_t>(before.size());
        ASSERT_EQ(before.rbegin()->first, sentBefore - 1) << "the paced block skipped a packet";
        EXPECT_EQ(camera_->streamCounters().packetsSent, sentBefore);
        // What the ended block sent is still served.
        askResend(blockId, 0, 0);
        const auto again = packetOf(receiver_, blockId, 0);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *leader);
        // A range over both: the packets it sent come again, then one answer for the first it never sent.
        askResend(blockId, 0, trailer);
        const auto [resent, unavailable] =
            receiveResendAnswer(receiver_, [](const std::vector<std::uint8_t>& p) { return get32(p, 16); });
        EXPECT_EQ(resent, before);
        ASSERT_TRUE(unavailable) << "no answer for the part of the range the block never sent";
        EXPECT_EQ(unavailable->size(), 20u);
        EXPECT_EQ(get64(*unavailable, 8), blockId);
        EXPECT_EQ(get32(*unavailable, 16), sentBefore);
        EXPECT_EQ(camera_->streamCounters().resendsUnavailable, 2u);
        EXPECT_EQ(camera_->streamCounters().packetsResent, 1u + sentBefore);
        // Only the block in flight ends: the next one goes out whole.
        EXPECT_TRUE(sendBlock());
        EXPECT_EQ(receiveBlock(receiver_, kSmallPackets).packets.size(), kSmallPackets);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, GvspBlockEndTest,
                         testing::Values(BlockEnd::AcquisitionStop, BlockEnd::ClientGone, BlockEnd::Offline),
                         [](const testing::TestParamInfo<BlockEnd>& info) {
                             switch (info.param) {
                                 case BlockEnd::AcquisitionStop: return std::string("AcquisitionStop");
                                 case BlockEnd::ClientGone: return std::string("ClientGone");
                                 default: return std::string("Offline");
                             }
                         });

// The device's stop waits for the acquisition, whose thread is sending a paced block, as the bridge's does: the
// block ends first, so the stop is answered without the block running out its pacing.
TEST_F(GvspStreamerTest, AStopEndsTheBlockInFlightBeforeItWaitsForTheAcquisition) {
    restartWithLongHeartbeat();
    connectStream(true, 576);
    // The longest delay a client may set: about 0.9 s for this block's packets.
    ASSERT_EQ(client_->writeReg(0x0D08, 10000000)->status, 0);
    std::promise<bool> result;
    auto sent = result.get_future().share();
    struct Acquisition {
        std::shared_future<bool> sent;
        std::atomic<bool> endedBeforeTheStop{false};
    } acquisition{sent};
    camera_->setWriteCallback(&acquisition, [](void* context, const char* name) {
        auto& a = *static_cast<Acquisition*>(context);
        if (std::string(name) != "AcquisitionStop") return true;
        // Bounded, so that a failing test still ends.
        const bool ended = a.sent.wait_for(20s) == std::future_status::ready;
        a.endedBeforeTheStop = ended && a.sent.get();
        return ended;
    });
    const gige_test::OfflineAtScopeEnd offline{*camera_};
    std::jthread sender([&] { result.set_value(sendBlock()); });
    ASSERT_TRUE(receiver_.receive(10s));  // the block is under way
    std::vector<std::uint8_t> one;
    put32(one, 1);
    const auto stop = client_->writeMem(address("regAcquisitionStop"), one);
    sender.join();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 0);
    EXPECT_FALSE(sent.get()) << "the block ran out its pacing before the stop ended it";
    EXPECT_FALSE(acquisition.endedBeforeTheStop);
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.blocksAborted, 1u);
    EXPECT_LT(counters.packetsSent, kSmallPackets);
}

// A block the acquisition hands over while the device's stop is still under way belongs to the stopped acquisition:
// it goes nowhere. Once the stop is answered, blocks go out again.
TEST_F(GvspStreamerTest, ABlockBegunWhileAStopIsUnderWayGoesNowhere) {
    restartWithLongHeartbeat();
    connectStream(true, 576);
    struct Acquisition {
        std::function<bool()> sendBlock;
        std::atomic<int> sentDuringTheStop{-1};
    } acquisition{[this] { return sendBlock(); }};
    camera_->setWriteCallback(&acquisition, [](void* context, const char* name) {
        auto& a = *static_cast<Acquisition*>(context);
        if (std::string(name) == "AcquisitionStop") a.sentDuringTheStop = a.sendBlock() ? 1 : 0;
        return true;
    });
    const gige_test::OfflineAtScopeEnd offline{*camera_};
    std::vector<std::uint8_t> one;
    put32(one, 1);
    const auto stop = client_->writeMem(address("regAcquisitionStop"), one);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 0);
    EXPECT_EQ(acquisition.sentDuringTheStop, 0);
    auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.blocksDropped, 1u);
    EXPECT_EQ(counters.packetsSent, 0u);
    EXPECT_TRUE(sendBlock());
    EXPECT_EQ(receiveBlock(receiver_, kSmallPackets).packets.size(), kSmallPackets);
}

// The sender read the abort count, then an abort came before its block began: the block ends before its first packet.
TEST(GvspStreamerAbortTest, AnAbortBetweenTheDecisionAndTheSendEndsTheBlock) {
    GevServerOptions options;
    gige::GvspStreamer streamer(options);
    streamer.open(0x7F000001);
    gige_test::UdpSocket receiver;
    const gige::StreamDestination to{0x7F000001, receiver.port(), 576, 0, true};
    const std::uint64_t since = streamer.abortEpoch();
    streamer.abortBlock();
    EXPECT_FALSE(streamer.send(smallBlock(), to, 0, since));
    auto counters = streamer.counters();
    EXPECT_EQ(counters.blocksAborted, 1u);
    EXPECT_EQ(counters.packetsSent, 0u);
    // Read after the abort, the count lets the next block go whole.
    EXPECT_TRUE(streamer.send(smallBlock(), to, 0, streamer.abortEpoch()));
    EXPECT_EQ(streamer.counters().blocksSent, 1u);
}

TEST_F(GvspStreamerTest, APacketMissedEarlyInAPacedBlockIsResentBeforeTheBlockEnds) {
    connectStream(true, 576);
    ASSERT_EQ(client_->writeReg(0x0D08, 5000000)->status, 0);  // 5 ms between packets
    camera_->dropPacketsOfNextBlock({1});
    std::jthread sender([&] { sendBlock(); });
    // Packets 0 and 2 are in: the receiver sees the gap and asks for packet 1 at once.
    const auto early = receiveBlock(receiver_, 2, 1000ms);
    ASSERT_EQ(early.packets.size(), 2u);
    ASSERT_EQ(early.packets.count(1), 0u);
    askResend(early.blockId, 1, 1);
    bool resent = false;
    bool trailer = false;
    while (!trailer) {
        const auto packet = receiver_.receive(1000ms);
        if (!packet) break;
        resent = resent || get32(*packet, 16) == 1;
        trailer = (*packet)[4] == 0x82;
    }
    sender.join();
    EXPECT_TRUE(trailer);
    EXPECT_TRUE(resent) << "packet 1 did not come again while its block was still being sent";
}

TEST_F(GvspStreamerTest, AResendDoesNotHoldUpTheControlChannel) {
    connectStream(true, 576);
    // The longest delay a client may set: about 0.9 s for the packets resent below.
    ASSERT_EQ(client_->writeReg(0x0D08, 10000000)->status, 0);
    ASSERT_TRUE(sendBlock());
    const auto block = receiveBlock(receiver_, kSmallPackets);
    ASSERT_EQ(block.packets.size(), kSmallPackets);
    const auto resent = static_cast<std::uint32_t>(kSmallPackets - 2);
    askResend(block.blockId, 1, resent);
    // Answered while the resend is still being paced out: each resent packet is counted before it leaves, so an
    // answer held up until the resend had ended would find them all counted.
    const auto ack = client_->raw(gige_test::GvcpTestClient::command(0x0080, {0, 0, 0x0A, 0}, client_->nextId()), 5000ms);
    const auto counted = camera_->streamCounters().packetsResent;
    ASSERT_TRUE(ack);
    EXPECT_EQ(get32(ack->payload, 0), 2u);
    EXPECT_LT(counted, resent) << "the control channel waited for the resend";
    EXPECT_GE(receiveBlock(receiver_, resent).packets.size(), resent);
}

TEST(GvspStreamerPacingTest, TheDelaysOfOneBlockAddUpToTheBoundAtMost) {
    GevServerOptions options;
    options.maxBlockPacing = 100ms;
    gige::GvspStreamer streamer(options);
    streamer.open(0x7F000001);
    gige_test::UdpSocket receiver;
    gige::PendingBlock block;
    auto gray = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[6144]());
    block.parts.push_back({PartRecord{1, 0, 0, 64, 48, 1, "Mono16"}, 0x01100007u, gray, 6144});
    // One second between packets, as a client could ask of the streamer: 14 packets would take 13 s.
    const gige::StreamDestination to{0x7F000001, receiver.port(), 576, 1000000000u, true};
    std::promise<bool> result;
    auto sent = result.get_future();
    std::thread sender([&] { result.set_value(streamer.send(block, to, 0)); });
    const bool ended = sent.wait_for(2s) == std::future_status::ready;
    if (!ended) streamer.abortBlock();
    sender.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(receiveBlock(receiver, 14).packets.size(), 14u);
}

TEST_F(GvspStreamerTest, SinglePartStreamCarriesTheFirstPartAndTheChunk) {
    connectStream(false);
    ASSERT_TRUE(sendBlock());
    std::vector<std::vector<std::uint8_t>> packets;
    while (auto p = receiver_.receive(std::chrono::milliseconds(500))) packets.push_back(*p);
    const std::uint32_t per = 1500 - 36;
    const std::size_t payload = 6144 + 12;
    ASSERT_EQ(packets.size(), (payload + per - 1) / per + 2);
    EXPECT_EQ(packets[0][4], 0x01);
    EXPECT_EQ(get16(packets[0], 10), 0x4001);
    EXPECT_EQ(get32(packets[0], 20), 0x01100007u);
    std::vector<std::uint8_t> data;
    for (std::size_t i = 1; i + 1 < packets.size(); ++i) data.insert(data.end(), packets[i].begin() + 8, packets[i].end());
    std::vector<std::uint8_t> expected(expected_.begin(), expected_.begin() + 6144);
    expected.insert(expected.end(), expected_.end() - 12, expected_.end());
    EXPECT_EQ(data, expected);
}

TEST_F(GvspStreamerTest, BlockWithoutDestinationIsDropped) {
    EXPECT_FALSE(sendBlock());
    EXPECT_EQ(camera_->streamCounters().blocksDropped, 1u);
    EXPECT_FALSE(receiver_.receive(std::chrono::milliseconds(50)));
}

TEST_F(GvspStreamerTest, ReleasingControlClosesTheStream) {
    connectStream(true);
    ASSERT_EQ(client_->writeReg(0x0A00, 0)->status, 0);
    EXPECT_FALSE(sendBlock());
}

}  // namespace
