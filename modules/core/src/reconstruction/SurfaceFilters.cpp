// The point filters "SOR", "MSAL" and "MSAL2": statistical outlier removal and smoothing along surface normals.
#include "reconstruction/SurfaceFilters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <nanoflann.hpp>
#include <omp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/HugePageMatAllocator.h"
#include "core/PointCloudImpl.h"
#include "reconstruction/BandThreads.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/FilterParameters.h"
#include "reconstruction/NearestPoints.h"

// Hot loops get a second, AVX2 version, chosen when the library loads (not under ThreadSanitizer, whose
// instrumented version chooser would run before its runtime is ready).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

namespace iqs::filters {

namespace {

constexpr int kSorBands = 8;
constexpr int kMsalBands = 4;
constexpr unsigned kMaxThreads = 100;
constexpr size_t kLeafSize = 15;
// The spread of a neighbourhood never drops below this, so that the weights stay defined.
constexpr double kSpreadFloor = 1e-99;
constexpr double kStepFactor = 1.0;
// MSAL's sweep: how far beyond a point it needs a search waits at most (less where the threads' rows would not
// leave each thread that lead: with half a row per thread the row handed out next can start at once), and how
// often it polls before it yields.
constexpr size_t kSweepSlack = 128;
constexpr size_t kSweepMinSlack = 8;
constexpr int kSweepSpins = 2000;

// Points taken into MSAL's point list: z not negative and every coordinate finite.
bool Listed(const Point3d& p) { return p.z >= 0.0f && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

Vector3 Widen(const Point3d& p) { return {double{p.x}, double{p.y}, double{p.z}}; }

void Store(Point3d& p, const Vector3& v) {
    p.x = static_cast<float>(v.x);
    p.y = static_cast<float>(v.y);
    p.z = static_cast<float>(v.z);
}

// Normal of an interior pixel: (left - right) x (upper - lower), normalised (divided by 1 when its length is not
// greater than 0).
Vector3 PixelNormal(const Point3d* points, int64_t row, int64_t column, int64_t width) {
    const Vector3 a = Widen(points[row * width + column - 1]) - Widen(points[row * width + column + 1]);
    const Vector3 b = Widen(points[(row - 1) * width + column]) - Widen(points[(row + 1) * width + column]);
    const Vector3 n = a.cross(b);
    const double length = std::sqrt(n.dot(n));
    return length > 0.0 ? n / length : n;
}

// exp(x) of the Gaussian weights: x = k ln2 / 128 + r, 2^(k/128) from a table (a double and its relative tail)
// times a polynomial for exp(r); within one unit in the last place, most often the correctly rounded value.
// Plain double operations in a fixed order, so that the AVX2 version (ExpWeights4) gives the same bits;
// arguments outside [-708, 0] (results near the smallest normal double, or not weights) and NaN go to std::exp.
struct ExpTable {
    uint64_t bits[128];  // bits of 2^(i/128) rounded to a double, less i << 45 (added back with k << 45)
    double tail[128];    // (2^(i/128) - that double) / that double
};

const ExpTable& WeightExpTable() {
    static const ExpTable table = [] {
        ExpTable t{};
        for (int i = 0; i < 128; ++i) {
            const long double v = std::exp2(static_cast<long double>(i) / 128.0L);
            const double head = static_cast<double>(v);
            t.bits[i] = std::bit_cast<uint64_t>(head) - (static_cast<uint64_t>(i) << 45);
            t.tail[i] = static_cast<double>((v - head) / head);
        }
        return t;
    }();
    return table;
}

constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;  // 128 / ln 2
constexpr double kExpShift = 0x1.8p52;                // adding it rounds to an integer, kept in the low bits
constexpr double kExpLn2HiN = 0x1.62e42fef80000p-8;   // ln 2 / 128 in 34 bits: k times it is exact
constexpr double kExpLn2LoN = 0x1.1cf79abc9e3b4p-43;  // the rest of ln 2 / 128
constexpr double kExpLowest = -708.0;

// exp(x) from the table: kPrecise with the table's tails and the polynomial's fifth-degree term (WeightExp);
// without them (WindowExp, as MSAL2 weighs offsets) within about 2e-15 of exp(x) relative, far below what moves a
// float coordinate. The AVX2 version (TableExp4) gives the same bits.
template <bool kPrecise>
double TableExp(double x, const ExpTable& t) {
    if (!(x >= kExpLowest && x <= 0.0)) return std::exp(x);
    double kd = x * kExpInvLn2N + kExpShift;
    const uint64_t ki = std::bit_cast<uint64_t>(kd);
    kd -= kExpShift;
    const double r = (x - kd * kExpLn2HiN) - kd * kExpLn2LoN;
    const uint64_t i = ki & 127u;
    const double scale = std::bit_cast<double>(t.bits[i] + (ki << 45));
    const double r2 = r * r;
    if constexpr (kPrecise) {
        const double p =
            (t.tail[i] + r) + r2 * (0.5 + r * (1.0 / 6.0)) + r2 * r2 * (1.0 / 24.0 + r * (1.0 / 120.0));
        return scale + scale * p;
    } else {
        const double p = (r + r2 * (0.5 + r * (1.0 / 6.0))) + r2 * r2 * (1.0 / 24.0);
        return scale + scale * p;
    }
}

double WeightExp(double x, const ExpTable& t) { return TableExp<true>(x, t); }
double WindowExp(double x, const ExpTable& t) { return TableExp<false>(x, t); }

// The weighted mean of the offsets \p r with Gaussian weights of spread \p sigma. The weights are taken relative
// to the smallest offset (a common factor of every weight), so that they cannot all underflow to 0.
double WeightedOffset(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double twoSigmaSquared = 2.0 * sigma * sigma;
    double weights = 0.0;
    double weighted = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = WeightExp(-(r[k] * r[k] - smallest) / twoSigmaSquared, table);
        weights += w;
        weighted += w * r[k];
    }
    return weighted / weights;
}

#if defined(__x86_64__)
// ExpTable's two entries of each index side by side, so that one 16-byte load takes both.
struct alignas(16) ExpPair {
    uint64_t bits;
    double tail;
};

const ExpPair* WeightExpPairs() {
    static const std::array<ExpPair, 128> pairs = [] {
        const ExpTable& t = WeightExpTable();
        std::array<ExpPair, 128> p{};
        for (size_t i = 0; i < p.size(); ++i) p[i] = {t.bits[i], t.tail[i]};
        return p;
    }();
    return pairs.data();
}

// The first half of WeightExp in four lanes: x = k ln2 / 128 + r, k in the low bits of \p ki.
__attribute__((target("avx2"), always_inline)) inline __m256d ExpReduce4(__m256d x, __m256i& ki) {
    __m256d kd = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(kExpInvLn2N)), _mm256_set1_pd(kExpShift));
    ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, _mm256_set1_pd(kExpShift));
    return _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(kd, _mm256_set1_pd(kExpLn2HiN))),
                         _mm256_mul_pd(kd, _mm256_set1_pd(kExpLn2LoN)));
}

// Byte offsets of the table entries of ExpReduce4's k.
__attribute__((target("avx2"), always_inline)) inline __m256i ExpEntryOffsets4(__m256i ki) {
    return _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 4);
}

// The second half: 2^(k/128) exp(r) for arguments in [-708, 0], k given by the byte offsets \p at of its table
// entries and by \p exponent, k shifted into a double's exponent; with or without the tails as TableExp. The table
// entries are read with four 16-byte loads (gathers are slow on some processors) and sorted into the lanes by
// shuffles.
template <bool kPrecise>
__attribute__((target("avx2"), always_inline)) inline __m256d ExpScaleAt4(const uint64_t* at, __m256i exponent,
                                                                         __m256d r, const ExpPair* pairs) {
    const char* base = reinterpret_cast<const char*>(pairs);
    const __m128d e0 = _mm_load_pd(reinterpret_cast<const double*>(base + at[0]));
    const __m128d e1 = _mm_load_pd(reinterpret_cast<const double*>(base + at[1]));
    const __m128d e2 = _mm_load_pd(reinterpret_cast<const double*>(base + at[2]));
    const __m128d e3 = _mm_load_pd(reinterpret_cast<const double*>(base + at[3]));
    const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(e0), e2, 1);  // bits 0, tail 0, bits 2, tail 2
    const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(e1), e3, 1);
    const __m256i bits = _mm256_castpd_si256(_mm256_unpacklo_pd(even, odd));
    const __m256d scale = _mm256_castsi256_pd(_mm256_add_epi64(bits, exponent));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d low = _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(r, _mm256_set1_pd(1.0 / 6.0)));
    __m256d p;
    if constexpr (kPrecise) {
        const __m256d tail = _mm256_unpackhi_pd(even, odd);
        const __m256d high =
            _mm256_add_pd(_mm256_set1_pd(1.0 / 24.0), _mm256_mul_pd(r, _mm256_set1_pd(1.0 / 120.0)));
        p = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(tail, r), _mm256_mul_pd(r2, low)),
                          _mm256_mul_pd(_mm256_mul_pd(r2, r2), high));
    } else {
        p = _mm256_add_pd(_mm256_add_pd(r, _mm256_mul_pd(r2, low)),
                          _mm256_mul_pd(_mm256_mul_pd(r2, r2), _mm256_set1_pd(1.0 / 24.0)));
    }
    return _mm256_add_pd(scale, _mm256_mul_pd(scale, p));
}

// TableExp in four lanes.
template <bool kPrecise>
__attribute__((target("avx2"), always_inline)) inline __m256d TableExp4(__m256d x, const ExpTable& t,
                                                                       const ExpPair* pairs) {
    __m256i ki;
    const __m256d r = ExpReduce4(x, ki);
    alignas(32) uint64_t at[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), ExpEntryOffsets4(ki));
    __m256d result = ExpScaleAt4<kPrecise>(at, _mm256_slli_epi64(ki, 45), r, pairs);
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(kExpLowest), _CMP_GE_OQ),
                                          _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LE_OQ));
    if (_mm256_movemask_pd(inRange) != 0xF) {
        alignas(32) double xs[4];
        alignas(32) double rs[4];
        _mm256_store_pd(xs, x);
        _mm256_store_pd(rs, result);
        for (int l = 0; l < 4; ++l) rs[l] = TableExp<kPrecise>(xs[l], t);
        result = _mm256_load_pd(rs);
    }
    return result;
}

// WeightExp and WindowExp in four lanes.
__attribute__((target("avx2"), always_inline)) inline __m256d ExpWeights4(__m256d x, const ExpTable& t,
                                                                         const ExpPair* pairs) {
    return TableExp4<true>(x, t, pairs);
}
__attribute__((target("avx2"), always_inline)) inline __m256d WindowExp4(__m256d x, const ExpTable& t,
                                                                        const ExpPair* pairs) {
    return TableExp4<false>(x, t, pairs);
}

// WeightedOffset with four weights at a time: the arguments and the exp in the lanes of AVX2 vectors (the same
// operations per lane), the two sums still one weight after the other, so the bits are those of WeightedOffset.
__attribute__((target("avx2"))) double WeightedOffsetAvx2(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    const ExpPair* pairs = WeightExpPairs();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double twoSigmaSquared = 2.0 * sigma * sigma;
    double weights = 0.0;
    double weighted = 0.0;
    size_t k = 0;
    alignas(32) double w[4];
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(r + k);
        const __m256d centred = _mm256_sub_pd(_mm256_mul_pd(v, v), _mm256_set1_pd(smallest));
        const __m256d x = _mm256_div_pd(_mm256_xor_pd(centred, sign), _mm256_set1_pd(twoSigmaSquared));
        _mm256_store_pd(w, ExpWeights4(x, table, pairs));
        for (int l = 0; l < 4; ++l) {
            weights += w[l];
            weighted += w[l] * r[k + static_cast<size_t>(l)];
        }
    }
    for (; k < n; ++k) {
        const double wk = WeightExp(-(r[k] * r[k] - smallest) / twoSigmaSquared, table);
        weights += wk;
        weighted += wk * r[k];
    }
    return weighted / weights;
}
#endif

// WeightedOffset as MSAL2 takes it: the arguments of the exp multiplied by the negated reciprocal of 2 sigma^2
// (one division per window instead of one per offset), and WindowExp.
double WindowWeightedOffset(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double scale = -1.0 / (2.0 * sigma * sigma);
    double weights = 0.0;
    double weighted = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = WindowExp((r[k] * r[k] - smallest) * scale, table);
        weights += w;
        weighted += w * r[k];
    }
    return weighted / weights;
}

// Twice the mean absolute deviation of \p r from its mean, at least the floor.
double Spread(const double* r, size_t n) {
    double mean = 0.0;
    for (size_t k = 0; k < n; ++k) mean += r[k];
    mean /= static_cast<double>(n);
    double deviation = 0.0;
    for (size_t k = 0; k < n; ++k) deviation += std::fabs(r[k] - mean);
    return std::max(2.0 * deviation / static_cast<double>(n), kSpreadFloor);
}

// The largest spread rounded to a float; 0 when it rounds to 0 (every spread at the floor, or none computed),
// in which case the pull-back is skipped: its factor would be infinite.
float LargestSpread(const std::vector<double>& spread) {
    double largest = 0.0;
    for (double s : spread) largest = std::max(largest, s);
    return static_cast<float>(largest);
}

float PullBackFactor(double spread, float largest) { return static_cast<float>(spread / static_cast<double>(largest)); }

// Thins the cloud (points, texture, confidence) and the mask alike, so that the mask keeps one byte per point.
void ReduceCloudAndMask(PointCloudImpl& cloud, int factor, cv::Mat& mask) {
    const int rows = static_cast<int>(cloud.GetHeight());
    const int columns = static_cast<int>(cloud.GetWidth());
    cloud.Reduce(static_cast<unsigned int>(factor));
    if (mask.type() != CV_8UC1 || mask.rows != rows || mask.cols != columns) return;
    cv::Mat thinned(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_8UC1);
    for (int i = 0; i < thinned.rows; ++i)
        for (int j = 0; j < thinned.cols; ++j) thinned.at<uint8_t>(i, j) = mask.at<uint8_t>(factor * i, factor * j);
    mask = thinned;
}

// Where one MSAL iteration's search for point `query` of the point list finds the points: the points before it
// in the list where this iteration moved them (`moved`; waited for while another thread is still moving them),
// the others where the iteration found them (`before`). So the searches see what one pass over the list in order,
// moving every point in place, would show them, whatever thread runs them and in whatever order.
struct SweepView {
    const Vector3* before = nullptr;
    const Vector3* moved = nullptr;
    const std::atomic<int>* stamps = nullptr;  // per point: the number of the iteration that last moved it
    int stamp = 0;                             // the number of this iteration
    size_t slack = kSweepSlack;                // how far beyond a point it needs a search waits
    size_t query = 0;

    const Vector3& At(size_t index) const {
        if (index >= query) return before[index];
        if (stamps[index].load(std::memory_order_acquire) != stamp) WaitFor(index);
        return moved[index];
    }

    // Waits for \p index, and beyond it for the points up to `slack` further on (never for the query's own
    // point or later ones, which may wait for this search): the thread ahead, typically on the row above, then
    // has a lead before this one catches up with it again.
    void WaitFor(size_t index) const {
        WaitUntilMoved(std::min(index + slack, query - 1));
        WaitUntilMoved(index);
    }

    void WaitUntilMoved(size_t index) const {
        for (int spins = 0; stamps[index].load(std::memory_order_acquire) != stamp; ++spins) {
            if (spins < kSweepSpins)
                Pause();
            else
                std::this_thread::yield();
        }
    }

    static void Pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
};

// A search's query as nanoflann gets it: the three coordinates, then the bits of the address of the search's sweep
// view (nanoflann reads only the coordinates; the distances read the view from there, so that they need no
// look-up of a per-thread variable).
struct SweepQuery {
    double values[4];

    SweepQuery(const Vector3& p, const SweepView& view)
        : values{p.x, p.y, p.z, std::bit_cast<double>(reinterpret_cast<uintptr_t>(&view))} {}

    static const SweepView& ViewOf(const double* values) {
        return *reinterpret_cast<const SweepView*>(std::bit_cast<uintptr_t>(values[3]));
    }
};

// The point list as nanoflann sees it while it builds the tree.
struct PointListAdaptor {
    const std::vector<Vector3>& points;
    size_t kdtree_get_point_count() const { return points.size(); }
    double kdtree_get_pt(size_t index, size_t dimension) const {
        const Vector3& p = points[index];
        return dimension == 0 ? p.x : dimension == 1 ? p.y : p.z;
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

// Squared distances of the searches, to the points as the query's sweep view shows them (the sums of
// nanoflann's L2_Simple_Adaptor, with one look-up of the point instead of one per coordinate). Only searches
// with a SweepQuery call it.
struct SweepDistance {
    using ElementType = double;
    using DistanceType = double;

    explicit SweepDistance(const PointListAdaptor&) {}

    double evalMetric(const double* a, size_t index, size_t) const {
        const Vector3& b = SweepQuery::ViewOf(a).At(index);
        double result = 0.0;
        const double dx = a[0] - b.x;
        result += dx * dx;
        const double dy = a[1] - b.y;
        result += dy * dy;
        const double dz = a[2] - b.z;
        result += dz * dz;
        return result;
    }

    template <typename U, typename V>
    double accum_dist(const U a, const V b, size_t) const {
        return (a - b) * (a - b);
    }
};

using PointTree = nanoflann::KDTreeSingleIndexAdaptor<SweepDistance, PointListAdaptor, 3, size_t>;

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

#if defined(__x86_64__)
#define CORVANE_SOR_AVX2 1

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
#endif

// Columns per strip of StripDistancesAvx2: the stored distances of a strip (SorRingSize) stay in the
// second-level cache.
int64_t SorStripWidth(int64_t columns, int64_t half) {
    constexpr int64_t kBudget = 512 * 1024;
    const int64_t perColumn = (half + 1) * half * (2 * half + 1) * static_cast<int64_t>(sizeof(double));
    const int64_t fitting = perColumn > 0 ? kBudget / perColumn - 2 * half : columns;
    return std::max<int64_t>(1, std::min(columns, std::clamp<int64_t>(fitting, 16, 256)));
}

// Doubles of the stored distances: per target row slot (half + 1 of them), row distance k (1..half) and column
// offset (-half..half), the strip's columns with half columns of margin on either side; then the distances within
// the current row, per column offset 1..half.
int64_t SorRingSize(int64_t strip, int64_t half) {
    return ((half + 1) * half * (2 * half + 1) + half) * (strip + 2 * half);
}

#ifdef CORVANE_SOR_AVX2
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

// The window sums of SorRowDistances for the strip columns c0 .. c1 - 1 (at least 4) of \p row, four pixels at a
// time (the last block overlaps the one before it when needed), computing each distance once: a pixel's distances
// to the rows below it are stored in \p ring by the pixel they reach, which reads them back as its distances to
// the rows above when its row comes, and its distances to the points on its right within the row are read back
// the same way by those (the distance from q to p has the same bits as the one from p to q). Distances whose other
// end lies before \p bandFirst or outside the strip are computed. The rows of a strip run from bandFirst in order
// through the same ring. Sums go to total[c - c0] etc., added in the window's row-major order as there.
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

// Where one MSAL2 band lies in its buffer.
struct MsalBand {
    int bufferRows = 0;
    int64_t shift = 0;  // grid index = buffer index + shift
};

MsalBand MsalBandOf(const Params& params, int64_t above) {
    const int64_t below = std::min<int64_t>(params.height - (params.firstRow + params.rowCount), params.half);
    return {static_cast<int>(above + params.rowCount + below), (params.firstRow - above) * params.width};
}

// MSAL2 at one point of a band buffer: the point moves along the mean normal of its window by the weighted offset
// of the window points, its spread and displacement (indexed by grid point) are recorded. The window points (z
// above 0) are visited in place: for the normal column by column (the sum of each column's normals, top to bottom,
// added left to right), for the offsets in the row-major order of GetWindowPoints. \p offsets is scratch with
// room for params.count elements, so that nothing here allocates.
void MsalPoint(Point3d* points, int64_t row, int64_t column, const MsalBand& band, double* spread,
               Vector3* displacement, const Vector3* start, const Vector3* normals, const Params& params,
               std::vector<double>& offsets) {
    const int64_t width = params.width;
    Point3d& point = points[row * width + column];
    if (!(point.z >= 0.0f)) return;
    const int64_t half = params.half;
    const int64_t top = std::max<int64_t>(0, row - half);
    const int64_t bottom = std::min<int64_t>(band.bufferRows - 1, row + half);
    const int64_t left = std::max<int64_t>(0, column - half);
    const int64_t right = std::min<int64_t>(width - 1, column + half);
    int64_t found = 0;
    Vector3 normal(0.0, 0.0, 0.0);
    for (int64_t c = left; c <= right; ++c) {
        Vector3 column(0.0, 0.0, 0.0);
        for (int64_t r = top; r <= bottom; ++r) {
            const int64_t i = r * width + c;
            if (!(points[i].z > 0.0f)) continue;
            column += normals[i + band.shift];
            ++found;
        }
        normal += column;
    }
    if (found == 0) return;
    normal *= 1.0 / static_cast<double>(found);
    const Vector3 p = Widen(point);
    offsets.resize(static_cast<size_t>(found));
    double* offset = offsets.data();
    for (int64_t r = top; r <= bottom; ++r) {
        for (int64_t c = left; c <= right; ++c) {
            const Point3d& q = points[r * width + c];
            if (q.z > 0.0f) *offset++ = normal.dot(Widen(q) - p);
        }
    }
    const int64_t grid = row * width + column + band.shift;
    spread[grid] = Spread(offsets.data(), offsets.size());
    const double move = WindowWeightedOffset(offsets.data(), offsets.size(), spread[grid]) * params.step;
    displacement[grid] = start[grid] - p;
    Store(point, p + normal * move);
}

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

// Window positions the vector kernel keeps in its scratch at most; larger windows take the scalar path.
constexpr int64_t kMaxLaneWindow = 63 * 63;

#if defined(__x86_64__)
#define CORVANE_MSAL2_LANES 1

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

template <bool kPrecise>
__attribute__((target("avx2"))) void TableExp4Arrays(const double* x, double* out, const ExpTable& t) {
    _mm256_storeu_pd(out, TableExp4<kPrecise>(_mm256_loadu_pd(x), t, WeightExpPairs()));
}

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

// Whether the processor runs the AVX2 kernels (checked once).
bool ProcessorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

#if defined(CORVANE_MSAL2_LANES)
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
#endif

#if defined(CORVANE_MSAL2_LANES)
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

// MSAL2's iterations with the four bands in vector lanes (see LaneCell): every iteration takes the bands and the
// rows around them into the interleaved layout, moves the points of the bands' rows in a wavefront over the rows
// (row t takes column c once row t - 1 has finished column c + half, as in the band-by-band version), writes the
// bands back and pulls the points back by their displacement.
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
#endif

}  // namespace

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

void SOR2(PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"KernelSize", "sigma", "smooth", "threshold"}))
        FailFilter("SOR: Filter params not found");
    const int kernel = ParseFilterInt(parameters.at("KernelSize"), "SOR");
    const double sigma = ParseFilterDouble(parameters.at("sigma"), "SOR");
    const bool smooth = ParseFilterInt(parameters.at("smooth"), "SOR") != 0;
    const double threshold = ParseFilterDouble(parameters.at("threshold"), "SOR");
    if (kernel <= 0) FailOutOfRange("SOR");
    std::vector<Point3d>& points = cloud;
    if (points.empty()) return;

    const int width = static_cast<int>(cloud.GetWidth());
    const int height = static_cast<int>(cloud.GetHeight());
    const size_t count = points.size();
    const int half = std::min(kernel / 2, std::max(width, height));
    // The points as they are now, read by every band while the smoothing writes into the cloud.
    // Filled by the bands (each its own rows), so not initialised here.
    // Frame-sized scratch from the huge-page allocator, whose cache hands the same blocks to the next call.
    const cv::Size scratchSize(static_cast<int>(count), 1);
    const cv::Mat xMat = decoding::FrameImage(scratchSize, CV_32F);
    const cv::Mat yMat = decoding::FrameImage(scratchSize, CV_32F);
    const cv::Mat zMat = decoding::FrameImage(scratchSize, CV_32F);
    const cv::Mat meanMat = decoding::FrameImage(scratchSize, CV_64F);
    const cv::Mat depthMat = smooth ? decoding::FrameImage(scratchSize, CV_32F) : cv::Mat();
    float* const xs = reinterpret_cast<float*>(xMat.data);
    float* const ys = reinterpret_cast<float*>(yMat.data);
    float* const zs = reinterpret_cast<float*>(zMat.data);
    float* const depths = smooth ? reinterpret_cast<float*>(depthMat.data) : nullptr;
    double* const meanDistances = reinterpret_cast<double*>(meanMat.data);
    // Each band's row scratch, allocated here so that nothing in the bands can fail.
    const int64_t columns = std::max<int64_t>(0, int64_t{width} - 2 * int64_t{half});
    const int64_t windowRows = std::min<int64_t>(height, 2 * int64_t{half} + 1);
    std::vector<SorScratch> scratch;
    scratch.reserve(kSorBands);
    for (int band = 0; band < kSorBands; ++band)
        scratch.emplace_back(columns, half, smooth ? windowRows * (2 * int64_t{half} + 1) : 0);
    std::array<double, kSorBands> sums{};
    std::array<double, kSorBands> squares{};
    const SorReadPoints read{xs, ys, zs, depths};
    const SorPath path = SorFastestPath();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // One thread per band for the whole filter; the bands meet twice: when every copy is complete (the windows
    // reach into the neighbouring bands' rows) and when every band's sums are in (the cut needs all of them).
    std::barrier meet(kSorBands);
    RunBands(kSorBands, [&](int band) {
        try {
            const RowBand rows = EvenRowBand(height, band, kSorBands);
            const size_t begin = static_cast<size_t>(rows.first * width);
            const size_t end = static_cast<size_t>(rows.end * width);
            for (size_t i = begin; i < end; ++i) {
                xs[i] = points[i].x;
                ys[i] = points[i].y;
                zs[i] = points[i].z;
            }
            // No mean distance for the columns never evaluated; the band thread writes those of the others.
            for (int64_t r = rows.first; r < rows.end; ++r)
                for (int64_t c = 0; c < width; ++c)
                    if (c < half || c >= width - half) meanDistances[r * width + c] = DBL_MAX;
            if (smooth)
                for (size_t i = begin; i < end; ++i) depths[i] = zs[i] > 0.0f ? zs[i] : kNaN;
            meet.arrive_and_wait();

            Params params;
            params.width = width;
            params.height = height;
            params.count = kSorBands - 1;
            params.firstRow = rows.first;
            params.endRow = rows.end;
            params.rowCount = rows.end - rows.first;
            params.side = kernel;
            params.half = half;
            params.threshold = threshold;
            SOR2ThreadFunc(points.data(), read, smooth, meanDistances, sums[static_cast<size_t>(band)],
                           squares[static_cast<size_t>(band)], params, scratch[static_cast<size_t>(band)], path);
            meet.arrive_and_wait();

            // Every band forms the same cut from the sums in band order.
            double sum = 0.0;
            double sumSquares = 0.0;
            for (int b = 0; b < kSorBands; ++b) {
                sum += sums[static_cast<size_t>(b)];
                sumSquares += squares[static_cast<size_t>(b)];
            }
            // Over every point of the grid, also those that got no mean distance.
            const double n = static_cast<double>(count);
            const double mean = sum / n;
            const double deviation = std::sqrt(std::fabs(sumSquares / n - mean * mean));
            const double cut = mean + sigma * deviation;
            for (size_t i = begin; i < end; ++i)
                if (meanDistances[i] > cut) points[i].z = -1.0f;
        } catch (...) {
            // The other bands do not wait for this one any more.
            meet.arrive_and_drop();
            throw;
        }
    });
}

SorScratch::SorScratch(int64_t columns, int64_t half, int64_t windowSize)
    : total(static_cast<size_t>(columns)),
      counted(static_cast<size_t>(columns)),
      present(static_cast<size_t>(columns)),
      medians(static_cast<size_t>(windowSize > 0 ? columns : 0)),
      last(medians.size()),
      window(static_cast<size_t>(windowSize)),
      ring(static_cast<size_t>(columns > 0 ? SorRingSize(SorStripWidth(columns, half), half) : 0)) {}

void SOR2ThreadFunc(Point3d* out, const SorReadPoints& in, bool smooth, double* meanDistances, double& sum,
                    double& sumSquares, const Params& params, SorScratch& scratch, SorPath path) {
    const int64_t width = params.width;
    const int64_t height = params.height;
    const int64_t half = params.half;
    // Only columns whose window lies inside the grid are evaluated.
    const int64_t first = half;
    const int64_t columns = width - 2 * half;
    if (columns <= 0) return;
    // Per evaluated column of a strip row: sum and count of the distances above 0, and the window points.
    double* const total = scratch.total.data();
    double* const counted = scratch.counted.data();
    double* const present = scratch.present.data();
    // The smoothing's medians; each row's medians, moved on by their change from the row before, are the guesses
    // of the next row's selection.
    float* const medians = scratch.medians.data();
    float* const last = scratch.last.data();
    // The AVX2 path runs the band strip by strip (each strip's stored distances stay in the cache), the other one
    // row by row over all columns.
#ifdef CORVANE_SOR_AVX2
    const bool strips = path == SorPath::kAvx2 && columns >= 4;
#else
    const bool strips = false;
#endif
    const int64_t stripWidth = strips ? SorStripWidth(columns, half) : columns;
    const int64_t stripCount = (columns + stripWidth - 1) / stripWidth;
    for (int64_t s = 0; s < stripCount; ++s) {
        // Even strips, so that none is narrower than a block of four.
        const int64_t c0 = first + columns * s / stripCount;
        const int64_t c1 = first + columns * (s + 1) / stripCount;
        const int64_t k0 = c0 - first;
        if (smooth)
            for (int64_t k = k0; k < c1 - first; ++k) medians[k] = in.depths[params.firstRow * width + first + k];
        for (int64_t r = params.firstRow; r < params.endRow; ++r) {
            const int64_t top = std::max<int64_t>(0, r - half);
            const int64_t bottom = std::min(height - 1, r + half);
#ifdef CORVANE_SOR_AVX2
            if (strips)
                StripDistancesAvx2(in, width, r, top, bottom, half, params.firstRow, c0, c1, scratch.ring.data(),
                                   total, counted, present);
            else
#endif
                SorRowDistances(in, width, r, top, bottom, half, c0, c1 - c0, total, counted, present);
            if (smooth)
                SorRowMedians(in.depths, width, top, bottom, half, c0, c1 - c0, medians + k0, scratch.window.data(),
                              path);
            for (int64_t c = c0; c < c1; ++c) {
                const int64_t k = c - c0;
                const int64_t i = r * width + c;
                const float ownDepth = in.z[i];
                // The window holds at least the two depths present counts.
                if (smooth && ownDepth >= 0.0f && present[k] >= 2.0) {
                    const float middle = medians[k0 + k];
                    if (std::fabs(double{middle} - double{ownDepth}) < params.threshold) out[i].z = middle;
                }
                const bool evaluated = ownDepth >= 0.0f && present[k] >= 2.0 && counted[k] > 0.0;
                meanDistances[i] = evaluated ? total[k] / counted[k] : DBL_MAX;
            }
            if (smooth) {
                // The next row's guesses: this row's medians moved on by their change from the row before.
                if (r == params.firstRow) std::copy(medians + k0, medians + (c1 - first), last + k0);
                for (int64_t k = k0; k < c1 - first; ++k) {
                    const float median = medians[k];
                    medians[k] = 2.0f * median - last[k];
                    last[k] = median;
                }
            }
        }
    }
    // The band's sums in row-major order. A mean distance never is DBL_MAX (a distance between floats is at most
    // about 1.2e39, or infinite), so the points that got none are the ones holding it. Summed in locals: the
    // bands' sums lie side by side, and writing them on every point would bounce their cache line between cores.
    double bandSum = sum;
    double bandSquares = sumSquares;
    for (int64_t r = params.firstRow; r < params.endRow; ++r)
        for (int64_t c = first; c < first + columns; ++c) {
            const double meanDistance = meanDistances[r * width + c];
            if (meanDistance == DBL_MAX) continue;
            bandSum += meanDistance;
            bandSquares += meanDistance * meanDistance;
        }
    sum = bandSum;
    sumSquares = bandSquares;
}

void GetWindowPoints(const Point3d* points, int x, int y, int half, int height, int width,
                     std::vector<unsigned long long>& indices, int& count) {
    indices.clear();
    const int64_t top = std::max<int64_t>(0, int64_t{y} - half);
    const int64_t bottom = std::min<int64_t>(height - 1, int64_t{y} + half);
    const int64_t left = std::max<int64_t>(0, int64_t{x} - half);
    const int64_t right = std::min<int64_t>(width - 1, int64_t{x} + half);
    for (int64_t r = top; r <= bottom; ++r) {
        for (int64_t c = left; c <= right; ++c) {
            const int64_t i = r * width + c;
            if (points[i].z > 0.0f) indices.push_back(static_cast<unsigned long long>(i));
        }
    }
    count = static_cast<int>(indices.size());
}

void CalcNormalsSquaredShape(const PointCloudImpl& cloud, std::vector<Vector3>& normals, int threads) {
    const std::vector<Point3d>& points = cloud;
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    normals.assign(points.size(), Vector3(0.0, 0.0, 0.0));
#pragma omp parallel for schedule(static) num_threads(std::clamp(threads, 1, static_cast<int>(kMaxThreads)))
    for (int64_t r = 1; r < height - 1; ++r)
        for (int64_t c = 1; c < width - 1; ++c)
            if (points[static_cast<size_t>(r * width + c)].z >= 0.0f)
                normals[static_cast<size_t>(r * width + c)] = PixelNormal(points.data(), r, c, width);
}

void CalcNormals(const PointCloudImpl& cloud, std::vector<Vector3>& normals) {
    const std::vector<Point3d>& points = cloud;
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    normals.resize(static_cast<size_t>(std::count_if(points.begin(), points.end(), Listed)));
    size_t k = 0;
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            if (!Listed(points[static_cast<size_t>(r * width + c)])) continue;
            const bool interior = r > 0 && r < height - 1 && c > 0 && c < width - 1;
            normals[k++] = interior ? PixelNormal(points.data(), r, c, width) : Vector3(0.0, 0.0, 0.0);
        }
    }
}

cv::Mat PCToMat(const PointCloudImpl& cloud) {
    const std::vector<Point3d>& points = cloud;
    cv::Mat mat(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_64FC3);
    auto* out = mat.ptr<cv::Vec3d>();
    for (size_t i = 0; i < points.size(); ++i) out[i] = {points[i].x, points[i].y, points[i].z};
    return mat;
}

void MatToPC(const cv::Mat& mat, PointCloudImpl& cloud) {
    if (mat.type() != CV_64FC3 || mat.rows != static_cast<int>(cloud.GetHeight()) ||
        mat.cols != static_cast<int>(cloud.GetWidth()))
        FailFilter("Point matrix does not match the point cloud");
    std::vector<Point3d>& points = cloud;
    for (int r = 0; r < mat.rows; ++r) {
        const auto* in = mat.ptr<cv::Vec3d>(r);
        for (int c = 0; c < mat.cols; ++c) {
            Point3d& p = points[static_cast<size_t>(r) * mat.cols + c];
            p.x = static_cast<float>(in[c][0]);
            p.y = static_cast<float>(in[c][1]);
            p.z = static_cast<float>(in[c][2]);
        }
    }
}

void CloudToPoints(const PointCloudImpl& cloud, std::vector<Vector3>& list, std::vector<unsigned long long>& indices) {
    const std::vector<Point3d>& points = cloud;
    const size_t listed = static_cast<size_t>(std::count_if(points.begin(), points.end(), Listed));
    list.resize(listed);
    indices.resize(listed);
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!Listed(points[i])) continue;
        list[k] = Widen(points[i]);
        indices[k++] = i;
    }
}

void PointsToCloud(const std::vector<Vector3>& list, const std::vector<unsigned long long>& indices,
                   PointCloudImpl& cloud) {
    if (list.size() != indices.size())
        FailFilter("Failed to convert from PCL format: indexes and cloud sizes are not equal");
    std::vector<Point3d>& points = cloud;
    for (unsigned long long index : indices)
        if (index >= points.size()) FailFilter("Point index outside the point cloud");
    long long valid = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        Point3d& p = points[static_cast<size_t>(indices[k])];
        if (list[k].z > -1.0) {
            Store(p, list[k]);
            ++valid;
        } else {
            p.x = kInvalidPoint.x;
            p.y = kInvalidPoint.y;
            p.z = kInvalidPoint.z;
        }
    }
    cloud.SetNumberOfValidPoints(valid);
}

void MSAL(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"it", "rf", "nb"})) FailFilter("MSAL: Filter params not found");
    const int iterations = ParseFilterInt(parameters.at("it"), "MSAL");
    const int factor = ParseFilterInt(parameters.at("rf"), "MSAL");
    const int neighbours = ParseFilterInt(parameters.at("nb"), "MSAL");
    if (neighbours <= 0) FailOutOfRange("MSAL");
    if (cloud.GetNumberOfValidPoints() < neighbours) return;
    if (factor < 1) FailFilter("MSAL: Invalid parameter: rf should be >= 1");
    if (iterations < 1) FailFilter("MSAL: Invalid parameter: it should be > 0");
    if (factor > 1) ReduceCloudAndMask(cloud, factor, context.mask);
    std::vector<Vector3> points;
    std::vector<unsigned long long> indices;
    CloudToPoints(cloud, points, indices);
    const std::vector<Vector3> start = points;
    std::cout << "Calc normals..." << std::endl;
    std::vector<Vector3> normals;
    CalcNormals(cloud, normals);
    std::cout << "Building tree..." << std::endl;
    const PointListAdaptor adaptor{points};
    // Built once over the starting positions; searches measure distances to the points where they are now.
    const PointTree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
    const size_t count = points.size();
    std::vector<double> spread(count, 0.0);
    std::vector<Vector3> displacement(count, Vector3(0.0, 0.0, 0.0));
    std::cout << "Run core algorithm..." << std::endl;

    const size_t wanted = static_cast<size_t>(std::min<int64_t>(int64_t{neighbours} + 1, static_cast<int64_t>(count)));
    const int threads = static_cast<int>(std::clamp(context.threadCount, 1u, kMaxThreads));
    // The list's points of every grid row: list indices [rowStarts[r], rowStarts[r + 1]).
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    std::vector<size_t> rowStarts(static_cast<size_t>(height) + 1, count);
    for (size_t j = count; j-- > 0;) rowStarts[static_cast<size_t>(static_cast<int64_t>(indices[j]) / width)] = j;
    for (int64_t r = height; r-- > 0;)
        rowStarts[static_cast<size_t>(r)] = std::min(rowStarts[static_cast<size_t>(r)], rowStarts[static_cast<size_t>(r) + 1]);
    // Search results and offsets of every thread, so that nothing allocates inside the parallel loop.
    // (A cache line each: the result sets' counts change with every point found.)
    struct alignas(64) Scratch {
        explicit Scratch(size_t wanted) : nearest(wanted), offsets(wanted) {}
        NearestPoints nearest;
        std::vector<double> offsets;
    };
    std::vector<Scratch> scratch;
    scratch.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) scratch.emplace_back(wanted);
    const MsalWeightsPath weightsPath = MsalFastestWeights();
    const size_t slack = std::clamp(static_cast<size_t>(width) / (2 * static_cast<size_t>(threads)), kSweepMinSlack,
                                    kSweepSlack);
    std::vector<Vector3> before(count);
    std::vector<std::atomic<int>> stamps(count);
    for (std::atomic<int>& s : stamps) s.store(0, std::memory_order_relaxed);
    for (int iteration = 0; iteration < iterations && count > 0; ++iteration) {
        const int64_t listed = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t j = 0; j < listed; ++j) before[static_cast<size_t>(j)] = points[static_cast<size_t>(j)];
        // One pass over the list in order, moving every point in place, spread over the threads row by row: a
        // search waits (in the sweep view) for the points before its own that another thread has not moved yet.
        // Rows are handed out in order, so the earliest point under way never waits.
#pragma omp parallel num_threads(threads)
        {
            Scratch& own = scratch[static_cast<size_t>(omp_get_thread_num())];
            SweepView view{before.data(), points.data(), stamps.data(), iteration + 1, slack, 0};
#pragma omp for schedule(dynamic, 1)
            for (int64_t row = 0; row < height; ++row) {
                for (size_t j = rowStarts[static_cast<size_t>(row)]; j < rowStarts[static_cast<size_t>(row) + 1]; ++j) {
                    view.query = j;
                    const Vector3& p = before[j];
                    const SweepQuery query(p, view);
                    own.nearest.Clear();
                    tree.findNeighbors(own.nearest, query.values, nanoflann::SearchParams());
                    const size_t results = own.nearest.size();
                    // The first result stands for the point itself; without another one there is no neighbourhood.
                    if (results >= 2) {
                        Vector3 normal(0.0, 0.0, 0.0);
                        for (size_t k = 0; k < results; ++k) normal += normals[own.nearest.Index(k)];
                        normal *= 1.0 / static_cast<double>(results);
                        const size_t others = results - 1;
                        for (size_t k = 0; k < others; ++k)
                            own.offsets[k] = normal.dot(view.At(own.nearest.Index(k + 1)) - p);
                        spread[j] = Spread(own.offsets.data(), others);
                        const double shift =
                            MsalWeightedOffset(own.offsets.data(), others, spread[j], weightsPath) * kStepFactor;
                        displacement[j] = start[j] - p;
                        points[j] += normal * shift;
                    }
                    stamps[j].store(iteration + 1, std::memory_order_release);
                }
            }
        }
        const float largest = LargestSpread(spread);
        if (largest > 0.0f) {
#pragma omp parallel for schedule(static) num_threads(threads)
            for (int64_t j = 0; j < listed; ++j)
                points[static_cast<size_t>(j)] +=
                    displacement[static_cast<size_t>(j)] * double{PullBackFactor(spread[static_cast<size_t>(j)], largest)};
        }
    }
    std::cout << "ToNative..." << std::endl;
    PointsToCloud(points, indices, cloud);
}

void MSALSquaredShape(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"it", "rf", "masksize"})) FailFilter("MSALSquaredShape: Filter params not found");
    const int iterations = ParseFilterInt(parameters.at("it"), "MSALSquareShape");
    const int factor = ParseFilterInt(parameters.at("rf"), "MSALSquareShape");
    const int side = ParseFilterInt(parameters.at("masksize"), "MSALSquareShape");
    if (cloud.GetNumberOfValidPoints() < int64_t{side} * side) return;
    if (factor < 1) FailFilter("MSALSquaredShape: Invalid parameter: rf should be >= 1");
    if (iterations < 1) FailFilter("MSALSquaredShape: Invalid parameter: it should be > 0");
    if (side < 1 || side % 2 == 0) FailFilter("MSALSquaredShape: Invalid parameter: masksize should be odd and > 0");
    if (factor > 1) ReduceCloudAndMask(cloud, factor, context.mask);
    MSALSquaredShapeWith(context, cloud, iterations, side, Msal2Kernel::Lanes);
}

bool Msal2KernelRuns(Msal2Kernel kernel, int half) {
    if (kernel == Msal2Kernel::Scalar) return true;
#if defined(CORVANE_MSAL2_LANES)
    const int64_t side = 2 * int64_t{half} + 1;
    return ProcessorHasAvx2() && side * side <= kMaxLaneWindow;
#else
    (void)half;
    return false;
#endif
}

void MSALSquaredShapeWith(const FilterContext& context, PointCloudImpl& cloud, int iterations, int side,
                          Msal2Kernel kernel) {
    std::cout << "Calc normals..." << std::endl;
    std::vector<Point3d>& points = cloud;
    const int width = static_cast<int>(cloud.GetWidth());
    const int height = static_cast<int>(cloud.GetHeight());
    const int half = std::min(side / 2, std::max(width, height));
    const int threads = static_cast<int>(std::clamp(context.threadCount, 1u, kMaxThreads));
#if defined(CORVANE_MSAL2_LANES)
    if (kernel == Msal2Kernel::Lanes && Msal2KernelRuns(kernel, half) && !points.empty()) {
        // The lanes take the normals, start points, spreads and displacements into their own layout, all threads
        // filling it.
        std::cout << "Run core algorithm..." << std::endl;
        SmoothLanes(points, width, height, half, iterations, threads);
        return;
    }
#endif
    std::vector<Vector3> normals;
    CalcNormalsSquaredShape(cloud, normals, threads);
    std::vector<Vector3> start(points.size());
    for (size_t i = 0; i < points.size(); ++i) start[i] = Widen(points[i]);
    std::vector<double> spread(points.size(), 0.0);
    std::vector<Vector3> displacement(points.size(), Vector3(0.0, 0.0, 0.0));
    std::cout << "Run core algorithm..." << std::endl;

    std::array<std::vector<Point3d>, kMsalBands> buffers;
    // Scratch of every OpenMP thread, with room for a whole window: nothing allocates inside the parallel loop.
    std::vector<std::vector<double>> offsets(static_cast<size_t>(threads));
    for (int iteration = 0; iteration < iterations && !points.empty(); ++iteration) {
        // Every band takes its rows and the rows around them as they stand now, before any band moves a point,
        // so that windows reaching into a neighbouring band see that band's points as the iteration found them.
        RunBands(kMsalBands, [&](int band) {
            const RowBand rows = EvenRowBand(height, band, kMsalBands);
            const int64_t top = std::max<int64_t>(0, rows.first - half);
            const int64_t bottom = std::min<int64_t>(height, rows.end + half);
            buffers[static_cast<size_t>(band)].assign(points.begin() + top * width, points.begin() + bottom * width);
        });
        // The rows of every band in a wavefront: a row takes column c once the row above has finished column
        // c + half. Every window then sees the rows above and the row's own columns to the left already moved and
        // the rows below not yet, as in one pass row by row over the band.
        std::array<Params, kMsalBands> bandParams;
        std::array<int64_t, kMsalBands> aboves{};
        int64_t longest = 0;
        for (int band = 0; band < kMsalBands; ++band) {
            const RowBand rows = EvenRowBand(height, band, kMsalBands);
            Params& params = bandParams[static_cast<size_t>(band)];
            params.width = width;
            params.height = height;
            params.count = side * side;
            params.firstRow = rows.first;
            params.rowCount = std::max<int64_t>(0, rows.end - rows.first);
            params.step = kStepFactor;
            params.side = side;
            params.half = half;
            aboves[static_cast<size_t>(band)] = rows.first - std::max<int64_t>(0, rows.first - half);
            longest = std::max(longest, params.rowCount);
        }
        // Columns finished per band row; row-major over (row, band), so that a row comes after the one above it.
        std::vector<std::atomic<int64_t>> finished(static_cast<size_t>(longest * kMsalBands));
        for (std::atomic<int64_t>& f : finished) f.store(0, std::memory_order_relaxed);
        for (std::vector<double>& scratch : offsets) scratch.reserve(static_cast<size_t>(side) * side);
        const int64_t items = longest * kMsalBands;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t item = 0; item < items; ++item) {
            const int band = static_cast<int>(item % kMsalBands);
            const int64_t local = item / kMsalBands;
            const Params& params = bandParams[static_cast<size_t>(band)];
            if (local >= params.rowCount) continue;
            const int64_t above = aboves[static_cast<size_t>(band)];
            const MsalBand where = MsalBandOf(params, above);
            const size_t slot = static_cast<size_t>(omp_get_thread_num());
            Point3d* buffer = buffers[static_cast<size_t>(band)].data();
            std::atomic<int64_t>& own = finished[static_cast<size_t>(item)];
            const std::atomic<int64_t>* upper = local > 0 ? &finished[static_cast<size_t>(item - kMsalBands)] : nullptr;
            int64_t upperDone = upper == nullptr ? width : 0;
            for (int64_t column = 0; column < width; ++column) {
                const int64_t needed = std::min<int64_t>(width, column + half + 1);
                while (upperDone < needed) {
                    upperDone = upper->load(std::memory_order_acquire);
                    if (upperDone < needed) std::this_thread::yield();
                }
                MsalPoint(buffer, above + local, column, where, spread.data(), displacement.data(), start.data(),
                          normals.data(), params, offsets[slot]);
                own.store(column + 1, std::memory_order_release);
            }
        }
        RunBands(kMsalBands, [&](int band) {
            const Params& params = bandParams[static_cast<size_t>(band)];
            const int64_t above = aboves[static_cast<size_t>(band)];
            const std::vector<Point3d>& buffer = buffers[static_cast<size_t>(band)];
            std::copy(buffer.begin() + above * width, buffer.begin() + (above + params.rowCount) * width,
                      points.begin() + params.firstRow * width);
        });
        const float largest = LargestSpread(spread);
        if (largest > 0.0f) {
            for (size_t i = 0; i < points.size(); ++i) {
                if (!(points[i].z >= 0.0f)) continue;
                Store(points[i], Widen(points[i]) + displacement[i] * double{PullBackFactor(spread[i], largest)});
            }
        }
    }
}

void MSALSquaredShape1(Point3d* points, int64_t above, double* spread, Vector3* displacement, const Vector3* start,
                       const Vector3* normals, const Params& params) {
    const MsalBand band = MsalBandOf(params, above);
    std::vector<double> offsets;
    offsets.reserve(static_cast<size_t>(params.count));
    for (int64_t row = above; row < above + params.rowCount; ++row)
        for (int64_t column = 0; column < params.width; ++column)
            MsalPoint(points, row, column, band, spread, displacement, start, normals, params, offsets);
}

double WeightExp(double x) { return WeightExp(x, WeightExpTable()); }

double Msal2WeightExp(double x) { return WindowExp(x, WeightExpTable()); }

namespace {

// TableExp of four values: in the lanes of an AVX2 vector where the processor has it, else one by one.
template <bool kPrecise>
void TableExpOfFour(const double* x, double* out) {
#if defined(CORVANE_MSAL2_LANES)
    if (ProcessorHasAvx2()) {
        TableExp4Arrays<kPrecise>(x, out, WeightExpTable());
        return;
    }
#endif
    for (int l = 0; l < 4; ++l) out[l] = TableExp<kPrecise>(x[l], WeightExpTable());
}

}  // namespace

void Msal2WeightExp4(const double* x, double* out) { TableExpOfFour<false>(x, out); }

MsalWeightsPath MsalFastestWeights() {
#if defined(__x86_64__)
    if (ProcessorHasAvx2()) return MsalWeightsPath::kAvx2;
#endif
    return MsalWeightsPath::kScalar;
}

double MsalWeightedOffset(const double* r, size_t n, double sigma, MsalWeightsPath path) {
#if defined(__x86_64__)
    if (path == MsalWeightsPath::kAvx2) return WeightedOffsetAvx2(r, n, sigma);
#endif
    static_cast<void>(path);
    return WeightedOffset(r, n, sigma);
}

void WeightExp4(const double* x, double* out) { TableExpOfFour<true>(x, out); }

}  // namespace iqs::filters
