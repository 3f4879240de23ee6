// The reference of the text-command API, written from the command tables and the default settings.
#pragma once

#include <compare>
#include <set>
#include <string>

namespace iqs::commandapi {

/// \return the reference as Markdown: every WriteData command and ReadData query of the command tables with its
/// value, its range or choices (the default settings' parameter ranges and stack acquisition modes) and its answers.
/// Throws std::logic_error when a command of the tables has no description here, or a description names no
/// command of the tables.
std::string CommandReferenceMarkdown();

/// A result code other than 0 that the reference says a command answers.
struct DocumentedAnswer {
    /// A WriteData row's first name ("SetMultiExposureTime1" for its numbered row), a ReadData query's name;
    /// "Parameters" for the answers shared by every parameter command, "Results" for a code of the results table.
    std::string command;
    int code;
    auto operator<=>(const DocumentedAnswer&) const = default;
};

/// \return every (command, code) pair the reference documents, read from the answers texts it prints: a code is
/// a negative whole number outside double quotes ("-12 not a number"); "As `X`." answers X's codes.
/// Throws std::logic_error when a text names a code the results table does not hold, or an `X` without answers.
std::set<DocumentedAnswer> DocumentedAnswers();

}  // namespace iqs::commandapi
