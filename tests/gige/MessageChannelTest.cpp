// Events on the message channel reach a listener of ours, are retried until acknowledged, and need a destination.
#include <gtest/gtest.h>

#include "NetworkCameraFixture.h"

namespace {

using gige_test::get16;
using gige_test::get64;

class MessageChannelTest : public gige_test::NetworkCameraFixture {
protected:
    void listen(std::uint32_t timeoutMs, std::uint32_t retries) {
        ASSERT_TRUE(client_->takeControl());
        ASSERT_EQ(client_->writeReg(0x0B10, 0x7F000001)->status, 0);
        ASSERT_EQ(client_->writeReg(0x0B00, listener_.port())->status, 0);
        ASSERT_EQ(client_->writeReg(0x0B14, timeoutMs)->status, 0);
        ASSERT_EQ(client_->writeReg(0x0B18, retries)->status, 0);
    }
    gige_test::UdpSocket listener_;
};

TEST_F(MessageChannelTest, EventReachesTheListenerAndIsAcknowledged) {
    listen(1000, 2);
    ASSERT_TRUE(camera_->sendEvent(36864, 0xFFFF, 1));
    std::uint16_t from = 0;
    const auto event = listener_.receive(std::chrono::milliseconds(1000), &from);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->size(), 24u);
    EXPECT_EQ((*event)[0], 0x42);
    EXPECT_EQ((*event)[1], 0x01);
    EXPECT_EQ(get16(*event, 2), 0x00C0);
    EXPECT_EQ(get16(*event, 4), 16);
    EXPECT_EQ(get16(*event, 10), 36864);
    EXPECT_EQ(get16(*event, 12), 0xFFFF);
    std::int64_t stamp = 0;
    ASSERT_TRUE(camera_->getIntValue("EventExposureAutoEndTimestamp", stamp));
    EXPECT_EQ(get64(*event, 16), static_cast<std::uint64_t>(stamp));
    EXPECT_EQ(client_->reg(0x0B1C), from);

    std::vector<std::uint8_t> ack;
    gige_test::put16(ack, 0);
    gige_test::put16(ack, 0x00C1);
    gige_test::put16(ack, 0);
    gige_test::put16(ack, get16(*event, 6));
    listener_.sendTo(from, ack);
    EXPECT_TRUE(eventually([&] { return camera_->eventsAcknowledged() == 1; }));
    EXPECT_FALSE(listener_.receive(std::chrono::milliseconds(100)));
}

// Another host (here another port) acknowledging the event does not stop its resending: only the destination's
// own EVENT_ACK counts.
TEST_F(MessageChannelTest, AckFromAnotherSenderIsIgnored) {
    listen(200, 3);
    ASSERT_TRUE(camera_->sendEvent(36864, 0xFFFF, 1));
    std::uint16_t from = 0;
    const auto event = listener_.receive(std::chrono::milliseconds(1000), &from);
    ASSERT_TRUE(event);
    std::vector<std::uint8_t> ack;
    gige_test::put16(ack, 0);
    gige_test::put16(ack, 0x00C1);
    gige_test::put16(ack, 0);
    gige_test::put16(ack, get16(*event, 6));
    gige_test::UdpSocket stranger;
    stranger.sendTo(from, ack);
    const auto again = listener_.receive(std::chrono::milliseconds(1000));
    ASSERT_TRUE(again);  // resent: the stranger's ack did not count
    EXPECT_EQ(get16(*again, 6), get16(*event, 6));
    EXPECT_EQ(camera_->eventsAcknowledged(), 0u);
    listener_.sendTo(from, ack);
    EXPECT_TRUE(eventually([&] { return camera_->eventsAcknowledged() == 1; }));
}

TEST_F(MessageChannelTest, UnacknowledgedEventIsRetriedThenGivenUp) {
    listen(20, 2);
    ASSERT_TRUE(camera_->sendEvent(36868, 0xFFFF, 1));
    std::vector<std::uint16_t> ids;
    while (auto event = listener_.receive(std::chrono::milliseconds(1000))) {
        EXPECT_EQ(get16(*event, 10), 36868);
        ids.push_back(get16(*event, 6));
    }
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(camera_->eventsAcknowledged(), 0u);
}

TEST_F(MessageChannelTest, EventWithoutDestinationOrUnknownIdIsNotSent) {
    EXPECT_FALSE(camera_->sendEvent(36864, 0xFFFF, 1));
    listen(20, 0);
    EXPECT_FALSE(camera_->sendEvent(1234, 0xFFFF, 1));
    EXPECT_FALSE(listener_.receive(std::chrono::milliseconds(50)));
}

}  // namespace
