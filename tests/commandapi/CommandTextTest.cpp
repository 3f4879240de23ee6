// Splitting of command texts, the number test and the answer copy rule.
#include "commandapi/CommandText.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/CorvaneApi.h"

namespace {

using iqs::commandapi::CopyAnswer;
using iqs::commandapi::IsNumber;
using iqs::commandapi::SplitCommand;
using iqs::commandapi::SplitCommandList;
using Tokens = std::vector<std::string>;

struct SplitCase {
    const char* name;
    std::string text;
    Tokens commands;
};

class CommandTextSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandTextSplitTest, SplitsLikeReadingLines) {
    EXPECT_EQ(SplitCommandList(GetParam().text), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandTextSplitTest,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"One", "SetGain=2", {"SetGain=2"}},
                      SplitCase{"Two", "SetCameraMode=1\rSetAcquisitionStart=1", {"SetCameraMode=1", "SetAcquisitionStart=1"}},
                      SplitCase{"TrailingSeparator", "SetGain=2\r", {"SetGain=2"}},
                      SplitCase{"LeadingSeparator", "\rSetGain=2", {"", "SetGain=2"}},
                      SplitCase{"DoubleSeparator", "A\r\rB", {"A", "", "B"}},
                      SplitCase{"OnlySeparator", "\r", {""}},
                      SplitCase{"LineFeedIsData", "A\nB", {"A\nB"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandTextTest, SplitCommandAtEquals) {
    EXPECT_EQ(SplitCommand("SetGain=2"), (Tokens{"SetGain", "2"}));
    EXPECT_EQ(SplitCommand("SetGain="), (Tokens{"SetGain"}));
    EXPECT_EQ(SplitCommand("SetGain"), (Tokens{"SetGain"}));
    EXPECT_EQ(SplitCommand("A=B=C"), (Tokens{"A", "B", "C"}));
    EXPECT_EQ(SplitCommand("=5"), (Tokens{"", "5"}));
}

struct NumberCase {
    const char* name;
    std::string text;
    bool number;
};

class CommandTextNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CommandTextNumberTest, AcceptsOnlyDigitsAndDots) { EXPECT_EQ(IsNumber(GetParam().text), GetParam().number); }

INSTANTIATE_TEST_SUITE_P(Texts, CommandTextNumberTest,
                         ::testing::Values(NumberCase{"Empty", "", false}, NumberCase{"Digits", "4000", true},
                                           NumberCase{"Decimal", "12.5", true}, NumberCase{"TwoDots", "12.5.7", true},
                                           NumberCase{"LoneDot", ".", true}, NumberCase{"Negative", "-1", false},
                                           NumberCase{"Plus", "+1", false}, NumberCase{"Exponent", "1e3", false},
                                           NumberCase{"Blank", " 1", false}, NumberCase{"Letters", "abc", false},
                                           NumberCase{"Comma", "1,5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandTextTest, CopyNeedsRoomForTheNul) {
    char buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(CopyAnswer("0123456789", buffer, 10), CommandApiResult_BufferTooSmall);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(CopyAnswer("0123456789", buffer, -1), CommandApiResult_BufferTooSmall);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(CopyAnswer("0123456789", buffer, 11), CommandApiResult_Ok);
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(buffer[11], 'x');
    EXPECT_EQ(CopyAnswer("", buffer, 1), CommandApiResult_Ok);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
