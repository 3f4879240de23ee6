// The processor's working copy of an image stack and the steps that decide which camera pixels can be measured.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "reconstruction/DecodingSupport.h"
#include "reconstruction/PhaseDecoding.h"

namespace iqs {

class IImageStack;

namespace decoding {

/// \brief Samples \p source (one channel, any depth) down by \p factor: element (r, c) of the result is the source
/// pixel ((r + 1) * factor - 1, (c + 1) * factor - 1), the pixel whose full-size coordinates (counted from 1) the
/// reconstruction gives to the reduced pixel. A factor of 1 gives a copy. The result is \p rows x \p columns;
/// throws ExceptionImpl (Generic) \p refusal when the source is too small for them.
cv::Mat SampleReduced(const cv::Mat& source, unsigned factor, int rows, int columns, const char* refusal);

/// \brief The internal stack: every image of \p stack (waiting for it with GetReadyMat) as a new 16-bit matrix of
/// (stack height / factor) x (stack width / factor), 8-bit values doubled, reduced as SampleReduced does. Without
/// \p shareFullSize the caller's images are never shared. Throws ExceptionImpl (Generic) for an image of another size than the stack's
/// or another type than 8 or 16 bits unsigned with one channel, and for an image stack whose frames are not all
/// there yet. With \p shareFullSize, continuous 16-bit images at factor 1 are the stack's own matrices (no
/// copy): for callers that never write into the images.
ImageList MakeInternalStack(const IImageStack& stack, unsigned factor, int threads, bool shareFullSize = false);

/// \brief Replaces every phase-shift image (index 12 on) by its normalised \p kernel x \p kernel box blur, pixels
/// outside the image counting as 0; nothing for a stack of 12 images or fewer. OpenCV refuses a kernel below 1.
void PhaseImagePreFilter(ImageList& stack, int kernel, int threads);

/// \brief A pixel leaves \p mask when its \p confidence (32-bit float) is not greater than \p threshold; other mask
/// values stay.
void SetMaskByConfidence(cv::Mat& mask, const cv::Mat& confidence, float threshold);

/// \brief With \p selector 0: every pixel still in \p mask becomes 1 when bright (image 0) minus dark (image 1),
/// negative differences counting as 0, is greater than \p threshold, else 0. Any other selector does nothing.
/// A stack of fewer than two images throws std::out_of_range.
void SetMaskByIntesity(const ImageList& stack, cv::Mat& mask, int selector, uint16_t threshold, int threads);

/// \brief Erodes the 8-bit \p image in place (a header sharing the caller's data) with an elliptic element of
/// radius \p radius; the border does not erode. Radius 0 changes nothing; OpenCV refuses a negative one.
void ErodeMask(cv::Mat image, int radius);

/// \brief The phase-contrast step on a non-empty stack: over the phase-shift images from 13 on, a pixel leaves
/// \p mask unless (max - min) / (max + min) is greater than \p minimum (a zero sum giving 0). A non-empty stack of
/// fewer than 14 images throws std::out_of_range. \p hardwareAcceleration runs it on OpenCV's transparent API (same
/// result). Without it, 16-bit images are done in one pass on \p threads OpenMP threads (1..100), others with
/// OpenCV's operations.
void SetMaskByContrastComparision(const ImageList& stack, cv::Mat& mask, double minimum, bool hardwareAcceleration,
                                  int threads = 1);

/// What the fused mask and binary-image sweep does (MasksAndBinaryImages).
struct MaskSweepOptions {
    int intensitySelector = 0;        ///< SetMaskByIntesity's selector: 0 runs the intensity step
    uint16_t intensityThreshold = 0;  ///< SetMaskByIntesity's threshold
    bool contrast = true;             ///< runs the phase-contrast step
    double minPhaseContrast = 0.0;    ///< its minimum
    int patternMode = 2;              ///< ThreatBinaryImage's pattern mode
    int threads = 1;                  ///< OpenMP threads (1..100)
};

/// \brief SetMaskByIntesity, then (when \p options.contrast) SetMaskByContrastComparision without hardware
/// acceleration, then ThreatBinaryImage, with the same results and errors as those calls in turn, but in one sweep
/// over the images when they are all continuous 16-bit images of the mask's size (otherwise it makes those calls).
/// Erosion, which needs the whole intensity mask first, does not fit in the sweep: callers erode with the separate
/// steps. \return the binary images.
ImageList MasksAndBinaryImages(const ImageList& stack, cv::Mat& mask, const MaskSweepOptions& options,
                               SweepKernel kernel = SweepKernel::Best);

}  // namespace decoding
}  // namespace iqs
