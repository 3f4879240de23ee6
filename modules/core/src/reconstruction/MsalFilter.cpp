// The point filter "MSAL": smoothing along surface normals over the nearest points of a KD-tree.
#include "reconstruction/MsalFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <omp.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/FilterParameters.h"
#include "reconstruction/MsalSweep.h"
#include "reconstruction/NearestPoints.h"
#include "reconstruction/WeightExp.h"

namespace iqs::filters {

namespace {

constexpr size_t kLeafSize = 15;

// Points taken into MSAL's point list: z not negative and every coordinate finite.
bool Listed(const Point3d& p) { return p.z >= 0.0f && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The weighted mean of the offsets \p r with Gaussian weights of spread \p sigma. The weights are taken relative
// to the smallest offset (a common factor of every weight), so that they cannot all underflow to 0.
double WeightedOffset(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double twoSigmaSquared = 2.0 * sigma * sigma;
    double weights = 0.0;
    double weighted = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double w = WeightExp(-(r[k] * r[k] - smallest) / twoSigmaSquared, table);
        weights += w;
        weighted += w * r[k];
    }
    return weighted / weights;
}

#if defined(__x86_64__)
// WeightedOffset with four weights at a time: the arguments and the exp in the lanes of AVX2 vectors (the same
// operations per lane), the two sums still one weight after the other, so the bits are those of WeightedOffset.
__attribute__((target("avx2"))) double WeightedOffsetAvx2(const double* r, size_t n, double sigma) {
    const ExpTable& table = WeightExpTable();
    const ExpPair* pairs = WeightExpPairs();
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) smallest = std::min(smallest, r[k] * r[k]);
    const double twoSigmaSquared = 2.0 * sigma * sigma;
    double weights = 0.0;
    double weighted = 0.0;
    size_t k = 0;
    alignas(32) double w[4];
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(r + k);
        const __m256d centred = _mm256_sub_pd(_mm256_mul_pd(v, v), _mm256_set1_pd(smallest));
        const __m256d x = _mm256_div_pd(_mm256_xor_pd(centred, sign), _mm256_set1_pd(twoSigmaSquared));
        _mm256_store_pd(w, ExpWeights4(x, table, pairs));
        for (int l = 0; l < 4; ++l) {
            weights += w[l];
            weighted += w[l] * r[k + static_cast<size_t>(l)];
        }
    }
    for (; k < n; ++k) {
        const double wk = WeightExp(-(r[k] * r[k] - smallest) / twoSigmaSquared, table);
        weights += wk;
        weighted += wk * r[k];
    }
    return weighted / weights;
}
#endif

}  // namespace

void CalcNormals(const PointCloudImpl& cloud, std::vector<Vector3>& normals) {
    const std::vector<Point3d>& points = cloud;
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    normals.resize(static_cast<size_t>(std::count_if(points.begin(), points.end(), Listed)));
    size_t k = 0;
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            if (!Listed(points[static_cast<size_t>(r * width + c)])) continue;
            const bool interior = r > 0 && r < height - 1 && c > 0 && c < width - 1;
            normals[k++] = interior ? PixelNormal(points.data(), r, c, width) : Vector3(0.0, 0.0, 0.0);
        }
    }
}

void CloudToPoints(const PointCloudImpl& cloud, std::vector<Vector3>& list, std::vector<unsigned long long>& indices) {
    const std::vector<Point3d>& points = cloud;
    const size_t listed = static_cast<size_t>(std::count_if(points.begin(), points.end(), Listed));
    list.resize(listed);
    indices.resize(listed);
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!Listed(points[i])) continue;
        list[k] = Widen(points[i]);
        indices[k++] = i;
    }
}

void PointsToCloud(const std::vector<Vector3>& list, const std::vector<unsigned long long>& indices,
                   PointCloudImpl& cloud) {
    if (list.size() != indices.size())
        FailFilter("Failed to convert from PCL format: indexes and cloud sizes are not equal");
    std::vector<Point3d>& points = cloud;
    for (unsigned long long index : indices)
        if (index >= points.size()) FailFilter("Point index outside the point cloud");
    long long valid = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        Point3d& p = points[static_cast<size_t>(indices[k])];
        if (list[k].z > -1.0) {
            Store(p, list[k]);
            ++valid;
        } else {
            p.x = kInvalidPoint.x;
            p.y = kInvalidPoint.y;
            p.z = kInvalidPoint.z;
        }
    }
    cloud.SetNumberOfValidPoints(valid);
}

void MSAL(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters) {
    if (!HasParameters(parameters, {"it", "rf", "nb"})) FailFilter("MSAL: Filter params not found");
    const int iterations = ParseFilterInt(parameters.at("it"), "MSAL");
    const int factor = ParseFilterInt(parameters.at("rf"), "MSAL");
    const int neighbours = ParseFilterInt(parameters.at("nb"), "MSAL");
    if (neighbours <= 0) FailOutOfRange("MSAL");
    if (cloud.GetNumberOfValidPoints() < neighbours) return;
    if (factor < 1) FailFilter("MSAL: Invalid parameter: rf should be >= 1");
    if (iterations < 1) FailFilter("MSAL: Invalid parameter: it should be > 0");
    if (factor > 1) ReduceCloudAndMask(cloud, factor, context.mask);
    std::vector<Vector3> points;
    std::vector<unsigned long long> indices;
    CloudToPoints(cloud, points, indices);
    const std::vector<Vector3> start = points;
    std::cout << "Calc normals..." << std::endl;
    std::vector<Vector3> normals;
    CalcNormals(cloud, normals);
    std::cout << "Building tree..." << std::endl;
    const PointListAdaptor adaptor{points};
    // Built once over the starting positions; searches measure distances to the points where they are now.
    const PointTree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize));
    const size_t count = points.size();
    std::vector<double> spread(count, 0.0);
    std::vector<Vector3> displacement(count, Vector3(0.0, 0.0, 0.0));
    std::cout << "Run core algorithm..." << std::endl;

    const size_t wanted = static_cast<size_t>(std::min<int64_t>(int64_t{neighbours} + 1, static_cast<int64_t>(count)));
    const int threads = static_cast<int>(std::clamp(context.threadCount, 1u, kMaxFilterThreads));
    // The list's points of every grid row: list indices [rowStarts[r], rowStarts[r + 1]).
    const int64_t width = cloud.GetWidth();
    const int64_t height = cloud.GetHeight();
    std::vector<size_t> rowStarts(static_cast<size_t>(height) + 1, count);
    for (size_t j = count; j-- > 0;) rowStarts[static_cast<size_t>(static_cast<int64_t>(indices[j]) / width)] = j;
    for (int64_t r = height; r-- > 0;)
        rowStarts[static_cast<size_t>(r)] = std::min(rowStarts[static_cast<size_t>(r)], rowStarts[static_cast<size_t>(r) + 1]);
    // Search results and offsets of every thread, so that nothing allocates inside the parallel loop.
    // (A cache line each: the result sets' counts change with every point found.)
    struct alignas(64) Scratch {
        explicit Scratch(size_t wanted) : nearest(wanted), offsets(wanted) {}
        NearestPoints nearest;
        std::vector<double> offsets;
    };
    std::vector<Scratch> scratch;
    scratch.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) scratch.emplace_back(wanted);
    const MsalWeightsPath weightsPath = MsalFastestWeights();
    const size_t slack = std::clamp(static_cast<size_t>(width) / (2 * static_cast<size_t>(threads)), kSweepMinSlack,
                                    kSweepSlack);
    std::vector<Vector3> before(count);
    std::vector<std::atomic<int>> stamps(count);
    for (std::atomic<int>& s : stamps) s.store(0, std::memory_order_relaxed);
    for (int iteration = 0; iteration < iterations && count > 0; ++iteration) {
        const int64_t listed = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t j = 0; j < listed; ++j) before[static_cast<size_t>(j)] = points[static_cast<size_t>(j)];
        // One pass over the list in order, moving every point in place, spread over the threads row by row: a
        // search waits (in the sweep view) for the points before its own that another thread has not moved yet.
        // Rows are handed out in order, so the earliest point under way never waits.
#pragma omp parallel num_threads(threads)
        {
            Scratch& own = scratch[static_cast<size_t>(omp_get_thread_num())];
            SweepView view{before.data(), points.data(), stamps.data(), iteration + 1, slack, 0};
#pragma omp for schedule(dynamic, 1)
            for (int64_t row = 0; row < height; ++row) {
                for (size_t j = rowStarts[static_cast<size_t>(row)]; j < rowStarts[static_cast<size_t>(row) + 1]; ++j) {
                    view.query = j;
                    const Vector3& p = before[j];
                    const SweepQuery query(p, view);
                    own.nearest.Clear();
                    tree.findNeighbors(own.nearest, query.values, nanoflann::SearchParams());
                    const size_t results = own.nearest.size();
                    // The first result stands for the point itself; without another one there is no neighbourhood.
                    if (results >= 2) {
                        Vector3 normal(0.0, 0.0, 0.0);
                        for (size_t k = 0; k < results; ++k) normal += normals[own.nearest.Index(k)];
                        normal *= 1.0 / static_cast<double>(results);
                        const size_t others = results - 1;
                        for (size_t k = 0; k < others; ++k)
                            own.offsets[k] = normal.dot(view.At(own.nearest.Index(k + 1)) - p);
                        spread[j] = Spread(own.offsets.data(), others);
                        const double shift =
                            MsalWeightedOffset(own.offsets.data(), others, spread[j], weightsPath) * kStepFactor;
                        displacement[j] = start[j] - p;
                        points[j] += normal * shift;
                    }
                    stamps[j].store(iteration + 1, std::memory_order_release);
                }
            }
        }
        const float largest = LargestSpread(spread);
        if (largest > 0.0f) {
#pragma omp parallel for schedule(static) num_threads(threads)
            for (int64_t j = 0; j < listed; ++j)
                points[static_cast<size_t>(j)] +=
                    displacement[static_cast<size_t>(j)] * double{PullBackFactor(spread[static_cast<size_t>(j)], largest)};
        }
    }
    std::cout << "ToNative..." << std::endl;
    PointsToCloud(points, indices, cloud);
}

MsalWeightsPath MsalFastestWeights() {
#if defined(__x86_64__)
    if (ProcessorHasAvx2()) return MsalWeightsPath::kAvx2;
#endif
    return MsalWeightsPath::kScalar;
}

double MsalWeightedOffset(const double* r, size_t n, double sigma, MsalWeightsPath path) {
#if defined(__x86_64__)
    if (path == MsalWeightsPath::kAvx2) return WeightedOffsetAvx2(r, n, sigma);
#endif
    static_cast<void>(path);
    return WeightedOffset(r, n, sigma);
}

}  // namespace iqs::filters
