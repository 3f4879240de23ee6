// Checks and helpers shared by the phase decoding and the triangulation.
#pragma once

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/ExceptionImpl.h"
#include "core/HugePageMatAllocator.h"

// Hot loops get a second, AVX2 version, chosen when the library loads (not under ThreadSanitizer, whose
// instrumented version chooser would run before its runtime is ready). AVX2 brings no fused multiply-add, so
// both versions round every operation alike and give the same results.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

namespace iqs::decoding {

/// Which kernel a fused sweep runs: the AVX2 one where the processor has it (HasAvx2), or the plain scalar one.
enum class SweepKernel { Best, Scalar };

/// True when the processor runs AVX2 instructions.
inline bool HasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

/// Thread counts of the decoding loops: 1 to 100.
inline int ClampThreads(int threads) { return std::clamp(threads, 1, 100); }

/// Throws unless \p mask is a continuous one-byte image.
inline void RequireMask(const cv::Mat& mask, const char* what) {
    if (mask.type() != CV_8UC1 || !mask.isContinuous())
        throw ExceptionImpl(std::string(what) + ": the mask must be a continuous 8-bit image");
}

/// Throws unless \p coordinates is a continuous CV_64FC3 image of \p size.
inline void RequireCoordinates(const cv::Mat& coordinates, cv::Size size, const char* what) {
    if (coordinates.type() != CV_64FC3 || coordinates.size() != size || !coordinates.isContinuous())
        throw ExceptionImpl(std::string(what) +
                            ": the projector-coordinate image must be continuous, three doubles per mask pixel");
}

/// \brief An uninitialised image of \p size and \p type whose memory comes in huge pages when it is large, so that
/// first writes into a fresh frame-sized image cost a few page faults instead of thousands.
inline cv::Mat FrameImage(cv::Size size, int type) {
    cv::Mat image;
    image.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
    image.create(size, type);
    return image;
}

/// Rethrows the first captured exception, if any.
inline void RethrowFirst(const std::vector<std::exception_ptr>& errors) {
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace iqs::decoding
