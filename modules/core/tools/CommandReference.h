// The reference of the text-command API, written from the command tables and the default settings.
#pragma once

#include <string>

namespace iqs::commandapi {

/// \return the reference as Markdown: every WriteData command and ReadData query of the command tables with its
/// value, its range or choices (the default settings' parameter ranges and stack acquisition modes) and its answers.
/// Throws std::logic_error when a command of the tables has no description here, or a description names no
/// command of the tables.
std::string CommandReferenceMarkdown();

}  // namespace iqs::commandapi
