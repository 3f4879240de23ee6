// OpenCV matrix allocator that asks for transparent huge pages for large matrices.
#include "core/HugePageMatAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>
#include <sys/mman.h>

namespace iqs {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallAlignment = 64;
// Freed huge-page blocks kept for the next matrix of the same size: a run of the reconstruction needs the same
// frame-sized matrices every time, and fresh memory costs a page fault and the kernel's clearing of every page.
// Not under AddressSanitizer, which must see every block freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kCacheLimit = 0;
#else
constexpr size_t kCacheLimit = size_t{512} << 20;
#endif

size_t RoundedSize(size_t total) { return (total + kHugePage - 1) / kHugePage * kHugePage; }

// At most kCacheLimit bytes of freed blocks, by size.
class BlockCache {
public:
    static BlockCache& Get() {
        // Never destroyed: matrices may be freed after every other static object.
        static BlockCache* const cache = new BlockCache;
        return *cache;
    }

    void* Take(size_t size) {
        std::lock_guard lock(mutex_);
        for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
            if (block->first != size) continue;
            void* memory = block->second;
            blocks_.erase(std::next(block).base());
            bytes_ -= size;
            return memory;
        }
        return nullptr;
    }

    /// \return false when the block does not fit; the caller frees it.
    bool Keep(void* memory, size_t size) {
        std::lock_guard lock(mutex_);
        if (size > kCacheLimit - bytes_) return false;
        blocks_.emplace_back(size, memory);
        bytes_ += size;
        return true;
    }

private:
    std::mutex mutex_;  // guards blocks_ and bytes_; never held while another lock is taken
    std::vector<std::pair<size_t, void*>> blocks_;
    size_t bytes_ = 0;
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
        // Best effort: without huge-page support the advice is refused and ordinary pages are used.
        if (alignment == kHugePage) (void)::madvise(memory, rounded, MADV_HUGEPAGE);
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

}  // namespace iqs
