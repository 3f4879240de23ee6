// Tests of the shell's option parser: grouping, arguments, the end of the options and its error messages.
#include "ShellOptionParser.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pellwick::ShellOptionParser;

struct Parsed {
    std::vector<std::string> options;  // "i=10.0.0.5", "d", "?x"
    int nextIndex = 0;
    std::string errors;
};

// Runs the parser over words until kEnd and records each result as text: an error becomes "?" plus
// the letter lastOption reports, and an option with an argument becomes "letter=argument".
Parsed parse(std::vector<const char*> words) {
    std::ostringstream errors;
    // The colons mark the letters that take an argument; the cases bear this out for f, i, s and
    // u, while d and a stand alone, so "-dfdebug.txt" gives "d" then "f=debug.txt".
    ShellOptionParser parser("f:u:n:s:i:hda", errors);
    Parsed parsed;
    const int argc = static_cast<int>(words.size());
    // Each call gets the same argc and words, and the parser keeps its own place between calls.
    for (int option = parser.next(argc, words.data()); option != ShellOptionParser::kEnd;
         option = parser.next(argc, words.data())) {
        if (option == ShellOptionParser::kError) {
            // "-x" gives "?x" here, and "-f" with no word after it gives "?f".
            parsed.options.push_back(std::string("?") + static_cast<char>(parser.lastOption()));
        } else if (parser.hasArgument()) {
            parsed.options.push_back(std::string(1, static_cast<char>(option)) + "=" + parser.optionArgument());
        } else {
            parsed.options.emplace_back(1, static_cast<char>(option));
        }
    }
    // Read only after kEnd: with "Pellwick -d extra -a" this is 2, and a consumed "--" also gives
    // 2.
    parsed.nextIndex = parser.nextIndex();
    // Messages begin with words[0], as in "Pellwick: illegal option -- x".
    parsed.errors = errors.str();
    return parsed;
}

struct ParserCase {
    const char* name;
    std::vector<const char*> words;
    std::vector<std::string> options;
    int nextIndex;
    const char* errors;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

class ShellOptionParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ShellOptionParserTest, ReadsOptionsInCommandLineOrder) {
    const auto& c = GetParam();
    const auto parsed = parse(c.words);
    EXPECT_EQ(parsed.options, c.options);
    EXPECT_EQ(parsed.nextIndex, c.nextIndex);
    EXPECT_EQ(parsed.errors, c.errors);
}

// nextIndex counts the program name too, so a line with no options gives 1.
const ParserCase kCases[] = {
    {"NoArguments", {"Pellwick"}, {}, 1, ""},
    {"ArgumentInNextWord", {"Pellwick", "-i", "10.0.0.5"}, {"i=10.0.0.5"}, 3, ""},
    {"ArgumentInSameWord", {"Pellwick", "-i10.0.0.5"}, {"i=10.0.0.5"}, 2, ""},
    {"GroupedLetters", {"Pellwick", "-da"}, {"d", "a"}, 2, ""},
    {"GroupEndingWithArgument", {"Pellwick", "-dfdebug.txt"}, {"d", "f=debug.txt"}, 2, ""},
    {"GroupTakingNextWord", {"Pellwick", "-ds", "10.0.0.1"}, {"d", "s=10.0.0.1"}, 3, ""},
    {"ArgumentMayStartWithDash", {"Pellwick", "-u", "-d"}, {"u=-d"}, 3, ""},
    {"StopsAtNonOption", {"Pellwick", "-d", "extra", "-a"}, {"d"}, 2, ""},
    {"StopsAtLoneDash", {"Pellwick", "-", "-d"}, {}, 1, ""},
    {"DoubleDashIsConsumed", {"Pellwick", "--", "-d"}, {}, 2, ""},
    {"LastOccurrenceIsReadToo", {"Pellwick", "-i", "a", "-i", "b"}, {"i=a", "i=b"}, 5, ""},
    {"UnknownLetter", {"Pellwick", "-x"}, {"?x"}, 2, "Pellwick: illegal option -- x"},
    {"UnknownLetterInGroupGoesOn", {"Pellwick", "-xd"}, {"?x", "d"}, 2, "Pellwick: illegal option -- x"},
    {"ColonIsNoOption", {"Pellwick", "-:"}, {"?:"}, 2, "Pellwick: illegal option -- :"},
    {"MissingArgument", {"Pellwick", "-f"}, {"?f"}, 2, "Pellwick: option requires an argument -- f"},
    {"MissingArgumentAfterGroup", {"Pellwick", "-di"}, {"d", "?i"}, 2,
     "Pellwick: option requires an argument -- i"},
};

// Each case's name becomes its test's suffix, so the names must be unique and contain only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Table, ShellOptionParserTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
