// The board hardware-version rule shared by the projector-exposure task and the auto exposure's mask.
#include "commandapi/BoardHardwareVersion.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using iqs::commandapi::BoardVersionAtLeast353;

struct VersionCase {
    const char* name;
    const char* version;
    bool atLeast353;
};

class BoardHardwareVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(BoardHardwareVersionTest, ComparesDottedVersionsPartByPart) {
    EXPECT_EQ(BoardVersionAtLeast353(GetParam().version), GetParam().atLeast353) << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BoardHardwareVersionTest,
    ::testing::Values(VersionCase{"Exactly353", "3.5.3", true}, VersionCase{"Older352", "3.5.2", false},
                      VersionCase{"Four", "4.0", true}, VersionCase{"ThreeTen", "3.10", true},
                      VersionCase{"ThreeFiveTen", "3.5.10", true}, VersionCase{"ThreeFive", "3.5", false},
                      VersionCase{"Ten", "10", true}, VersionCase{"OneDotNine", "1.9.9", false},
                      VersionCase{"MajorOnly", "4", true}, VersionCase{"MajorOnlyOlder", "3", false},
                      VersionCase{"LetterAfterTheDigits", "3.5.3b", true},
                      VersionCase{"LetterAfterOlderDigits", "3.5.2b", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardHardwareVersionRuleTest, TextWithoutANumberIsRefused) {
    for (const char* text : {"", "v3.5.3", "abc", "."})
        EXPECT_THROW(BoardVersionAtLeast353(text), std::invalid_argument) << "'" << text << "'";
}

}  // namespace
