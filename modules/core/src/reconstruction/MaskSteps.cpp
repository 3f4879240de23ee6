// The processor's working copy of an image stack and the steps that decide which camera pixels can be measured.
#include "reconstruction/MaskSteps.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVANE_SWEEP_AVX2 1
#endif

#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Logger.h"
#include "corvane/IImageStack.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/GrayCodeDecoding.h"

namespace iqs::decoding {

namespace {

template <typename T>
void SampleRows(const cv::Mat& source, unsigned factor, cv::Mat& result, int threads) {
    const int64_t step = factor;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < result.rows; ++r) {
        const T* from = source.ptr<T>(static_cast<int>((r + 1) * step - 1));
        T* to = result.ptr<T>(r);
        for (int c = 0; c < result.cols; ++c) to[c] = from[(c + 1) * step - 1];
    }
}

cv::Mat SampleReducedOn(const cv::Mat& source, unsigned factor, int rows, int columns, const char* refusal,
                        int threads) {
    if (factor == 0 || rows < 0 || columns < 0 || source.channels() != 1 ||
        int64_t{rows} * factor > source.rows || int64_t{columns} * factor > source.cols)
        throw ExceptionImpl(std::string(refusal));
    // Frame-sized results take their memory in huge pages: fresh small pages cost a fault each.
    cv::Mat result = FrameImage(cv::Size(columns, rows), source.type());
    if (factor == 1 && source.rows == rows && source.cols == columns) {
        const size_t rowBytes = static_cast<size_t>(columns) * source.elemSize();
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int r = 0; r < rows; ++r) std::memcpy(result.ptr(r), source.ptr(r), rowBytes);
        return result;
    }
    switch (source.elemSize1()) {
        case 1: SampleRows<uint8_t>(source, factor, result, threads); break;
        case 2: SampleRows<uint16_t>(source, factor, result, threads); break;
        case 4: SampleRows<uint32_t>(source, factor, result, threads); break;
        case 8: SampleRows<uint64_t>(source, factor, result, threads); break;
        default: throw ExceptionImpl(std::string(refusal));
    }
    return result;
}

// The contrast step on Mat or UMat: the same OpenCV operations either way.
template <typename M>
void ContrastMask(const ImageList& stack, cv::Mat& mask, double minimum) {
    auto image = [&](size_t i) -> M {
        if constexpr (std::is_same_v<M, cv::UMat>) return stack.at(i).getUMat(cv::ACCESS_READ);
        else return stack.at(i);
    };
    M lo;
    M hi;
    image(13).copyTo(lo);
    image(13).copyTo(hi);
    for (size_t i = 14; i < stack.size(); ++i) {
        cv::min(image(i), lo, lo);
        cv::max(image(i), hi, hi);
    }
    M diff;
    M sum;
    cv::subtract(hi, lo, diff);
    cv::add(lo, hi, sum);  // saturates at 65535
    M contrast;
    cv::divide(diff, sum, contrast, 1.0, CV_32F);
    M zeroSum;
    cv::compare(sum, 0, zeroSum, cv::CMP_EQ);
    contrast.setTo(0, zeroSum);  // 0, not the NaN of a float 0 / 0
    cv::threshold(contrast, contrast, minimum, 1.0, cv::THRESH_BINARY);
    M keep;
    contrast.convertTo(keep, CV_8U);
    if constexpr (std::is_same_v<M, cv::UMat>) {
        cv::UMat narrowed;
        cv::multiply(mask.getUMat(cv::ACCESS_READ), keep, narrowed);
        narrowed.copyTo(mask);
    } else {
        cv::multiply(mask, keep, mask);
    }
}

constexpr int64_t kContrastChunk = 4096;

// The contrast step on \p count pixels from \p first: the same arithmetic as the OpenCV operations (the sum
// saturates at 65535, the quotient is a single-precision division, 0 for a zero sum, and passes when it is greater
// than the limit in single precision).
CORVANE_VECTOR_CLONES
void ContrastChunk(const uint16_t* const* images, size_t imageCount, int64_t first, int64_t count, float limit,
                   uint8_t* m) {
    uint16_t lo[kContrastChunk];
    uint16_t hi[kContrastChunk];
    std::memcpy(lo, images[0] + first, static_cast<size_t>(count) * sizeof(uint16_t));
    std::memcpy(hi, images[0] + first, static_cast<size_t>(count) * sizeof(uint16_t));
    for (size_t k = 1; k < imageCount; ++k) {
        const uint16_t* values = images[k] + first;
#pragma omp simd
        for (int64_t j = 0; j < count; ++j) {
            const uint16_t value = values[j];
            lo[j] = value < lo[j] ? value : lo[j];
            hi[j] = hi[j] < value ? value : hi[j];
        }
    }
    uint8_t* out = m + first;
#pragma omp simd
    for (int64_t j = 0; j < count; ++j) {
        const unsigned total = unsigned{lo[j]} + hi[j];
        const unsigned sum = total < 65535u ? total : 65535u;
        // A zero sum divides by 1 instead, for a quotient of 0 (the difference is 0 too).
        const float contrast = static_cast<float>(hi[j] - lo[j]) / static_cast<float>(sum == 0 ? 1u : sum);
        out[j] = contrast > limit ? out[j] : uint8_t{0};
    }
}

// The contrast step in one pass per piece of pixels, for 16-bit continuous images of the mask's size; false for
// other images.
bool ContrastMaskInOnePass(const ImageList& stack, cv::Mat& mask, double minimum, int threads) {
    std::vector<const uint16_t*> images;
    for (size_t i = 13; i < stack.size(); ++i) {
        const cv::Mat& image = stack[i];
        if (image.type() != CV_16UC1 || image.size() != mask.size() || !image.isContinuous()) return false;
        images.push_back(image.ptr<uint16_t>());
    }
    const float limit = static_cast<float>(minimum);
    const int64_t pixels = static_cast<int64_t>(mask.total());
    uint8_t* m = mask.ptr<uint8_t>();
    const int64_t chunks = (pixels + kContrastChunk - 1) / kContrastChunk;
#pragma omp parallel for num_threads(std::clamp(threads, 1, 100)) schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t first = chunk * kContrastChunk;
        ContrastChunk(images.data(), images.size(), first, std::min(kContrastChunk, pixels - first), limit, m);
    }
    return true;
}

void RequireMaskOf(const cv::Mat& mask, const cv::Mat& image) {
    if (mask.type() != CV_8UC1 || mask.size() != image.size() || !mask.isContinuous() || !image.isContinuous())
        throw ExceptionImpl(std::string("Processing error! The mask does not match the images."));
}

// The fused sweep: pixels per piece of work (a multiple of 32, the AVX2 kernel's step).
constexpr int64_t kSweepChunk = 8192;

// What the fused sweep reads and writes, all continuous images of the mask's size.
struct SweepImages {
    const uint16_t* bright = nullptr;
    const uint16_t* dark = nullptr;
    std::vector<const uint16_t*> phase;  // the contrast step's images (13 on); empty when the step is off
    std::vector<const uint16_t*> grays;  // the Gray-code images
    std::vector<uint8_t*> binary;        // one output per Gray-code image
    uint8_t* mask = nullptr;
    bool intensity = true;  // selector 0
    uint16_t threshold = 0;
    float limit = 0.0f;     // the contrast minimum in single precision
};

// The fused sweep over pixels [first, end), one pixel at a time: the intensity step, the contrast step and the
// binary images with exactly the operations of SetMaskByIntesity, ContrastChunk and ThreatBinaryImage. It is the
// reference of the AVX2 kernel and its fallback.
void SweepScalar(const SweepImages& in, int64_t first, int64_t end) {
    for (int64_t i = first; i < end; ++i) {
        uint8_t m = in.mask[i];
        const uint16_t b = in.bright[i];
        const uint16_t d = in.dark[i];
        if (in.intensity && m != 0) {
            const unsigned difference = b > d ? unsigned(b - d) : 0u;
            m = difference > in.threshold ? 1 : 0;
        }
        if (!in.phase.empty()) {
            uint16_t lo = in.phase[0][i];
            uint16_t hi = lo;
            for (size_t k = 1; k < in.phase.size(); ++k) {
                const uint16_t value = in.phase[k][i];
                lo = value < lo ? value : lo;
                hi = hi < value ? value : hi;
            }
            const unsigned total = unsigned{lo} + hi;
            const unsigned sum = total < 65535u ? total : 65535u;
            const float contrast = static_cast<float>(hi - lo) / static_cast<float>(sum == 0 ? 1u : sum);
            if (!(contrast > in.limit)) m = 0;
        }
        in.mask[i] = m;
        const uint16_t threshold = static_cast<uint16_t>((uint32_t{b} + d + 1) / 2);
        for (size_t k = 0; k < in.grays.size(); ++k) in.binary[k][i] = m != 0 && in.grays[k][i] >= threshold ? 1 : 0;
    }
}

#ifdef CORVANE_SWEEP_AVX2

#define CORVANE_AVX2 __attribute__((target("avx2")))

CORVANE_AVX2 inline __m256i Load16(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

CORVANE_AVX2 inline void Store16(uint16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Two vectors of sixteen 16-bit lanes as 32 bytes in pixel order (unsigned saturation).
CORVANE_AVX2 inline __m256i PackBytes(__m256i first, __m256i second) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

// All ones in the lanes whose contrast (hi - lo) / min(lo + hi, 65535) is greater than \p limit, a zero sum giving
// 0: eight single-precision divisions at a time, as ContrastChunk does them.
CORVANE_AVX2 inline __m256i ContrastPasses(__m256i lo, __m256i hi, __m256 limit) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i difference = _mm256_sub_epi16(hi, lo);
    const __m256i sum = _mm256_adds_epu16(lo, hi);
    const __m256 low = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(difference, zero)),
                                     _mm256_cvtepi32_ps(_mm256_max_epi32(_mm256_unpacklo_epi16(sum, zero), one)));
    const __m256 high = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(difference, zero)),
                                      _mm256_cvtepi32_ps(_mm256_max_epi32(_mm256_unpackhi_epi16(sum, zero), one)));
    // The unpacking splits each 128-bit lane in two halves; packing them back restores the pixel order.
    return _mm256_packs_epi32(_mm256_castps_si256(_mm256_cmp_ps(low, limit, _CMP_GT_OQ)),
                              _mm256_castps_si256(_mm256_cmp_ps(high, limit, _CMP_GT_OQ)));
}

// The fused sweep over one chunk [first, end) of at most kSweepChunk pixels, 32 pixels per step and the rest one
// at a time: first the minimum and maximum of the contrast images (one image after the other), then the mask and
// the thresholds, then each binary image; the chunk's values stay in the first-level cache between the passes.
CORVANE_AVX2 void SweepAvx2(const SweepImages& in, int64_t first, int64_t end) {
    alignas(32) uint16_t lo[kSweepChunk];
    alignas(32) uint16_t hi[kSweepChunk];
    alignas(32) uint16_t threshold[kSweepChunk];
    const int64_t vectorEnd = first + ((end - first) & ~int64_t{31});
    const int64_t count = vectorEnd - first;
    const __m256i zero = _mm256_setzero_si256();
    if (!in.phase.empty()) {
        const uint16_t* p = in.phase[0] + first;
        for (int64_t j = 0; j < count; j += 16) {
            const __m256i value = Load16(p + j);
            Store16(lo + j, value);
            Store16(hi + j, value);
        }
        for (size_t k = 1; k < in.phase.size(); ++k) {
            p = in.phase[k] + first;
            for (int64_t j = 0; j < count; j += 16) {
                const __m256i value = Load16(p + j);
                Store16(lo + j, _mm256_min_epu16(Load16(lo + j), value));
                Store16(hi + j, _mm256_max_epu16(Load16(hi + j), value));
            }
        }
    }
    const __m256i intensityThreshold = _mm256_set1_epi16(static_cast<short>(in.threshold));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256 limit = _mm256_set1_ps(in.limit);
    uint8_t* mask = in.mask + first;
    for (int64_t j = 0; j < count; j += 32) {
        __m256i halves[2];
        for (int h = 0; h < 2; ++h) {
            const int64_t at = j + 16 * h;
            const __m256i b = Load16(in.bright + first + at);
            const __m256i d = Load16(in.dark + first + at);
            __m256i m = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + at)));
            if (in.intensity) {
                // 1 where the mask is set and the saturated difference is above the threshold, else 0.
                const __m256i outside = _mm256_cmpeq_epi16(m, zero);
                const __m256i dim = _mm256_cmpeq_epi16(_mm256_subs_epu16(_mm256_subs_epu16(b, d), intensityThreshold), zero);
                m = _mm256_andnot_si256(_mm256_or_si256(outside, dim), ones);
            }
            if (!in.phase.empty()) m = _mm256_and_si256(m, ContrastPasses(Load16(lo + at), Load16(hi + at), limit));
            Store16(threshold + at, _mm256_avg_epu16(b, d));  // (bright + dark + 1) / 2
            halves[h] = m;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + j), PackBytes(halves[0], halves[1]));
    }
    const __m256i bit = _mm256_set1_epi8(1);
    for (size_t k = 0; k < in.grays.size(); ++k) {
        const uint16_t* g = in.grays[k] + first;
        uint8_t* out = in.binary[k] + first;
        // Streaming stores where aligned: the binary images are not read back here, so their lines need not be
        // fetched first.
        const bool aligned = reinterpret_cast<uintptr_t>(out) % 32 == 0;
        for (int64_t j = 0; j < count; j += 32) {
            const __m256i g0 = Load16(g + j);
            const __m256i g1 = Load16(g + j + 16);
            // All ones where the Gray-code value reaches the threshold.
            const __m256i reaches = _mm256_permute4x64_epi64(
                _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_max_epu16(g0, Load16(threshold + j)), g0),
                                   _mm256_cmpeq_epi16(_mm256_max_epu16(g1, Load16(threshold + j + 16)), g1)),
                0xD8);
            const __m256i outside =
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + j)), zero);
            const __m256i bits = _mm256_and_si256(_mm256_andnot_si256(outside, reaches), bit);
            if (aligned) _mm256_stream_si256(reinterpret_cast<__m256i*>(out + j), bits);
            else _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), bits);
        }
    }
    _mm_sfence();  // the streamed lines are visible before the images are handed on
    SweepScalar(in, vectorEnd, end);
}

#undef CORVANE_AVX2

#endif

// True when \p image is a continuous 16-bit image of \p size.
bool SweepReads(const cv::Mat& image, cv::Size size) {
    return image.type() == CV_16UC1 && image.size() == size && image.isContinuous();
}

}  // namespace

cv::Mat SampleReduced(const cv::Mat& source, unsigned factor, int rows, int columns, const char* refusal) {
    return SampleReducedOn(source, factor, rows, columns, refusal, 1);
}

ImageList MakeInternalStack(const IImageStack& stack, unsigned factor, int threads, bool shareFullSize) {
    const unsigned count = stack.Size();
    if (const auto* filled = dynamic_cast<const ImageStackImpl*>(&stack); filled != nullptr && filled->FramesRequired() != count)
        throw ExceptionImpl(std::string("Processing error! The image stack is incomplete."));
    if (factor == 0) throw ExceptionImpl(std::string("Processing error! The resize factor must not be 0."));
    const int rows = static_cast<int>(stack.Height() / factor);
    const int columns = static_cast<int>(stack.Width() / factor);
    ImageList internal(count);
    for (unsigned i = 0; i < count; ++i) {
        const cv::Mat image = stack.GetReadyMat(i);
        if (image.rows != static_cast<int>(stack.Height()) || image.cols != static_cast<int>(stack.Width()) ||
            (image.type() != CV_8UC1 && image.type() != CV_16UC1))
            throw ExceptionImpl("Processing error! Image " + std::to_string(i) +
                                " of the image stack has the wrong size or depth.");
        if (shareFullSize && factor == 1 && image.type() == CV_16UC1 && image.isContinuous()) {
            internal[i] = image;
            continue;
        }
        cv::Mat reduced = SampleReducedOn(image, factor, rows, columns,
                                          "Processing error! The image stack is smaller than its size says.", threads);
        if (reduced.type() == CV_8UC1) reduced.convertTo(reduced, CV_16U, 2.0);
        internal[i] = reduced;  // never shares the stack's pixels: sampling copies
    }
    return internal;
}

void PhaseImagePreFilter(ImageList& stack, int kernel, int threads) {
    const int count = static_cast<int>(stack.size());
    if (count <= kFirstPhaseImage) return;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = kFirstPhaseImage; i < count; ++i) {
        try {
            cv::Mat blurred;
            cv::blur(stack[i], blurred, cv::Size(kernel, kernel), cv::Point(-1, -1), cv::BORDER_CONSTANT);
            stack[i] = blurred;
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

void SetMaskByConfidence(cv::Mat& mask, const cv::Mat& confidence, float threshold) {
    if (confidence.type() != CV_32FC1) throw ExceptionImpl(std::string("Processing error! The confidence map is not float."));
    RequireMaskOf(mask, confidence);
    Logger::Get().Log(LOG_DEBUG, "Set Mask by confidence");
    Logger::Get().Log(LOG_DEBUG, "Threshold");
    cv::Mat above;
    cv::threshold(confidence, above, threshold, 1.0, cv::THRESH_BINARY);
    Logger::Get().Log(LOG_DEBUG, "Multiply");
    cv::Mat keep;
    above.convertTo(keep, CV_8U);
    cv::multiply(mask, keep, mask);
}

void SetMaskByIntesity(const ImageList& stack, cv::Mat& mask, int selector, uint16_t threshold, int threads) {
    if (selector != 0) return;
    const cv::Mat& bright = stack.at(0);
    const cv::Mat& dark = stack.at(1);
    RequireMaskOf(mask, bright);
    RequireMaskOf(mask, dark);
    const uint16_t* b = bright.ptr<uint16_t>();
    const uint16_t* d = dark.ptr<uint16_t>();
    uint8_t* m = mask.ptr<uint8_t>();
    const int64_t pixels = static_cast<int64_t>(mask.total());
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t i = 0; i < pixels; ++i) {
        if (m[i] == 0) continue;
        const unsigned difference = b[i] > d[i] ? unsigned(b[i] - d[i]) : 0u;
        m[i] = difference > threshold ? 1 : 0;
    }
}

void ErodeMask(cv::Mat image, int radius) { filters::ErodeValidity(image, radius); }

void SetMaskByContrastComparision(const ImageList& stack, cv::Mat& mask, double minimum, bool hardwareAcceleration,
                                  int threads) {
    if (stack.empty()) return;
    RequireMaskOf(mask, stack.at(13));
    if (hardwareAcceleration)
        ContrastMask<cv::UMat>(stack, mask, minimum);
    else if (!ContrastMaskInOnePass(stack, mask, minimum, threads))
        ContrastMask<cv::Mat>(stack, mask, minimum);
}

ImageList MasksAndBinaryImages(const ImageList& stack, cv::Mat& mask, const MaskSweepOptions& options,
                               SweepKernel kernel) {
    const int threads = ClampThreads(options.threads);
    const int n = GrayCodeImageCount(options.patternMode);
    const cv::Size size = mask.size();
    bool fits = mask.type() == CV_8UC1 && mask.isContinuous() && stack.size() >= static_cast<size_t>(2 + n) &&
                (!options.contrast || stack.size() > 13);
    for (size_t i = 0; fits && i < static_cast<size_t>(2 + n); ++i) fits = SweepReads(stack[i], size);
    for (size_t i = 13; fits && options.contrast && i < stack.size(); ++i) fits = SweepReads(stack[i], size);
    if (!fits) {
        // The steps one after the other, with their own checks and errors.
        SetMaskByIntesity(stack, mask, options.intensitySelector, options.intensityThreshold, threads);
        if (options.contrast) SetMaskByContrastComparision(stack, mask, options.minPhaseContrast, false, threads);
        return ThreatBinaryImage(stack, mask, options.patternMode, threads);
    }

    SweepImages in;
    in.bright = stack[0].ptr<uint16_t>();
    in.dark = stack[1].ptr<uint16_t>();
    if (options.contrast)
        for (size_t i = 13; i < stack.size(); ++i) in.phase.push_back(stack[i].ptr<uint16_t>());
    ImageList binary;
    binary.reserve(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        in.grays.push_back(stack[static_cast<size_t>(2 + k)].ptr<uint16_t>());
        binary.push_back(FrameImage(size, CV_8U));
        in.binary.push_back(binary.back().ptr<uint8_t>());
    }
    in.mask = mask.ptr<uint8_t>();
    in.intensity = options.intensitySelector == 0;
    in.threshold = options.intensityThreshold;
    in.limit = static_cast<float>(options.minPhaseContrast);

    // SetMaskByIntesity, SetMaskByContrastComparision and ThreatBinaryImage fused: each piece of pixels is read
    // once for all three steps (the steps are per pixel, so the order of the pieces does not matter).
    bool vectorised = false;
    static_cast<void>(vectorised);
    static_cast<void>(kernel);
#ifdef CORVANE_SWEEP_AVX2
    vectorised = kernel == SweepKernel::Best && HasAvx2();
#endif
    const int64_t pixels = static_cast<int64_t>(mask.total());
    const int64_t chunks = (pixels + kSweepChunk - 1) / kSweepChunk;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t first = chunk * kSweepChunk;
        const int64_t end = std::min(pixels, first + kSweepChunk);
#ifdef CORVANE_SWEEP_AVX2
        if (vectorised) {
            SweepAvx2(in, first, end);
            continue;
        }
#endif
        SweepScalar(in, first, end);
    }
    return binary;
}

}  // namespace iqs::decoding
