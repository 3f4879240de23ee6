// Parameter commands and queries through Corvane_WriteData and Corvane_ReadData on an offline connection.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "ParameterSnapshot.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/WriteCommandTable.h"
#include "commandapi/ReadCommandTable.h"
#include "corvane/CorvaneApi.h"

namespace {

using iqs::commandapi::ParameterRow;
using iqs::commandapi::ParameterTable;
using iqs::commandapi::ReadCommandTable;
using iqs::commandapi::ReadEntryKind;
namespace write_id = iqs::commandapi::write_id;
using iqs::test::readData;
using iqs::test::status;
using iqs::test::writeData;

// Reads a reference text from the directory named by CORVANE_COMMANDAPI_DATA; the tests compare
// answers against it byte for byte.
std::string golden(const std::string& name) {
    return iqs::test::fileText(std::string(CORVANE_COMMANDAPI_DATA) + "/" + name);
}

/// The group names of the ReadData table on \p base.
std::vector<std::string> groupsOn(int base) {
    // Keeps the ReadData table's order, so front() is the first group on the base and the others
    // are taken as its aliases. A base with no group gives an empty list, which the round-trip
    // test asserts against.
    std::vector<std::string> groups;
    for (const auto& entry : ReadCommandTable())
        if (entry.kind == ReadEntryKind::ParameterGroup && entry.id == base) groups.push_back(entry.name);
    return groups;
}

// Fixed three-decimal form with no exponent: a max of "255" plus one gives "256.000".
std::string text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// read() flags any query that does not answer Ok and names that query. It still returns the
// answer, so the checks after it go on.
class ParameterCommandsTest : public iqs::test::OfflineConnectionTest {
protected:
    std::string read(const std::string& query) {
        const auto answer = readData(handle_, query);
        EXPECT_EQ(answer.result, CommandApiResult_Ok) << query;
        return answer.answer;
    }
};

TEST_F(ParameterCommandsTest, VocabularyListsMatchTheGoldenTexts) {
    const std::string getCommands = golden("GetGetCommands.txt");
    ASSERT_EQ(getCommands.size(), 19968u);
    // The golden text is 19968 bytes. A buffer of exactly that size is refused with
    // BufferTooSmall, and one byte more is the size that succeeds.
    EXPECT_EQ(readData(handle_, "GetGetCommands", 19968).result, CommandApiResult_BufferTooSmall);
    const auto gets = readData(handle_, "GetGetCommands", 19969);
    EXPECT_EQ(gets.result, CommandApiResult_Ok);
    EXPECT_EQ(gets.answer, getCommands);

    const std::string setCommands = golden("GetSetCommands.txt");
    ASSERT_EQ(setCommands.size(), 2046u);
    // This read passes no buffer size, so readData's default must hold all 2046 bytes for the Ok
    // expected here.
    const auto sets = readData(handle_, "GetSetCommands");
    EXPECT_EQ(sets.result, CommandApiResult_Ok);
    EXPECT_EQ(sets.answer, setCommands);
}

// For every parameter group and every alias: the eight names answer the record, a set within the range round-trips,
// and values out of range or not numbers are refused with the value unchanged.
TEST_F(ParameterCommandsTest, EveryParameterRoundTripsAndRefusesBadValues) {
    for (const ParameterRow& row : ParameterTable()) {
        // Only rows flagged genericWrite are driven here, each through the uniform Command=value
        // form.
        if (!row.genericWrite) continue;
        const std::vector<std::string> groups = groupsOn(row.readBase);
        ASSERT_FALSE(groups.empty()) << row.key;
        const std::string& group = groups.front();
        SCOPED_TRACE(group);
        const std::string command = read(group + "Command");
        const std::string min = read(group + "Min");
        const std::string max = read(group + "Max");
        // Every alias must answer each of the eight fields exactly as the first group does. The
        // empty field is the bare group name.
        for (const std::string& alias : groups)
            for (const char* field : {"Command", "DisplayName", "", "Current", "Min", "Max", "Default", "Help"})
                EXPECT_EQ(read(alias + field), read(group + field)) << alias << field;

        // Max is written first and min last, so the parameter then holds min, which every refusal
        // below must leave in place.
        for (const std::string& value : {max, min}) {
            EXPECT_EQ(writeData(handle_, command + "=" + value), CommandApiResult_Ok) << command;
            EXPECT_EQ(read(group), value);
            EXPECT_EQ(read(group + "Current"), value);
        }
        // The probes are one above max, letters, a lone dot, empty text, a negative, exponent form
        // and a leading space. One below min is added only when min is at least 1: a min of "3"
        // adds "2.000", while a min of "0" would give "-1.000", which "-1" already covers.
        std::vector<std::string> refused{text(std::stod(max) + 1), "abc", ".", "", "-1", "1e3", " 1"};
        if (std::stod(min) >= 1) refused.push_back(text(std::stod(min) - 1));
        for (const std::string& value : refused) {
            EXPECT_EQ(writeData(handle_, command + "=" + value), CommandApiResult_InvalidValue) << "'" << value << "'";
            EXPECT_EQ(read(group), min);
        }
        // A bare command with no '=' and no value is refused as well.
        EXPECT_EQ(writeData(handle_, command), CommandApiResult_InvalidValue);
    }
    EXPECT_EQ(status(handle_), 0x20);  // no refused value ended the connection
}

TEST_F(ParameterCommandsTest, AliasesOfAWriteIdDoTheSame) {
    // Writing min first makes the later max write a visible change. That max is written through
    // the lower-case "Kernelsize" spelling and then read through a differently named group bound
    // to the same record.
    ASSERT_EQ(writeData(handle_, "SetSDKPMedianFilterKernelSize=" + read("GetSDKPMedianFilterKernelSizeMin")),
              CommandApiResult_Ok);
    const std::string max = read("GetSDKPMedianFilterKernelSizeMax");
    EXPECT_EQ(writeData(handle_, "SetSDKPMedianFilterKernelsize=" + max), CommandApiResult_Ok);
    EXPECT_EQ(read("GetPointcloudFilter2Filterproperty1"), max);
    EXPECT_EQ(read("GetSDKPMedianFilterKernelsizeCurrent"), max);
}

TEST_F(ParameterCommandsTest, BandwidthCommandsTakeBothSpellings) {
    // SetBandwithLimit and SetBandwidthLimit write the same parameter, and the enabled switch is
    // reached through the spelling without the 'd'.
    const std::string command = read("GetBandwidthLimitCommand");
    EXPECT_EQ(command, "SetBandwithLimit");  // as the user settings tree spells it
    const std::string max = read("GetBandwidthLimitMax");
    EXPECT_EQ(writeData(handle_, command + "=" + max), CommandApiResult_Ok);
    EXPECT_EQ(read("GetBandwidthLimit"), max);
    EXPECT_EQ(writeData(handle_, "SetBandwidthLimit=0"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetBandwidthLimit"), "0");
    EXPECT_EQ(writeData(handle_, "SetBandwithLimitEnabled=0"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetBandwidthLimitEnabled"), "0");
}

// A value is one number as a whole: a text that merely starts with one in range ("5000.1.1", "4000..") is refused
// by every command that takes a number, and nothing is stored.
TEST_F(ParameterCommandsTest, MalformedNumbersAreRefusedByEveryNumberCommand) {
    const auto connection = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection);
    // Each command with an in-range number that the malformed texts start with.
    std::vector<std::pair<std::string, std::string>> commands;
    for (const ParameterRow& row : ParameterTable()) {
        // Rows with the TriggerSoftware and AcquisitionStart write ids are left out of the number
        // commands probed here.
        if (row.writeId == write_id::TriggerSoftware || row.writeId == write_id::AcquisitionStart) continue;
        const auto record = connection->Parameters().Record(row.index);
        ASSERT_TRUE(record) << row.key;
        // Takes max when it has no dot and min otherwise. Either way the number lies in range, so
        // each refusal below is caused by the malformed text, not by the value.
        commands.emplace_back(record->command, record->max.find('.') == std::string::npos ? record->max : record->min);
    }
    const std::string exposure = read("GetExposureTimeMax");
    const std::string gain = read("GetGainMax");
    for (int k = 1; k <= 5; ++k) {
        commands.emplace_back("SetMultiExposureTime" + std::to_string(k), exposure);
        commands.emplace_back("SetMultiExposureGain" + std::to_string(k), gain);
    }
    commands.emplace_back("SetCameraHeartbeatTimeout", "5000");
    commands.emplace_back("SetFunctionLoggingEnabled", "0");
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime1=" + exposure), CommandApiResult_Ok);  // lists filled

    // This snapshot is taken after the list-filling write and compared once all refusals are done,
    // so any partial store by a refused command shows as a difference.
    const std::vector<std::string> before = iqs::test::parameterSnapshot(*connection);
    for (const auto& [command, number] : commands) {
        // Each text puts extra dots, an exponent, letters or spaces around an in-range number; the
        // last three are empty, a single space and a lone dot.
        for (const std::string& value : {number + ".1.1", number + "..", number + ".0.", number + ". ",
                                         number + "e", number + "e0", number + "abc", " " + number, number + " ",
                                         "." + number + ".", std::string(""), std::string(" "), std::string(".")}) {
            EXPECT_EQ(writeData(handle_, command + "=" + value), CommandApiResult_InvalidValue)
                << command << "='" << value << "'";
        }
    }
    EXPECT_EQ(iqs::test::parameterSnapshot(*connection), before);
    // SetFunctionLoggingEnabled was probed with texts built on "0", and none of them turned
    // logging on.
    EXPECT_FALSE(connection->FunctionLogging());
    EXPECT_EQ(status(handle_), 0x20);  // no refused value ended the connection
}

// A number written whole keeps its form; the parameter holds the number taken.
TEST_F(ParameterCommandsTest, PlainNumbersAreStoredAsWritten) {
    // The stored text is the spelling as written, not a normalised number: ".5" and "2." read back
    // unchanged.
    EXPECT_EQ(writeData(handle_, "SetGain=1.5"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetGain"), "1.5");
    EXPECT_EQ(writeData(handle_, "SetGain=.5"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetGain"), ".5");
    EXPECT_EQ(writeData(handle_, "SetGain=2."), CommandApiResult_Ok);
    EXPECT_EQ(read("GetGain"), "2.");
}

TEST_F(ParameterCommandsTest, SettingsDefaultRefreshesTheRecords) {
    // LED power is set to its max and asserted to differ from the default, so after
    // SetSettingsDefault the equality shows the record was refreshed, not already equal. Gain is
    // checked as a second parameter.
    const std::string max = read("GetLEDPowerMax");
    ASSERT_EQ(writeData(handle_, "SetLEDPower=" + max), CommandApiResult_Ok);
    ASSERT_NE(read("GetLEDPowerDefault"), max);
    EXPECT_EQ(writeData(handle_, "SetSettingsDefault"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPower"), read("GetLEDPowerDefault"));
    EXPECT_EQ(read("GetGain"), read("GetGainDefault"));
}

}  // namespace
