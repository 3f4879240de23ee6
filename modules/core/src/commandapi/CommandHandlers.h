// Handlers of the WriteData and ReadData commands, registered by id by the file of each command group.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

#include "commandapi/ReadCommandTable.h"
#include "commandapi/WriteCommandTable.h"

namespace iqs::commandapi {

class DeviceInterface;

/// Runs one WriteData command of a connection with its value text. \return its CommandApiResult.
using WriteHandler = int (*)(DeviceInterface& connection, WriteCommandId id, const std::string& value);
/// Answers one ReadData query of a connection into \p answer (empty on entry). \return its CommandApiResult.
using ReadHandler = int (*)(DeviceInterface& connection, ReadCommandId id, std::string& answer);

/// The process-wide handler tables. A command group registers its ids once at load time with a
/// WriteHandlerRegistration or ReadHandlerRegistration at namespace scope in its own file; the dispatchers look ids
/// up here.
/// Thread safety: registration during library load; lookups from any thread afterwards (mutex_ guards both).
class CommandHandlers {
public:
    static CommandHandlers& Get();

    /// \brief Registers \p handler for \p id. \return false (nothing changed) when the id has a handler already.
    bool AddWrite(WriteCommandId id, WriteHandler handler);
    bool AddRead(ReadCommandId id, ReadHandler handler);
    /// \return the handler of \p id, or null.
    WriteHandler FindWrite(WriteCommandId id) const;
    ReadHandler FindRead(ReadCommandId id) const;
    /// \return every registered id with its handler.
    std::map<WriteCommandId, WriteHandler> WriteHandlers() const;
    std::map<ReadCommandId, ReadHandler> ReadHandlers() const;

private:
    CommandHandlers() = default;

    mutable std::mutex mutex_;  // leaf; guards both maps
    std::map<WriteCommandId, WriteHandler> write_;
    std::map<ReadCommandId, ReadHandler> read_;
};

/// Registers one write handler for several ids when constructed (at namespace scope of a command group's file).
struct WriteHandlerRegistration {
    WriteHandlerRegistration(std::initializer_list<WriteCommandId> ids, WriteHandler handler);
};

/// Registers one read handler for several ids when constructed.
struct ReadHandlerRegistration {
    ReadHandlerRegistration(std::initializer_list<ReadCommandId> ids, ReadHandler handler);
};

}  // namespace iqs::commandapi
