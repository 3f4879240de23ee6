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

#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Logger.h"
#include "corvane/IImageStack.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/DepthMapFilters.h"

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

}  // namespace iqs::decoding
