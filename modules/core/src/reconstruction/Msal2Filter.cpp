// The point filter "MSAL2": smoothing along surface normals over square grid windows.
#include "reconstruction/Msal2Filter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include <omp.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/BandThreads.h"
#include "reconstruction/FilterParameters.h"
#include "reconstruction/Msal2Lanes.h"
#include "reconstruction/WeightExp.h"

namespace iqs::filters {

namespace {

// WeightedOffset as MSAL2 takes it: the arguments of the exp multiplied by the negated reciprocal of 2 sigma^2
// (one division per window instead of one per offset), and WindowExp.
double WindowWeightedOffset(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double scale = -1.0 / (2.0 * sigma * sigma);
    double weights = 0.0;
    double weighted = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = WindowExp((r[k] * r[k] - smallest) * scale, table);
        weights += w;
        weighted += w * r[k];
    }
    return weighted / weights;
}

// Where one MSAL2 band lies in its buffer.
struct MsalBand {
    int bufferRows = 0;
    int64_t shift = 0;  // grid index = buffer index + shift
};

MsalBand MsalBandOf(const Params& params, int64_t above) {
    const int64_t below = std::min<int64_t>(params.height - (params.firstRow + params.rowCount), params.half);
    return {static_cast<int>(above + params.rowCount + below), (params.firstRow - above) * params.width};
}

// MSAL2 at one point of a band buffer: the point moves along the mean normal of its window by the weighted offset
// of the window points, its spread and displacement (indexed by grid point) are recorded. The window points (z
// above 0) are visited in place: for the normal column by column (the sum of each column's normals, top to bottom,
// added left to right), for the offsets in the row-major order of GetWindowPoints. \p offsets is scratch with
// room for params.count elements, so that nothing here allocates.
void MsalPoint(Point3d* points, int64_t row, int64_t column, const MsalBand& band, double* spread,
               Vector3* displacement, const Vector3* start, const Vector3* normals, const Params& params,
               std::vector<double>& offsets) {
    const int64_t width = params.width;
    Point3d& point = points[row * width + column];
    if (!(point.z >= 0.0f)) return;
    const int64_t half = params.half;
    const int64_t top = std::max<int64_t>(0, row - half);
    const int64_t bottom = std::min<int64_t>(band.bufferRows - 1, row + half);
    const int64_t left = std::max<int64_t>(0, column - half);
    const int64_t right = std::min<int64_t>(width - 1, column + half);
    int64_t found = 0;
    Vector3 normal(0.0, 0.0, 0.0);
    for (int64_t c = left; c <= right; ++c) {
        Vector3 column(0.0, 0.0, 0.0);
        for (int64_t r = top; r <= bottom; ++r) {
            const int64_t i = r * width + c;
            if (!(points[i].z > 0.0f)) continue;
            column += normals[i + band.shift];
            ++found;
        }
        normal += column;
    }
    if (found == 0) return;
    normal *= 1.0 / static_cast<double>(found);
    const Vector3 p = Widen(point);
    offsets.resize(static_cast<size_t>(found));
    double* offset = offsets.data();
    for (int64_t r = top; r <= bottom; ++r) {
        for (int64_t c = left; c <= right; ++c) {
            const Point3d& q = points[r * width + c];
            if (q.z > 0.0f) *offset++ = normal.dot(Widen(q) - p);
        }
    }
    const int64_t grid = row * width + column + band.shift;
    spread[grid] = Spread(offsets.data(), offsets.size());
    const double move = WindowWeightedOffset(offsets.data(), offsets.size(), spread[grid]) * params.step;
    displacement[grid] = start[grid] - p;
    Store(point, p + normal * move);
}

}  // namespace

void GetWindowPoints(const Point3d* points, int x, int y, int half, int height, int width,
                     std::vector<unsigned long long>& indices, int& count) {
    indices.clear();
    const int64_t top = std::max<int64_t>(0, int64_t{y} - half);
    const int64_t bottom = std::min<int64_t>(height - 1, int64_t{y} + half);
    const int64_t left = std::max<int64_t>(0, int64_t{x} - half);
    const int64_t right = std::min<int64_t>(width - 1, int64_t{x} + half);
    for (int64_t r = top; r <= bottom; ++r) {
        for (int64_t c = left; c <= right; ++c) {
            const int64_t i = r * width + c;
            if (points[i].z > 0.0f) indices.push_back(static_cast<unsigned long long>(i));
        }
    }
    count = static_cast<int>(indices.size());
}

void CalcNormalsSquaredShape(const PointCloudImpl& cloud, std::vector<Vector3>& normals, int threads) {
    const std::vector<Point3d>& points = cloud;
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    normals.assign(points.size(), Vector3(0.0, 0.0, 0.0));
#pragma omp parallel for schedule(static) num_threads(std::clamp(threads, 1, static_cast<int>(kMaxFilterThreads)))
    for (int64_t r = 1; r < height - 1; ++r)
        for (int64_t c = 1; c < width - 1; ++c)
            if (points[static_cast<size_t>(r * width + c)].z >= 0.0f)
                normals[static_cast<size_t>(r * width + c)] = PixelNormal(points.data(), r, c, width);
}

void MSALSquaredShape(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"it", "rf", "masksize"})) FailFilter("MSALSquaredShape: Filter params not found");
    const int iterations = ParseFilterInt(parameters.at("it"), "MSALSquareShape");
    const int factor = ParseFilterInt(parameters.at("rf"), "MSALSquareShape");
    const int side = ParseFilterInt(parameters.at("masksize"), "MSALSquareShape");
    if (cloud.GetNumberOfValidPoints() < int64_t{side} * side) return;
    if (factor < 1) FailFilter("MSALSquaredShape: Invalid parameter: rf should be >= 1");
    if (iterations < 1) FailFilter("MSALSquaredShape: Invalid parameter: it should be > 0");
    if (side < 1 || side % 2 == 0) FailFilter("MSALSquaredShape: Invalid parameter: masksize should be odd and > 0");
    if (factor > 1) ReduceCloudAndMask(cloud, factor, context.mask);
    MSALSquaredShapeWith(context, cloud, iterations, side, Msal2Kernel::Lanes);
}

bool Msal2KernelRuns(Msal2Kernel kernel, int half) {
    if (kernel == Msal2Kernel::Scalar) return true;
#if defined(CORVANE_MSAL2_LANES)
    const int64_t side = 2 * int64_t{half} + 1;
    return ProcessorHasAvx2() && side * side <= kMaxLaneWindow;
#else
    (void)half;
    return false;
#endif
}

void MSALSquaredShapeWith(const FilterContext& context, PointCloudImpl& cloud, int iterations, int side,
                          Msal2Kernel kernel) {
    std::cout << "Calc normals..." << std::endl;
    std::vector<Point3d>& points = cloud;
    const int width = static_cast<int>(cloud.GetWidth());
    const int height = static_cast<int>(cloud.GetHeight());
    const int half = std::min(side / 2, std::max(width, height));
    const int threads = static_cast<int>(std::clamp(context.threadCount, 1u, kMaxFilterThreads));
#if defined(CORVANE_MSAL2_LANES)
    if (kernel == Msal2Kernel::Lanes && Msal2KernelRuns(kernel, half) && !points.empty()) {
        // The lanes take the normals, start points, spreads and displacements into their own layout, all threads
        // filling it.
        std::cout << "Run core algorithm..." << std::endl;
        SmoothLanes(points, width, height, half, iterations, threads);
        return;
    }
#endif
    std::vector<Vector3> normals;
    CalcNormalsSquaredShape(cloud, normals, threads);
    std::vector<Vector3> start(points.size());
    for (size_t i = 0; i < points.size(); ++i) start[i] = Widen(points[i]);
    std::vector<double> spread(points.size(), 0.0);
    std::vector<Vector3> displacement(points.size(), Vector3(0.0, 0.0, 0.0));
    std::cout << "Run core algorithm..." << std::endl;

    std::array<std::vector<Point3d>, kMsalBands> buffers;
    // Scratch of every OpenMP thread, with room for a whole window: nothing allocates inside the parallel loop.
    std::vector<std::vector<double>> offsets(static_cast<size_t>(threads));
    for (int iteration = 0; iteration < iterations && !points.empty(); ++iteration) {
        // Every band takes its rows and the rows around them as they stand now, before any band moves a point,
        // so that windows reaching into a neighbouring band see that band's points as the iteration found them.
        RunBands(kMsalBands, [&](int band) {
            const RowBand rows = EvenRowBand(height, band, kMsalBands);
            const int64_t top = std::max<int64_t>(0, rows.first - half);
            const int64_t bottom = std::min<int64_t>(height, rows.end + half);
            buffers[static_cast<size_t>(band)].assign(points.begin() + top * width, points.begin() + bottom * width);
        });
        // The rows of every band in a wavefront: a row takes column c once the row above has finished column
        // c + half. Every window then sees the rows above and the row's own columns to the left already moved and
        // the rows below not yet, as in one pass row by row over the band.
        std::array<Params, kMsalBands> bandParams;
        std::array<int64_t, kMsalBands> aboves{};
        int64_t longest = 0;
        for (int band = 0; band < kMsalBands; ++band) {
            const RowBand rows = EvenRowBand(height, band, kMsalBands);
            Params& params = bandParams[static_cast<size_t>(band)];
            params.width = width;
            params.height = height;
            params.count = side * side;
            params.firstRow = rows.first;
            params.rowCount = std::max<int64_t>(0, rows.end - rows.first);
            params.step = kStepFactor;
            params.side = side;
            params.half = half;
            aboves[static_cast<size_t>(band)] = rows.first - std::max<int64_t>(0, rows.first - half);
            longest = std::max(longest, params.rowCount);
        }
        // Columns finished per band row; row-major over (row, band), so that a row comes after the one above it.
        std::vector<std::atomic<int64_t>> finished(static_cast<size_t>(longest * kMsalBands));
        for (std::atomic<int64_t>& f : finished) f.store(0, std::memory_order_relaxed);
        for (std::vector<double>& scratch : offsets) scratch.reserve(static_cast<size_t>(side) * side);
        const int64_t items = longest * kMsalBands;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int64_t item = 0; item < items; ++item) {
            const int band = static_cast<int>(item % kMsalBands);
            const int64_t local = item / kMsalBands;
            const Params& params = bandParams[static_cast<size_t>(band)];
            if (local >= params.rowCount) continue;
            const int64_t above = aboves[static_cast<size_t>(band)];
            const MsalBand where = MsalBandOf(params, above);
            const size_t slot = static_cast<size_t>(omp_get_thread_num());
            Point3d* buffer = buffers[static_cast<size_t>(band)].data();
            std::atomic<int64_t>& own = finished[static_cast<size_t>(item)];
            const std::atomic<int64_t>* upper = local > 0 ? &finished[static_cast<size_t>(item - kMsalBands)] : nullptr;
            int64_t upperDone = upper == nullptr ? width : 0;
            for (int64_t column = 0; column < width; ++column) {
                const int64_t needed = std::min<int64_t>(width, column + half + 1);
                while (upperDone < needed) {
                    upperDone = upper->load(std::memory_order_acquire);
                    if (upperDone < needed) std::this_thread::yield();
                }
                MsalPoint(buffer, above + local, column, where, spread.data(), displacement.data(), start.data(),
                          normals.data(), params, offsets[slot]);
                own.store(column + 1, std::memory_order_release);
            }
        }
        RunBands(kMsalBands, [&](int band) {
            const Params& params = bandParams[static_cast<size_t>(band)];
            const int64_t above = aboves[static_cast<size_t>(band)];
            const std::vector<Point3d>& buffer = buffers[static_cast<size_t>(band)];
            std::copy(buffer.begin() + above * width, buffer.begin() + (above + params.rowCount) * width,
                      points.begin() + params.firstRow * width);
        });
        const float largest = LargestSpread(spread);
        if (largest > 0.0f) {
            for (size_t i = 0; i < points.size(); ++i) {
                if (!(points[i].z >= 0.0f)) continue;
                Store(points[i], Widen(points[i]) + displacement[i] * double{PullBackFactor(spread[i], largest)});
            }
        }
    }
}

void MSALSquaredShape1(Point3d* points, int64_t above, double* spread, Vector3* displacement, const Vector3* start,
                       const Vector3* normals, const Params& params) {
    const MsalBand band = MsalBandOf(params, above);
    std::vector<double> offsets;
    offsets.reserve(static_cast<size_t>(params.count));
    for (int64_t row = above; row < above + params.rowCount; ++row)
        for (int64_t column = 0; column < params.width; ++column)
            MsalPoint(points, row, column, band, spread, displacement, start, normals, params, offsets);
}

}  // namespace iqs::filters
