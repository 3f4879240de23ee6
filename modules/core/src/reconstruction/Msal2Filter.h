// The point filter "MSAL2": smoothing along surface normals over square grid windows, the grid's bands moved in a
// wavefront over their rows, band by band or in the lanes of AVX2 vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane/IPointCloud.h"
#include "reconstruction/FilterContext.h"
#include "reconstruction/SurfacePoints.h"

namespace iqs {

class PointCloudImpl;

namespace filters {

/// Filter "MSAL2": smoothing along normals with grid windows; parameters "it", "rf", "masksize".
void MSALSquaredShape(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters);

/// Which code moves MSAL2's points: the bands one after the other per thread (the reference), or the four bands in
/// the lanes of AVX2 vectors.
enum class Msal2Kernel { Scalar, Lanes };

/// \brief Whether \p kernel runs here for windows of half-size \p half (Lanes: on AVX2 processors, for windows
/// up to 63 x 63).
bool Msal2KernelRuns(Msal2Kernel kernel, int half);

/// \brief MSAL2 on the cloud as it is (thinned already): \p iterations passes with windows of \p side (odd) on
/// \p kernel where it runs, else on the scalar one. Both give the same bits.
void MSALSquaredShapeWith(const FilterContext& context, PointCloudImpl& cloud, int iterations, int side,
                          Msal2Kernel kernel);

/// \brief One band of one MSAL2 iteration. \p points holds the band's rows and up to half rows above and below
/// it (taken when the iteration started), \p points[0] being grid row params.firstRow - above; it is updated in
/// place, row by row. \p spread, \p displacement, \p start and \p normals are indexed by grid point.
void MSALSquaredShape1(Point3d* points, int64_t above, double* spread, Vector3* displacement, const Vector3* start,
                       const Vector3* normals, const Params& params);

/// \brief Point indices (row-major) of the grid window of half-size \p half around column \p x and row \p y whose
/// z is greater than 0, the pixel itself included when its z is; \p count is their number.
void GetWindowPoints(const Point3d* points, int x, int y, int half, int height, int width,
                     std::vector<unsigned long long>& indices, int& count);

/// \brief One normal per grid pixel: for interior pixels with z not negative the normalised cross product of
/// (left - right) and (upper - lower); (0, 0, 0) elsewhere. Rows are shared among \p threads OpenMP threads.
void CalcNormalsSquaredShape(const PointCloudImpl& cloud, std::vector<Vector3>& normals, int threads = 1);

}  // namespace filters
}  // namespace iqs
