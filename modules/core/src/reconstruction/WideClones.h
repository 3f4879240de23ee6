// Clones of the triangulation's and the correction grid's lane loops for 8-double vectors.
#pragma once

#include "reconstruction/DecodingSupport.h"

// As CORVANE_VECTOR_CLONES with a third, AVX-512 version first. AVX-512 brings fused multiply-add, so these
// functions forbid contracting a multiply and an add: every version rounds every operation alike and all give
// the same results.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_WIDE_CLONES \
    __attribute__((target_clones("avx512f", "avx2", "default"), optimize("fp-contract=off")))
#else
#define CORVANE_WIDE_CLONES
#endif
