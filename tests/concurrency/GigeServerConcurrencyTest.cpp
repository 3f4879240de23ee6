// The GigE Vision server under load from every side at once: client commands on GVCP, blocks and events from two
// device threads, value publishing from a third; then offline with a client still in control.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkCameraFixture.h"

namespace {

class GigeServerConcurrencyTest : public gige_test::NetworkCameraFixture {};

TEST_F(GigeServerConcurrencyTest, ClientCommandsBlocksEventsAndValuesRunTogether) {
    gige_test::UdpSocket receiver;
    gige_test::UdpSocket listener;
    ASSERT_TRUE(client_->takeControl());
    ASSERT_EQ(client_->writeReg(0x0D18, 0x7F000001)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D00, receiver.port())->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D24, 0x40)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0B10, 0x7F000001)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0B00, listener.port())->status, 0);
    ASSERT_EQ(client_->writeReg(0x0B14, 5)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0B18, 0)->status, 0);

    constexpr int kRounds = 40;
    std::atomic<int> blocksSent{0};
    {
        std::jthread blocks([&] {
            const PartRecord part{1, 0, 0, 64, 48, 1, "Mono16"};
            auto pixels = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[64 * 48]());
            GevBlockBuffer buffer;
            for (int i = 0; i < kRounds; ++i) {
                camera_->beginBlock(0);
                camera_->addPartData(pixels, 64 * 48 * 2, part);
                const std::uint8_t temperature[4] = {0, 0, 0, static_cast<std::uint8_t>(i)};
                camera_->addChunkData(buffer, temperature, 4, 0xFFFFF0, 0);
                camera_->addChunkData(buffer, nullptr, 0, 0, 0);
                if (camera_->sendBlock(buffer, 0, 0)) ++blocksSent;
            }
        });
        std::jthread events([&] {
            for (int i = 0; i < kRounds; ++i) camera_->sendEvent(i % 2 == 0 ? 36864 : 36868, 0xFFFF, 1);
        });
        std::jthread values([&] {
            for (int i = 0; i < kRounds * 5; ++i) {
                camera_->setIntValue("DeviceTemperature", i);
                camera_->setFloatValue("ExposureTime", static_cast<float>(i));
                std::int64_t brightness;
                camera_->getIntValue("LightBrightness", brightness);
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            std::vector<std::uint8_t> value;
            gige_test::put32(value, 0);
            gige_test::put32(value, static_cast<std::uint32_t>(i));
            const auto write = client_->writeMem(address("regLightBrightness"), value);
            ASSERT_TRUE(write);
            EXPECT_EQ(write->status, 0);
            const auto read = client_->readMem(address("regDeviceTemperature"), 8);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->status, 0);
        }
    }
    EXPECT_EQ(blocksSent, kRounds);
    EXPECT_EQ(camera_->streamCounters().blocksSent, static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(log_.writesSoFar().size(), static_cast<std::size_t>(kRounds));

    camera_->goOffline();
    EXPECT_EQ(log_.connectionsSoFar(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(camera_->isOnline());
    EXPECT_FALSE(client_->discovery());
}

TEST_F(GigeServerConcurrencyTest, ResendsAndStopsRaceBlocksInFlightUntilOffline) {
    gige_test::UdpSocket receiver;
    ASSERT_TRUE(client_->takeControl());
    ASSERT_EQ(client_->writeReg(0x0D18, 0x7F000001)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D00, receiver.port())->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D04, 576)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D24, 0x40)->status, 0);
    ASSERT_EQ(client_->writeReg(0x0D08, 200000)->status, 0);  // 0.2 ms between packets: about 17 ms a block

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sent{0};
    std::jthread blocks([&] {
        const PartRecord part{1, 0, 0, 64, 48, 1, "Mono16"};
        auto pixels = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[64 * 48 * 7]());
        const PartRecord range{2, 0, 0, 64, 48, 5, "Coord3D_ABC32f"};
        GevBlockBuffer buffer;
        while (!done) {
            camera_->beginBlock(0);
            camera_->addPartData(pixels, 64 * 48 * 2, part);
            camera_->addPartData(pixels, 64 * 48 * 12, range);
            if (camera_->sendBlock(buffer, 0, 0)) ++sent;
        }
    });
    std::jthread resends([&] {
        // Resends of packets of the blocks kept, of the block in flight and of blocks long gone.
        gige_test::UdpSocket asker;
        for (std::uint32_t i = 0; !done; ++i) {
            std::vector<std::uint8_t> payload;
            gige_test::put32(payload, 0);
            gige_test::put32(payload, 1 + i % 40);
            gige_test::put32(payload, 1 + i % 40 + i % 7);
            gige_test::put32(payload, 0);
            gige_test::put32(payload, 1 + i % 12);
            asker.sendTo(camera_->controlPort(), gige_test::GvcpTestClient::command(0x0040, payload, 1, 0x10));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::jthread drain([&] {
        while (!done) receiver.receive(std::chrono::milliseconds(5));
    });
    // A failed assertion below ends the three loops too (before their threads are joined), instead of a hang.
    struct EndLoops {
        std::atomic<bool>& done;
        ~EndLoops() { done = true; }
    } endLoops{done};
    std::vector<std::uint8_t> one;
    gige_test::put32(one, 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client_->writeMem(address("regAcquisitionStop"), one)->status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    camera_->goOffline();
    done = true;
    blocks.join();
    const auto counters = camera_->streamCounters();
    EXPECT_EQ(counters.blocksSent, sent.load());
    EXPECT_GE(counters.blocksAborted, 1u);
    EXPECT_GE(counters.resendRequests, 1u);
}

TEST_F(GigeServerConcurrencyTest, GoingOfflineWaitsForASlowCallback) {
    {
        std::lock_guard lock(log_.mutex);
        log_.readDelay = std::chrono::milliseconds(100);
    }
    std::jthread reader([&] { client_->readMem(address("regLightBrightness"), 8); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(log_.mutex);
        return !log_.reads.empty();
    }));
    camera_->goOffline();
    EXPECT_FALSE(camera_->isOnline());
    EXPECT_EQ(camera_->goOnline("127.0.0.1"), 0);
}

}  // namespace
