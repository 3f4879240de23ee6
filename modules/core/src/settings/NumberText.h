// Number conversions of setting texts in the classic "C" form, whatever the process locale.
#pragma once

#include <string>

#include <locale.h>

namespace iqs {

/// \brief As std::stoi, base 10: leading white space skipped, optional sign, stops at the first non-digit.
/// Throws std::invalid_argument "invalid stoi argument" or std::out_of_range "stoi argument out of range".
int TextToInt(const std::string& text);

/// \brief As std::stoul, base 10, 32 bits wide: a leading minus wraps modulo 2^32.
/// Throws std::invalid_argument "invalid stoul argument" or std::out_of_range "stoul argument out of range".
unsigned int TextToUInt(const std::string& text);

/// \brief As std::stod with the "C" decimal point.
/// Throws std::invalid_argument "invalid stod argument" or std::out_of_range "stod argument out of range".
double TextToDouble(const std::string& text);

/// \brief As std::stof with the "C" decimal point.
/// Throws std::invalid_argument "invalid stof argument" or std::out_of_range "stof argument out of range".
float TextToFloat(const std::string& text);

/// \brief A switch text: "on" and "1" are true, "off" and "0" false (exactly, case-sensitive).
/// Throws ExceptionImpl (SettingNotFound) carrying the text for any other.
bool TextToBool(const std::string& text);

/// \brief As atoi: the leading decimal number of \p text, 0 when there is none or it does not fit in an int.
long long LeadingInteger(const std::string& text);

/// \return \p value with six decimals, as printf's "%f" in the "C" locale (5.0 gives "5.000000").
std::string FixedSixDecimals(double value);

/// \brief While it lives, the printf family on the calling thread formats numbers in the "C" form, whatever the
/// process locale (for formats given by callers, such as log lines). Thread safety: affects the calling thread only.
class ClassicNumbersScope {
public:
    ClassicNumbersScope();
    ~ClassicNumbersScope();
    ClassicNumbersScope(const ClassicNumbersScope&) = delete;
    ClassicNumbersScope& operator=(const ClassicNumbersScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace iqs
