// exp(x) of MSAL's and MSAL2's Gaussian weights: a table of 2^(i/128) and a polynomial, in plain double operations
// in a fixed order, one value at a time and in the four lanes of AVX2 vectors with the same bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace iqs::filters {

/// exp(x) of the Gaussian weights: x = k ln2 / 128 + r, 2^(k/128) from a table (a double and its relative tail)
/// times a polynomial for exp(r); within one unit in the last place, most often the correctly rounded value.
/// Plain double operations in a fixed order, so that the AVX2 version (ExpWeights4) gives the same bits;
/// arguments outside [-708, 0] (results near the smallest normal double, or not weights) and NaN go to std::exp.
struct ExpTable {
    uint64_t bits[128];  // bits of 2^(i/128) rounded to a double, less i << 45 (added back with k << 45)
    double tail[128];    // (2^(i/128) - that double) / that double
};

/// The table, made once.
const ExpTable& WeightExpTable();

inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;  // 128 / ln 2
inline constexpr double kExpShift = 0x1.8p52;                // adding it rounds to an integer, kept in the low bits
inline constexpr double kExpLn2HiN = 0x1.62e42fef80000p-8;   // ln 2 / 128 in 34 bits: k times it is exact
inline constexpr double kExpLn2LoN = 0x1.1cf79abc9e3b4p-43;  // the rest of ln 2 / 128
inline constexpr double kExpLowest = -708.0;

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

inline double WeightExp(double x, const ExpTable& t) { return TableExp<true>(x, t); }
inline double WindowExp(double x, const ExpTable& t) { return TableExp<false>(x, t); }

#if defined(__x86_64__)
// ExpTable's two entries of each index side by side, so that one 16-byte load takes both.
struct alignas(16) ExpPair {
    uint64_t bits;
    double tail;
};

/// ExpTable's entries as pairs, made once.
const ExpPair* WeightExpPairs();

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
#endif

/// \brief exp(x) as MSAL and MSAL2 weigh offsets: within one unit in the last place of the exact value.
double WeightExp(double x);

/// \brief WeightExp of four values: at once with AVX2 where the processor has it, else one by one; the same bits.
void WeightExp4(const double* x, double* out);

/// \brief exp(x) as MSAL2 weighs offsets: within about 2e-15 of the exact value, relative.
double Msal2WeightExp(double x);

/// \brief Msal2WeightExp of four values: at once with AVX2 where the processor has it, else one by one; the same
/// bits.
void Msal2WeightExp4(const double* x, double* out);

}  // namespace iqs::filters
