// The point filter "SOR": each point's mean distance to its window points, over eight band threads, and the cut at
// the mean plus sigma standard deviations of those distances.
#include "reconstruction/SorFilter.h"

#include <algorithm>
#include <array>
#include <barrier>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "core/PointCloudImpl.h"
#include "reconstruction/BandThreads.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/FilterParameters.h"

namespace iqs::filters {

namespace {

constexpr int kSorBands = 8;

}  // namespace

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

}  // namespace iqs::filters
