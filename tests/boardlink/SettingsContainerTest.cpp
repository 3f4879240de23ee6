// The settings container against hand-written bytes, its malformed forms, and the simulated board's encodings.
#include "devices/SettingsContainer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "corvane/SerialPort.h"
#include "sim/SimBoardCodec.h"

namespace {

using iqs::SettingsContainer;
using corvane_sim::SimBoardCodec;

// A user settings container holding "<x/>": ids and sizes little-endian, the text and its zero byte, then the
// CRC-32 (zlib's) of the 21 bytes before it, 0x78DB4202.
const std::vector<uint8_t> kUserContainer = {0x00, 0x01, 0x1A, 0x03, 0x19, 0x00, 0x00, 0x00, 0x02,
                                             0x01, 0x1A, 0x03, 0x05, 0x00, 0x00, 0x00, 0x3C, 0x78,
                                             0x2F, 0x3E, 0x00, 0x02, 0x42, 0xDB, 0x78};

// Decode reads the header fields, text and CRC from the 25 bytes of kUserContainer;
// containerFileSize equals the block's length, and settingsSize counts the text together with its
// zero byte.
TEST(SettingsContainerTest, DecodesHandWrittenBlock) {
    const auto container = SettingsContainer::Decode(kUserContainer);
    EXPECT_EQ(container.containerId, 0x031A0100u);
    EXPECT_EQ(container.containerFileSize, 25u);
    EXPECT_EQ(container.settingsId, SettingsContainer::kUserSettingsId);
    EXPECT_EQ(container.settingsSize, 5u);
    EXPECT_EQ(container.text, "<x/>");
    EXPECT_EQ(container.crc, 0x78DB4202u);
}

// The simulated board's encoder must produce the same bytes, which ties its encoding to Decode;
// both ids are pinned so that the two sides agree.
TEST(SettingsContainerTest, SimulatedBoardEncodesTheSameBytes) {
    EXPECT_EQ(SimBoardCodec::EncodeSettingsContainer(SimBoardCodec::kUserSettingsId, "<x/>"), kUserContainer);
    EXPECT_EQ(SettingsContainer::kFactorySettingsId, 0x031A0101u);
    EXPECT_EQ(SettingsContainer::kUserSettingsId, 0x031A0102u);
}

// One malformed or edge-case block, paired with the text Decode must return for it.
struct TextCase {
    const char* name;
    std::vector<uint8_t> block;
    std::string text;
};

// gtest prints a parameter through this overload, so failures show the case's name instead of its
// bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SettingsContainerTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsContainerTextTest, TextEndsAtFirstZeroBeforeTheCrc) {
    EXPECT_EQ(SettingsContainer::Decode(GetParam().block).text, GetParam().text);
}

// A fixed 16-byte header; with an empty body and a 4-byte CRC the block is 20 bytes, the smallest
// size SizeAccepted allows.
std::vector<uint8_t> header() { return {1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x1A, 0x03, 0, 0, 0, 0}; }

// The body goes between header and CRC; Decode looks for the text's end only in the body and never
// in the last four bytes.
std::vector<uint8_t> withTail(std::vector<uint8_t> body, std::vector<uint8_t> crc) {
    auto block = header();
    block.reserve(block.size() + body.size() + crc.size());
    block.insert(block.end(), body.begin(), body.end());
    block.insert(block.end(), crc.begin(), crc.end());
    return block;
}

// A body without a zero gives empty text even when the CRC holds one, and a leading zero gives
// empty text; anything after the first zero is dropped. Each case's name becomes the test name,
// which gtest allows only from letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsContainerTextTest,
    ::testing::Values(TextCase{"HeaderAndCrcOnly", withTail({}, {0, 0, 0, 0}), ""},
                      TextCase{"NoZeroByte", withTail({'a', 'b'}, {1, 2, 3, 4}), ""},
                      TextCase{"ZeroOnlyInsideCrc", withTail({'a', 'b'}, {'c', 0, 3, 4}), ""},
                      TextCase{"ZeroFirst", withTail({0, 'a'}, {1, 2, 3, 4}), ""},
                      TextCase{"TextThenPadding", withTail({'a', 'b', 0, 0, 'z'}, {1, 2, 3, 4}), "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted sizes run from 20 bytes up to 16 MiB (16,777,216) inclusive; 2^40, beyond any 32-bit
// range, is refused too.
TEST(SettingsContainerTest, SizesOutsideTheBoundsAreFaulty) {
    EXPECT_FALSE(SettingsContainer::SizeAccepted(0));
    EXPECT_FALSE(SettingsContainer::SizeAccepted(19));
    EXPECT_TRUE(SettingsContainer::SizeAccepted(20));
    EXPECT_TRUE(SettingsContainer::SizeAccepted(16u * 1024 * 1024));
    EXPECT_FALSE(SettingsContainer::SizeAccepted(16u * 1024 * 1024 + 1));
    EXPECT_FALSE(SettingsContainer::SizeAccepted(uint64_t{1} << 40));
    const std::vector<uint8_t> shortBlock(19, 0);
    // A 19-byte block must make Decode throw ExceptionImpl; FAIL ends the test if nothing is
    // thrown.
    try {
        SettingsContainer::Decode(shortBlock);
        FAIL() << "no error";
    } catch (const iqs::ExceptionImpl& error) {
        EXPECT_STREQ(error.what(), "Faulty settings.");
    }
}

// The checksum covers the bytes from 0x20000 up to four before the end, here exactly the nine
// digits, and its text gives the CRC's bytes lowest first: 0x0376E6E7 becomes E7E67603.
TEST(SimBoardCodecTest, DatabaseChecksumIsReversedMpeg2Crc) {
    // CRC-32/MPEG-2 of "123456789" is 0x0376E6E7; the range starts at 0x20000 and leaves out the last four bytes.
    std::vector<uint8_t> database(0x20000, 0xAA);
    for (char c : std::string("123456789")) database.push_back(static_cast<uint8_t>(c));
    database.insert(database.end(), {9, 9, 9, 9});
    EXPECT_EQ(SimBoardCodec::DatabaseChecksumText(database), "E7E67603");
    // A block too short to reach 0x20000 gives eight zeros.
    EXPECT_EQ(SimBoardCodec::DatabaseChecksumText({1, 2, 3}), "00000000");
}

TEST(SimBoardCodecTest, LinesOfTheBoard) {
    // The flag decides whether the count carries the Size= prefix.
    EXPECT_EQ(SimBoardCodec::SizeLine(100000, true), "Size=100000");
    EXPECT_EQ(SimBoardCodec::SizeLine(100000, false), "100000");
    EXPECT_EQ(SimBoardCodec::ScanReply("A-1", "127.0.0.1", 4321, "77"),
              "<LIMA DIR=\"Reply\" CMD=\"Device_ScanVarnholt\" ARTICLENUMBER=\"A-1\" SERIALNUMBER=\"77\" "
              "IPADDR=\"127.0.0.1\" TCP_PORT=\"4321\" />");
    // Only the first = splits the name from the argument, so the argument keeps its own =.
    const auto parsed = SimBoardCodec::ParseCommandLine("SetTemperatureLimit=60=1");
    EXPECT_EQ(parsed.name, "SetTemperatureLimit");
    EXPECT_EQ(parsed.argument, "60=1");
    EXPECT_TRUE(parsed.hasArgument);
    // ParseCount returns no value when a non-digit follows the digits.
    EXPECT_FALSE(SimBoardCodec::ParseCount("12a").has_value());
    EXPECT_EQ(SimBoardCodec::ParseCount("5000"), 5000u);
}

TEST(SimBoardCodecTest, EveryLimaCommandHasAReplyRow) {
    // Each command's byte form is parsed to a name as the board would parse it; a missing reply
    // row fails with that command text in the message.
    for (const auto& [command, bytes] : iqs::SerialPort::spCommandBytes_SPIN_) {
        const std::string text(bytes.begin(), bytes.end());
        const auto name = SimBoardCodec::ParseCommandLine(text).name;
        EXPECT_NE(SimBoardCodec::FindReply(name), nullptr) << text;
    }
}

}  // namespace
