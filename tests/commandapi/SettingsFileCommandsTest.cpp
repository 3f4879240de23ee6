// Time-stamped names, settings files (".set") and acquisition-state files (".sta") through Corvane_WriteData.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/FileNames.h"
#include "commandapi/StateFile.h"
#include "corvane/CorvaneApi.h"
#include "settings/SensorSettingsImpl.h"
#include "support/FileBytes.h"

namespace {

using iqs::test::fileText;
using iqs::test::readData;
using iqs::test::writeData;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

void le32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

/// A ".stack" file (stream form without the count) of two 4x3 16-bit frames: frame k holds 0x0100 * (k + 1) + i.
Bytes stackHeader(uint32_t serial) {
    Bytes out;
    le32(out, 4);
    le32(out, 3);
    le32(out, 16);
    le32(out, serial);
    return out;
}

Bytes stackFrames() {
    Bytes frames;
    for (uint8_t k = 1; k <= 2; ++k)
        for (uint8_t i = 0; i < 12; ++i) frames.insert(frames.end(), {i, k});
    return frames;
}

Bytes count(uint32_t n) {
    Bytes out;
    le32(out, n);
    return out;
}

TEST(TimeStampedNameTest, NumbersHaveNoLeadingZerosAndTheTimeRunsTogether) {
    iqs::SensorSettingsImpl settings;
    settings.SetUserSetting("general", "ordernumber", "QZVR410", true);
    settings.SetUserSetting("general", "serialnumber", "123456", true);
    std::tm local{};
    local.tm_year = 2018 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 9;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 7;
    EXPECT_EQ(iqs::commandapi::TimeStampedName(settings, "Settings_", local), "Settings_QZVR410_123456_2018_5_9_1457");
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    EXPECT_EQ(iqs::commandapi::TimeStampedName(settings, "State_", local), "State_QZVR410_123456_2018_12_31_000");
}

class SettingsFileCommandsTest : public iqs::test::OfflineConnectionTest {
protected:
    /// The settings text the connection writes (its ".set" file).
    std::string settingsText() {
        EXPECT_EQ(writeData(handle_, "SetSaveSettings=current"), CommandApiResult_Ok);
        return fileText("current.set");
    }
    void loadTwoFrameStack(uint32_t serial) {
        writeFile("in.stack", stackHeader(serial) + stackFrames());
        ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    }
};

TEST_F(SettingsFileCommandsTest, SaveAppendsTheExtensionAndLoadNeedsTheFullName) {
    ASSERT_EQ(writeData(handle_, "SetLEDPower=100"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetSaveSettings=a"), CommandApiResult_Ok);
    const std::string text = fileText("a.set");
    EXPECT_NE(text.find("<device"), std::string::npos);
    EXPECT_NE(text.find("100"), std::string::npos);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=50"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=a"), CommandApiResult_NullArgument);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "50");
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=a.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "100");
}

TEST_F(SettingsFileCommandsTest, EmptyValueWritesATimeStampedName) {
    EXPECT_EQ(writeData(handle_, "SetSaveSettings="), CommandApiResult_Ok);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("Settings_", 0) == 0 && entry.path().extension() == ".set")
            ++found;
    EXPECT_EQ(found, 1);
}

TEST_F(SettingsFileCommandsTest, SaveIntoAMissingFolderIsReported) {
    EXPECT_EQ(writeData(handle_, "SetSaveSettings=missing/a"), CommandApiResult_NullArgument);
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

TEST_F(SettingsFileCommandsTest, UnparsableSettingsFileChangesNothing) {
    ASSERT_EQ(writeData(handle_, "SetLEDPower=77"), CommandApiResult_Ok);
    writeFile("bad.set", bytesOf("<device><unclosed>"));
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=bad.set"), CommandApiResult_Exception);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "77");
}

TEST_F(SettingsFileCommandsTest, StateSaveWithoutStackWritesNothing) {
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=b"), CommandApiResult_NoImageStack);
    EXPECT_EQ(writeData(handle_, "SetSaveServiceData=b"), CommandApiResult_Ok);
    EXPECT_FALSE(std::filesystem::exists("b.sta"));
}

TEST_F(SettingsFileCommandsTest, SingleStackStateMatchesGoldenBytesAndRoundTrips) {
    loadTwoFrameStack(5);
    const std::string text = settingsText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=b"), CommandApiResult_Ok);
    const Bytes golden = count(uint32_t(text.size())) + bytesOf(text) + Bytes{1} + stackHeader(5) + count(2) +
                         stackFrames();
    EXPECT_EQ(readFile("b.sta"), golden);

    // Loading replaces the settings and the last stack; another stack and value in between are undone.
    const std::string power = readData(handle_, "GetLEDPower").answer;
    ASSERT_NE(power, "33");
    ASSERT_EQ(writeData(handle_, "SetLEDPower=33"), CommandApiResult_Ok);
    loadTwoFrameStack(9);
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=b"), CommandApiResult_NullArgument);
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=b.sta"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, power);  // the parameter records follow the loaded settings
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=c"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("c.sta"), golden);
}

TEST_F(SettingsFileCommandsTest, SaveUnwritableStateIsReported) {
    loadTwoFrameStack(5);
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=missing/b"), CommandApiResult_NullArgument);
}

Bytes f32(float value) {
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

/// A ".hdrstack" stream of three exposures of one 1 x 2 16-bit image each, and its result image.
Bytes threeExposureHdrStack() {
    Bytes out{3, 1};
    le32(out, 1);
    le32(out, 2);
    le32(out, 16);
    le32(out, 77);
    for (uint8_t e = 1; e <= 3; ++e) {
        Bytes stack;
        le32(stack, 1);
        le32(stack, 2);
        le32(stack, 16);
        le32(stack, 77);
        le32(stack, 1);
        stack.insert(stack.end(), {e, 0, uint8_t(e + 1), 0});
        out = out + stack;
    }
    return out + Bytes{0x10, 0x00, 0x20, 0x00};
}

TEST_F(SettingsFileCommandsTest, ThreeExposureStateMatchesGoldenBytesAndRoundTrips) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    const std::string text = settingsText();
    Bytes pairs;
    le32(pairs, 100);
    pairs = pairs + f32(1.5f);
    le32(pairs, 200);
    pairs = pairs + f32(2.25f);
    le32(pairs, 300);
    pairs = pairs + f32(0.0f);
    ASSERT_EQ(pairs.size(), 24u);
    const Bytes golden = count(uint32_t(text.size())) + bytesOf(text) + Bytes{3} + pairs + threeExposureHdrStack();
    writeFile("three.sta", golden);
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=three.sta"), CommandApiResult_Ok);
    // The queries answer the loaded lists of three entries.
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureTime2").answer, "200");
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureGain1").answer, "1.500000");
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureTime4").answer, "not initialized");
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=again"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("again.sta"), golden);
}

TEST_F(SettingsFileCommandsTest, ShorterListsThanTheExposureNumberAreNotRead) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    const std::string text = settingsText();
    Bytes hdr = threeExposureHdrStack();
    hdr[0] = 2;  // two exposure stacks, then the result image
    hdr.erase(hdr.begin() + 18 + 2 * 24, hdr.begin() + 18 + 3 * 24);
    Bytes pairs;
    le32(pairs, 100);
    pairs = pairs + f32(1.5f);
    le32(pairs, 200);
    pairs = pairs + f32(2.25f);
    writeFile("two.sta", count(uint32_t(text.size())) + bytesOf(text) + Bytes{2} + pairs + hdr);
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=two.sta"), CommandApiResult_Ok);
    // The settings still ask for three exposures; the lists hold two.
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=short"), CommandApiResult_InvalidValue);
    EXPECT_FALSE(std::filesystem::exists("short.sta"));
}

struct MalformedState {
    const char* name;
    Bytes (*bytes)(const Bytes& good, size_t settingsLength);
};

const MalformedState kMalformedStates[] = {
    {"Empty", [](const Bytes&, size_t) { return Bytes{}; }},
    {"ShortLength", [](const Bytes& good, size_t) { return Bytes(good.begin(), good.begin() + 3); }},
    {"NegativeLength", [](const Bytes& good, size_t) {
         Bytes out = good;
         out[3] = 0x80;
         return out;
     }},
    {"LengthBeyondTheFile", [](const Bytes& good, size_t) {
         Bytes length;
         le32(length, uint32_t(good.size() - 3));  // one byte more than follows the field
         Bytes out = good;
         std::copy(length.begin(), length.end(), out.begin());
         return out;
     }},
    {"NoCountByte", [](const Bytes& good, size_t length) { return Bytes(good.begin(), good.begin() + 4 + length); }},
    {"ExposureListShort", [](const Bytes& good, size_t length) {
         Bytes out(good.begin(), good.begin() + 4 + length);
         out.push_back(3);
         out.insert(out.end(), 20, 0);  // three pairs need 24 bytes
         return out;
     }},
    {"NoStack", [](const Bytes& good, size_t length) { return Bytes(good.begin(), good.begin() + 5 + length); }},
    {"StackShort", [](const Bytes& good, size_t) { return Bytes(good.begin(), good.end() - 1); }},
    {"StackCountTooLarge", [](const Bytes& good, size_t length) {
         Bytes out = good;
         out[5 + length + 16] = 3;
         return out;
     }},
    {"StackOfNineBits", [](const Bytes& good, size_t length) {
         Bytes out = good;
         out[5 + length + 8] = 9;
         return out;
     }},
};

TEST_F(SettingsFileCommandsTest, MalformedStatesAreRefusedWithNothingChanged) {
    loadTwoFrameStack(5);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=100"), CommandApiResult_Ok);
    const size_t length = settingsText().size();
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=good"), CommandApiResult_Ok);
    const Bytes good = readFile("good.sta");
    ASSERT_EQ(writeData(handle_, "SetLEDPower=60"), CommandApiResult_Ok);
    for (const MalformedState& c : kMalformedStates) {
        writeFile("bad.sta", c.bytes(good, length));
        EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=bad.sta"), CommandApiResult_InvalidValue) << c.name;
        EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "60") << c.name;
        ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=after"), CommandApiResult_Ok) << c.name;
        const Bytes after = readFile("after.sta");
        // The same stack as before the refused load: only the settings text differs (power 60).
        ASSERT_GT(after.size(), 4u);
        EXPECT_TRUE(std::equal(good.end() - 69, good.end(), after.end() - 69)) << c.name;
    }
}

TEST(StateFileCodecTest, SettingsBlockIsTheLengthThenTheText) {
    std::ostringstream out;
    iqs::commandapi::StateFileCodec::WriteSettingsBlock(out, "xy");
    const std::string block = out.str();
    EXPECT_EQ(Bytes(block.begin(), block.end()), (Bytes{2, 0, 0, 0, 'x', 'y'}));
}

}  // namespace
