// The switch file's "filename" lines and the default log file name.
#include "commandapi/FunctionLog.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

using iqs::commandapi::DefaultLogFileName;
using iqs::commandapi::LogFileNameFromSwitchText;

// One switch text and the name LogFileNameFromSwitchText must take from it; an empty name means
// none is taken.
struct LogSwitchCase {
    const char* name;
    std::string text;
    std::string fileName;
};

class FunctionLogSwitchTest : public ::testing::TestWithParam<LogSwitchCase> {};

// Only a key of exactly "filename" counts, and the value runs from the first '=' to the newline,
// so a CR stays in it. An empty value keeps any earlier name, and a line without '=' serves as
// both key and value.
TEST_P(FunctionLogSwitchTest, TakesTheLastNonEmptyFilenameLine) {
    EXPECT_EQ(LogFileNameFromSwitchText(GetParam().text), GetParam().fileName);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FunctionLogSwitchTest,
    ::testing::Values(LogSwitchCase{"Empty", "", ""}, LogSwitchCase{"BareName", "filename=api.log", "api.log"},
                      LogSwitchCase{"WithLineEnd", "filename=api.log\n", "api.log"},
                      LogSwitchCase{"CrLfKeepsTheCr", "filename=api.log\r\n", "api.log\r"},
                      LogSwitchCase{"EmptyValueIgnored", "filename=\n", ""},
                      LogSwitchCase{"LaterLineWins", "filename=a.log\nfilename=b.log\n", "b.log"},
                      LogSwitchCase{"EmptyLaterValueKeepsEarlier", "filename=a.log\nfilename=\n", "a.log"},
                      LogSwitchCase{"OtherKeysIgnored", "level=3\nfile=x.log\n", ""},
                      LogSwitchCase{"ValueMayHoldEquals", "filename=a=b.log", "a=b.log"},
                      LogSwitchCase{"LineWithoutEqualsIsKeyAndValue", "filename\n", "filename"}),
    [](const auto& info) { return std::string(info.param.name); });

// The default name ends in the local date and minute as digits in the form dddd-dd-dd_dd-dd, and a
// given prefix is placed unchanged after "CorvaneDllOutputFile_".
TEST(FunctionLogTest, DefaultNameCarriesTheLocalMinute) {
    EXPECT_TRUE(std::regex_match(DefaultLogFileName(""),
                                 std::regex(R"(CorvaneDllOutputFile_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}\.log)")));
    EXPECT_TRUE(std::regex_match(DefaultLogFileName("QZVR410_4321_"),
                                 std::regex(R"(CorvaneDllOutputFile_QZVR410_4321_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}\.log)")));
}

}  // namespace
