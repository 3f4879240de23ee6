// The point filter "MSAL": smoothing along surface normals, each point's neighbourhood its nearest points from a
// KD-tree, the points moved in one pass over the list in grid order.
#pragma once

#include <cstddef>
#include <vector>

#include "reconstruction/FilterContext.h"
#include "reconstruction/SurfacePoints.h"

namespace iqs {

class PointCloudImpl;

namespace filters {

/// Filter "MSAL": smoothing along normals with neighbourhoods from a KD-tree; parameters "it", "rf", "nb".
void MSAL(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters);

/// \brief One normal per point of MSAL's point list (CloudToPoints order): its pixel's normal.
void CalcNormals(const PointCloudImpl& cloud, std::vector<Vector3>& normals);

/// \brief MSAL's point list: every point whose z is not negative (and whose coordinates are finite), in grid
/// order, as doubles, with its grid index.
void CloudToPoints(const PointCloudImpl& cloud, std::vector<Vector3>& points, std::vector<unsigned long long>& indices);

/// \brief Writes the point list back: a listed point whose z is greater than -1 is stored at its grid index and
/// counted, any other listed point becomes the invalid point; the valid-point count becomes the count.
/// Throws ExceptionImpl (Generic) "Failed to convert from PCL format: indexes and cloud sizes are not equal" for
/// lists of different lengths, "Point index outside the point cloud" for an index outside the grid.
void PointsToCloud(const std::vector<Vector3>& points, const std::vector<unsigned long long>& indices,
                   PointCloudImpl& cloud);

/// \brief Which code weighs MSAL's offsets: the portable loop or the AVX2 one, which gives the same bits.
enum class MsalWeightsPath { kScalar, kAvx2 };

/// The AVX2 loop where the processor has it, else the portable one.
MsalWeightsPath MsalFastestWeights();

/// \brief MSAL's shift of a point: the mean of the \p n (at least 1) offsets \p r weighted with Gaussian weights of
/// spread \p sigma (WeightExp of the offset's square less the smallest square, over twice sigma squared).
/// \p path kAvx2 only where MsalFastestWeights gives it.
double MsalWeightedOffset(const double* r, size_t n, double sigma, MsalWeightsPath path);

}  // namespace filters
}  // namespace iqs
