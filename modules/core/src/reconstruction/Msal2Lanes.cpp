// MSAL2's iterations with the four bands in the lanes of AVX2 vectors: a wavefront over the rows of the bands'
// interleaved grid, each lane doing the band-by-band version's operations in its order.
#include "reconstruction/Msal2Lanes.h"

#if defined(CORVANE_MSAL2_LANES)

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include <opencv2/core.hpp>

#include "core/HugePageMatAllocator.h"
#include "reconstruction/BandThreads.h"
#include "reconstruction/SurfacePoints.h"
#include "reconstruction/WeightExp.h"

namespace iqs::filters {

namespace {

// MSAL2 with the four bands side by side: the grid of every band, padded by the window half-size with missing
// points (z = -1, so that windows need no clipping), is stored position by position with the four bands' values
// next to each other, and the four bands' points at the same place in their bands are moved at once, one band per
// vector lane. Each lane does the scalar MsalPoint's operations in its order (the normal's sums column by column,
// the offsets' sums over the window in row-major order, masked lanes adding +0), so the result is the same bit for
// bit.
struct LaneCell {
    float x[4];
    float y[4];
    float z[4];
};

struct LaneNormal {
    double x[4];
    double y[4];
    double z[4];
};

// The four bands in the padded, interleaved layout: position (t, c) is row t of every band (t from -half to
// rows + half - 1, rows being the longest band's) and column c (from -half to width + half - 1).
struct LaneGrid {
    int64_t width = 0;
    int64_t half = 0;
    int64_t rows = 0;
    int64_t stride = 0;  // positions per padded row
    std::array<int64_t, kMsalBands> firstRow{};
    std::array<int64_t, kMsalBands> rowCount{};

    int64_t At(int64_t t, int64_t c) const { return (t + half) * stride + c + half; }
};

// Offsets and presence masks of two windows, four lanes per window position; and per row of a row pair the
// column sums of its window (see LaneColumn).
struct LaneScratch {
    std::vector<double> offsets;
    std::vector<double> present;
    std::vector<double> columns;
    std::vector<double> reduced;  // the exp's reduced arguments of one window, twelve doubles per window position
};

// The sums over one window column (its rows top to bottom) of the normals of the points with z above 0, and their
// count, four lanes each. The window of a row's position c takes the columns c - half .. c + half; they are kept in
// a ring of side slots per row (column x in slot (x + half) % side), each made when it enters the window. The
// column stays valid while the window passes over it: the rows above have finished it by then and the rows below
// do not start it before, so only the row's own point in it moves meanwhile, which makes it again when the point's
// z crosses 0.
struct LaneColumn {
    double x[4];
    double y[4];
    double z[4];
    double count[4];
};

// What SmoothLanes keeps per grid point: the points where the filter started (x, y, z apart), and each moved
// point's spread and the point as it was before its last move (three floats per point). The spread stays 0 until
// the point moves (a moved point's spread is at least the floor, or NaN), and the displacement is the start less
// that point, or 0 while the spread is 0.
struct LaneTrack {
    const float* startX = nullptr;
    const float* startY = nullptr;
    const float* startZ = nullptr;
    double* spread = nullptr;
    float* before = nullptr;
};

__attribute__((target("avx2"), always_inline)) inline __m256d LoadLanes(const float* v) { return _mm256_cvtps_pd(_mm_loadu_ps(v)); }

// The LaneColumn of row t's window at column x, as the points stand now.
__attribute__((target("avx2"), always_inline)) inline void MakeLaneColumn(const LaneCell* cells,
                                                                         const LaneNormal* normals, const LaneGrid& g,
                                                                         int64_t t, int64_t x, LaneColumn& out) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d sx = zero, sy = zero, sz = zero, count = zero;
    const int64_t side = 2 * g.half + 1;
    for (int64_t dr = 0, i = g.At(t - g.half, x); dr < side; ++dr, i += g.stride) {
        const __m256d there = _mm256_cmp_pd(LoadLanes(cells[i].z), zero, _CMP_GT_OQ);
        sx = _mm256_add_pd(sx, _mm256_and_pd(there, _mm256_loadu_pd(normals[i].x)));
        sy = _mm256_add_pd(sy, _mm256_and_pd(there, _mm256_loadu_pd(normals[i].y)));
        sz = _mm256_add_pd(sz, _mm256_and_pd(there, _mm256_loadu_pd(normals[i].z)));
        count = _mm256_add_pd(count, _mm256_and_pd(there, one));
    }
    _mm256_storeu_pd(out.x, sx);
    _mm256_storeu_pd(out.y, sy);
    _mm256_storeu_pd(out.z, sz);
    _mm256_storeu_pd(out.count, count);
}

// The sums of the Gaussian weights of a window's offsets (0 where no point is) and of the weighted offsets, four
// lanes each; kChecked when some exp argument may lie outside [-708, 0]. Lanes that do not move get whatever
// their offsets give.
template <bool kChecked>
__attribute__((target("avx2"), always_inline)) inline void WeighLanes(const double* offsets, const double* present,
                                                                     __m256d smallest, __m256d scale, int64_t window,
                                                                     const ExpTable& table, const ExpPair* pairs,
                                                                     double* reduced, __m256d& weights,
                                                                     __m256d& weighted) {
    if (!kChecked) {
        // The exp in two loops, each with a chain of dependent steps half as long, so that the processor overlaps
        // more window points: the arguments reduced (r, the table entries' byte offsets and k in the exponent's
        // place kept in \p reduced), then the table and polynomial.
        for (int64_t k = 0; k < window; ++k) {
            const __m256d o = _mm256_loadu_pd(offsets + 4 * k);
            const __m256d there = _mm256_loadu_pd(present + 4 * k);
            const __m256d x =
                _mm256_and_pd(there, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(o, o), smallest), scale));
            __m256i ki;
            _mm256_storeu_pd(reduced + 12 * k, ExpReduce4(x, ki));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(reduced + 12 * k + 4), ExpEntryOffsets4(ki));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(reduced + 12 * k + 8), _mm256_slli_epi64(ki, 45));
        }
        for (int64_t k = 0; k < window; ++k) {
            const double* at = reduced + 12 * k;
            const __m256d w = ExpScaleAt4<false>(reinterpret_cast<const uint64_t*>(at + 4),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8)),
                                                _mm256_loadu_pd(at), pairs);
            weights = _mm256_add_pd(weights, _mm256_and_pd(_mm256_loadu_pd(present + 4 * k), w));
            weighted = _mm256_add_pd(weighted, _mm256_mul_pd(w, _mm256_loadu_pd(offsets + 4 * k)));
        }
        return;
    }
    for (int64_t k = 0; k < window; ++k) {
        const __m256d o = _mm256_loadu_pd(offsets + 4 * k);
        const __m256d there = _mm256_loadu_pd(present + 4 * k);
        // Where no point is: x = 0, a weight of 1 left out of the sum, a weighted offset of +0.
        const __m256d x = _mm256_and_pd(there, _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(o, o), smallest), scale));
        const __m256d w = WindowExp4(x, table, pairs);
        weights = _mm256_add_pd(weights, _mm256_and_pd(there, w));
        weighted = _mm256_add_pd(weighted, _mm256_mul_pd(w, o));
    }
}

// MSAL2 at N positions (t[n], c[n]) of the four bands: MsalPoint for every lane whose band has the row and whose
// point has a z not negative. Two positions go together when neither is in the other's window and neither window
// changes while the other position moves, as (t, c) and (t + 1, c - half - 1) of the wavefront: each position's
// sums stay in their own order, and the steps of the two positions (but for the weights, which go one position
// after the other) are interleaved so that their chains of dependent additions overlap. \p scratch has room for N
// windows, position n's column ring being ring[n].
template <int N>
__attribute__((target("avx2"), always_inline)) inline void MsalLanesPoints(LaneCell* cells, const LaneNormal* normals,
                                                                          const LaneGrid& g, const int64_t* t,
                                                                          const int64_t* c, const int* ring,
                                                                          const __m256d* bandHasRow,
                                                                          const LaneTrack& track, double step,
                                                                          const ExpTable& table,
                                                                          LaneScratch& scratch) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const int64_t side = 2 * g.half + 1;
    const int64_t window = side * side;
    // The window's new column (at a row's first position all of them), whether or not a lane moves here.
    LaneColumn* columns[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        columns[n] = reinterpret_cast<LaneColumn*>(scratch.columns.data()) + side * ring[n];
        const int64_t from = c[n] == 0 ? -g.half : c[n] + g.half;
        for (int64_t x = from; x <= c[n] + g.half; ++x)
            MakeLaneColumn(cells, normals, g, t[n], x, columns[n][(x + g.half) % side]);
    }
    LaneCell* centre[N];
    __m256d px[N], py[N], pz[N], active[N];
    int any = 0;
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        centre[n] = &cells[g.At(t[n], c[n])];
        px[n] = LoadLanes(centre[n]->x);
        py[n] = LoadLanes(centre[n]->y);
        pz[n] = LoadLanes(centre[n]->z);
        active[n] = _mm256_and_pd(bandHasRow[n], _mm256_cmp_pd(pz[n], zero, _CMP_GE_OQ));
        any |= _mm256_movemask_pd(active[n]);
    }
    if (any == 0) return;
    double* present[N];
    double* offsets[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        present[n] = scratch.present.data() + 4 * window * n;
        offsets[n] = scratch.offsets.data() + 4 * window * n;
    }
    // The mean normal of the window points (z above 0), counting them: the window's column sums, left to right.
    __m256d nx[N], ny[N], nz[N], found[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) nx[n] = ny[n] = nz[n] = found[n] = zero;
    for (int64_t dc = 0; dc < side; ++dc) {
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n) {
            const LaneColumn& column = columns[n][(c[n] + dc) % side];
            nx[n] = _mm256_add_pd(nx[n], _mm256_loadu_pd(column.x));
            ny[n] = _mm256_add_pd(ny[n], _mm256_loadu_pd(column.y));
            nz[n] = _mm256_add_pd(nz[n], _mm256_loadu_pd(column.z));
            found[n] = _mm256_add_pd(found[n], _mm256_loadu_pd(column.count));
        }
    }
    any = 0;
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        active[n] = _mm256_and_pd(active[n], _mm256_cmp_pd(found[n], zero, _CMP_GT_OQ));
        any |= _mm256_movemask_pd(active[n]);
    }
    if (any == 0) return;
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        const __m256d inverse = _mm256_div_pd(one, found[n]);
        nx[n] = _mm256_mul_pd(nx[n], inverse);
        ny[n] = _mm256_mul_pd(ny[n], inverse);
        nz[n] = _mm256_mul_pd(nz[n], inverse);
    }
    // Offsets along the normal (kept as 0 where no point is), their sum and (fused into the same pass, in the same
    // order) the smallest and the largest squared offset (the latter NaN-blind).
    __m256d mean[N], smallest[N], largest[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        mean[n] = largest[n] = zero;
        smallest[n] = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    }
    for (int64_t dr = 0, k = 0; dr < side; ++dr) {
        int64_t first[N];
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n) first[n] = g.At(t[n] - g.half + dr, c[n] - g.half);
        for (int64_t dc = 0; dc < side; ++dc, ++k) {
#pragma GCC unroll 2
            for (int n = 0; n < N; ++n) {
                const LaneCell& q = cells[first[n] + dc];
                const __m256d o = _mm256_add_pd(
                    _mm256_add_pd(_mm256_mul_pd(nx[n], _mm256_sub_pd(LoadLanes(q.x), px[n])),
                                  _mm256_mul_pd(ny[n], _mm256_sub_pd(LoadLanes(q.y), py[n]))),
                    _mm256_mul_pd(nz[n], _mm256_sub_pd(LoadLanes(q.z), pz[n])));
                const __m256d there = _mm256_cmp_pd(LoadLanes(q.z), zero, _CMP_GT_OQ);
                const __m256d kept = _mm256_and_pd(there, o);
                _mm256_storeu_pd(offsets[n] + 4 * k, kept);
                _mm256_storeu_pd(present[n] + 4 * k, there);
                mean[n] = _mm256_add_pd(mean[n], kept);
                const __m256d square = _mm256_mul_pd(kept, kept);
                smallest[n] = _mm256_blendv_pd(smallest[n], _mm256_min_pd(square, smallest[n]), there);
                largest[n] = _mm256_max_pd(square, largest[n]);
            }
        }
    }
    // Spread: twice the mean absolute deviation, at least the floor.
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d deviation[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        mean[n] = _mm256_div_pd(mean[n], found[n]);
        deviation[n] = zero;
    }
    for (int64_t k = 0; k < window; ++k) {
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n) {
            const __m256d o = _mm256_loadu_pd(offsets[n] + 4 * k);
            const __m256d there = _mm256_loadu_pd(present[n] + 4 * k);
            deviation[n] = _mm256_add_pd(deviation[n],
                                         _mm256_and_pd(there, _mm256_andnot_pd(sign, _mm256_sub_pd(o, mean[n]))));
        }
    }
    const __m256d floor = _mm256_set1_pd(kSpreadFloor);
    __m256d sigma[N], scale[N];
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        sigma[n] = _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), deviation[n]), found[n]);
        sigma[n] = _mm256_blendv_pd(sigma[n], floor, _mm256_cmp_pd(sigma[n], floor, _CMP_LT_OQ));
        scale[n] = _mm256_div_pd(_mm256_set1_pd(-1.0),
                                 _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), sigma[n]), sigma[n]));
    }
    // The weighted mean offset, one position after the other. The exp's arguments lie between the one of the
    // largest squared offset and 0 (the operations are monotonic); where that one is at least -708 in every moving
    // lane (not NaN: a NaN offset makes the spread NaN), the exp needs no check for arguments out of its range.
    const ExpPair* pairs = WeightExpPairs();
    __m256d weights[N], weighted[N];
    for (int n = 0; n < N; ++n) {
        weights[n] = weighted[n] = zero;
        if (_mm256_movemask_pd(active[n]) == 0) continue;
        const __m256d lowest = _mm256_mul_pd(_mm256_sub_pd(largest[n], smallest[n]), scale[n]);
        const bool inRange = _mm256_movemask_pd(_mm256_andnot_pd(
                                 _mm256_cmp_pd(lowest, _mm256_set1_pd(kExpLowest), _CMP_GE_OQ), active[n])) == 0;
        if (inRange)
            WeighLanes<false>(offsets[n], present[n], smallest[n], scale[n], window, table, pairs,
                              scratch.reduced.data(), weights[n], weighted[n]);
        else
            WeighLanes<true>(offsets[n], present[n], smallest[n], scale[n], window, table, pairs,
                             scratch.reduced.data(), weights[n], weighted[n]);
    }
#pragma GCC unroll 2
    for (int n = 0; n < N; ++n) {
        const __m256d move = _mm256_mul_pd(_mm256_div_pd(weighted[n], weights[n]), _mm256_set1_pd(step));
        alignas(32) double lanes[7][4];
        _mm256_store_pd(lanes[0], _mm256_add_pd(px[n], _mm256_mul_pd(nx[n], move)));
        _mm256_store_pd(lanes[1], _mm256_add_pd(py[n], _mm256_mul_pd(ny[n], move)));
        _mm256_store_pd(lanes[2], _mm256_add_pd(pz[n], _mm256_mul_pd(nz[n], move)));
        _mm256_store_pd(lanes[3], sigma[n]);
        _mm256_store_pd(lanes[4], px[n]);
        _mm256_store_pd(lanes[5], py[n]);
        _mm256_store_pd(lanes[6], pz[n]);
        const int mask = _mm256_movemask_pd(active[n]);
        for (int l = 0; l < 4; ++l) {
            if ((mask & (1 << l)) == 0) continue;
            const int64_t grid = (g.firstRow[static_cast<size_t>(l)] + t[n]) * g.width + c[n];
            track.spread[grid] = lanes[3][l];
            track.before[3 * grid] = static_cast<float>(lanes[4][l]);  // widened floats: exact
            track.before[3 * grid + 1] = static_cast<float>(lanes[5][l]);
            track.before[3 * grid + 2] = static_cast<float>(lanes[6][l]);
            centre[n]->x[l] = static_cast<float>(lanes[0][l]);
            centre[n]->y[l] = static_cast<float>(lanes[1][l]);
            centre[n]->z[l] = static_cast<float>(lanes[2][l]);
        }
        // A point whose z crossed 0 joins or leaves its column's sums.
        const int before = _mm256_movemask_pd(_mm256_cmp_pd(pz[n], zero, _CMP_GT_OQ));
        const int after = _mm256_movemask_pd(_mm256_cmp_pd(LoadLanes(centre[n]->z), zero, _CMP_GT_OQ));
        if (before != after) MakeLaneColumn(cells, normals, g, t[n], c[n], columns[n][(c[n] + g.half) % side]);
    }
}

// One position: row t, column c, the row's column ring being \p ring.
__attribute__((target("avx2"))) void MsalLanesAt(LaneCell* cells, const LaneNormal* normals, const LaneGrid& g,
                                                int64_t t, int64_t c, int ring, const double* bandHasRow,
                                                const LaneTrack& track, double step, const ExpTable& table,
                                                LaneScratch& scratch) {
    const __m256d has[1] = {_mm256_loadu_pd(bandHasRow)};
    MsalLanesPoints<1>(cells, normals, g, &t, &c, &ring, has, track, step, table, scratch);
}

// Two positions at once: row t column c and row t + 1 column c - half - 1 (column rings 0 and 1).
__attribute__((target("avx2"))) void MsalLanesAtPair(LaneCell* cells, const LaneNormal* normals, const LaneGrid& g,
                                                    int64_t t, int64_t c, const double* bandHasRow,
                                                    const double* nextHasRow, const LaneTrack& track, double step,
                                                    const ExpTable& table, LaneScratch& scratch) {
    const int64_t rows[2] = {t, t + 1};
    const int64_t columns[2] = {c, c - g.half - 1};
    const int rings[2] = {0, 1};
    const __m256d has[2] = {_mm256_loadu_pd(bandHasRow), _mm256_loadu_pd(nextHasRow)};
    MsalLanesPoints<2>(cells, normals, g, rows, columns, rings, has, track, step, table, scratch);
}

// Columns of a row of SmoothLanes' wavefront that are finished, alone on its cache line.
struct alignas(64) LaneRowProgress {
    std::atomic<int64_t> columns{0};
};

// Waits until the row above has finished \p needed columns: that row is most often a column or so ahead, so spin
// a while before giving the processor away.
void AwaitColumns(const std::atomic<int64_t>& upper, int64_t needed, int64_t& upperDone) {
    for (int spins = 0; upperDone < needed; ++spins) {
        upperDone = upper.load(std::memory_order_acquire);
        if (upperDone >= needed) break;
        if (spins < 2000)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

// Rows t and t + 1 (where the bands have it) of SmoothLanes' wavefront. Row t takes column c once row t - 1 has
// finished column c + half; row t + 1 takes column c - half - 1 at the same step, row t having finished the columns
// before c, and publishes its progress for the next pair.
void MsalLanesRowPair(LaneCell* cells, const LaneNormal* normals, const LaneGrid& g, int64_t t,
                      const std::array<double, 4>* hasRow, LaneRowProgress* progress, const LaneTrack& track,
                      const ExpTable& table, LaneScratch& scratch) {
    const std::atomic<int64_t>* upper = t > 0 ? &progress[t - 1].columns : nullptr;
    int64_t upperDone = upper == nullptr ? g.width : 0;
    if (t + 1 >= g.rows) {
        for (int64_t c = 0; c < g.width; ++c) {
            if (upper != nullptr) AwaitColumns(*upper, std::min<int64_t>(g.width, c + g.half + 1), upperDone);
            MsalLanesAt(cells, normals, g, t, c, 0, hasRow[t].data(), track, kStepFactor, table, scratch);
            progress[t].columns.store(c + 1, std::memory_order_release);
        }
        return;
    }
    std::atomic<int64_t>& own = progress[t + 1].columns;
    const int64_t lag = g.half + 1;
    for (int64_t c = 0; c < g.width + lag; ++c) {
        const bool first = c < g.width;
        const bool second = c >= lag;
        if (first && upper != nullptr) AwaitColumns(*upper, std::min<int64_t>(g.width, c + g.half + 1), upperDone);
        if (first && second)
            MsalLanesAtPair(cells, normals, g, t, c, hasRow[t].data(), hasRow[t + 1].data(), track, kStepFactor,
                            table, scratch);
        else if (first)
            MsalLanesAt(cells, normals, g, t, c, 0, hasRow[t].data(), track, kStepFactor, table, scratch);
        else if (second)
            MsalLanesAt(cells, normals, g, t + 1, c - lag, 1, hasRow[t + 1].data(), track, kStepFactor, table,
                        scratch);
        if (second) own.store(c - lag + 1, std::memory_order_release);
    }
}

// Scratch of SmoothLanes (never initialised), from the matrix allocator: 2 MiB aligned and advised for huge
// pages, and kept when freed for the next run of the same size (within the allocator's limit), so that a run does
// not fault its memory in afresh.
template <typename T>
class LaneBuffer {
public:
    explicit LaneBuffer(int64_t count) {
        constexpr size_t kRow = 4096;
        const size_t bytes = std::max<size_t>(1, static_cast<size_t>(count) * sizeof(T));
        memory_.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
        memory_.create(static_cast<int>((bytes + kRow - 1) / kRow), static_cast<int>(kRow), CV_8UC1);
    }
    T* get() const { return reinterpret_cast<T*>(memory_.data); }
    T& operator[](size_t i) const { return get()[i]; }

private:
    cv::Mat memory_;
};

}  // namespace

void SmoothLanes(std::vector<Point3d>& points, int width, int height, int half, int iterations, int threads) {
    LaneGrid g;
    g.width = width;
    g.half = half;
    for (int band = 0; band < kMsalBands; ++band) {
        const RowBand rows = EvenRowBand(height, band, kMsalBands);
        g.firstRow[static_cast<size_t>(band)] = rows.first;
        g.rowCount[static_cast<size_t>(band)] = std::max<int64_t>(0, rows.end - rows.first);
        g.rows = std::max(g.rows, g.rowCount[static_cast<size_t>(band)]);
    }
    g.stride = width + 2 * int64_t{half};
    const int64_t paddedRows = g.rows + 2 * int64_t{half};
    // The grid row of band lane l at row t when the band's buffer holds it (its rows and up to half rows above and
    // below, inside the grid), else -1.
    const auto gridRow = [&](int l, int64_t t) -> int64_t {
        const int64_t row = g.firstRow[static_cast<size_t>(l)] + t;
        if (row < 0 || row >= height || t >= g.rowCount[static_cast<size_t>(l)] + half) return -1;
        return row;
    };
    // Left uninitialised here: the threads' loops below fill every element (and touch the memory first).
    const LaneBuffer<LaneCell> cells(paddedRows * g.stride);
    const LaneBuffer<LaneNormal> normals(paddedRows * g.stride);
    const int64_t count = static_cast<int64_t>(points.size());
    const LaneBuffer<float> startX(count);
    const LaneBuffer<float> startY(count);
    const LaneBuffer<float> startZ(count);
    const LaneBuffer<double> spread(count);
    const LaneBuffer<float> before(3 * count);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t i = 0; i < count; ++i) {
        const Point3d& p = points[static_cast<size_t>(i)];
        startX[static_cast<size_t>(i)] = p.x;
        startY[static_cast<size_t>(i)] = p.y;
        startZ[static_cast<size_t>(i)] = p.z;
        spread[static_cast<size_t>(i)] = 0.0;
        for (int64_t k = 0; k < 3; ++k) before[static_cast<size_t>(3 * i + k)] = 0.0f;
    }
    // The normals of the points as they are now (CalcNormalsSquaredShape's), straight into the interleaved layout.
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t t = -half; t < g.rows + half; ++t) {
        for (int64_t c = -half; c < width + half; ++c) {
            LaneNormal& n = normals[static_cast<size_t>(g.At(t, c))];
            for (int l = 0; l < kMsalBands; ++l) {
                const int64_t row = gridRow(l, t);
                const bool interior = row >= 1 && row < height - 1 && c >= 1 && c < width - 1 &&
                                      points[static_cast<size_t>(row * width + c)].z >= 0.0f;
                const Vector3 v = interior ? PixelNormal(points.data(), row, c, width) : Vector3(0.0, 0.0, 0.0);
                n.x[l] = v.x;
                n.y[l] = v.y;
                n.z[l] = v.z;
            }
        }
    }
    const LaneTrack track{startX.get(), startY.get(), startZ.get(), spread.get(), before.get()};
    const ExpTable& table = WeightExpTable();
    std::vector<LaneScratch> scratch(static_cast<size_t>(threads));
    for (LaneScratch& s : scratch) {
        s.offsets.resize(static_cast<size_t>(2 * 4 * (2 * half + 1) * (2 * half + 1)));  // two windows
        s.present.resize(s.offsets.size());
        s.reduced.resize(static_cast<size_t>(12 * (2 * half + 1) * (2 * half + 1)));
        s.columns.resize(static_cast<size_t>(2 * (2 * half + 1)) * (sizeof(LaneColumn) / sizeof(double)));
    }
    const std::unique_ptr<LaneRowProgress[]> progress(
        new LaneRowProgress[static_cast<size_t>(std::max<int64_t>(1, g.rows))]);
    // Per row: the lanes whose band has that row (all bits set) or not (0).
    std::vector<std::array<double, 4>> hasRow(static_cast<size_t>(g.rows));
    for (int64_t t = 0; t < g.rows; ++t)
        for (int l = 0; l < kMsalBands; ++l)
            hasRow[static_cast<size_t>(t)][static_cast<size_t>(l)] =
                t < g.rowCount[static_cast<size_t>(l)] ? std::bit_cast<double>(~uint64_t{0}) : 0.0;
    for (int iteration = 0; iteration < iterations; ++iteration) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t t = -half; t < g.rows + half; ++t) {
            for (int64_t c = -half; c < width + half; ++c) {
                LaneCell& cell = cells[static_cast<size_t>(g.At(t, c))];
                for (int l = 0; l < kMsalBands; ++l) {
                    const int64_t row = gridRow(l, t);
                    const Point3d p = row >= 0 && c >= 0 && c < width ? points[static_cast<size_t>(row * width + c)]
                                                                      : kInvalidPoint;
                    cell.x[l] = p.x;
                    cell.y[l] = p.y;
                    cell.z[l] = p.z;
                }
            }
        }
        // The rows in a wavefront, handed out in pairs in order: row t takes column c once row t - 1 has finished
        // column c + half. A point then sees the rows above and its own row's columns to the left moved and the rows
        // below not yet, within its window, as in one pass row by row over the bands.
        for (int64_t t = 0; t < g.rows; ++t)
            progress[static_cast<size_t>(t)].columns.store(0, std::memory_order_relaxed);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t pair = 0; pair < (g.rows + 1) / 2; ++pair)
            MsalLanesRowPair(cells.get(), normals.get(), g, 2 * pair, hasRow.data(), progress.get(), track, table,
                             scratch[static_cast<size_t>(omp_get_thread_num())]);
        // LargestSpread's maximum (NaN spreads left out as there), over the threads' parts.
        double largestSpread = 0.0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(max : largestSpread)
        for (int64_t i = 0; i < count; ++i) largestSpread = std::max(largestSpread, spread[static_cast<size_t>(i)]);
        const float largest = static_cast<float>(largestSpread);
        // Fuses two steps per point: the bands' points back into the cloud (the bands' rows cover every grid row),
        // then the pull-back by the displacement of every point with z not negative.
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t t = 0; t < g.rows; ++t) {
            for (int l = 0; l < kMsalBands; ++l) {
                if (t >= g.rowCount[static_cast<size_t>(l)]) continue;
                const int64_t row = g.firstRow[static_cast<size_t>(l)] + t;
                for (int64_t c = 0; c < width; ++c) {
                    const LaneCell& cell = cells[static_cast<size_t>(g.At(t, c))];
                    const int64_t i = row * width + c;
                    Point3d& p = points[static_cast<size_t>(i)];
                    p.x = cell.x[l];
                    p.y = cell.y[l];
                    p.z = cell.z[l];
                    if (!(largest > 0.0f) || !(p.z >= 0.0f)) continue;
                    const size_t at = static_cast<size_t>(i);
                    Vector3 shift(0.0, 0.0, 0.0);
                    if (spread[at] != 0.0)
                        shift = Vector3(startX[at], startY[at], startZ[at]) -
                                Vector3(before[3 * at], before[3 * at + 1], before[3 * at + 2]);
                    Store(p, Widen(p) + shift * double{PullBackFactor(spread[at], largest)});
                }
            }
        }
    }
}

}  // namespace iqs::filters

#endif
