// The process-wide handle registry of the Corvane_* API and the per-handle data and command locks.
#include "commandapi/ConnectionRegistry.h"

#include "commandapi/DeviceInterface.h"

namespace iqs::commandapi {

ConnectionRegistry& ConnectionRegistry::Get() {
    static ConnectionRegistry registry;
    return registry;
}

void ConnectionRegistry::Add(void* handle, std::shared_ptr<DeviceInterface> connection) {
    std::lock_guard lock(mutex_);
    connections_[handle] = std::move(connection);
}

std::shared_ptr<DeviceInterface> ConnectionRegistry::Find(void* handle) const {
    if (handle == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(handle);
    return found == connections_.end() ? nullptr : found->second;
}

bool ConnectionRegistry::Remove(void* handle, const DeviceInterface* connection) {
    std::shared_ptr<DeviceInterface> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(handle);
        if (found == connections_.end() || found->second.get() != connection) return false;
        removed = std::move(found->second);
        connections_.erase(found);
    }
    // The connection may go here, outside mutex_.
    return true;
}

bool ConnectionRegistry::Empty() const {
    std::lock_guard lock(mutex_);
    return connections_.empty();
}

std::mutex& ConnectionRegistry::DataLock(void* handle) {
    std::lock_guard lock(mutex_);
    return dataMutexes_[handle];
}

std::mutex& ConnectionRegistry::CommandLock(void* handle) {
    std::lock_guard lock(mutex_);
    return commandMutexes_[handle];
}

}  // namespace iqs::commandapi
