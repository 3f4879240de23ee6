// The bridge's copy of the sensor's descriptor: age, generations, refreshes and publications.
#include "DescriptorCache.h"

namespace pellwick {

DescriptorCache::DescriptorCache(std::function<std::uint32_t()> ticks, std::uint32_t maxAgeMs)
    : ticks_(std::move(ticks)), maxAgeMs_(maxAgeMs) {}

void DescriptorCache::markStale() {
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    std::uint64_t written = writtenGeneration_.load();
    while (written < generation && !writtenGeneration_.compare_exchange_weak(written, generation)) {
    }
}

void DescriptorCache::markChanged() { generation_.fetch_add(1); }

void DescriptorCache::renew() { readTime_ = ticks_(); }

bool DescriptorCache::due(std::uint64_t wanted) const {
    return static_cast<std::uint32_t>(ticks_() - readTime_.load()) > maxAgeMs_ || refreshedGeneration_.load() < wanted;
}

void DescriptorCache::refresh(const std::function<void()>& fetch) {
    // The writes answered before this read began; a write answered meanwhile is not this read's to show.
    const std::uint64_t wanted = generation_.load();
    if (!due(wanted)) return;
    std::lock_guard refresh(refreshMutex_);
    if (!due(wanted)) return;
    // Every write counted here had its command done before: the query the fetch makes sees it.
    const std::uint64_t generation = generation_.load();
    fetch();
    std::uint64_t refreshed = refreshedGeneration_.load();
    while (refreshed < generation && !refreshedGeneration_.compare_exchange_weak(refreshed, generation)) {
    }
}

std::unique_lock<std::mutex> DescriptorCache::lockPublication(const std::string& feature) {
    std::unique_lock lock(publishMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        call(&Hooks::publicationWaits, feature);
        lock.lock();
    }
    return lock;
}

void DescriptorCache::setHooks(Hooks hooks) {
    std::lock_guard lock(hooksMutex_);
    hooks_ = std::move(hooks);
}

void DescriptorCache::call(std::function<void(const std::string&)> Hooks::*hook, const std::string& feature) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lock(hooksMutex_);
        f = hooks_.*hook;
    }
    if (f) f(feature);
}

}  // namespace pellwick
