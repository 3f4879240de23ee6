// The ReadData vocabulary: every query name with its ReadCommandId, as one data table.
#pragma once

#include <map>
#include <span>
#include <string>

namespace iqs::commandapi {

/// Id under which a ReadData name is dispatched (0 to 478; several names may share one).
using ReadCommandId = int;

inline constexpr ReadCommandId kLastReadCommandId = 478;

/// How one row of the table expands into names.
enum class ReadEntryKind {
    Name,            ///< the name itself on its id
    CameraMode,      ///< the name followed by each of the twelve camera-mode fields, ids id .. id + 11
    StackMode,       ///< the name followed by each of the sixteen stack-mode fields, ids id .. id + 15
    ParameterGroup,  ///< the eight names of a parameter group on ids id .. id + 6
};

/// One row of the ReadData table.
struct ReadCommandEntry {
    ReadEntryKind kind;
    const char* name;
    ReadCommandId id;
};

/// Ids that code outside the table refers to.
namespace read_id {
inline constexpr ReadCommandId GetCommands = 477;
inline constexpr ReadCommandId SetCommands = 478;
}  // namespace read_id

/// Number of ids a parameter group takes, and their offsets from its base.
inline constexpr int kParameterGroupIds = 7;
enum class ParameterField : int { Command = 0, DisplayName = 1, Current = 2, Min = 3, Max = 4, Default = 5, Help = 6 };

/// \return the table's rows in the order InitReadCommands registers them.
std::span<const ReadCommandEntry> ReadCommandTable();

/// \brief Inserts the eight names of parameter group \p group on \p base .. \p base + 6 into \p commands.
void AddParameterCommands(std::map<std::string, ReadCommandId>& commands, const std::string& group,
                          ReadCommandId base);

}  // namespace iqs::commandapi
