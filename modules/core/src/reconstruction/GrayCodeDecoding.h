// Gray-code decoding: binary images of the Gray-code images, stripe codes with their consistency checks, and the
// Gray-code offset file.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/DecodingSupport.h"
#include "reconstruction/PhaseDecoding.h"

namespace iqs::decoding {

/// Name of the optional file in the working directory whose first word replaces the run's Gray-code offset.
inline constexpr char kOffsetFileName[] = "offset.txt";

/// \brief The Gray-to-binary table: 65,536 entries, entry (i XOR (i >> 1)) = i for i below 2048, all others 0.
std::vector<uint16_t> MakeGrayToBinaryTable();

/// \return the number of Gray-code images of \p patternMode: 9 in mode 3, otherwise 8.
int GrayCodeImageCount(int patternMode);

/// How a decoded Gray code becomes a stripe code: code = sign * binary + base.
struct StripeCodeConstants {
    int sign = -1;
    int base = 911;
};

/// \return the constants of \p offsetMode: 0 (+1, 0), 1 (-1, 911), 2 (-1, 1919). Throws ExceptionImpl (Generic)
/// for any other mode.
StripeCodeConstants StripeCodeConstantsFor(int offsetMode);

/// \brief The binary images: for each Gray-code image (stack images 2 to 9, or 2 to 10 in pattern mode 3) an 8-bit
/// image, 1 where the pixel is in \p mask and its value reaches (bright + dark + 1) / 2, else 0. A stack of too few
/// images throws std::out_of_range.
ImageList ThreatBinaryImage(const ImageList& stack, const cv::Mat& mask, int patternMode, int threads);

/// \brief Reads the first whitespace-delimited word of \p in as a decimal integer in the "C" form (leading blanks and
/// a sign allowed, text after the digits ignored). \return nothing when the word is not such a number or leaves the
/// 32-bit range.
std::optional<int> ParseOffsetText(std::istream& in);

/// \brief The Gray-code offset of a run: the number in "offset.txt" of the working directory when that file can be
/// read, else \p settingOffset. A file that does not start with a usable number is ignored with a warning in the
/// log.
int GrayCodeOffset(int settingOffset);

/// What the Gray-code decoding works with.
struct GrayCodeOptions {
    int patternMode = 2;  ///< 2: eight Gray-code images, with the neighbour jump check; 3: nine, without it
    int offsetMode = 1;   ///< see StripeCodeConstantsFor
    int offset = 0;       ///< added to every stripe code that survives until the median check
    int threads = 1;
    SweepKernel kernel = SweepKernel::Best;  ///< GenerateGCImage's kernel
};

/// \brief Accumulates \p binary (the first image the most significant bit, the lowest two bits 0) and decodes the sums
/// with \p grayToBinary into stripe codes max(0, sign * binary + base) in \p gcImage (a new 16-bit image); pixels
/// outside \p mask get 0.
void DecodeStripeCodes(const ImageList& binary, const std::vector<uint16_t>& grayToBinary, int patternMode,
                       int offsetMode, const cv::Mat& mask, cv::Mat& gcImage, int threads);

/// \brief The neighbour jump check: a pixel leaves \p mask when its code exceeds the code of the previous pixel in
/// row-major order (0 outside the mask; the previous pixel of a row's first one is the last of the row above) by
/// more than 8. Decreases of any size pass; the codes are not changed.
void ApplyJumpCheck(const cv::Mat& gcImage, cv::Mat& mask, int threads);

/// \brief The median check and the offset: a pixel leaves \p mask when its code differs from the 3 x 3 median of
/// \p gcImage (replicated border) by more than 10; every pixel in the mask when the check began gets \p offset added,
/// whether it passed or not, except that a code plus offset outside 0..65535 makes the pixel leave the mask and the
/// code stays as it is.
void ApplyMedianCheck(cv::Mat& gcImage, cv::Mat& mask, int offset, int threads);

/// \brief The whole Gray-code decoding: DecodeStripeCodes, in pattern mode 2 ApplyJumpCheck, then ApplyMedianCheck.
/// Afterwards \p gcImage holds the stripe code plus offset at the pixels in the mask when the median check began,
/// the plain code at pixels the jump check or the offset's range removed, and 0 at pixels outside the mask from the
/// start.
void GenerateGCImage(const ImageList& binary, const std::vector<uint16_t>& grayToBinary, const GrayCodeOptions& options,
                     cv::Mat& mask, cv::Mat& gcImage);

}  // namespace iqs::decoding
