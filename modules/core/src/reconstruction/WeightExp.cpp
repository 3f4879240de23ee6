// The table of exp(x) for MSAL's and MSAL2's weights, and exp of one and of four values.
#include "reconstruction/WeightExp.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "reconstruction/SurfacePoints.h"

namespace iqs::filters {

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

#if defined(__x86_64__)
const ExpPair* WeightExpPairs() {
    static const std::array<ExpPair, 128> pairs = [] {
        const ExpTable& t = WeightExpTable();
        std::array<ExpPair, 128> p{};
        for (size_t i = 0; i < p.size(); ++i) p[i] = {t.bits[i], t.tail[i]};
        return p;
    }();
    return pairs.data();
}
#endif

namespace {

#if defined(__x86_64__)
template <bool kPrecise>
__attribute__((target("avx2"))) void TableExp4Arrays(const double* x, double* out, const ExpTable& t) {
    _mm256_storeu_pd(out, TableExp4<kPrecise>(_mm256_loadu_pd(x), t, WeightExpPairs()));
}
#endif

// TableExp of four values: in the lanes of an AVX2 vector where the processor has it, else one by one.
template <bool kPrecise>
void TableExpOfFour(const double* x, double* out) {
#if defined(__x86_64__)
    if (ProcessorHasAvx2()) {
        TableExp4Arrays<kPrecise>(x, out, WeightExpTable());
        return;
    }
#endif
    for (int l = 0; l < 4; ++l) out[l] = TableExp<kPrecise>(x[l], WeightExpTable());
}

}  // namespace

double WeightExp(double x) { return WeightExp(x, WeightExpTable()); }

void WeightExp4(const double* x, double* out) { TableExpOfFour<true>(x, out); }

double Msal2WeightExp(double x) { return WindowExp(x, WeightExpTable()); }

void Msal2WeightExp4(const double* x, double* out) { TableExpOfFour<false>(x, out); }

}  // namespace iqs::filters
