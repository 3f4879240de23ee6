// Registry of the object API's handles: each handle owns its object, typed lookups refuse other families.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "corvane/Instance.h"
#include "objectapi/ObjectApiFailure.h"

namespace iqs::objectapi {

/// \brief Maps each handle (the address of the interface the creating operation returned) to the registry's
/// owning reference, plus the objects that must outlive it (a grabber's frame listener).
/// Thread safety: none; the object API's apiMutex guards it.
class HandleRegistry {
public:
    /// \brief One registered object and what it keeps alive.
    struct Entry {
        std::shared_ptr<Instance> object;
        std::vector<std::shared_ptr<Instance>> keptAlive;
        /// \brief Releases the object before what it keeps alive.
        void release() {
            object.reset();
            keptAlive.clear();
        }
    };

    /// \return the object under \p handle as \p T. Throws ObjectApiFailure 102 for an unregistered handle or an
    /// object of another family.
    template <typename T>
    std::shared_ptr<T> get(void* handle) const {
        const auto found = entries_.find(handle);
        if (found == entries_.end()) throw ObjectApiFailure::objectNotFound();
        auto typed = std::dynamic_pointer_cast<T>(found->second.object);
        if (!typed) throw ObjectApiFailure::objectNotFound();
        return typed;
    }

    /// \brief Registers \p object under its own address (an existing entry of that address keeps what it keeps
    /// alive and gets the new reference). Throws ObjectApiFailure 101 "Core returned NULL pointer" for an empty one.
    /// \return the handle.
    template <typename T>
    void* add(const std::shared_ptr<T>& object) {
        if (!object) throw ObjectApiFailure::nullResult();
        void* const handle = static_cast<void*>(object.get());
        entries_[handle].object = std::static_pointer_cast<Instance>(object);
        return handle;
    }

    /// \return the entry of \p handle, or null.
    const Entry* find(void* handle) const {
        const auto found = entries_.find(handle);
        return found == entries_.end() ? nullptr : &found->second;
    }

    /// \brief Whether \p handle is registered.
    bool contains(void* handle) const { return entries_.count(handle) != 0; }

    /// \brief Keeps \p dependent alive as long as the entry of \p handle (beside what it keeps already).
    /// Throws ObjectApiFailure 102 for an unregistered handle.
    void keepAlive(void* handle, std::shared_ptr<Instance> dependent);

    /// \brief Drops, from what the entry of \p handle keeps alive, every object for which \p drop answers true.
    /// Throws ObjectApiFailure 102 for an unregistered handle. \return the dropped references (the caller releases
    /// them).
    template <typename Drop>
    std::vector<std::shared_ptr<Instance>> dropKeptAlive(void* handle, Drop&& drop) {
        const auto found = entries_.find(handle);
        if (found == entries_.end()) throw ObjectApiFailure::objectNotFound();
        auto& kept = found->second.keptAlive;
        std::vector<std::shared_ptr<Instance>> dropped;
        for (auto it = kept.begin(); it != kept.end();) {
            if (drop(*it)) {
                dropped.push_back(std::move(*it));
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
        return dropped;
    }

    /// \brief Removes the entry of \p handle and returns it unreleased. Throws ObjectApiFailure 102.
    Entry take(void* handle);

    /// \brief Removes every entry; those whose object is a \p T come first in the result.
    template <typename T>
    std::vector<Entry> takeAllOf() {
        std::vector<Entry> taken;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (std::dynamic_pointer_cast<T>(it->second.object)) {
                taken.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    /// \brief Removes every entry.
    std::vector<Entry> takeAll();

    std::size_t size() const { return entries_.size(); }

private:
    std::map<void*, Entry> entries_;
};

}  // namespace iqs::objectapi
