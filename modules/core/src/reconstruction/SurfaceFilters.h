// The point filters "SOR", "MSAL" and "MSAL2": statistical outlier removal and smoothing along surface normals.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "corvane/IPointCloud.h"
#include "reconstruction/FilterContext.h"

namespace iqs {

class PointCloudImpl;

namespace filters {

/// Three doubles: a point of MSAL's point list, a normal or a displacement.
using Vector3 = cv::Point3_<double>;

/// \brief What one band thread of SOR or MSAL2 works on.
struct Params {
    int32_t width = 0;
    int32_t height = 0;
    int32_t count = 0;       ///< SOR: index of the last band thread; MSAL2: elements of the window (side²)
    int64_t firstRow = 0;    ///< first row of the band
    int64_t endRow = 0;      ///< end of the band (SOR)
    int64_t rowCount = 0;    ///< rows of the band (MSAL2)
    double step = 1.0;       ///< step factor (MSAL2)
    int32_t side = 0;        ///< window side
    int32_t half = 0;        ///< window half-size
    double threshold = 0.0;  ///< largest depth change of the smoothing (SOR)
};

/// \brief The points SOR reads, one array per coordinate (a copy taken when the filter starts).
struct SorReadPoints {
    const float* x = nullptr;
    const float* y = nullptr;
    const float* z = nullptr;
    const float* depths = nullptr;  ///< for the smoothing: z where it is above 0, NaN elsewhere
};

/// \brief Which code computes SOR's window sums and medians: the portable loops or the AVX2 kernels, which give
/// the same values.
enum class SorPath { kScalar, kAvx2 };

/// The AVX2 kernels where the processor has them, else the portable loops.
SorPath SorFastestPath();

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

/// \brief SOR's window sums for the columns first .. first + columns - 1 of \p row: per column c, over the window
/// rows top..bottom and columns c - half .. c + half (row-major order), the sum and the count of the distances
/// (in doubles) above 0 from the pixel to the window points that are present (z above 0), and the count of those.
/// The portable loops; the AVX2 path of SOR2ThreadFunc gives the same sums.
void SorRowDistances(const SorReadPoints& in, int64_t width, int64_t row, int64_t top, int64_t bottom, int64_t half,
                     int64_t first, int64_t columns, double* total, double* counted, double* present);

/// \brief SOR's smoothing medians along a row: per column c of first .. first + columns - 1, the element of rank
/// held / 2 (from 0) of the ascending depths above 0 of the window rows top..bottom, columns c - half .. c + half
/// (held of them), 0 where there are none. \p depths: depths above 0 as they are, NaN for every other point (the
/// scalar path also takes any value not above 0). \p medians holds a guess per column on entry (any number; the
/// nearer the median, the faster the AVX2 path) and the medians on return; \p window has room for one window.
void SorRowMedians(const float* depths, int64_t width, int64_t top, int64_t bottom, int64_t half, int64_t first,
                   int64_t columns, float* medians, float* window, SorPath path);

/// Filter "MSAL": smoothing along normals with neighbourhoods from a KD-tree; parameters "it", "rf", "nb".
void MSAL(const FilterContext& context, PointCloudImpl& cloud, const FilterParameterMap& parameters);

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

/// \brief exp(x) as MSAL and MSAL2 weigh offsets: within one unit in the last place of the exact value.
double WeightExp(double x);

/// \brief WeightExp of four values: at once with AVX2 where the processor has it, else one by one; the same bits.
void WeightExp4(const double* x, double* out);

/// \brief exp(x) as MSAL2 weighs offsets: within about 2e-15 of the exact value, relative.
double Msal2WeightExp(double x);

/// \brief Msal2WeightExp of four values: at once with AVX2 where the processor has it, else one by one; the same
/// bits.
void Msal2WeightExp4(const double* x, double* out);

/// \brief Which code weighs MSAL's offsets: the portable loop or the AVX2 one, which gives the same bits.
enum class MsalWeightsPath { kScalar, kAvx2 };

/// The AVX2 loop where the processor has it, else the portable one.
MsalWeightsPath MsalFastestWeights();

/// \brief MSAL's shift of a point: the mean of the \p n (at least 1) offsets \p r weighted with Gaussian weights of
/// spread \p sigma (WeightExp of the offset's square less the smallest square, over twice sigma squared).
/// \p path kAvx2 only where MsalFastestWeights gives it.
double MsalWeightedOffset(const double* r, size_t n, double sigma, MsalWeightsPath path);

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

/// \brief One normal per point of MSAL's point list (CloudToPoints order): its pixel's normal.
void CalcNormals(const PointCloudImpl& cloud, std::vector<Vector3>& normals);

/// \brief height x width pixels of three doubles: x, y, z of the point of each pixel.
cv::Mat PCToMat(const PointCloudImpl& cloud);
/// \brief The reverse of PCToMat (narrowing to floats); \p mat must have the cloud's grid (checked).
void MatToPC(const cv::Mat& mat, PointCloudImpl& cloud);

/// \brief MSAL's point list: every point whose z is not negative (and whose coordinates are finite), in grid
/// order, as doubles, with its grid index.
void CloudToPoints(const PointCloudImpl& cloud, std::vector<Vector3>& points, std::vector<unsigned long long>& indices);

/// \brief Writes the point list back: a listed point whose z is greater than -1 is stored at its grid index and
/// counted, any other listed point becomes the invalid point; the valid-point count becomes the count.
/// Throws ExceptionImpl (Generic) "Failed to convert from PCL format: indexes and cloud sizes are not equal" for
/// lists of different lengths, "Point index outside the point cloud" for an index outside the grid.
void PointsToCloud(const std::vector<Vector3>& points, const std::vector<unsigned long long>& indices,
                   PointCloudImpl& cloud);

}  // namespace filters
}  // namespace iqs
