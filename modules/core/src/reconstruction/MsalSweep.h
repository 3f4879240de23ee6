// MSAL's neighbour search: a KD-tree built over the points where an iteration found them, whose distances see the
// points before the query's own where the iteration has moved them (waiting for those another thread still moves).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <nanoflann.hpp>

#include "reconstruction/SurfacePoints.h"

namespace iqs::filters {

// MSAL's sweep: how far beyond a point it needs a search waits at most (less where the threads' rows would not
// leave each thread that lead: with half a row per thread the row handed out next can start at once), and how
// often it polls before it yields.
inline constexpr size_t kSweepSlack = 128;
inline constexpr size_t kSweepMinSlack = 8;
inline constexpr int kSweepSpins = 2000;

// Where one MSAL iteration's search for point `query` of the point list finds the points: the points before it
// in the list where this iteration moved them (`moved`; waited for while another thread is still moving them),
// the others where the iteration found them (`before`). So the searches see what one pass over the list in order,
// moving every point in place, would show them, whatever thread runs them and in whatever order.
struct SweepView {
    const Vector3* before = nullptr;
    const Vector3* moved = nullptr;
    const std::atomic<int>* stamps = nullptr;  // per point: the number of the iteration that last moved it
    int stamp = 0;                             // the number of this iteration
    size_t slack = kSweepSlack;                // how far beyond a point it needs a search waits
    size_t query = 0;

    const Vector3& At(size_t index) const {
        if (index >= query) return before[index];
        if (stamps[index].load(std::memory_order_acquire) != stamp) WaitFor(index);
        return moved[index];
    }

    // Waits for \p index, and beyond it for the points up to `slack` further on (never for the query's own
    // point or later ones, which may wait for this search): the thread ahead, typically on the row above, then
    // has a lead before this one catches up with it again.
    void WaitFor(size_t index) const {
        WaitUntilMoved(std::min(index + slack, query - 1));
        WaitUntilMoved(index);
    }

    void WaitUntilMoved(size_t index) const {
        for (int spins = 0; stamps[index].load(std::memory_order_acquire) != stamp; ++spins) {
            if (spins < kSweepSpins)
                Pause();
            else
                std::this_thread::yield();
        }
    }

    static void Pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
};

// A search's query as nanoflann gets it: the three coordinates, then the bits of the address of the search's sweep
// view (nanoflann reads only the coordinates; the distances read the view from there, so that they need no
// look-up of a per-thread variable).
struct SweepQuery {
    double values[4];

    SweepQuery(const Vector3& p, const SweepView& view)
        : values{p.x, p.y, p.z, std::bit_cast<double>(reinterpret_cast<uintptr_t>(&view))} {}

    static const SweepView& ViewOf(const double* values) {
        return *reinterpret_cast<const SweepView*>(std::bit_cast<uintptr_t>(values[3]));
    }
};

// The point list as nanoflann sees it while it builds the tree.
struct PointListAdaptor {
    const std::vector<Vector3>& points;
    size_t kdtree_get_point_count() const { return points.size(); }
    double kdtree_get_pt(size_t index, size_t dimension) const {
        const Vector3& p = points[index];
        return dimension == 0 ? p.x : dimension == 1 ? p.y : p.z;
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

// Squared distances of the searches, to the points as the query's sweep view shows them (the sums of
// nanoflann's L2_Simple_Adaptor, with one look-up of the point instead of one per coordinate). Only searches
// with a SweepQuery call it.
struct SweepDistance {
    using ElementType = double;
    using DistanceType = double;

    explicit SweepDistance(const PointListAdaptor&) {}

    double evalMetric(const double* a, size_t index, size_t) const {
        const Vector3& b = SweepQuery::ViewOf(a).At(index);
        double result = 0.0;
        const double dx = a[0] - b.x;
        result += dx * dx;
        const double dy = a[1] - b.y;
        result += dy * dy;
        const double dz = a[2] - b.z;
        result += dz * dz;
        return result;
    }

    template <typename U, typename V>
    double accum_dist(const U a, const V b, size_t) const {
        return (a - b) * (a - b);
    }
};

using PointTree = nanoflann::KDTreeSingleIndexAdaptor<SweepDistance, PointListAdaptor, 3, size_t>;

}  // namespace iqs::filters
