// SOR's row kernels: window sums of distances and window medians along a row, portable and AVX2.
#include "reconstruction/SorRowKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Hot loops get a second, AVX2 version, chosen when the library loads (not under ThreadSanitizer, whose
// instrumented version chooser would run before its runtime is ready).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

namespace iqs::filters {

namespace {

// For n points p and the n points q of one window offset: the distance of each pair (in doubles) is added to
// total and counted when q is present (z above 0) and the distance is above 0 (so the point itself never
// counts); present counts the q that are present. Compiled for AVX2 as well where the processor has it.
CORVANE_VECTOR_CLONES
void AccumulateDistances(const float* px, const float* py, const float* pz, const float* qx, const float* qy,
                         const float* qz, int64_t n, double* __restrict total, double* __restrict counted,
                         double* __restrict present) {
#pragma omp simd
    for (int64_t k = 0; k < n; ++k) {
        const bool there = qz[k] > 0.0f;
        const double dx = double{qx[k]} - double{px[k]};
        const double dy = double{qy[k]} - double{py[k]};
        const double dz = double{qz[k]} - double{pz[k]};
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        const bool use = there & (distance > 0.0);
        total[k] += use ? distance : 0.0;
        counted[k] += use ? 1.0 : 0.0;
        present[k] += there ? 1.0 : 0.0;
    }
}

// Replaces one element equal to \p leaving (held when above 0) by \p entering (kept only when above 0) in the
// ascending \p values[0, count): one counting pass finds both places, and only the elements between them move.
// The array stays the ascending list of the same multiset that erasing and inserting give (equal depths are equal
// floats).
[[gnu::always_inline]] inline void ReplaceSorted(float* values, int64_t& count, float leaving, float entering) {
    const bool out = leaving > 0.0f;
    const bool in = entering > 0.0f;
    if (!out && !in) return;
    int32_t below = 0;     // elements below leaving: the place of its first copy
    int32_t notAbove = 0;  // elements not above entering
#pragma omp simd reduction(+ : below, notAbove)
    for (int64_t j = 0; j < count; ++j) {
        below += values[j] < leaving ? 1 : 0;
        notAbove += values[j] <= entering ? 1 : 0;
    }
    float* const v = values;
    if (out && in) {
        if (entering >= leaving) {
            const int32_t place = notAbove - 1;
            std::memmove(v + below, v + below + 1, static_cast<size_t>(place - below) * sizeof(float));
            v[place] = entering;
        } else {
            std::memmove(v + notAbove + 1, v + notAbove, static_cast<size_t>(below - notAbove) * sizeof(float));
            v[notAbove] = entering;
        }
    } else if (in) {
        std::memmove(v + notAbove + 1, v + notAbove, static_cast<size_t>(count - notAbove) * sizeof(float));
        v[notAbove] = entering;
        ++count;
    } else {
        std::memmove(v + below, v + below + 1, static_cast<size_t>(count - below - 1) * sizeof(float));
        --count;
    }
}

// The smoothing's window medians along one row: for the columns first .. first + columns - 1, the middle element
// (index held / 2) of the ascending depths above 0 of the window (rows top..bottom, columns c - half .. c + half),
// 0 where the window holds none. The depths are kept sorted while the window slides: one column leaves and one
// enters per step. \p depths has room for a whole window.
CORVANE_VECTOR_CLONES
void RowMedians(const float* z, int64_t width, int64_t top, int64_t bottom, int64_t half, int64_t first,
                int64_t columns, float* depths, float* medians) {
    int64_t held = 0;
    for (int64_t wr = top; wr <= bottom; ++wr) {
        const float* row = z + wr * width;
        for (int64_t wc = first - half; wc < first + half; ++wc)
            if (row[wc] > 0.0f) depths[held++] = row[wc];
    }
    std::sort(depths, depths + held);
    for (int64_t k = 0; k < columns; ++k) {
        const int64_t c = first + k;
        // The column c - half - 1 leaves (none before the first step), the column c + half enters.
        for (int64_t wr = top; wr <= bottom; ++wr) {
            const float* row = z + wr * width;
            ReplaceSorted(depths, held, k > 0 ? row[c - half - 1] : 0.0f, row[c + half]);
        }
        medians[k] = held > 0 ? depths[held / 2] : 0.0f;
    }
}

#ifdef CORVANE_SOR_AVX2
// Window depths taken into the smoothing's selection per pass: the kSorPicks smallest above the guess and the
// kSorPicks largest below it.
constexpr int kSorPicks = 4;

// The smoothing's window medians along a row for eight neighbouring pixels at a time (one per lane), by counting
// instead of sorting: a pass over the window counts, per lane, the depths below and above a guess and keeps the
// kSorPicks nearest depths on either side of it (duplicates kept). The median (rank held / 2 of the ascending
// depths) is the guess when the counts bracket that rank, one of the kept depths when it lies within kSorPicks
// ranks of the guess, and otherwise the farthest kept depth on its side becomes the next guess. Depths are
// compared as floats; NaN marks the points outside the selection (it is neither below nor above any guess).
// Columns as RowMedians; at least 8 of them. \p medians holds a guess per column on entry.
__attribute__((target("avx2"))) void RowMediansAvx2(const float* depths, int64_t width, int64_t top,
                                                    int64_t bottom, int64_t half, int64_t first, int64_t columns,
                                                    float* medians) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 highest = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const __m256i none = _mm256_setzero_si256();
    const __m256i minusOne = _mm256_set1_epi32(-1);
    const int64_t side = 2 * half + 1;
    for (int64_t k = 0; k < columns; k += 8) {
        const int64_t block = std::min(k, columns - 8);
        const float* corner = depths + top * width + first + block - half;  // lane 0's window, top left
        // Depths in each lane's window (comparisons with NaN are false).
        __m256i held = none;
        for (int64_t wr = 0; wr <= bottom - top; ++wr)
            for (int64_t dc = 0; dc < side; ++dc)
                held = _mm256_sub_epi32(
                    held, _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(corner + wr * width + dc), zero,
                                                            _CMP_GT_OQ)));
        const __m256i rank = _mm256_srli_epi32(held, 1);
        // A NaN guess (none compares with it) becomes 0, below every depth.
        const __m256 guess = _mm256_loadu_ps(medians + block);
        __m256 m = _mm256_and_ps(guess, _mm256_cmp_ps(guess, guess, _CMP_ORD_Q));
        __m256 result = zero;  // 0 where the window holds no depth
        __m256i open = _mm256_xor_si256(_mm256_cmpeq_epi32(held, none), minusOne);
        while (!_mm256_testz_si256(open, open)) {
            __m256i below = none;
            __m256i above = none;
            __m256 a0 = highest, a1 = highest, a2 = highest, a3 = highest;  // ascending, above m
            __m256 b0 = lowest, b1 = lowest, b2 = lowest, b3 = lowest;      // descending, below m
            for (int64_t wr = 0; wr <= bottom - top; ++wr) {
                const float* line = corner + wr * width;
                for (int64_t dc = 0; dc < side; ++dc) {
                    const __m256 x = _mm256_loadu_ps(line + dc);
                    const __m256 less = _mm256_cmp_ps(x, m, _CMP_LT_OQ);
                    const __m256 greater = _mm256_cmp_ps(x, m, _CMP_GT_OQ);
                    below = _mm256_sub_epi32(below, _mm256_castps_si256(less));
                    above = _mm256_sub_epi32(above, _mm256_castps_si256(greater));
                    // Sorted insertion into four registers, the farthest first (each step reads the old
                    // value of the register before it).
                    const __m256 up = _mm256_blendv_ps(highest, x, greater);
                    a3 = _mm256_min_ps(a3, _mm256_max_ps(a2, up));
                    a2 = _mm256_min_ps(a2, _mm256_max_ps(a1, up));
                    a1 = _mm256_min_ps(a1, _mm256_max_ps(a0, up));
                    a0 = _mm256_min_ps(a0, up);
                    const __m256 down = _mm256_blendv_ps(lowest, x, less);
                    b3 = _mm256_max_ps(b3, _mm256_min_ps(b2, down));
                    b2 = _mm256_max_ps(b2, _mm256_min_ps(b1, down));
                    b1 = _mm256_max_ps(b1, _mm256_min_ps(b0, down));
                    b0 = _mm256_max_ps(b0, down);
                }
            }
            // Ranks (counting from 0) of the ascending depths: [0, below) lie below m, [held - above, held) above.
            const __m256i notAbove = _mm256_sub_epi32(held, above);
            const __m256i isAbove = _mm256_cmpgt_epi32(_mm256_add_epi32(rank, _mm256_set1_epi32(1)), notAbove);
            const __m256i isBelow = _mm256_cmpgt_epi32(below, rank);
            // Within the kept depths: the rank's distance from the nearest kept depth on its side.
            const __m256i upStep = _mm256_sub_epi32(rank, notAbove);
            const __m256i downStep = _mm256_sub_epi32(_mm256_sub_epi32(below, _mm256_set1_epi32(1)), rank);
            const __m256i step = _mm256_blendv_epi8(downStep, upStep, isAbove);
            const __m256 step1 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(step, _mm256_set1_epi32(1)));
            const __m256 step2 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(step, _mm256_set1_epi32(2)));
            const __m256 step3 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(step, _mm256_set1_epi32(3)));
            const __m256 isAboveF = _mm256_castsi256_ps(isAbove);
            __m256 picked = _mm256_blendv_ps(b0, a0, isAboveF);
            picked = _mm256_blendv_ps(picked, _mm256_blendv_ps(b1, a1, isAboveF), step1);
            picked = _mm256_blendv_ps(picked, _mm256_blendv_ps(b2, a2, isAboveF), step2);
            picked = _mm256_blendv_ps(picked, _mm256_blendv_ps(b3, a3, isAboveF), step3);
            const __m256i outside = _mm256_or_si256(isAbove, isBelow);
            const __m256 value = _mm256_blendv_ps(m, picked, _mm256_castsi256_ps(outside));
            // Found: bracketed by the counts, or within the kept depths.
            const __m256i near = _mm256_cmpgt_epi32(_mm256_set1_epi32(kSorPicks), step);
            const __m256i found = _mm256_and_si256(open, _mm256_or_si256(_mm256_xor_si256(outside, minusOne), near));
            result = _mm256_blendv_ps(result, value, _mm256_castsi256_ps(found));
            open = _mm256_andnot_si256(found, open);
            m = _mm256_blendv_ps(b3, a3, isAboveF);
        }
        _mm256_storeu_ps(medians + block, result);
    }
}

// The distance of four pixels p to four window points q (lanes side by side), in doubles.
__attribute__((target("avx2"), always_inline)) inline __m256d PairDistances(__m256d px, __m256d py, __m256d pz,
                                                                             const float* qx, const float* qy,
                                                                             __m256d z) {
    const __m256d dx = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(qx)), px);
    const __m256d dy = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(qy)), py);
    const __m256d dz = _mm256_sub_pd(z, pz);
    return _mm256_sqrt_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
}

// One window point for four pixels: the sums of SorRowDistances, the counts as 64-bit integers (a true mask is
// -1).
__attribute__((target("avx2"), always_inline)) inline void AddPair(__m256d distance, __m256d z, __m256d& sum,
                                                                    __m256i& used, __m256i& there) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d isThere = _mm256_cmp_pd(z, zero, _CMP_GT_OQ);
    const __m256d use = _mm256_and_pd(isThere, _mm256_cmp_pd(distance, zero, _CMP_GT_OQ));
    sum = _mm256_add_pd(sum, _mm256_and_pd(use, distance));
    used = _mm256_sub_epi64(used, _mm256_castpd_si256(use));
    there = _mm256_sub_epi64(there, _mm256_castpd_si256(isThere));
}

// Counts below 2^52 as doubles (exactly): their bits under the exponent of 2^52, less 2^52.
__attribute__((target("avx2"), always_inline)) inline __m256d CountsAsDoubles(__m256i counts) {
    const __m256d shift = _mm256_set1_pd(4503599627370496.0);  // 2^52
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(counts, _mm256_castpd_si256(shift))), shift);
}
#endif

}  // namespace

int64_t SorStripWidth(int64_t columns, int64_t half) {
    constexpr int64_t kBudget = 512 * 1024;
    const int64_t perColumn = (half + 1) * half * (2 * half + 1) * static_cast<int64_t>(sizeof(double));
    const int64_t fitting = perColumn > 0 ? kBudget / perColumn - 2 * half : columns;
    return std::max<int64_t>(1, std::min(columns, std::clamp<int64_t>(fitting, 16, 256)));
}

int64_t SorRingSize(int64_t strip, int64_t half) {
    return ((half + 1) * half * (2 * half + 1) + half) * (strip + 2 * half);
}

#ifdef CORVANE_SOR_AVX2
__attribute__((target("avx2"))) void StripDistancesAvx2(const SorReadPoints& in, int64_t width, int64_t row,
                                                        int64_t top, int64_t bottom, int64_t half, int64_t bandFirst,
                                                        int64_t c0, int64_t c1, double* ring, double* total,
                                                        double* counted, double* present) {
    const __m256d zero = _mm256_setzero_pd();
    const int64_t strip = c1 - c0;
    const int64_t stride = strip + 2 * half;  // one row distance and column offset of a slot
    const int64_t side = 2 * half + 1;
    const auto slot = [&](int64_t target) { return ring + (target % (half + 1)) * half * side * stride; };
    double* const inRow = ring + (half + 1) * half * side * stride;  // by offset 1..half and column
    for (int64_t k = 0; k < strip; k += 4) {
        const int64_t c = c0 + std::min(k, strip - 4);
        const int64_t own = row * width + c;
        const __m256d px = _mm256_cvtps_pd(_mm_loadu_ps(in.x + own));
        const __m256d py = _mm256_cvtps_pd(_mm_loadu_ps(in.y + own));
        const __m256d pz = _mm256_cvtps_pd(_mm_loadu_ps(in.z + own));
        // The distances to the points on the right within the row first: the pixels on the right read them as
        // their distances to the left (the blocks before this one have stored theirs).
        for (int64_t dc = 1; dc <= half; ++dc) {
            const int64_t other = own + dc;
            const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(in.z + other));
            _mm256_storeu_pd(inRow + (dc - 1) * stride + (c - c0 + half),
                             PairDistances(px, py, pz, in.x + other, in.y + other, z));
        }
        __m256d sum = zero;
        __m256i used = _mm256_setzero_si256();
        __m256i there = _mm256_setzero_si256();
        // Rows above: stored by the pixels they reach where those lie in this band's rows and in the strip.
        const double* stored = slot(row);
        for (int64_t wr = top; wr < row; ++wr) {
            const int64_t distanceRows = row - wr;
            const double* byOffset = stored + (distanceRows - 1) * side * stride + (c - c0 + half);
            for (int64_t dc = -half; dc <= half; ++dc) {
                const int64_t other = wr * width + c + dc;
                const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(in.z + other));
                const bool kept = wr >= bandFirst && c + dc >= c0 && c + dc + 4 <= c1;
                const __m256d distance = kept ? _mm256_loadu_pd(byOffset + (dc + half) * stride)
                                              : PairDistances(px, py, pz, in.x + other, in.y + other, z);
                AddPair(distance, z, sum, used, there);
            }
        }
        // The row itself: on the left stored where those pixels lie in the strip, the pixel's distance to itself
        // (0 or NaN, never counted), on the right stored above.
        for (int64_t dc = -half; dc <= half; ++dc) {
            const int64_t other = own + dc;
            const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(in.z + other));
            __m256d distance = zero;
            if (dc > 0)
                distance = _mm256_loadu_pd(inRow + (dc - 1) * stride + (c - c0 + half));
            else if (dc < 0 && c + dc >= c0)
                distance = _mm256_loadu_pd(inRow + (-dc - 1) * stride + (c + dc - c0 + half));
            else if (dc < 0)
                distance = PairDistances(px, py, pz, in.x + other, in.y + other, z);
            AddPair(distance, z, sum, used, there);
        }
        // Rows below: computed, and stored for the pixels they reach (seen from there, at the opposite offset).
        for (int64_t wr = row + 1; wr <= bottom; ++wr) {
            double* target = slot(wr) + (wr - row - 1) * side * stride + (c - c0 + half);
            for (int64_t dc = -half; dc <= half; ++dc) {
                const int64_t other = wr * width + c + dc;
                const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(in.z + other));
                const __m256d distance = PairDistances(px, py, pz, in.x + other, in.y + other, z);
                _mm256_storeu_pd(target + (half - dc) * stride + dc, distance);
                AddPair(distance, z, sum, used, there);
            }
        }
        _mm256_storeu_pd(total + (c - c0), sum);
        _mm256_storeu_pd(counted + (c - c0), CountsAsDoubles(used));
        _mm256_storeu_pd(present + (c - c0), CountsAsDoubles(there));
    }
}
#endif

SorPath SorFastestPath() {
#ifdef CORVANE_SOR_AVX2
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (hasAvx2) return SorPath::kAvx2;
#endif
    return SorPath::kScalar;
}

void SorRowDistances(const SorReadPoints& in, int64_t width, int64_t row, int64_t top, int64_t bottom, int64_t half,
                     int64_t first, int64_t columns, double* total, double* counted, double* present) {
    if (columns <= 0) return;
    std::fill(total, total + columns, 0.0);
    std::fill(counted, counted + columns, 0.0);
    std::fill(present, present + columns, 0.0);
    // Window offsets in row-major order, each over the whole row at once: every column adds its window's points in
    // the window's own order.
    const int64_t own = row * width + first;
    for (int64_t wr = top; wr <= bottom; ++wr)
        for (int64_t dc = -half; dc <= half; ++dc) {
            const int64_t other = wr * width + first + dc;
            AccumulateDistances(in.x + own, in.y + own, in.z + own, in.x + other, in.y + other, in.z + other,
                                columns, total, counted, present);
        }
}

void SorRowMedians(const float* depths, int64_t width, int64_t top, int64_t bottom, int64_t half, int64_t first,
                   int64_t columns, float* medians, float* window, SorPath path) {
    if (columns <= 0) return;
#ifdef CORVANE_SOR_AVX2
    if (path == SorPath::kAvx2 && columns >= 8) {
        RowMediansAvx2(depths, width, top, bottom, half, first, columns, medians);
        return;
    }
#else
    (void)path;
#endif
    RowMedians(depths, width, top, bottom, half, first, columns, window, medians);
}

}  // namespace iqs::filters
