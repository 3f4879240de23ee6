// Command-line option parser of the bridge's shell.
#include "ShellOptionParser.h"

#include <cstring>
#include <utility>

namespace pellwick {

ShellOptionParser::ShellOptionParser(std::string optionString, std::ostream& errors)
    : optionString_(std::move(optionString)), errors_(errors) {}

int ShellOptionParser::next(int argc, const char* const* argv) {
    optionArgument_.clear();
    hasArgument_ = false;
    if (position_ == 1) {
        if (nextIndex_ >= argc || argv[nextIndex_] == nullptr) return kEnd;
        const char* word = argv[nextIndex_];
        if (word[0] != '-' || word[1] == '\0') return kEnd;
        if (std::strcmp(word, "--") == 0) {
            ++nextIndex_;
            return kEnd;
        }
    }
    const char* word = argv[nextIndex_];
    const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    const int letter = static_cast<unsigned char>(word[position_]);
    lastOption_ = letter;
    const auto found = letter == ':' ? std::string::npos : optionString_.find(static_cast<char>(letter));
    if (found == std::string::npos) {
        errors_ << program << ": illegal option -- " << static_cast<char>(letter);
        if (word[++position_] == '\0') {
            ++nextIndex_;
            position_ = 1;
        }
        return kError;
    }
    const bool takesArgument = found + 1 < optionString_.size() && optionString_[found + 1] == ':';
    if (!takesArgument) {
        if (word[++position_] == '\0') {
            ++nextIndex_;
            position_ = 1;
        }
        return letter;
    }
    if (word[position_ + 1] != '\0') {
        optionArgument_ = word + position_ + 1;
        hasArgument_ = true;
        ++nextIndex_;
        position_ = 1;
        return letter;
    }
    position_ = 1;
    if (++nextIndex_ >= argc || argv[nextIndex_] == nullptr) {
        errors_ << program << ": option requires an argument -- " << static_cast<char>(letter);
        return kError;
    }
    optionArgument_ = argv[nextIndex_++];
    hasArgument_ = true;
    return letter;
}

}  // namespace pellwick
