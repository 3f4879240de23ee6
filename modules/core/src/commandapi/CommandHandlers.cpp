// Handlers of the WriteData and ReadData commands, registered by id by the file of each command group.
#include "commandapi/CommandHandlers.h"

namespace iqs::commandapi {

CommandHandlers& CommandHandlers::Get() {
    static CommandHandlers handlers;
    return handlers;
}

bool CommandHandlers::AddWrite(WriteCommandId id, WriteHandler handler) {
    std::lock_guard lock(mutex_);
    return write_.emplace(id, handler).second;
}

bool CommandHandlers::AddRead(ReadCommandId id, ReadHandler handler) {
    std::lock_guard lock(mutex_);
    return read_.emplace(id, handler).second;
}

WriteHandler CommandHandlers::FindWrite(WriteCommandId id) const {
    std::lock_guard lock(mutex_);
    const auto found = write_.find(id);
    return found == write_.end() ? nullptr : found->second;
}

ReadHandler CommandHandlers::FindRead(ReadCommandId id) const {
    std::lock_guard lock(mutex_);
    const auto found = read_.find(id);
    return found == read_.end() ? nullptr : found->second;
}

std::map<WriteCommandId, WriteHandler> CommandHandlers::WriteHandlers() const {
    std::lock_guard lock(mutex_);
    return write_;
}

std::map<ReadCommandId, ReadHandler> CommandHandlers::ReadHandlers() const {
    std::lock_guard lock(mutex_);
    return read_;
}

WriteHandlerRegistration::WriteHandlerRegistration(std::initializer_list<WriteCommandId> ids, WriteHandler handler) {
    for (const WriteCommandId id : ids) CommandHandlers::Get().AddWrite(id, handler);
}

ReadHandlerRegistration::ReadHandlerRegistration(std::initializer_list<ReadCommandId> ids, ReadHandler handler) {
    for (const ReadCommandId id : ids) CommandHandlers::Get().AddRead(id, handler);
}

}  // namespace iqs::commandapi
