// Time-stamped names, settings files (".set") and acquisition-state files (".sta") through Corvane_WriteData.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "ParameterSnapshot.h"
#include "SettingsDocumentEdit.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/WriteCommandTable.h"
#include "commandapi/FileNames.h"
#include "commandapi/StateFile.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "settings/SensorSettingsImpl.h"
#include "support/FileBytes.h"

namespace {

using iqs::test::fileText;
using iqs::test::readData;
using iqs::test::writeData;
using iqs::test::Bytes;
using iqs::test::readFile;
using iqs::test::writeFile;

using iqs::test::le32;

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
    iqs::commandapi::DeviceInterface& connection() {
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        EXPECT_TRUE(connection_);
        return *connection_;
    }
    void loadTwoFrameStack(uint32_t serial) {
        writeFile("in.stack", stackHeader(serial) + stackFrames());
        ASSERT_EQ(writeData(handle_, "SetLoadImageStack=in.stack"), CommandApiResult_Ok);
    }
    void TearDown() override {
        connection_.reset();
        OfflineConnectionTest::TearDown();
    }

    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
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

// A file that is no "device" settings document (no XML, or another document such as the one ISettings::Save writes) is
// refused as a refused value, with nothing changed.
TEST_F(SettingsFileCommandsTest, UnparsableSettingsFileChangesNothing) {
    ASSERT_EQ(writeData(handle_, "SetLEDPower=77"), CommandApiResult_Ok);
    writeFile("bad.set", bytesOf("<device><unclosed>"));
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=bad.set"), CommandApiResult_InvalidValue);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "77");
    iqs::SensorSettingsImpl().Save("settings.xml");
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=settings.xml"), CommandApiResult_InvalidValue);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "77");
}

// A settings file of nothing an XML reader keeps (blanks, line ends, a byte-order mark) holds no settings, as an empty
// one: it loads and changes nothing. A half byte-order mark is no such text and stays unparsable.
TEST_F(SettingsFileCommandsTest, SettingsFileOfBlanksOrAByteOrderMarkHoldsNoSettings) {
    ASSERT_EQ(writeData(handle_, "SetLEDPower=77"), CommandApiResult_Ok);
    for (const std::string text : {"", " ", "\n", "\r\n", " \t\r\n ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n", "\xEF\xBB\xBF  "}) {
        SCOPED_TRACE(testing::PrintToString(text));
        writeFile("blank.set", bytesOf(text));
        EXPECT_EQ(writeData(handle_, "SetLoadSettings=blank.set"), CommandApiResult_Ok);
        EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "77");
    }
    writeFile("half.set", bytesOf("\xEF\xBB"));
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=half.set"), CommandApiResult_InvalidValue);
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
    le32(pairs, 1000);
    pairs = pairs + f32(1.5f);
    le32(pairs, 2000);
    pairs = pairs + f32(2.25f);
    le32(pairs, 3000);
    pairs = pairs + f32(0.0f);
    ASSERT_EQ(pairs.size(), 24u);
    const Bytes golden = count(uint32_t(text.size())) + bytesOf(text) + Bytes{3} + pairs + threeExposureHdrStack();
    writeFile("three.sta", golden);
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=three.sta"), CommandApiResult_Ok);
    // The queries answer the loaded lists of three entries.
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureTime2").answer, "2000");
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureGain1").answer, "1.500000");
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureTime4").answer, "not initialized");
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=again"), CommandApiResult_Ok);
    EXPECT_EQ(readFile("again.sta"), golden);
}

// A state whose settings name more exposures than it carries pairs (three named, two carried) is refused with -12
// and changes nothing: the number stays, the lists stay whole, and a save still writes the connection's state.
TEST_F(SettingsFileCommandsTest, StateNamingMoreExposuresThanItCarriesIsRefused) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    const std::string text = settingsText();
    Bytes hdr = threeExposureHdrStack();
    hdr[0] = 2;  // two exposure stacks, then the result image
    hdr.erase(hdr.begin() + 18 + 2 * 24, hdr.begin() + 18 + 3 * 24);
    Bytes pairs;
    le32(pairs, 1000);
    pairs = pairs + f32(1.5f);
    le32(pairs, 2000);
    pairs = pairs + f32(2.25f);
    writeFile("two.sta", count(uint32_t(text.size())) + bytesOf(text) + Bytes{2} + pairs + hdr);
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=two.sta"), CommandApiResult_InvalidValue);
    EXPECT_EQ(settingsText(), text);
    EXPECT_EQ(iqs::test::readData(handle_, "GetMultiExposureNumber").answer, "3");
    EXPECT_NE(iqs::test::readData(handle_, "GetMultiExposureTime5").answer, "not initialized");
    EXPECT_FALSE(connection().HdrImageStack());
}

/// The three exposure pairs of the golden state: 1000 us at 1.5 dB, 2000 us at 2.25 dB, 3000 us at 0 dB.
Bytes threeExposurePairs() {
    Bytes pairs;
    le32(pairs, 1000);
    pairs = pairs + f32(1.5f);
    le32(pairs, 2000);
    pairs = pairs + f32(2.25f);
    le32(pairs, 3000);
    pairs = pairs + f32(0.0f);
    return pairs;
}

// Every multi-exposure command after a state with three exposures keeps the loaded entries and fills only the two
// missing ones with their defaults.
TEST_F(SettingsFileCommandsTest, ListCommandAfterALoadedStateKeepsItsEntries) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    const std::string text = settingsText();
    writeFile("three.sta", count(uint32_t(text.size())) + bytesOf(text) + Bytes{3} + threeExposurePairs() +
                               threeExposureHdrStack());
    const unsigned min = unsigned(std::stoi(readData(handle_, "GetExposureTimeMin").answer));
    const unsigned max = unsigned(std::stoi(readData(handle_, "GetExposureTimeMax").answer));
    const std::string gain = readData(handle_, "GetGain").answer;
    const std::vector<std::string> loadedTimes{"1000", "2000", "3000", std::to_string(max), std::to_string(min)};
    const std::vector<std::string> loadedGains{"1.500000", "2.250000", "0.000000", gain, gain};

    const struct {
        const char* command;
        size_t time;  // entry the command sets, or 5
        size_t gain;
        const char* value;
    } commands[] = {
        {"SetMultiExposureGain1=0", 5, 0, "0"},
        {"SetMultiExposureTime2=2500", 1, 5, "2500"},
        {"SetMultiExposureGain5=1", 5, 4, "1"},
        {"SetMultiExposureNumber=3", 5, 5, ""},
        {"SetMultiExposureEnabled=1", 5, 5, ""},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.command);
        ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=three.sta"), CommandApiResult_Ok);
        EXPECT_EQ(writeData(handle_, command.command), CommandApiResult_Ok);
        std::vector<std::string> times = loadedTimes;
        std::vector<std::string> gains = loadedGains;
        if (command.time < 5) times[command.time] = command.value;
        if (command.gain < 5) gains[command.gain] = command.value;
        EXPECT_EQ(connection().MultiExposureTimes(), times);
        EXPECT_EQ(connection().MultiExposureGains(), gains);
    }
}

// A settings file that switches multi-exposure on leaves usable lists, as "SetMultiExposureEnabled=1" does.
TEST_F(SettingsFileCommandsTest, SettingsThatSwitchMultiExposureOnFillTheLists) {
    const std::string text =
        "<device><settings><MultiExposureEnabled><current>1</current></MultiExposureEnabled></settings></device>";
    ASSERT_EQ(text.size(), 103u);
    writeFile("on.set", bytesOf(text));
    ASSERT_EQ(readData(handle_, "GetMultiExposureTime1").answer, "not initialized");
    ASSERT_EQ(writeData(handle_, "SetLoadSettings=on.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMultiExposureEnabled").answer, "1");
    const std::vector<std::string> times = connection().MultiExposureTimes();
    const std::vector<std::string> gains = connection().MultiExposureGains();

    // The same lists as the command fills on a connection of its own.
    void* other = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(writeData(other, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    const auto commanded = iqs::commandapi::ConnectionRegistry::Get().Find(other);
    ASSERT_TRUE(commanded);
    EXPECT_EQ(times, commanded->MultiExposureTimes());
    EXPECT_EQ(gains, commanded->MultiExposureGains());
    EXPECT_EQ(Corvane_Disconnect(other), CommandApiResult_Ok);
    EXPECT_EQ(times.size(), 5u);
    EXPECT_EQ(readData(handle_, "GetMultiExposureTime5").answer, readData(handle_, "GetExposureTimeMin").answer);
}

// A state without settings text (a FlyCapture2 sensor's) that holds exposures switches multi-exposure on with their
// number; a number the command would refuse refuses the state with nothing changed.
TEST_F(SettingsFileCommandsTest, StateWithoutSettingsTextSwitchesMultiExposureOnWithItsNumber) {
    writeFile("three.sta", count(0) + Bytes{3} + threeExposurePairs() + threeExposureHdrStack());
    writeFile("six.sta", count(0) + Bytes{6} + threeExposurePairs() + threeExposurePairs() + threeExposureHdrStack());
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=5"), CommandApiResult_Ok);
    const std::string before = settingsText();
    const std::vector<std::string> times = connection().MultiExposureTimes();

    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=six.sta"), CommandApiResult_InvalidValue);
    EXPECT_EQ(settingsText(), before);
    EXPECT_EQ(connection().MultiExposureTimes(), times);
    EXPECT_FALSE(connection().HdrImageStack());

    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=three.sta"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMultiExposureEnabled").answer, "1");
    EXPECT_EQ(readData(handle_, "GetMultiExposureNumber").answer, "3");
    EXPECT_EQ(connection().Settings()->Get("CameraSettings:MultiExposureEnabled"), "1");
    EXPECT_EQ(connection().Settings()->Get("CameraSettings:MultiExposureNumber"), "3");
    EXPECT_EQ(connection().MultiExposureTimes(), (std::vector<std::string>{"1000", "2000", "3000"}));
    EXPECT_TRUE(connection().HdrImageStack());
    // Only those two values changed (both texts written the same way before they are compared).
    const auto switched = [](const std::string& text) {
        return iqs::test::withLeaf(iqs::test::withLeaf(text, "settings:MultiExposureEnabled", "current", "1"),
                                   "settings:MultiExposureNumber", "current", "3");
    };
    const std::string after = settingsText();
    EXPECT_EQ(iqs::test::leafOf(after, "settings:MultiExposureEnabled", "current"), "1");
    EXPECT_EQ(switched(after), switched(before));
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

/// \p document with the "current" value of the parameter at \p key (colon-separated sections) replaced by \p value.
std::string withCurrent(const std::string& document, const std::string& key, const std::string& value) {
    return iqs::test::withLeaf(document, key, "current", value);
}

std::string decimal(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(value == std::floor(value) ? 0 : 3) << value;
    return out.str();
}

/// One value of a state file that its command refuses.
struct RefusedValue {
    std::string what;
    std::string key;  ///< parameter of the settings text, or empty for an exposure pair
    std::string value;
    int pair = -1;  ///< exposure pair whose time (or gain) is \p value
    bool gain = false;
};

/// For every parameter a state file holds: a value above its maximum, below its minimum, for a parameter that takes
/// whole numbers a fraction within its range (the camera mode takes "0" or "1" only), and for any other a number
/// with a second point.
std::vector<RefusedValue> refusedParameterValues(const iqs::commandapi::DeviceInterface& connection) {
    using iqs::commandapi::ParameterRow;
    namespace write_id = iqs::commandapi::write_id;
    std::vector<RefusedValue> cases;
    for (const ParameterRow& row : iqs::commandapi::ParameterTable()) {
        if (row.writeId == write_id::TriggerSoftware || row.writeId == write_id::AcquisitionStart) continue;
        const auto record = connection.Parameters().Record(row.index);
        EXPECT_TRUE(record) << row.key;
        if (!record) continue;
        const double min = std::stod(record->min);
        const double max = std::stod(record->max);
        cases.push_back({std::string(row.key) + " above", row.key, decimal(max + 1)});
        cases.push_back({std::string(row.key) + " below", row.key, min >= 1 ? decimal(min - 1) : "-1"});
        if (!row.integer) cases.push_back({std::string(row.key) + " two dots", row.key, decimal(min) + ".0.1"});
        if ((row.integer || row.writeId == write_id::CameraMode) && max - min >= 1)
            cases.push_back({std::string(row.key) + " fraction", row.key, decimal(min) + ".5"});
    }
    return cases;
}

// A state's values pass the checks of the commands that set them: any parameter out of range or of the wrong kind,
// any exposure pair the list commands refuse, and the whole file is refused with nothing changed.
TEST_F(SettingsFileCommandsTest, StateWithAnyRefusedValueChangesNothing) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    loadTwoFrameStack(5);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=single"), CommandApiResult_Ok);
    const Bytes single = readFile("single.sta");
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    const std::string multiText = settingsText();
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=0"), CommandApiResult_Ok);
    const std::string exposureMax = readData(handle_, "GetExposureTimeMax").answer;
    const std::string exposureMin = readData(handle_, "GetExposureTimeMin").answer;
    const std::string gainMax = readData(handle_, "GetGainMax").answer;
    const auto multiState = [&](const std::string& settings, int pair, bool gain, const std::string& value) {
        Bytes pairs;
        for (int i = 0; i < 3; ++i) {
            le32(pairs, pair == i && !gain ? uint32_t(std::stoll(value)) : uint32_t(std::stoll(exposureMin)));
            pairs = pairs + f32(pair == i && gain ? std::stof(value) : 0.0f);
        }
        return count(uint32_t(settings.size())) + bytesOf(settings) + Bytes{3} + pairs + threeExposureHdrStack();
    };
    // Both files load as they are.
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=single.sta"), CommandApiResult_Ok);
    writeFile("multi.sta", multiState(multiText, -1, false, ""));
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=multi.sta"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=single.sta"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=60"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime2=" + exposureMax), CommandApiResult_Ok);

    std::vector<RefusedValue> cases = refusedParameterValues(*connection);
    for (int pair = 0; pair < 3; ++pair) {
        cases.push_back({"time above", "", std::to_string(std::stoll(exposureMax) + 1), pair, false});
        cases.push_back({"gain above", "", decimal(std::stod(gainMax) + 1), pair, true});
        cases.push_back({"gain below", "", "-1", pair, true});
        if (std::stoll(exposureMin) >= 1)
            cases.push_back({"time below", "", std::to_string(std::stoll(exposureMin) - 1), pair, false});
    }
    cases.push_back({"gain not a number", "", "nan", 0, true});

    const std::vector<std::string> before = iqs::test::parameterSnapshot(*connection);
    const auto stack = connection->LastImageStack();
    const auto merged = connection->HdrImageStack();
    for (const RefusedValue& c : cases) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.pair) + " '" + c.value + "'");
        if (c.pair < 0) {
            uint32_t length = 0;
            std::memcpy(&length, single.data(), 4);
            const std::string text(single.begin() + 4, single.begin() + 4 + length);
            writeFile("bad.sta", iqs::test::withStateSettings(single, withCurrent(text, c.key, c.value)));
        } else {
            writeFile("bad.sta", multiState(multiText, c.pair, c.gain, c.value));
        }
        EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=bad.sta"), CommandApiResult_InvalidValue);
        EXPECT_EQ(iqs::test::parameterSnapshot(*connection), before);
        EXPECT_EQ(connection->LastImageStack(), stack);
        EXPECT_EQ(connection->HdrImageStack(), merged);
    }
    EXPECT_EQ(iqs::test::status(handle_), 0x20);  // no refused file ended the connection
}

// A settings file is held to the same checks; a whole number with zeros after the point is taken as the command
// takes it.
TEST_F(SettingsFileCommandsTest, SettingsFileValuesAreCheckedAsTheirCommandsCheckThem) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    const std::string text = settingsText();
    const std::string max = readData(handle_, "GetLEDPowerMax").answer;
    writeFile("above.set", bytesOf(withCurrent(text, "settings:ledpower", std::to_string(std::stoi(max) + 1))));
    writeFile("fraction.set", bytesOf(withCurrent(text, "settings:ledpower", "7.5")));
    writeFile("whole.set", bytesOf(withCurrent(text, "settings:ledpower", "7.000")));
    ASSERT_EQ(writeData(handle_, "SetLEDPower=60"), CommandApiResult_Ok);
    const std::vector<std::string> before = iqs::test::parameterSnapshot(*connection);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=above.set"), CommandApiResult_InvalidValue);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=fraction.set"), CommandApiResult_InvalidValue);
    EXPECT_EQ(iqs::test::parameterSnapshot(*connection), before);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=whole.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetLEDPower").answer, "7");
    EXPECT_EQ(connection->Settings()->GetUserSetting("settings:ledpower", "current", false), "7");
    EXPECT_EQ(connection->Settings()->Get("CameraSettings:LEDPWM"), "7");
}

// The user settings tell the camera mode the connection is in: a file saved in 3D carries 1, and a load leaves the
// connection's mode, and the answer of GetCameraMode, as they are.
TEST_F(SettingsFileCommandsTest, SavedCameraModeIsTheConnectionsAndALoadKeepsIt) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=in3d"), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::leafOf(fileText("in3d.set"), "settings:cameramode", "current"), "1");
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=in3d.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetCameraMode").answer, "1");
    EXPECT_EQ(connection->CameraMode(), 1);

    ASSERT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::leafOf(settingsText(), "settings:cameramode", "current"), "0");
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=in3d.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetCameraMode").answer, "0");
    EXPECT_EQ(connection->CameraMode(), 0);
}

// A file's limits are not taken; one that is no number marks a broken file, refused with -12 and nothing changed.
// A numeric limit of the file's own loads, and the connection keeps its limit.
TEST_F(SettingsFileCommandsTest, NonNumericLimitInAFileIsRefused) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    loadTwoFrameStack(5);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=own"), CommandApiResult_Ok);
    const Bytes state = readFile("own.sta");
    const std::string text = settingsText();
    ASSERT_EQ(writeData(handle_, "SetLEDPower=60"), CommandApiResult_Ok);
    const std::vector<std::string> before = iqs::test::parameterSnapshot(*connection);
    const struct {
        const char* key;
        const char* leaf;
        const char* value;
    } cases[] = {
        {"settings:ledpower", "max", "abc"},     {"settings:gain", "min", "low"},
        {"settings:exposuretime", "min", ""},    {"settings:bwLimit", "max", "1e4"},
        {"settings:ledpower", "min", "0.0.1"},   {"settings:roi:roi1:width", "max", " 2448"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.leaf + " '" + c.value + "'");
        const std::string broken = iqs::test::withLeaf(text, c.key, c.leaf, c.value);
        writeFile("broken.set", bytesOf(broken));
        writeFile("broken.sta", iqs::test::withStateSettings(state, broken));
        EXPECT_EQ(writeData(handle_, "SetLoadSettings=broken.set"), CommandApiResult_InvalidValue);
        EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=broken.sta"), CommandApiResult_InvalidValue);
        EXPECT_EQ(iqs::test::parameterSnapshot(*connection), before);
    }
    EXPECT_EQ(iqs::test::status(handle_), 0x20);

    const std::string lower = iqs::test::withLeaf(text, "settings:gain", "min", "-5");
    writeFile("lower.set", bytesOf(lower));
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=lower.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetGainMin").answer, "0");
    EXPECT_EQ(connection->Settings()->GetUserSetting("settings:gain", "min", false), "0");
}

TEST(StateFileCodecTest, SettingsBlockIsTheLengthThenTheText) {
    std::ostringstream out;
    iqs::commandapi::StateFileCodec::WriteSettingsBlock(out, "xy");
    const std::string block = out.str();
    EXPECT_EQ(Bytes(block.begin(), block.end()), (Bytes{2, 0, 0, 0, 'x', 'y'}));
}

}  // namespace
