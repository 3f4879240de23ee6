// OpenCV matrix allocator that asks for transparent huge pages for large matrices.
#pragma once

#include <opencv2/core.hpp>

namespace iqs {

/// Matrices of at least 2 MiB get memory aligned to 2 MiB and advised for huge pages, so that filling a fresh
/// frame-sized matrix takes a few page faults instead of thousands; smaller ones are plain aligned memory. Freed
/// large blocks, up to 512 MiB in all, are kept for the next matrix of the same rounded size (not under
/// AddressSanitizer); the memory of a new matrix is never initialised.
/// Thread safety: one process-wide instance that outlives every matrix made with it; its cache of freed blocks
/// is guarded by a mutex of its own.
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
};

}  // namespace iqs
