// OpenCV matrix allocator that asks for transparent huge pages for large matrices.
#include "core/HugePageMatAllocator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace iqs {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallAlignment = 64;
// Freed huge-page blocks and point vectors kept for the next request of the same size: a run of the reconstruction
// needs the same frame-sized buffers every time, and fresh memory costs a page fault and the kernel's clearing of
// every page. Not under AddressSanitizer unless a limit is set, for it must see every block freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kDefaultCacheLimit = 0;
#else
constexpr size_t kDefaultCacheLimit = size_t{512} << 20;
#endif

// The thread count on which fresh large blocks of this thread's matrices are faulted in; 0 or 1: not at all.
thread_local int tPrefaultThreads = 0;

size_t RoundedSize(size_t total) { return (total + kHugePage - 1) / kHugePage * kHugePage; }

// At most limit_ bytes of freed blocks and point vectors, oldest first.
class BlockCache {
public:
    static BlockCache& Get() {
        // Never destroyed: matrices and clouds may be freed after every other static object.
        static BlockCache* const cache = new BlockCache;
        return *cache;
    }

    void* Take(size_t size) {
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->block == nullptr || entry->bytes != size) continue;
            void* memory = entry->block;
            bytes_ -= size;
            entries_.erase(std::next(entry).base());
            return memory;
        }
        return nullptr;
    }

    /// Keeps the block, dropping the oldest entries it needs room for. \return false when it is larger than the
    /// limit; the caller frees it.
    bool Keep(void* memory, size_t size) {
        std::vector<Entry> evicted;
        {
            std::lock_guard lock(mutex_);
            if (!MakeRoom(size, evicted)) return false;
            entries_.push_back(Entry{size, memory, {}});
            bytes_ += size;
        }
        Free(evicted);
        return true;
    }

    /// An empty vector when none of \p count points is kept.
    std::vector<Point3d> TakePoints(size_t count) {
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->block != nullptr || entry->points.size() != count) continue;
            std::vector<Point3d> points = std::move(entry->points);
            bytes_ -= entry->bytes;
            entries_.erase(std::next(entry).base());
            return points;
        }
        return {};
    }

    /// Keeps the vector as Keep does. \return false when it is larger than the limit; it is then left to the caller.
    bool KeepPoints(std::vector<Point3d>& points) {
        const size_t size = points.capacity() * sizeof(Point3d);
        std::vector<Entry> evicted;
        {
            std::lock_guard lock(mutex_);
            if (!MakeRoom(size, evicted)) return false;
            entries_.push_back(Entry{size, nullptr, std::move(points)});
            bytes_ += size;
        }
        Free(evicted);
        return true;
    }

    size_t SetLimit(size_t limit) {
        std::vector<Entry> evicted;
        size_t former = 0;
        {
            std::lock_guard lock(mutex_);
            former = limit_;
            limit_ = limit;
            MakeRoom(0, evicted);
        }
        Free(evicted);
        return former;
    }

    std::pair<size_t, size_t> KeptAndLimit() {
        std::lock_guard lock(mutex_);
        return {bytes_, limit_};
    }

    void CountFresh(size_t bytes) { fresh_.fetch_add(bytes, std::memory_order_relaxed); }
    size_t Fresh() const { return fresh_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        size_t bytes;
        void* block;                  // a huge-page block, or null for a point vector
        std::vector<Point3d> points;  // empty for a block
    };

    // Moves the oldest entries into \p evicted until \p size more bytes fit; false when \p size exceeds the limit.
    // The caller holds mutex_, and frees \p evicted once it has released it.
    bool MakeRoom(size_t size, std::vector<Entry>& evicted) {
        if (size > limit_) return false;
        auto kept = entries_.begin();
        while (bytes_ > limit_ - size) bytes_ -= (kept++)->bytes;
        evicted.assign(std::make_move_iterator(entries_.begin()), std::make_move_iterator(kept));
        entries_.erase(entries_.begin(), kept);
        return true;
    }

    static void Free(std::vector<Entry>& evicted) {
        for (Entry& entry : evicted) std::free(entry.block);  // the vectors free themselves
    }

    std::mutex mutex_;  // guards entries_, bytes_ and limit_; never held while another lock is taken
    std::vector<Entry> entries_;
    size_t bytes_ = 0;
    size_t limit_ = kDefaultCacheLimit;
    std::atomic<size_t> fresh_{0};
};

}  // namespace

const cv::MatAllocator* HugePageMatAllocator::Get() {
    // Never destroyed: matrices made with it may outlive every other static object.
    static const HugePageMatAllocator* const allocator = new HugePageMatAllocator;
    return allocator;
}

// The layout rules of OpenCV's own allocator: steps from the element size outwards unless given with the data.
cv::UMatData* HugePageMatAllocator::allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                                             cv::AccessFlag, cv::UMatUsageFlags) const {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
        if (step != nullptr) {
            if (data != nullptr && step[i] != cv::Mat::AUTO_STEP) total = step[i];
            else step[i] = total;
        }
        total *= static_cast<size_t>(sizes[i]);
    }
    auto* memory = static_cast<uchar*>(data);
    if (memory == nullptr && total >= kHugePage)
        memory = static_cast<uchar*>(BlockCache::Get().Take(RoundedSize(total)));
    if (memory == nullptr) {
        const size_t alignment = total >= kHugePage ? kHugePage : kSmallAlignment;
        const size_t rounded = (total + alignment - 1) / alignment * alignment;
        memory = static_cast<uchar*>(std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded));
        if (memory == nullptr) throw std::bad_alloc();
        if (alignment == kHugePage) {
            // Best effort: without huge-page support the advice is refused and ordinary pages are used.
            (void)::madvise(memory, rounded, MADV_HUGEPAGE);
            if (tPrefaultThreads > 1) Prefault(memory, rounded, tPrefaultThreads);
            BlockCache::Get().CountFresh(rounded);
        }
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = memory;
    u->size = total;
    if (data != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
}

bool HugePageMatAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const {
    return data != nullptr;
}

void HugePageMatAllocator::deallocate(cv::UMatData* data) const {
    if (data == nullptr) return;
    if (!(data->flags & cv::UMatData::USER_ALLOCATED)) {
        const bool kept = data->size >= kHugePage && BlockCache::Get().Keep(data->origdata, RoundedSize(data->size));
        if (!kept) std::free(data->origdata);
    }
    delete data;
}

void HugePageMatAllocator::AdviseHugePages(void* data, size_t bytes) {
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = (start + bytes) / kHugePage * kHugePage;
    if (data == nullptr || end <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void HugePageMatAllocator::Prefault(void* data, size_t bytes, int threads) {
    if (data == nullptr || bytes == 0) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Whole pages around the range: faulting a page in does not change what it holds.
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes + page - 1) / page * page;
    threads = std::clamp(threads, 1, 100);
    // Chunks of whole huge pages, a few per thread so that a slow one does not hold the rest up.
    const uintptr_t wanted = (end - first) / (uintptr_t(threads) * 4);
    const uintptr_t chunk = std::max<uintptr_t>(kHugePage, (wanted + kHugePage - 1) / kHugePage * kHugePage);
    const int64_t chunks = static_cast<int64_t>((end - first + chunk - 1) / chunk);
    const int team = static_cast<int>(std::min<int64_t>(threads, chunks));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t i = 0; i < chunks; ++i) {
        const uintptr_t from = first + uintptr_t(i) * chunk;
        const uintptr_t to = std::min(end, from + chunk);
        // Best effort: an older kernel refuses, and the pages then fault in when first written.
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
}

HugePageMatAllocator::PrefaultScope::PrefaultScope(int threads) : previous_(tPrefaultThreads) {
    tPrefaultThreads = threads;
}

HugePageMatAllocator::PrefaultScope::~PrefaultScope() { tPrefaultThreads = previous_; }

std::vector<Point3d> HugePageMatAllocator::TakePoints(size_t count, const Point3d& value, int threads) {
    threads = std::clamp(threads, 1, 100);
    std::vector<Point3d> points = BlockCache::Get().TakePoints(count);
    if (points.size() == count && count > 0) {
        Point3d* const data = points.data();
        const auto total = static_cast<int64_t>(count);
        const int team = total * int64_t{sizeof(Point3d)} >= int64_t{kHugePage} ? threads : 1;
#pragma omp parallel for schedule(static) num_threads(team)
        for (int64_t i = 0; i < total; ++i) data[i] = value;
        return points;
    }
    // Huge pages where the system offers them, faulted in on the given threads before the (serial) filling.
    points.reserve(count);
    const size_t bytes = count * sizeof(Point3d);
    AdviseHugePages(points.data(), bytes);
    if (threads > 1) Prefault(points.data(), bytes, threads);
    if (bytes >= kHugePage) BlockCache::Get().CountFresh(bytes);
    points.assign(count, value);
    return points;
}

void HugePageMatAllocator::KeepPoints(std::vector<Point3d>&& points) {
    std::vector<Point3d> kept = std::move(points);
    points.clear();
    if (kept.capacity() * sizeof(Point3d) < kHugePage) return;
    // A vector of the size its capacity allows: TakePoints hands it out by its size.
    if (kept.size() != kept.capacity()) return;
    (void)BlockCache::Get().KeepPoints(kept);
}

HugePageMatAllocator::CacheStatistics HugePageMatAllocator::Statistics() {
    const auto [kept, limit] = BlockCache::Get().KeptAndLimit();
    return CacheStatistics{kept, limit, BlockCache::Get().Fresh()};
}

size_t HugePageMatAllocator::SetCacheLimit(size_t bytes) { return BlockCache::Get().SetLimit(bytes); }

}  // namespace iqs
