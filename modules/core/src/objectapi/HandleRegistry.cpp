// Registry of the object API's handles.
#include "objectapi/HandleRegistry.h"

#include <utility>

namespace iqs::objectapi {

void HandleRegistry::keepAlive(void* handle, std::shared_ptr<Instance> dependent) {
    const auto found = entries_.find(handle);
    if (found == entries_.end()) throw ObjectApiFailure::objectNotFound();
    auto& kept = found->second.keptAlive;
    for (const auto& held : kept)
        if (held == dependent) return;
    kept.push_back(std::move(dependent));
}

HandleRegistry::Entry HandleRegistry::take(void* handle) {
    const auto found = entries_.find(handle);
    if (found == entries_.end()) throw ObjectApiFailure::objectNotFound();
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

std::vector<HandleRegistry::Entry> HandleRegistry::takeAll() {
    std::vector<Entry> taken;
    taken.reserve(entries_.size());
    for (auto& [handle, entry] : entries_) taken.push_back(std::move(entry));
    entries_.clear();
    return taken;
}

}  // namespace iqs::objectapi
