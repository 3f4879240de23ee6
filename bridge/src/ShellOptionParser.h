// Command-line option parser of the bridge's shell: POSIX-style letters with an option string such as "f:u:n:s:i:hda".
#pragma once

#include <ostream>
#include <string>

namespace pellwick {

/// Reads options one at a time, in command-line order. Letters may be grouped ("-da"); a letter followed by ':' in
/// the option string takes an argument, from the rest of the same word or from the next word. Parsing ends at the
/// first word that does not start with '-', at "-" alone and at "--" (which is consumed).
/// Thread safety: one parser per thread.
class ShellOptionParser {
public:
    static constexpr int kEnd = -1;
    static constexpr int kError = '?';

    /// \param[in] optionString letters, each followed by ':' when it takes an argument.
    /// \param[in] errors where the parser's own messages go (the program name, then the complaint, no line end).
    ShellOptionParser(std::string optionString, std::ostream& errors);

    /// The next option letter, kEnd at the end of the options, or kError for an unknown letter or a missing
    /// argument (lastOption() then names the letter).
    int next(int argc, const char* const* argv);

    /// Index of the next word to read; after kEnd, the first word that is not an option.
    int nextIndex() const { return nextIndex_; }
    /// The letter last read (also the offending one after kError).
    int lastOption() const { return lastOption_; }
    /// Argument of the last option; empty for options without one.
    const std::string& optionArgument() const { return optionArgument_; }
    /// True when the last option carried an argument.
    bool hasArgument() const { return hasArgument_; }

private:
    std::string optionString_;
    std::ostream& errors_;
    int nextIndex_ = 1;
    int position_ = 1;
    int lastOption_ = 0;
    std::string optionArgument_;
    bool hasArgument_ = false;
};

}  // namespace pellwick
