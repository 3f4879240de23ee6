// The process-wide handle registry of the Corvane_* API and the per-handle data and command locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace iqs::commandapi {

class DeviceInterface;

/// Maps each connection handle to its DeviceInterface and each handle value to its two locks. Lock entries are
/// made on first use of a handle value and never removed, so a reference to one stays valid.
/// Thread safety: any member from any thread. mutex_ guards the three maps and is never held while a connection
/// operation runs. lifecycleMutex_ serialises connect and disconnect with the factory's disposal; lock order: a
/// handle's data or command lock, then lifecycleMutex_, then mutex_.
class ConnectionRegistry {
public:
    static ConnectionRegistry& Get();

    /// \brief Enters \p connection under \p handle, replacing an entry left by a connection whose device was lost.
    void Add(void* handle, std::shared_ptr<DeviceInterface> connection);
    /// \return the connection of \p handle; empty for null or unregistered handles. Never adds an entry.
    std::shared_ptr<DeviceInterface> Find(void* handle) const;
    /// \brief Removes the entry of \p handle when it is \p connection: a later connection that got the same handle
    /// value keeps its entry. The connection lives on while a task still holds it.
    /// \return whether the entry was removed.
    bool Remove(void* handle, const DeviceInterface* connection);
    bool Empty() const;

    /// \return the data lock, respectively the command lock, of the handle value \p handle (null included).
    std::mutex& DataLock(void* handle);
    std::mutex& CommandLock(void* handle);

    /// Held by a connect from start to end, by a disconnect while it releases the device, removes its entry and
    /// disposes of the factory, and by the handle-free query and the image-stack dump that use the factory.
    std::mutex& LifecycleLock() { return lifecycleMutex_; }

private:
    ConnectionRegistry() = default;

    std::mutex lifecycleMutex_;
    mutable std::mutex mutex_;  // guards the three maps below
    std::map<void*, std::shared_ptr<DeviceInterface>> connections_;
    std::map<void*, std::mutex> dataMutexes_;
    std::map<void*, std::mutex> commandMutexes_;
};

}  // namespace iqs::commandapi
