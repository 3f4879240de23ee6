// Splitting of command texts, the number test of parameter values and the copy of answers into caller buffers.
#include "commandapi/CommandText.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "corvane/CorvaneApi.h"

namespace iqs::commandapi {

std::vector<std::string> SplitTokens(const std::string& text, char separator) {
    std::vector<std::string> tokens;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find(separator, start);
        if (end == std::string::npos) {
            tokens.push_back(text.substr(start));
            break;
        }
        tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

bool HoldsControlByte(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if ((c < '0' || c > '9') && c != '.') return false;
    return true;
}

std::optional<double> PlainDecimal(const std::string& text) {
    if (!IsNumber(text) || std::count(text.begin(), text.end(), '.') > 1 || text == ".") return std::nullopt;
    // from_chars reads the "C" form whatever the locale; the whole text must be taken.
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::optional<std::string> WholeNumberText(const std::string& text) {
    const size_t dot = text.find('.');
    const std::string digits = text.substr(0, dot);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
    if (dot != std::string::npos && !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1, text.end(),
                                                 [](char c) { return c == '0'; }))
        return std::nullopt;
    // Leading zeros are dropped: the number, not its spelling, is stored and names a mode section.
    const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return digits.substr(first);
}

int CopyAnswer(const std::string& text, char* dst, int size) {
    if (size < 0 || static_cast<unsigned long long>(size) < text.size() + 1ULL) return CommandApiResult_BufferTooSmall;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return CommandApiResult_Ok;
}

}  // namespace iqs::commandapi
