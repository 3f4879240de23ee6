// The bridge's copy of the sensor's descriptor: when it is due again, its refreshes, and the publication of the values
// reads take from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace pellwick {

/// \brief Keeps what the descriptor copy is worth: the writes the sensor took since and the changes it made by itself
/// (counted as generations), the last refresh's generation and the time of the last successful parse. A read
/// refreshes when the copy is older than its age limit or a write or change counted before the read began is not in
/// it yet; refreshes run one at a time, so one begun before a write stores before one begun after it, and the
/// generation refreshed never goes back. A read takes its feature's value and publishes it as one publication, ordered
/// with the announcements of the stream's parts: what was taken before a change is never published after what was
/// taken since.
/// Thread safety: every member from any thread. Lock order: refreshMutex_, then publishMutex_; hooksMutex_ is a leaf.
class DescriptorCache {
public:
    /// Calls that let a test hold a read at each step of its publication; each runs on the reading thread.
    struct Hooks {
        /// A publication found another under way and is about to wait for it.
        std::function<void(const std::string& feature)> publicationWaits;
        /// The value was taken and is not published yet; the publication lock is held.
        std::function<void(const std::string& feature)> taken;
        /// The value was published and the lock released; the read is not answered yet.
        std::function<void(const std::string& feature)> published;
    };

    /// \p ticks is the millisecond tick count; a copy older than \p maxAgeMs is due again.
    DescriptorCache(std::function<std::uint32_t()> ticks, std::uint32_t maxAgeMs);
    DescriptorCache(const DescriptorCache&) = delete;
    DescriptorCache& operator=(const DescriptorCache&) = delete;

    /// After a write the sensor took that changes what a read answers: every refresh that begins once this has
    /// returned fetches after the write, and every read that begins then answers from such a refresh.
    void markStale();
    /// As markStale, for values the sensor changed by itself, without a write: holdsWrites is left as it was.
    void markChanged();
    /// The copy was just parsed: its age counts from now.
    void renew();
    /// When due, runs \p fetch (query, parse and store), one at a time; a read that finds a refresh under way waits
    /// for it and then needs its own only when that one began before a write it must show. A failed fetch counts as
    /// a refresh too: the old values stay until the age limit asks again.
    void refresh(const std::function<void()>& fetch);

    /// Holds the publications off until the returned lock is released (announcements of the stream's parts).
    std::unique_lock<std::mutex> lockPublication(const std::string& feature = {});
    /// Takes a value and publishes it as one publication. \return the value.
    template <class Take, class Publish>
    auto publish(const std::string& feature, Take take, Publish publishValue) {
        auto lock = lockPublication(feature);
        auto value = take();
        call(&Hooks::taken, feature);
        publishValue(value);
        lock.unlock();
        call(&Hooks::published, feature);
        return value;
    }

    /// A write or a change the sensor made by itself marked the copy stale, and no refresh has begun since.
    bool stale() const { return refreshedGeneration_.load() < generation_.load(); }
    /// The latest refresh to finish began after every write marked so far: the copy holds what they changed.
    bool holdsWrites() const { return refreshedGeneration_.load() >= writtenGeneration_.load(); }
    /// The writes and changes counted so far.
    std::uint64_t generation() const { return generation_.load(); }
    /// The generation at which the latest refresh to finish began (never goes back).
    std::uint64_t refreshedGeneration() const { return refreshedGeneration_.load(); }
    /// Tick count of the last successful parse.
    std::uint32_t readTime() const { return readTime_.load(); }

    void setHooks(Hooks hooks);

private:
    bool due(std::uint64_t wanted) const;
    void call(std::function<void(const std::string&)> Hooks::*hook, const std::string& feature);

    const std::function<std::uint32_t()> ticks_;
    const std::uint32_t maxAgeMs_;
    std::atomic<std::uint64_t> generation_{0};
    /// The generation of the latest write marked.
    std::atomic<std::uint64_t> writtenGeneration_{0};
    std::atomic<std::uint64_t> refreshedGeneration_{0};
    std::atomic<std::uint32_t> readTime_{0};
    /// Serialises the refreshes (query, parse, store).
    std::mutex refreshMutex_;
    /// Held from a read's take to its publication, and while the parts change and are announced.
    std::mutex publishMutex_;
    std::mutex hooksMutex_;  // guards hooks_
    Hooks hooks_;
};

}  // namespace pellwick
