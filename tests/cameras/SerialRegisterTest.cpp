// The camera's serial I/O registers: byte orders of the four transfer kinds, buffers, line errors and faults.
#include "sim/SimRegisterSpace.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "CameraTestSupport.h"
#include "flycapture2/FlyCapture2.h"
#include "sim/SimLoopbackEndpoint.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::SimRegisterSpace;

// The inquiry register at 0x488 holds this offset in quadlets: the first test multiplies it by 4
// and keeps the low 20 bits to get this value back.
constexpr unsigned kBase = SimRegisterSpace::kSerialBase;
// Control register: bit 31 enables receive and bit 30 enables transmit, and the ready bit and the
// line error flags read back here as well.
constexpr unsigned kControl = kBase + 4;
// Bits 24 to 31 read as the number of received bytes waiting; bits 16 to 23 take the number of
// bytes the next data reads return.
constexpr unsigned kReceiveStatus = kBase + 8;
// Bits 16 to 23 read as the number of bytes queued for sending; writing that count back sends
// them.
constexpr unsigned kTransmitStatus = kBase + 12;
// Quadlet reads and writes of serial data go here; the quadlet at kData + 4 takes block accesses
// only.
constexpr unsigned kData = kBase + 0x100;
constexpr unsigned short kBlockHigh = 0xFFFF;
// With kBlockHigh this forms the 48-bit block address whose low part sits at kData + 4; the same
// low bits with a zero high part are refused as outside the space.
constexpr unsigned kBlockLow = 0xF0F00104 + kBase;
constexpr unsigned kReceiveEnable = 1u << 31;
constexpr unsigned kTransmitEnable = 1u << 30;

// A FlyCapture2 camera on the bus with a loopback partner on its serial line; the tests talk to the registers
// through the SDK's register calls, as the serial board link does.
class SerialRegisterTest : public ::testing::Test {
protected:
    SerialRegisterTest() {
        auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 501,
                                            sim::SimInterface::Usb3);
        // The endpoint has to be in the config before add, which takes the config and returns the
        // model.
        config.serialEndpoint = endpoint_;
        model_ = sim::SimCameraRegistry::instance().add(config);
        FlyCapture2::PGRGuid guid;
        FlyCapture2::BusManager bus;
        // Index 0 is expected to be the camera just added within this test's registry scope.
        EXPECT_EQ(bus.GetCameraFromIndex(0, &guid), FlyCapture2::ErrorType::Ok);
        EXPECT_EQ(camera_.Connect(&guid), FlyCapture2::ErrorType::Ok);
        // Every test starts able to send and receive; without these bits received bytes are lost
        // and queued bytes wait, as the SimRegisterSpace tests show.
        write(kControl, kReceiveEnable | kTransmitEnable);
    }

    // On failure the expectation records the error and 0 is returned, so the test carries on with
    // that value.
    unsigned read(unsigned address) {
        unsigned value = 0;
        EXPECT_EQ(camera_.ReadRegister(address, &value), FlyCapture2::ErrorType::Ok);
        return value;
    }
    void write(unsigned address, unsigned value) {
        EXPECT_EQ(camera_.WriteRegister(address, value), FlyCapture2::ErrorType::Ok);
    }
    // Reading the transmit status and writing it back unchanged hands its pending count in bits 16
    // to 23 back to the camera, which then sends that many bytes.
    void transmit() { write(kTransmitStatus, read(kTransmitStatus)); }
    // Bits 24 to 31 of the receive status hold the count of received bytes waiting.
    unsigned waiting() { return read(kReceiveStatus) >> 24; }
    // Writes the count into bits 16 to 23, e.g. 4 becomes 0x00040000, and checks it reads back, so
    // the following data reads return that many bytes.
    void request(unsigned count) {
        write(kReceiveStatus, count << 16);
        EXPECT_EQ((read(kReceiveStatus) >> 16) & 0xFF, count);
    }

    // Declared first, so the registry scope is built before the constructor adds the camera and
    // destroyed last, after camera_ and model_.
    sim::SimCameraRegistryScope scope_;
    // Initialised before the constructor body runs, so the config there can take it.
    std::shared_ptr<sim::SimLoopbackEndpoint> endpoint_ = std::make_shared<sim::SimLoopbackEndpoint>(false);
    std::shared_ptr<sim::SimCameraModel> model_;
    FlyCapture2::Camera camera_;
};

TEST_F(SerialRegisterTest, InquiryRegisterLocatesTheSerialBlock) {
    EXPECT_EQ((read(0x488) * 4u) & 0xFFFFFu, kBase);
    // 115200 bps (code 9), 8 data bits, no parity, one stop bit, a buffer of 255 bytes.
    EXPECT_EQ(read(kBase), 0x090800FFu);
}

TEST_F(SerialRegisterTest, QuadletWriteSendsTheLeastSignificantByteFirst) {
    // 0x00010110 goes out as 10 01 01 00: a quadlet write sends its least significant byte first.
    write(kData, 0x00010110);
    transmit();
    // transmissions() holds one byte vector per send, so a single transmit gives a single
    // four-byte entry.
    EXPECT_EQ(endpoint_->transmissions(), (std::vector<Bytes>{{0x10, 0x01, 0x01, 0x00}}));
}

TEST_F(SerialRegisterTest, BlockWriteSendsTheQuadletsAsTheyLieInMemory) {
    // Each quadlet goes out low byte first, e.g. 0x00000005 as 05 00 00 00; the zero bytes of the
    // last quadlet are sent too, so 8 bytes go out for 5 meaningful ones.
    const unsigned quadlets[] = {0x04030201, 0x00000005};
    ASSERT_EQ(camera_.WriteRegisterBlock(kBlockHigh, kBlockLow, quadlets, 2), FlyCapture2::ErrorType::Ok);
    transmit();
    EXPECT_EQ(endpoint_->transmissions(), (std::vector<Bytes>{{0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00}}));
}

TEST_F(SerialRegisterTest, QuadletReadPutsTheFirstByteMostSignificant) {
    const Bytes fromBoard = {0x1C, 0x00, 0x00, 0x00};
    // sendToCamera plays bytes arriving from the board into the camera's receive buffer.
    model_->registers().sendToCamera(fromBoard);
    // Bit 23 of the control register is expected set once received bytes are waiting.
    EXPECT_NE(read(kControl) & (1u << 23), 0u);
    ASSERT_EQ(waiting(), 4u);
    // The count is requested before the data read; that read consumes the four bytes, so none are
    // left waiting afterwards.
    request(4);
    // The first received byte, 0x1C, lands in bits 24 to 31, the reverse of a quadlet write's
    // order.
    EXPECT_EQ(read(kData), 0x1C000000u);
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(SerialRegisterTest, BlockReadPutsTheFirstByteOfEachQuadletLeastSignificant) {
    const Bytes fromBoard = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE};
    model_->registers().sendToCamera(fromBoard);
    ASSERT_EQ(waiting(), 8u);
    request(8);
    unsigned quadlets[2] = {};
    ASSERT_EQ(camera_.ReadRegisterBlock(kBlockHigh, kBlockLow, quadlets, 2), FlyCapture2::ErrorType::Ok);
    // Bytes 01 02 03 04 read back as 0x04030201 and FF FF FF FE as 0xFEFFFFFF: the first byte of
    // each quadlet is the lowest.
    EXPECT_EQ(quadlets[0], 0x04030201u);
    EXPECT_EQ(quadlets[1], 0xFEFFFFFFu);
}

// The host packs and unpacks as the serial board link does; an echoing partner sends every transmission back, so
// each length exercises one send order and one receive order.
TEST(SerialLoopbackTest, BytesComeBackUnchangedInEveryTransferOrder) {
    sim::SimCameraRegistryScope scope;
    auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-PGE-23S6M", 502,
                                        sim::SimInterface::GigE);
    config.serialEndpoint = std::make_shared<sim::SimLoopbackEndpoint>();
    sim::SimCameraRegistry::instance().add(config);
    FlyCapture2::GigECamera camera;
    ASSERT_EQ(camera.Connect(nullptr), FlyCapture2::ErrorType::Ok);
    // Without both enable bits the echo would neither go out nor be taken in.
    ASSERT_EQ(camera.WriteRegister(kControl, kReceiveEnable | kTransmitEnable), FlyCapture2::ErrorType::Ok);

    // Lengths 1 to 4 use the quadlet paths both ways; 5 to 8, 9 to 12 and 13 use block paths of 2,
    // 3 and 4 quadlets.
    for (std::size_t length = 1; length <= 13; ++length) {
        SCOPED_TRACE(length);
        Bytes sent;
        // Byte i is 0xA0 + 7i, so length 3 sends A0 A7 AE; the largest, at i = 12, is 0xF4, so no
        // value wraps.
        for (std::size_t i = 0; i < length; ++i) sent.push_back(static_cast<std::uint8_t>(0xA0 + 7 * i));
        // Rounds up to whole quadlets: length 5 needs 2.
        const std::size_t quadletCount = (length + 3) / 4;
        std::vector<unsigned> quadlets(quadletCount, 0);
        // Byte i goes to quadlet i / 4 at bits 8 * (i % 4), low byte first, the order both write
        // paths send in; byte 5 lands in bits 8 to 15 of quadlet 1.
        for (std::size_t i = 0; i < length; ++i) quadlets[i / 4] |= unsigned{sent[i]} << (8 * (i % 4));
        if (length <= 4) {
            ASSERT_EQ(camera.WriteRegister(kData, quadlets[0]), FlyCapture2::ErrorType::Ok);
        } else {
            ASSERT_EQ(camera.WriteRegisterBlock(kBlockHigh, kBlockLow, quadlets.data(), unsigned(quadletCount)),
                      FlyCapture2::ErrorType::Ok);
        }
        unsigned status = 0;
        ASSERT_EQ(camera.ReadRegister(kTransmitStatus, &status), FlyCapture2::ErrorType::Ok);
        // The pending count covers whole quadlets, so length 5 queues 8 bytes, three of them zero
        // padding.
        EXPECT_EQ((status >> 16) & 0xFF, 4 * quadletCount);
        // Writing the status back sends the queued bytes, and the echoing partner returns them
        // into the receive buffer.
        ASSERT_EQ(camera.WriteRegister(kTransmitStatus, status), FlyCapture2::ErrorType::Ok);

        ASSERT_EQ(camera.ReadRegister(kReceiveStatus, &status), FlyCapture2::ErrorType::Ok);
        const unsigned count = status >> 24;
        // The echo carries the padding too, so the received count equals the sent quadlets' bytes.
        ASSERT_EQ(count, 4 * quadletCount);
        ASSERT_EQ(camera.WriteRegister(kReceiveStatus, count << 16), FlyCapture2::ErrorType::Ok);
        Bytes received;
        // A count of 4 arises only for lengths 1 to 4; a quadlet read puts the first byte in bits
        // 24 to 31, hence unpacking from shift 24 down.
        if (count == 4) {
            unsigned value = 0;
            ASSERT_EQ(camera.ReadRegister(kData, &value), FlyCapture2::ErrorType::Ok);
            for (int shift = 24; shift >= 0; shift -= 8) received.push_back(std::uint8_t(value >> shift));
        } else {
            std::vector<unsigned> in(count / 4);
            ASSERT_EQ(camera.ReadRegisterBlock(kBlockHigh, kBlockLow, in.data(), unsigned(in.size())),
                      FlyCapture2::ErrorType::Ok);
            // Block reads put each quadlet's first byte lowest, hence unpacking from shift 0 up.
            for (unsigned q : in)
                for (int shift = 0; shift < 32; shift += 8) received.push_back(std::uint8_t(q >> shift));
        }
        // The expected bytes are the sent ones plus zero padding, e.g. length 6 expects A0 A7 AE
        // B5 BC C3 00 00.
        Bytes padded = sent;
        padded.resize(4 * quadletCount, 0);
        EXPECT_EQ(received, padded);
    }
}

TEST(SimRegisterSpaceTest, ReceiveNeedsReceiveEnableAndClearingItEmptiesTheBuffer) {
    // Built with no endpoint and driven directly, without the SDK.
    SimRegisterSpace registers;
    const Bytes bytes = {1, 2, 3, 4};
    // Receive is still disabled, so all four bytes are counted as lost instead of buffered.
    registers.sendToCamera(bytes);
    EXPECT_EQ(registers.bytesWaiting(), 0u);
    EXPECT_EQ(registers.bytesLost(), 4u);
    ASSERT_TRUE(registers.write(kControl, kReceiveEnable));
    registers.sendToCamera(bytes);
    EXPECT_EQ(registers.bytesWaiting(), 4u);
    // Clearing the receive enable discards the four waiting bytes, so re-enabling starts with an
    // empty buffer.
    ASSERT_TRUE(registers.write(kControl, 0));
    ASSERT_TRUE(registers.write(kControl, kReceiveEnable));
    EXPECT_EQ(registers.bytesWaiting(), 0u);
}

TEST(SimRegisterSpaceTest, AFullReceiveBufferOverrunsUntilTheHostClearsTheError) {
    SimRegisterSpace registers;
    ASSERT_TRUE(registers.write(kControl, kReceiveEnable));
    // 300 bytes exceed the buffer: it fills to kReceiveCapacity and the rest are counted as lost.
    registers.sendToCamera(Bytes(300, 0x55));
    EXPECT_EQ(registers.bytesWaiting(), SimRegisterSpace::kReceiveCapacity);
    EXPECT_EQ(registers.bytesLost(), 300u - SimRegisterSpace::kReceiveCapacity);
    std::uint32_t control = 0;
    ASSERT_TRUE(registers.read(kControl, control));
    EXPECT_NE(control & SimRegisterSpace::kOverrunError, 0u);
    // Writing the control value back with the overrun bit as zero clears that bit; the other bits
    // are written as they were read.
    ASSERT_TRUE(registers.write(kControl, control & ~SimRegisterSpace::kOverrunError));
    ASSERT_TRUE(registers.read(kControl, control));
    EXPECT_EQ(control & SimRegisterSpace::kOverrunError, 0u);
    registers.injectLineErrors(SimRegisterSpace::kFramingError | SimRegisterSpace::kParityError);
    ASSERT_TRUE(registers.read(kControl, control));
    // The mask covers bits 17 to 19, which must show exactly the two injected flags.
    EXPECT_EQ(control & 0x000E0000u, SimRegisterSpace::kFramingError | SimRegisterSpace::kParityError);
    ASSERT_TRUE(registers.write(kControl, control));  // writing ones leaves them set
    ASSERT_TRUE(registers.read(kControl, control));
    EXPECT_EQ(control & 0x000E0000u, SimRegisterSpace::kFramingError | SimRegisterSpace::kParityError);
}

TEST(SimRegisterSpaceTest, BytesWaitForTransmitEnable) {
    auto endpoint = std::make_shared<sim::SimLoopbackEndpoint>(false);
    SimRegisterSpace registers(endpoint);
    std::uint32_t control = 0;
    ASSERT_TRUE(registers.read(kControl, control));
    // kReady stays clear while the transmitter is disabled.
    EXPECT_EQ(control & SimRegisterSpace::kReady, 0u);
    ASSERT_TRUE(registers.write(kData, 0x44332211));
    // Writing 0 sends nothing, and with transmit disabled the 4 queued bytes stay pending, as the
    // status read next shows.
    ASSERT_TRUE(registers.write(kTransmitStatus, 0));
    EXPECT_TRUE(endpoint->received().empty());
    std::uint32_t status = 0;
    ASSERT_TRUE(registers.read(kTransmitStatus, status));
    EXPECT_EQ((status >> 16) & 0xFF, 4u);
    ASSERT_TRUE(registers.write(kControl, kTransmitEnable));
    ASSERT_TRUE(registers.write(kTransmitStatus, status));
    // Once transmit is enabled, writing the pending count back sends 0x44332211 low byte first.
    EXPECT_EQ(endpoint->received(), (Bytes{0x11, 0x22, 0x33, 0x44}));
    ASSERT_TRUE(registers.read(kControl, control));
    EXPECT_NE(control & SimRegisterSpace::kReady, 0u);  // transmitter enabled and idle
}

TEST(SimRegisterSpaceTest, RefusedAccessesTransferNothing) {
    SimRegisterSpace registers;
    std::uint32_t value = 0;
    std::uint32_t quadlets[2] = {1, 2};
    // 0x489 is not quadlet aligned.
    EXPECT_FALSE(registers.read(0x489, value));
    EXPECT_FALSE(registers.write(0x488, 1));  // read-only
    EXPECT_FALSE(registers.write(kBase, 0x0B000000));  // no baud-rate code 11
    EXPECT_FALSE(registers.readBlock(0x0000F0F00104ull + kBase, quadlets, 2));  // outside the space
    // An offset of 0x106 is not quadlet aligned.
    EXPECT_FALSE(registers.readBlock(SimRegisterSpace::kBlockBase + kBase + 0x106, quadlets, 2));
    // A block of zero quadlets is refused.
    EXPECT_FALSE(registers.writeBlock(SimRegisterSpace::kBlockBase + kBase + 0x104, quadlets, 0));
    EXPECT_FALSE(registers.read(kData + 4, value));  // the block alias takes block accesses only

    // Offset 0x1000 lies outside the serial block and acts as plain storage here.
    ASSERT_TRUE(registers.write(0x1000, 0xCAFE));
    // The next two accesses to 0x1000 fail, read or write alike; the third succeeds, and the
    // refused write of 1 left 0xCAFE in place.
    registers.failNextAccesses(0x1000, 2);
    EXPECT_FALSE(registers.read(0x1000, value));
    EXPECT_FALSE(registers.write(0x1000, 1));
    ASSERT_TRUE(registers.read(0x1000, value));
    EXPECT_EQ(value, 0xCAFEu);
    // A two-quadlet block ending at kBlockBase + 0x2000 round-trips unchanged.
    ASSERT_TRUE(registers.writeBlock(SimRegisterSpace::kBlockBase + 0x2000 - 8, quadlets, 2));
    std::uint32_t back[2] = {};
    ASSERT_TRUE(registers.readBlock(SimRegisterSpace::kBlockBase + 0x2000 - 8, back, 2));
    EXPECT_EQ(back[0], 1u);
    EXPECT_EQ(back[1], 2u);
}

}  // namespace
