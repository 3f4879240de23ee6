// A locale whose numbers take a decimal comma, for the tests of number texts read and written in the "C" form.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace iqs::test {

/// \brief Switches \p category (LC_NUMERIC or LC_ALL) to a locale with a decimal comma: an installed one, or else
/// de_DE compiled by localedef into the working directory (the test's temporary folder: nothing is installed).
/// \return false when none can be had; the locale is then unchanged. The caller restores the locale.
inline bool UseDecimalCommaLocale(int category) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(category, name) != nullptr) return true;
    if (std::system("localedef -i de_DE -f UTF-8 ./de_DE.UTF-8 >/dev/null 2>&1") != 0) return false;
    const char* previous = std::getenv("LOCPATH");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("LOCPATH", std::filesystem::current_path().c_str(), 1);
    const bool changed = std::setlocale(category, "de_DE.UTF-8") != nullptr;
    // The locale is loaded once set; later look-ups go where they went before.
    if (previous != nullptr)
        ::setenv("LOCPATH", kept.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    return changed;
}

}  // namespace iqs::test
