// Splitting of command texts, the number test of parameter values and the copy of answers into caller buffers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace iqs::commandapi {

/// \return the tokens of \p text ended by \p separator, read as lines: a last token without separator counts, a
/// separator at the very end adds no empty token, two separators in a row give an empty token, an empty text none.
std::vector<std::string> SplitTokens(const std::string& text, char separator);

/// \return the CR-separated commands of a WriteData text.
inline std::vector<std::string> SplitCommandList(const std::string& text) { return SplitTokens(text, '\r'); }
/// \return the '='-separated pieces of one command.
inline std::vector<std::string> SplitCommand(const std::string& command) { return SplitTokens(command, '='); }
/// \return the '='-separated pieces of a handle-free query.
inline std::vector<std::string> SplitString(const std::string& text) { return SplitTokens(text, '='); }

/// \return whether \p text holds a control byte (below 0x20, or 0x7F): such a text is never passed to the board,
/// which ends a line at CR and at LF.
bool HoldsControlByte(const std::string& text);

/// \return whether \p text is empty or holds only blanks: such a text is never passed to the board, which ignores an
/// empty line and so never answers it.
bool IsBlank(const std::string& text);

/// \return whether \p text is not empty and holds only decimal digits and '.'.
bool IsNumber(const std::string& text);

/// \return the value of \p text when the whole text is one plain decimal number (IsNumber, at most one '.', at least
/// one digit: "12", "12.5", ".5", "5."), read in the classic "C" form; std::nullopt for any other text ("5000.1.1",
/// "4000..", ".", "1e3", "12abc", " ", "").
std::optional<double> PlainDecimal(const std::string& text);

/// \return \p text without its fraction and its leading zeros when it is a whole number in decimal digits, optionally
/// followed by '.' and zeros ("7", "07", "7." and "7.000" give "7", "000" gives "0"); std::nullopt for any other text
/// ("7.5", ".0", "7.0.0", "-7").
std::optional<std::string> WholeNumberText(const std::string& text);

/// \brief Copies \p text and its NUL into \p dst when \p size holds both. \return 0, or -13 with \p dst untouched.
int CopyAnswer(const std::string& text, char* dst, int size);

}  // namespace iqs::commandapi
