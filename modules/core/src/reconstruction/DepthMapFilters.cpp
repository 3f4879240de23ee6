// The depth-map filters "Median", "PMedian", "Mean" and "FOutliers" and the depth-image steps they share.
#include "reconstruction/DepthMapFilters.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <vector>

#include <omp.h>

#include <opencv2/imgproc.hpp>

#include "core/PointCloudImpl.h"
#include "reconstruction/BandThreads.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/FilterParameters.h"

namespace iqs::filters {

namespace {

constexpr double kMissingDepth = -1.0;
// Missing depths sort above every measured one; a median above kFarLimit is a missing depth.
constexpr float kFar = std::numeric_limits<float>::infinity();
constexpr double kFarLimit = 1e10;
// OpenCV's median serves kernels up to this side; the own window median takes the larger ones.
constexpr unsigned int kLargestOpenCvKernel = 5;
constexpr int kMedianBands = 8;
constexpr unsigned int kMaxThreads = 100;

// Clouds below this many points are filtered on the calling thread alone: starting a team costs more.
constexpr int64_t kParallelPoints = int64_t{1} << 16;

// The thread count of the parallel loops over \p points points.
int Threads(unsigned int count, int64_t points) {
    return points < kParallelPoints ? 1 : static_cast<int>(std::clamp(count, 1u, kMaxThreads));
}

int64_t PointCount(const PointCloudImpl& cloud) {
    return static_cast<int64_t>(static_cast<const std::vector<Point3d>&>(cloud).size());
}

// The filters address the mask by point index: it must be one byte per point of the cloud's grid.
void RequireCloudMask(cv::Mat& mask, const PointCloudImpl& cloud) {
    if (mask.type() != CV_8UC1 || mask.rows != static_cast<int>(cloud.GetHeight()) ||
        mask.cols != static_cast<int>(cloud.GetWidth()))
        FailFilter("Mask does not match the point cloud");
    if (!mask.isContinuous()) mask = mask.clone();
}

// OpenCV's median (edges replicated) of \p far into \p median, on horizontal strips in parallel: each strip is
// filtered with the kernel / 2 rows around it, so that its own rows see their true neighbours. Even kernels are
// refused by OpenCV.
void OpenCvMedian(const cv::Mat& far, cv::Mat& median, int kernel, int threads) {
    const int rows = far.rows;
    const int strips = std::max(1, std::min(threads, rows));
    median = decoding::FrameImage(far.size(), far.type());
    if (kernel % 2 == 0 || strips == 1) {
        cv::medianBlur(far, median, kernel);
        return;
    }
    const int half = kernel / 2;
    const int step = (rows + strips - 1) / strips;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(strips));
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int strip = 0; strip < strips; ++strip) {
        try {
            const int first = std::min(rows, strip * step);
            const int end = std::min(rows, first + step);
            if (first >= end) continue;
            const int top = std::max(0, first - half);
            const int bottom = std::min(rows, end + half);
            cv::Mat filtered;
            cv::medianBlur(far.rowRange(top, bottom), filtered, kernel);
            filtered.rowRange(first - top, end - top).copyTo(median.rowRange(first, end));
        } catch (...) {
            errors[static_cast<size_t>(strip)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

// The median step on the depths depth(i) of a rows x columns grid. For every pixel, in parallel, emit(i, kept,
// depth) receives whether the pixel keeps a depth and that depth (the window median, or -1) and returns the
// pixel's mask byte; the context's mask is then replaced by these bytes.
template <typename Depth, typename Emit>
void MedianStep(int rows, int columns, unsigned int kernel, const FilterContext& context, const Depth& depth,
                const Emit& emit) {
    const int64_t count = int64_t{rows} * columns;
    const int threads = Threads(context.threadCount, count);

    // B with missing depths pushed to the far end, and the pixels that have a depth (the new mask).
    // Frame-sized scratch images in huge pages (decoding::FrameImage): fresh small pages cost a fault each.
    cv::Mat far = decoding::FrameImage(cv::Size(columns, rows), CV_32FC1);
    cv::Mat present = decoding::FrameImage(cv::Size(columns, rows), CV_8UC1);
    {
        float* b = far.ptr<float>();
        uint8_t* valid = present.ptr<uint8_t>();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t i = 0; i < count; ++i) {
            const float z = static_cast<float>(depth(i));
            const bool has = z > -1.0f;
            valid[i] = has ? 1 : 0;
            b[i] = has ? z : kFar;
        }
    }

    cv::Mat median;
    if (kernel <= kLargestOpenCvKernel) {
        OpenCvMedian(far, median, static_cast<int>(kernel), threads);
    } else {
        // Pixels the window median does not reach keep their own value.
        median = decoding::FrameImage(far.size(), far.type());
        far.copyTo(median);
        MedianFilter(far.ptr<float>(), median.ptr<float>(), rows, columns, static_cast<int>(kernel));
    }
    far.release();

    // A median at the far end means most of the window is missing: the pixel is dropped, and the post-median
    // erosion widens the dropped areas.
    cv::Mat kept;
    if (context.postMedianErosion) {
        kept = decoding::FrameImage(cv::Size(columns, rows), CV_8UC1);
        const float* m = median.ptr<float>();
        uint8_t* v = kept.ptr<uint8_t>();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t i = 0; i < count; ++i) v[i] = m[i] <= kFarLimit ? 1 : 0;
        ErodeValidity(kept, context.postMedianErosionKernel);
    }
    {
        const float* m = median.ptr<float>();
        const uint8_t* v = kept.empty() ? nullptr : kept.ptr<uint8_t>();
        uint8_t* valid = present.ptr<uint8_t>();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t i = 0; i < count; ++i) {
            const bool keep = valid[i] != 0 && (v != nullptr ? v[i] != 0 : m[i] <= kFarLimit);
            valid[i] = emit(i, keep, keep ? double{m[i]} : kMissingDepth);
        }
    }
    context.mask = present;
}

// out[c] = the extremum (by \p better) of in[c - h .. c + h] for c in [0, n), where \p in points at a row padded
// with h neutral values on each side.
template <typename Better>
void WindowExtremum(const float* padded, int n, int h, float* out, Better better) {
    for (int c = 0; c < n; ++c) out[c] = padded[c];
    for (int d = 1; d <= 2 * h; ++d) {
        const float* shifted = padded + d;
        for (int c = 0; c < n; ++c) out[c] = better(shifted[c], out[c]) ? shifted[c] : out[c];
    }
}

}  // namespace

cv::Mat PCToZMat(const PointCloudImpl& cloud, unsigned int threadCount) {
    const std::vector<Point3d>& points = cloud;
    cv::Mat depth(static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), CV_64FC1);
    double* out = depth.ptr<double>();
    const int64_t count = static_cast<int64_t>(points.size());
#pragma omp parallel for schedule(static) num_threads(Threads(threadCount, count))
    for (int64_t i = 0; i < count; ++i) out[i] = points[static_cast<size_t>(i)].z;
    return depth;
}

void ConvertMatToPC(const cv::Mat& depth, PointCloudImpl& cloud, const cv::Mat& mask, unsigned int threadCount) {
    std::vector<Point3d>& points = cloud;
    if (points.empty()) return;
    const int rows = static_cast<int>(cloud.GetHeight());
    const int columns = static_cast<int>(cloud.GetWidth());
    if (depth.type() != CV_64FC1 || depth.rows != rows || depth.cols != columns || !depth.isContinuous())
        FailFilter("Depth image does not match the point cloud");
    if (mask.type() != CV_8UC1 || mask.rows != rows || mask.cols != columns || !mask.isContinuous())
        FailFilter("Mask does not match the point cloud");
    const double* in = depth.ptr<double>();
    const uint8_t* m = mask.ptr<uint8_t>();
    const int64_t count = static_cast<int64_t>(points.size());
#pragma omp parallel for schedule(static) num_threads(Threads(threadCount, count))
    for (int64_t i = 0; i < count; ++i)
        points[static_cast<size_t>(i)].z = m[i] != 0 ? static_cast<float>(in[i]) : -1.0f;
}

void MedianLowLevel(cv::Mat& depth, unsigned int kernel, const FilterContext& context) {
    if (depth.type() != CV_64FC1 || !depth.isContinuous()) FailFilter("Depth image must hold doubles");
    double* d = depth.ptr<double>();
    MedianStep(
        depth.rows, depth.cols, kernel, context, [d](int64_t i) { return d[i]; },
        [d](int64_t i, bool kept, double value) -> uint8_t {
            d[i] = value;
            return kept ? 1 : 0;
        });
}

void MedianFilter(const float* source, float* destination, int rows, int columns, int kernel) {
    const int64_t half = kernel / 2;
    const int64_t side = kernel;
    const int64_t lastRow = rows - half;  // rows [half, rows - half) are computed
    const int64_t lastColumn = columns - half;
    if (lastRow <= half || lastColumn <= half) return;
    const int64_t step = rows / kMedianBands;
    const int64_t rank = (side * side - 1) / 2;
    RunBands(kMedianBands, [&](int band) {
        const int64_t first = half + band * step;
        const int64_t end = std::min(band < kMedianBands - 1 ? first + step : lastRow, lastRow);
        if (first >= end) return;
        std::vector<float> window(static_cast<size_t>(side * side));
        for (int64_t r = first; r < end; ++r) {
            for (int64_t c = half; c < lastColumn; ++c) {
                float* w = window.data();
                for (int64_t wr = r - half; wr < r - half + side; ++wr) {
                    const float* row = source + wr * columns + (c - half);
                    w = std::copy(row, row + side, w);
                }
                std::nth_element(window.begin(), window.begin() + rank, window.end());
                destination[r * columns + c] = window[static_cast<size_t>(rank)];
            }
        }
    });
}

void ErodeValidity(cv::Mat& validity, int radius) {
    if (radius == 0 || validity.empty()) return;
    // A circle wider than the image's diagonal erodes as the whole image does.
    const int reach = std::min<int64_t>(radius, int64_t{validity.rows} + validity.cols);
    const int size = radius < 0 ? radius : 2 * reach + 1;
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size), cv::Point(reach, reach));
    cv::erode(validity, validity, element, cv::Point(reach, reach), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
}

void MedianFilter3d(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    const auto found = parameters.find("KernelSize");
    if (found == parameters.end()) FailFilter("Median: Parameter KernelSize not found");
    const int kernel = ParseFilterInt(found->second, "MedianFilter3d");
    if (kernel <= 0) FailOutOfRange("MedianFilter3d");
    if (PointCount(cloud) == 0) return;

    // The depth image and its write-back (z = the filtered depth where the new mask is set, else -1), in one
    // pass each.
    Point3d* points = static_cast<std::vector<Point3d>&>(cloud).data();
    MedianStep(
        static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), static_cast<unsigned int>(kernel),
        context, [points](int64_t i) { return double{points[i].z}; },
        [points](int64_t i, bool kept, double value) -> uint8_t {
            points[i].z = static_cast<float>(value);
            return kept ? 1 : 0;
        });
}

void FOutliers(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"KernelSize", "Threshold", "Substitute"}))
        FailFilter("FOutliers: Filter params not found");
    const int kernel = ParseFilterInt(parameters.at("KernelSize"), "FOutliers");
    const double threshold = ParseFilterDouble(parameters.at("Threshold"), "FOutliers");
    const bool substitute = ParseFilterInt(parameters.at("Substitute"), "FOutliers") != 0;
    if (kernel <= 0) FailOutOfRange("FOutliers");
    if (kernel % 2 == 0) FailFilter("FOutliers: kernel size cannot be even");
    if (PointCount(cloud) == 0) return;

    // O is the cloud's own depth (read before its pixel is written), M the median step's result. The median step
    // leaves -1 and mask 0 wherever it dropped a pixel: such pixels stay missing, and a substitution there keeps
    // the mask at 0.
    Point3d* points = static_cast<std::vector<Point3d>&>(cloud).data();
    MedianStep(
        static_cast<int>(cloud.GetHeight()), static_cast<int>(cloud.GetWidth()), static_cast<unsigned int>(kernel),
        context, [points](int64_t i) { return double{points[i].z}; },
        [points, threshold, substitute](int64_t i, bool kept, double median) -> uint8_t {
            double depth = points[i].z;
            bool mask = kept;
            if (depth >= median + threshold || depth <= median - threshold) {
                if (substitute) {
                    depth = median;
                } else {
                    depth = kMissingDepth;
                    mask = false;
                }
            }
            points[i].z = mask ? static_cast<float>(depth) : -1.0f;
            return mask ? 1 : 0;
        });
}

void PseudoMedian(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    const auto found = parameters.find("KernelSize");
    if (found == parameters.end()) return;
    const int kernel = ParseFilterInt(found->second, "PseudoMedian");
    if (kernel <= 0) FailOutOfRange("PseudoMedian");
    if (PointCount(cloud) == 0) return;
    RequireCloudMask(context.mask, cloud);

    const int rows = static_cast<int>(cloud.GetHeight());
    const int columns = static_cast<int>(cloud.GetWidth());
    // A window reaching past every edge covers what a window of the image's size covers.
    const int half = std::min(kernel / 2, std::max(rows, columns));
    std::vector<Point3d>& points = cloud;
    const int threads = Threads(context.threadCount, int64_t{rows} * columns);

    // Separable: the smallest and largest positive depth along each row's window, then along the columns.
    // Non-positive depths take part as +inf (smallest) and -1 (largest), which no positive depth loses to.
    cv::Mat rowLow = decoding::FrameImage(cv::Size(columns, rows), CV_32FC1);
    cv::Mat rowHigh = decoding::FrameImage(cv::Size(columns, rows), CV_32FC1);
    // Scratch rows per thread, allocated here: nothing may throw inside the parallel regions. The padding of the
    // first ones stays neutral.
    cv::Mat paddedLow(threads, columns + 2 * half, CV_32FC1, cv::Scalar(kFar));
    cv::Mat paddedHigh(threads, columns + 2 * half, CV_32FC1, cv::Scalar(-1.0f));
#pragma omp parallel num_threads(threads)
    {
        float* low = paddedLow.ptr<float>(omp_get_thread_num());
        float* high = paddedHigh.ptr<float>(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            const Point3d* row = &points[static_cast<size_t>(r) * columns];
            for (int c = 0; c < columns; ++c) {
                const float z = row[c].z;
                low[half + c] = z > 0.0f ? z : kFar;
                high[half + c] = z > 0.0f ? z : -1.0f;
            }
            WindowExtremum(low, columns, half, rowLow.ptr<float>(r), std::less<float>());
            WindowExtremum(high, columns, half, rowHigh.ptr<float>(r), std::greater<float>());
        }
    }

    // The window of every pixel reads the depths as they were: the results go straight to the cloud, whose
    // rows are no longer read.
    const uint8_t* mask = context.mask.ptr<uint8_t>();
    cv::Mat windowLow(threads, columns, CV_32FC1);
    cv::Mat windowHigh(threads, columns, CV_32FC1);
#pragma omp parallel num_threads(threads)
    {
        float* low = windowLow.ptr<float>(omp_get_thread_num());
        float* high = windowHigh.ptr<float>(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            const int top = std::max(0, r - half);
            const int bottom = std::min(rows - 1, r + half);
            std::copy_n(rowLow.ptr<float>(top), columns, low);
            std::copy_n(rowHigh.ptr<float>(top), columns, high);
            for (int rr = top + 1; rr <= bottom; ++rr) {
                const float* l = rowLow.ptr<float>(rr);
                const float* h = rowHigh.ptr<float>(rr);
                for (int c = 0; c < columns; ++c) {
                    low[c] = std::min(low[c], l[c]);
                    high[c] = std::max(high[c], h[c]);
                }
            }
            Point3d* row = &points[static_cast<size_t>(r) * columns];
            const uint8_t* m = mask + static_cast<size_t>(r) * columns;
            for (int c = 0; c < columns; ++c) {
                const double depth = row[c].z;
                double filtered = depth;
                if (depth >= 0.0) filtered = high[c] > 0.0f ? (double{high[c]} + double{low[c]}) * 0.5 : kMissingDepth;
                row[c].z = m[c] != 0 ? static_cast<float>(filtered) : -1.0f;
            }
        }
    }
}

void MeanFilter(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    const auto found = parameters.find("KernelSize");
    if (found == parameters.end()) return;
    const int kernel = ParseFilterInt(found->second, "MeanFilter");
    if (kernel <= 0) FailOutOfRange("MeanFilter");
    if (PointCount(cloud) == 0) return;
    RequireCloudMask(context.mask, cloud);

    const int rows = static_cast<int>(cloud.GetHeight());
    const int columns = static_cast<int>(cloud.GetWidth());
    const int half = kernel / 2;
    const cv::Mat source = PCToZMat(cloud, context.threadCount);
    const uint8_t* mask = context.mask.ptr<uint8_t>();
    std::vector<Point3d>& points = cloud;
    // Interior pixels: rows and columns [half, size - half).
    const int64_t lastRow = int64_t{rows} - half;
    const int64_t lastColumn = int64_t{columns} - half;
    const bool interior = lastRow > half && lastColumn > half;
    const int threads = Threads(context.threadCount, int64_t{rows} * columns);

    // Row sums and counts of the present depths (not exactly -1) over each interior column's window.
    cv::Mat rowSum;
    cv::Mat rowCount;
    if (interior) {
        rowSum = decoding::FrameImage(cv::Size(columns, rows), CV_64FC1);
        rowCount = decoding::FrameImage(cv::Size(columns, rows), CV_32SC1);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int r = 0; r < rows; ++r) {
            const double* s = source.ptr<double>(r);
            double* sum = rowSum.ptr<double>(r);
            int* n = rowCount.ptr<int>(r);
            for (int64_t c = half; c < lastColumn; ++c) {
                double total = 0.0;
                int present = 0;
                for (int64_t cc = c - half; cc <= c + half; ++cc) {
                    if (s[cc] != kMissingDepth) {
                        total += s[cc];
                        ++present;
                    }
                }
                sum[c] = total;
                n[c] = present;
            }
        }
    }

    // Column sums of the row sums, in window order, then the write-back of every pixel.
    cv::Mat windowSum(threads, columns, CV_64FC1, cv::Scalar(0.0));
    cv::Mat windowCount(threads, columns, CV_64FC1, cv::Scalar(0.0));
#pragma omp parallel num_threads(threads)
    {
        double* total = windowSum.ptr<double>(omp_get_thread_num());
        double* present = windowCount.ptr<double>(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            const bool interiorRow = interior && r >= half && r < lastRow;
            if (interiorRow) {
                std::fill_n(total, columns, 0.0);
                std::fill_n(present, columns, 0.0);
                for (int64_t rr = r - half; rr <= r + half; ++rr) {
                    const double* sum = rowSum.ptr<double>(static_cast<int>(rr));
                    const int* n = rowCount.ptr<int>(static_cast<int>(rr));
                    for (int64_t c = half; c < lastColumn; ++c) {
                        total[c] += sum[c];
                        present[c] += n[c];
                    }
                }
            }
            const double* s = source.ptr<double>(r);
            Point3d* row = &points[static_cast<size_t>(r) * columns];
            const uint8_t* m = mask + static_cast<size_t>(r) * columns;
            for (int c = 0; c < columns; ++c) {
                double depth = s[c];
                if (interiorRow && c >= half && c < lastColumn && depth != kMissingDepth) depth = total[c] / present[c];
                row[c].z = m[c] != 0 ? static_cast<float>(depth) : -1.0f;
            }
        }
    }
}

}  // namespace iqs::filters
