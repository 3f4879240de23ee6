// SOR's row kernels: along a row of a band, each point's window sums of distances and the smoothing's window
// medians, as portable loops and as AVX2 kernels that give the same values.
#pragma once

#include <cstdint>

namespace iqs::filters {

/// \brief The points SOR reads, one array per coordinate (a copy taken when the filter starts).
struct SorReadPoints {
    const float* x = nullptr;
    const float* y = nullptr;
    const float* z = nullptr;
    const float* depths = nullptr;  ///< for the smoothing: z where it is above 0, NaN elsewhere
};

/// \brief Which code computes SOR's window sums and medians: the portable loops or the AVX2 kernels, which give
/// the same values.
enum class SorPath { kScalar, kAvx2 };

/// The AVX2 kernels where the processor has them, else the portable loops.
SorPath SorFastestPath();

/// \brief SOR's window sums for the columns first .. first + columns - 1 of \p row: per column c, over the window
/// rows top..bottom and columns c - half .. c + half (row-major order), the sum and the count of the distances
/// (in doubles) above 0 from the pixel to the window points that are present (z above 0), and the count of those.
/// The portable loops; the AVX2 path of SOR2ThreadFunc gives the same sums.
void SorRowDistances(const SorReadPoints& in, int64_t width, int64_t row, int64_t top, int64_t bottom, int64_t half,
                     int64_t first, int64_t columns, double* total, double* counted, double* present);

/// \brief SOR's smoothing medians along a row: per column c of first .. first + columns - 1, the element of rank
/// held / 2 (from 0) of the ascending depths above 0 of the window rows top..bottom, columns c - half .. c + half
/// (held of them), 0 where there are none. \p depths: depths above 0 as they are, NaN for every other point (the
/// scalar path also takes any value not above 0). \p medians holds a guess per column on entry (any number; the
/// nearer the median, the faster the AVX2 path) and the medians on return; \p window has room for one window.
void SorRowMedians(const float* depths, int64_t width, int64_t top, int64_t bottom, int64_t half, int64_t first,
                   int64_t columns, float* medians, float* window, SorPath path);

/// Columns per strip of StripDistancesAvx2: the stored distances of a strip (SorRingSize) stay in the
/// second-level cache.
int64_t SorStripWidth(int64_t columns, int64_t half);

/// Doubles of the stored distances: per target row slot (half + 1 of them), row distance k (1..half) and column
/// offset (-half..half), the strip's columns with half columns of margin on either side; then the distances within
/// the current row, per column offset 1..half.
int64_t SorRingSize(int64_t strip, int64_t half);

#if defined(__x86_64__)
#define CORVANE_SOR_AVX2 1

/// The window sums of SorRowDistances for the strip columns c0 .. c1 - 1 (at least 4) of \p row, four pixels at a
/// time (the last block overlaps the one before it when needed), computing each distance once: a pixel's distances
/// to the rows below it are stored in \p ring by the pixel they reach, which reads them back as its distances to
/// the rows above when its row comes, and its distances to the points on its right within the row are read back
/// the same way by those (the distance from q to p has the same bits as the one from p to q). Distances whose other
/// end lies before \p bandFirst or outside the strip are computed. The rows of a strip run from bandFirst in order
/// through the same ring. Sums go to total[c - c0] etc., added in the window's row-major order as there.
__attribute__((target("avx2"))) void StripDistancesAvx2(const SorReadPoints& in, int64_t width, int64_t row,
                                                        int64_t top, int64_t bottom, int64_t half, int64_t bandFirst,
                                                        int64_t c0, int64_t c1, double* ring, double* total,
                                                        double* counted, double* present);
#endif

}  // namespace iqs::filters
