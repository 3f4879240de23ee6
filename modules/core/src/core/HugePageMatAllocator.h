// OpenCV matrix allocator that asks for transparent huge pages for large matrices.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "corvane/IPointCloud.h"

namespace iqs {

/// Matrices of at least 2 MiB get memory aligned to 2 MiB and advised for huge pages, so that filling a fresh
/// frame-sized matrix takes a few page faults instead of thousands; smaller ones are plain aligned memory. Freed
/// large blocks, and the point vectors of freed clouds, are kept for the next request of the same size, up to a
/// byte limit for both together (512 MiB; nothing under AddressSanitizer unless set); the memory of a new matrix is
/// never initialised.
/// Thread safety: one process-wide instance that outlives every matrix made with it; its cache of freed blocks
/// is guarded by a mutex of its own, which is never held while another lock is taken.
class HugePageMatAllocator : public cv::MatAllocator {
public:
    static const cv::MatAllocator* Get();

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override;
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
    void deallocate(cv::UMatData* data) const override;

    /// \brief Advises the whole 2 MiB pages within \p bytes at \p data (memory of the caller's, not yet written)
    /// for huge pages; nothing when there are none or the system refuses.
    static void AdviseHugePages(void* data, size_t bytes);

    /// \brief Faults in the pages of \p bytes at \p data (memory of the caller's, writable) on \p threads threads,
    /// so that the first writes into fresh memory do not fault one page at a time on one thread. The contents are
    /// not changed. Nothing when the system refuses.
    static void Prefault(void* data, size_t bytes, int threads);

    /// While a scope lives, large blocks that matrices made on its thread newly take from the system are faulted
    /// in on its thread count (see Prefault) before the matrix gets them. Scopes nest; the innermost counts.
    class PrefaultScope {
    public:
        explicit PrefaultScope(int threads);
        ~PrefaultScope();
        PrefaultScope(const PrefaultScope&) = delete;
        PrefaultScope& operator=(const PrefaultScope&) = delete;

    private:
        int previous_;
    };

    /// \brief A vector of \p count points, each \p value: a kept one when the cache holds one of that size (filled
    /// on \p threads threads, 1..100, when it is large), otherwise a new one (its memory faulted in on \p threads
    /// threads, then filled as std::vector fills, on the caller's).
    static std::vector<Point3d> TakePoints(size_t count, const Point3d& value, int threads);
    /// \brief Keeps \p points (at least 2 MiB of them) for TakePoints when they fit under the limit; otherwise they
    /// are freed. \p points is left empty either way.
    static void KeepPoints(std::vector<Point3d>&& points);

    /// What the cache keeps and what was taken fresh from the system.
    struct CacheStatistics {
        size_t keptBytes = 0;   ///< freed blocks and point vectors kept now
        size_t limitBytes = 0;  ///< the most kept at any time
        size_t freshBytes = 0;  ///< large blocks and point vectors newly taken from the system since the start
    };
    static CacheStatistics Statistics();
    /// \brief Sets the most the cache keeps, frees what it keeps beyond it (the oldest first) and returns the
    /// former limit.
    static size_t SetCacheLimit(size_t bytes);
};

}  // namespace iqs
