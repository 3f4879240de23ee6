// MSAL's result set against nanoflann's KNNResultSet: the same points in the same order (ties in the order they
// came), the same worst distance after every point, fed point by point and through whole tree searches.
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <nanoflann.hpp>

#include <gtest/gtest.h>

#include "reconstruction/NearestPoints.h"

namespace {

using iqs::filters::NearestPoints;
using Reference = nanoflann::KNNResultSet<double, size_t, size_t>;

// A run of offered points: how many are wanted, and distances drawn from \p levels values (few levels, many ties).
struct Offered {
    std::string name;
    size_t capacity;
    size_t offered;
    int levels;
};

// Offers the same points to both sets, checking the worst distance and the kept points after every one: as a
// search does, only points below the current worst distance, or with \p stale every point (a leaf checks against
// the worst distance it started with, so points at or beyond the last kept one reach the set too).
void ExpectSameAsReference(const Offered& run, unsigned randomStart, bool stale = false) {
    std::mt19937 random(randomStart);
    std::uniform_int_distribution<int> level(0, run.levels - 1);
    std::vector<size_t> indices(run.capacity);
    std::vector<double> distances(run.capacity);
    Reference reference(run.capacity);
    reference.init(indices.data(), distances.data());
    NearestPoints nearest(run.capacity);
    for (size_t i = 0; i < run.offered; ++i) {
        const double d = 0.125 * level(random);
        ASSERT_EQ(nearest.worstDist(), reference.worstDist()) << "before point " << i;
        if (!stale && !(d < reference.worstDist())) continue;
        reference.addPoint(d, i);
        nearest.addPoint(d, i);
        ASSERT_EQ(nearest.size(), reference.size());
        ASSERT_EQ(nearest.full(), reference.full());
        for (size_t k = 0; k < reference.size(); ++k) {
            ASSERT_EQ(nearest.Index(k), indices[k]) << "place " << k << " after point " << i;
            ASSERT_EQ(nearest.Distance(k), distances[k]) << "place " << k << " after point " << i;
        }
    }
}

class NearestPointsTest : public testing::TestWithParam<Offered> {};

TEST_P(NearestPointsTest, KeepsWhatKnnResultSetKeeps) {
    for (unsigned randomStart : {1u, 2u, 3u}) {
        SCOPED_TRACE(randomStart);
        ExpectSameAsReference(GetParam(), randomStart);
    }
}

// Also points offered against a worst distance that is no longer current: those at or beyond the last kept one
// change nothing.
TEST_P(NearestPointsTest, IgnoresPointsNotNearerThanTheLastKeptOne) { ExpectSameAsReference(GetParam(), 17, true); }

INSTANTIATE_TEST_SUITE_P(
    Runs, NearestPointsTest,
    testing::Values(Offered{"one", 1, 50, 10}, Offered{"two", 2, 50, 3}, Offered{"three", 3, 80, 5}, Offered{"four", 4, 80, 5},
                    Offered{"five", 5, 80, 2}, Offered{"fewerOfferedThanWanted", 51, 30, 40},
                    Offered{"msalSizeManyTies", 51, 400, 12}, Offered{"msalSizeFewTies", 51, 400, 100000},
                    Offered{"allEqual", 51, 200, 1}, Offered{"oddSize", 13, 300, 7}, Offered{"large", 200, 2000, 50}),
    [](const testing::TestParamInfo<Offered>& info) { return info.param.name; });

// A grid of points with integer coordinates (many equal distances) and the tree MSAL builds over it.
struct GridList {
    std::vector<double> xyz;
    size_t kdtree_get_point_count() const { return xyz.size() / 3; }
    double kdtree_get_pt(size_t i, size_t d) const { return xyz[3 * i + d]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};
using GridTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, GridList, double, size_t>, GridList, 3,
                                        size_t>;

TEST(NearestPointsSearchTest, TreeSearchesFindWhatKnnSearchFinds) {
    GridList list;
    std::mt19937 random(5);
    std::bernoulli_distribution hole(0.1);
    std::uniform_int_distribution<int> height(0, 2);
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 50; ++c)
            if (!hole(random)) list.xyz.insert(list.xyz.end(), {double(c), double(r), double(height(random))});
    const GridTree tree(3, list, nanoflann::KDTreeSingleIndexAdaptorParams(15));
    const size_t count = list.kdtree_get_point_count();
    for (size_t wanted : {size_t{1}, size_t{9}, size_t{51}}) {
        NearestPoints nearest(wanted);
        std::vector<size_t> indices(wanted);
        std::vector<double> distances(wanted);
        // Queries on the points, between them and outside the grid.
        for (size_t q = 0; q < count + 200; ++q) {
            double query[3];
            if (q < count)
                std::copy_n(&list.xyz[3 * q], 3, query);
            else
                for (double& v : query) v = std::uniform_real_distribution<double>(-5.0, 55.0)(random);
            const size_t found = tree.knnSearch(query, wanted, indices.data(), distances.data());
            nearest.Clear();
            tree.findNeighbors(nearest, query, nanoflann::SearchParams());
            ASSERT_EQ(nearest.size(), found) << q;
            for (size_t k = 0; k < found; ++k) {
                ASSERT_EQ(nearest.Index(k), indices[k]) << "query " << q << " place " << k;
                ASSERT_EQ(nearest.Distance(k), distances[k]) << "query " << q << " place " << k;
            }
        }
    }
}

}  // namespace
