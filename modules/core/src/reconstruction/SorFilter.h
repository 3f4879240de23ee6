// The point filter "SOR": statistical outlier removal over grid windows, with an optional median smoothing of depths.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane/IPointCloud.h"
#include "reconstruction/FilterContext.h"
#include "reconstruction/SorRowKernels.h"
#include "reconstruction/SurfacePoints.h"

namespace iqs {

class PointCloudImpl;

namespace filters {

/// \brief One band's scratch of SOR: a row's window sums and medians, room for one window's depths and the
/// distances the AVX2 path keeps between rows.
struct SorScratch {
    SorScratch(int64_t columns, int64_t half, int64_t windowSize);
    std::vector<double> total;
    std::vector<double> counted;
    std::vector<double> present;
    std::vector<float> medians;  ///< only with a window size
    std::vector<float> last;     ///< the previous row's medians (same size)
    std::vector<float> window;
    std::vector<double> ring;
};

/// Filter "SOR": parameters "KernelSize", "sigma", "smooth", "threshold".
void SOR2(PointCloudImpl& cloud, const FilterParameterMap& parameters);

/// \brief One band of SOR: for every point of rows [firstRow, endRow) and columns [half, width - half) with z not
/// negative and at least 2 window points, its mean distance to the window points (distances above 0 only) goes
/// to \p meanDistances (indexed by grid point; DBL_MAX for the other points of those rows and columns) and into
/// the band's \p sum and \p sumSquares; with \p smooth, z of \p out becomes the window's median depth when it
/// differs from the read z by less than the threshold.
/// \p scratch has room for the columns and, with \p smooth, for a window.
void SOR2ThreadFunc(Point3d* out, const SorReadPoints& in, bool smooth, double* meanDistances, double& sum,
                    double& sumSquares, const Params& params, SorScratch& scratch, SorPath path);

}  // namespace filters
}  // namespace iqs
