// Gray-code decoding: binary images of the Gray-code images, stripe codes with their consistency checks, and the
// Gray-code offset file.
#include "reconstruction/GrayCodeDecoding.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "reconstruction/DecodingSupport.h"

namespace iqs::decoding {

namespace {

// Largest code step from one pixel to the next (row-major) that the jump check lets pass in pattern mode 2.
constexpr int kJumpLimit = 8;
// Largest difference between a code and the median of its 3 x 3 neighbourhood.
constexpr int kMedianLimit = 10;
// Gray codes the table decodes.
constexpr unsigned kTableCodes = 2048;
// Pixels per piece of work of the decoding loops.
constexpr int64_t kChunk = 1 << 14;

void RequireMask(const cv::Mat& mask) {
    if (mask.type() != CV_8UC1 || !mask.isContinuous())
        throw ExceptionImpl(std::string("Processing error! The decoding images do not match the mask."));
}

void RequireImage(const cv::Mat& image, const cv::Mat& mask, int type) {
    if (image.type() != type || image.size() != mask.size() || !image.isContinuous())
        throw ExceptionImpl(std::string("Processing error! The decoding images do not match the mask."));
}

// The Gray code of one chunk of \p count pixels from \p first: the bit images added with their weights (the first
// one 2^top).
CORVANE_VECTOR_CLONES
void AddBits(const uint8_t* const* bits, int n, int top, int64_t first, int64_t count, uint16_t* g) {
    uint16_t* out = g + first;
#pragma omp simd
    for (int64_t j = 0; j < count; ++j) out[j] = 0;
    for (int k = 0; k < n; ++k) {
        const uint8_t* b = bits[k] + first;
        const uint16_t weight = static_cast<uint16_t>(1u << (top - k));
#pragma omp simd
        for (int64_t j = 0; j < count; ++j) out[j] = static_cast<uint16_t>(out[j] + (b[j] != 0 ? weight : 0u));
    }
}

// The binary images of one chunk of \p count pixels: 1 where the mask is set and the Gray-code image is not below
// the rounded-up mean of bright and dark, else 0. The thresholds of the chunk are computed once for all images.
CORVANE_VECTOR_CLONES
void BinaryChunk(const uint16_t* b, const uint16_t* d, const uint8_t* m, const uint16_t* const* grays,
                 uint8_t* const* outs, int n, int64_t first, int64_t count) {
    uint16_t threshold[kChunk];
#pragma omp simd
    for (int64_t j = 0; j < count; ++j)
        threshold[j] = static_cast<uint16_t>((uint32_t{b[first + j]} + d[first + j] + 1) / 2);
    for (int k = 0; k < n; ++k) {
        const uint16_t* g = grays[k] + first;
        uint8_t* out = outs[k] + first;
        const uint8_t* on = m + first;
#pragma omp simd
        for (int64_t j = 0; j < count; ++j) out[j] = on[j] != 0 && g[j] >= threshold[j] ? 1 : 0;
    }
}

}  // namespace

std::vector<uint16_t> MakeGrayToBinaryTable() {
    std::vector<uint16_t> table(65536, 0);
    for (unsigned i = 0; i < kTableCodes; ++i) table[i ^ (i >> 1)] = static_cast<uint16_t>(i);
    return table;
}

int GrayCodeImageCount(int patternMode) { return patternMode == 3 ? 9 : 8; }

StripeCodeConstants StripeCodeConstantsFor(int offsetMode) {
    switch (offsetMode) {
        case 0: return {1, 0};
        case 1: return {-1, 911};
        case 2: return {-1, 1919};
        default: throw ExceptionImpl("Processing error! Unknown offset mode " + std::to_string(offsetMode) + ".");
    }
}

ImageList ThreatBinaryImage(const ImageList& stack, const cv::Mat& mask, int patternMode, int threads) {
    const int n = GrayCodeImageCount(patternMode);
    const cv::Mat& bright = stack.at(0);
    const cv::Mat& dark = stack.at(1);
    RequireMask(mask);
    RequireImage(bright, mask, CV_16UC1);
    RequireImage(dark, mask, CV_16UC1);
    const int64_t pixels = static_cast<int64_t>(mask.total());
    const uint8_t* m = mask.ptr<uint8_t>();
    const uint16_t* b = bright.ptr<uint16_t>();
    const uint16_t* d = dark.ptr<uint16_t>();
    ImageList binary;
    binary.reserve(static_cast<size_t>(n));
    std::vector<const uint16_t*> grays;
    std::vector<uint8_t*> outs;
    for (int k = 0; k < n; ++k) {
        const cv::Mat& gray = stack.at(static_cast<size_t>(2 + k));
        RequireImage(gray, mask, CV_16UC1);
        grays.push_back(gray.ptr<uint16_t>());
        binary.push_back(FrameImage(mask.size(), CV_8U));
        outs.push_back(binary.back().ptr<uint8_t>());
    }
    // Chunks of pixels, each image in turn: the bright, dark and mask values of a chunk stay in the cache.
    const int64_t chunks = (pixels + kChunk - 1) / kChunk;
#pragma omp parallel for num_threads(ClampThreads(threads)) schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t first = chunk * kChunk;
        BinaryChunk(b, d, m, grays.data(), outs.data(), n, first, std::min(pixels, first + kChunk) - first);
    }
    return binary;
}

std::optional<int> ParseOffsetText(std::istream& in) {
    in.imbue(std::locale::classic());
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

int GrayCodeOffset(int settingOffset) {
    std::ifstream file;
    try {
        InputFile::OpenStream(kOffsetFileName, file, kOffsetFileName);
    } catch (const ExceptionImpl&) {
        return settingOffset;  // missing, not a regular file or unreadable
    }
    const std::optional<int> value = ParseOffsetText(file);
    if (!value) {
        Logger::Get().Log(LOG_WARN, "%s does not start with a decimal number; the Gray-code offset %d is used",
                          kOffsetFileName, settingOffset);
        return settingOffset;
    }
    return *value;
}

void DecodeStripeCodes(const ImageList& binary, const std::vector<uint16_t>& grayToBinary, int patternMode,
                       int offsetMode, const cv::Mat& mask, cv::Mat& gcImage, int threads) {
    const int n = GrayCodeImageCount(patternMode);
    const StripeCodeConstants constants = StripeCodeConstantsFor(offsetMode);
    RequireMask(mask);
    if (grayToBinary.size() != 65536) throw ExceptionImpl(std::string("Processing error! Gray-code table missing."));
    const int64_t pixels = static_cast<int64_t>(mask.total());
    // The first binary image is the most significant bit; the lowest two bits stay 0.
    const int top = n == 9 ? 10 : 9;
    std::vector<const uint8_t*> bits;
    for (int k = 0; k < n; ++k) {
        const cv::Mat& image = binary.at(static_cast<size_t>(k));
        RequireImage(image, mask, CV_8UC1);
        bits.push_back(image.ptr<uint8_t>());
    }
    gcImage = FrameImage(mask.size(), CV_16U);  // a new image, never one shared with a caller
    uint16_t* g = gcImage.ptr<uint16_t>();
    const uint8_t* m = mask.ptr<uint8_t>();
    const uint16_t* table = grayToBinary.data();

    // Chunks of pixels: the sums of a chunk stay in the cache while the bit images are added.
    const int64_t chunks = (pixels + kChunk - 1) / kChunk;
#pragma omp parallel for num_threads(ClampThreads(threads)) schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t first = chunk * kChunk;
        const int64_t end = std::min(pixels, first + kChunk);
        AddBits(bits.data(), n, top, first, end - first, g);
        for (int64_t i = first; i < end; ++i) {
            if (m[i] == 0) {
                g[i] = 0;
                continue;
            }
            const int code = int{table[g[i]]} * constants.sign + constants.base;
            g[i] = static_cast<uint16_t>(code < 0 ? 0 : code);
        }
    }
}

void ApplyJumpCheck(const cv::Mat& gcImage, cv::Mat& mask, int threads) {
    RequireMask(mask);
    RequireImage(gcImage, mask, CV_16UC1);
    const uint16_t* g = gcImage.ptr<uint16_t>();
    uint8_t* m = mask.ptr<uint8_t>();
    const int64_t pixels = static_cast<int64_t>(mask.total());
    // The codes do not change here, so each pixel is decided on its own: the same as one pass in pixel order.
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t i = 1; i < pixels; ++i)
        if (m[i] != 0 && int{g[i]} - int{g[i - 1]} > kJumpLimit) m[i] = 0;
}

void ApplyMedianCheck(cv::Mat& gcImage, cv::Mat& mask, int offset, int threads) {
    RequireMask(mask);
    RequireImage(gcImage, mask, CV_16UC1);
    cv::Mat median = FrameImage(gcImage.size(), CV_16U);
    cv::medianBlur(gcImage, median, 3);
    uint16_t* g = gcImage.ptr<uint16_t>();
    const uint16_t* med = median.ptr<uint16_t>();
    uint8_t* m = mask.ptr<uint8_t>();
    const int64_t pixels = static_cast<int64_t>(mask.total());
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t i = 0; i < pixels; ++i) {
        if (m[i] == 0) continue;
        m[i] = std::abs(int{g[i]} - int{med[i]}) <= kMedianLimit ? 1 : 0;
        const int64_t withOffset = int64_t{g[i]} + offset;
        if (withOffset < 0 || withOffset > 65535) {
            m[i] = 0;  // out of the image's range: the pixel cannot be given its stripe code
            continue;
        }
        g[i] = static_cast<uint16_t>(withOffset);
    }
}

void GenerateGCImage(const ImageList& binary, const std::vector<uint16_t>& grayToBinary, const GrayCodeOptions& options,
                     cv::Mat& mask, cv::Mat& gcImage) {
    DecodeStripeCodes(binary, grayToBinary, options.patternMode, options.offsetMode, mask, gcImage, options.threads);
    if (options.patternMode == 2) ApplyJumpCheck(gcImage, mask, options.threads);
    ApplyMedianCheck(gcImage, mask, options.offset, options.threads);
}

}  // namespace iqs::decoding
