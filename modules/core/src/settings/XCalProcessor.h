// The 3-D correction grid of a sensor database and the measuring-volume box applied to reconstructed points.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <vector>

#include "corvane/IPointCloud.h"

namespace iqs {

/// The 72-byte head of a correction-grid part: point counts and the coordinates of the first and last grid planes.
struct XCalHead {
    double ny = 0.0;
    double nx = 0.0;
    double nz = 0.0;
    double xFirst = 0.0;
    double xLast = 0.0;
    double yFirst = 0.0;
    double yLast = 0.0;
    double zLast = 0.0;
    double zFirst = 0.0;
};

/// A regular grid of x, y and z corrections over the measuring volume, applied by trilinear interpolation, and the
/// box outside which corrected points are rejected. The correction of grid point (ix, iy, iz) lies at position
/// iy + ny * (ix + nx * iz).
/// Thread safety: none; Correct is const and may run on many threads while nobody loads or changes the object.
class XCalProcessor {
public:
    static constexpr uint64_t kHeadBytes = 72;
    /// Upper bound of nx * ny * nz (three arrays of 8-byte corrections: 768 MiB).
    static constexpr uint64_t kMaxGridPoints = uint64_t{1} << 25;

    XCalProcessor();

    /// \brief Drops the three arrays and zeroes the plane coordinates; counts, scales, offsets and box stay.
    void Clear();
    /// \brief Reads a correction-grid part of \p size bytes from the stream's position. A stream that holds fewer
    /// bytes is refused before anything is allocated. Throws as LoadPartFromBuffer; the object is then unchanged.
    void LoadPart(std::ifstream& stream, int size);
    /// \brief Reads a correction-grid part of \p size bytes from the front of \p cursor and advances it past the
    /// part. The counts must be whole numbers from 1 with at most kMaxGridPoints points, \p size must be
    /// 72 + 24 * points and that many bytes must remain, and an axis of more than one point needs two different
    /// finite plane coordinates. Otherwise logs and throws ExceptionImpl (Generic) "Cannot Load XCalProcessor
    /// part!"; the object and cursor are then unchanged.
    void LoadPartFromBuffer(std::span<const uint8_t>& cursor, int size);

    /// \brief Corrects \p point in place by the interpolated grid (x and y added, z subtracted; a point outside the
    /// grid takes the values of the nearest face). Then, while the box is enabled, a point outside the box (faces
    /// included; NaN is outside) becomes \p invalid and \p validCount drops by one. Without a grid only the box
    /// test applies.
    void Correct(Point3d& point, int& validCount, const Point3d& invalid) const {
        Correct(point, validCount, invalid, boxEnabled_);
    }
    /// \brief The same with the box test asked for by the caller (\p box) instead of the stored switch, so that
    /// runs sharing the object each use their own.
    void Correct(Point3d& point, int& validCount, const Point3d& invalid, bool box) const;
    /// \brief Correct for the \p count points points[index[0 .. count - 1]], with the same results, the grid part
    /// done for several points at once; the box test only when \p box is set.
    void CorrectPoints(Point3d* points, const int64_t* index, int count, int& validCount, const Point3d& invalid,
                       bool box) const;
    void CorrectPoints(Point3d* points, const int64_t* index, int count, int& validCount,
                       const Point3d& invalid) const {
        CorrectPoints(points, index, count, validCount, invalid, boxEnabled_);
    }
    /// \brief The grid part of Correct for the \p count finite points (xs[j], ys[j], zs[j]), in place, with the same
    /// results; nothing without a grid. The box is not tested.
    void CorrectLanes(float* xs, float* ys, float* zs, int count) const;
    /// \return whether (x, y, z) lies inside the box, faces included (NaN is outside): the box test of Correct.
    bool InsideBox(float x, float y, float z) const {
        return boxMin_.x <= x && x <= boxMax_.x && boxMin_.y <= y && y <= boxMax_.y && boxMin_.z <= z &&
               z <= boxMax_.z;
    }

    /// \return whether a grid part is loaded.
    bool HasGrid() const { return !gridX_.empty(); }
    const XCalHead& Head() const { return head_; }
    std::span<const double> GridX() const { return gridX_; }
    std::span<const double> GridY() const { return gridY_; }
    std::span<const double> GridZ() const { return gridZ_; }

    void SetBox(const Point3d& min, const Point3d& max);
    Point3d BoxMin() const { return boxMin_; }
    Point3d BoxMax() const { return boxMax_; }
    /// The stored box switch: what Correct and CorrectPoints use when the caller gives none. A reconstruction run
    /// gives its own and leaves this one alone.
    void SetBoxEnabled(bool enabled) { boxEnabled_ = enabled; }
    bool BoxEnabled() const { return boxEnabled_; }

private:
    /// One axis of a point: the lower grid index of its cell and the weight of the upper one.
    struct AxisCell {
        int64_t index;
        double weight;
    };
    static AxisCell Cell(double coordinate, double scale, double offset, int64_t count);
    /// \brief The eight array positions around the cell (a, b, c) = (x, y, z index), clamped to the grid,
    /// in the order (dx, dy, dz) = (0,0,0), (1,0,0), (0,1,0), (1,1,0), (0,0,1), (1,0,1), (0,1,1), (1,1,1).
    void NeighbourIndices(int64_t a, int64_t b, int64_t c, uint64_t (&positions)[8]) const;
    static double Interpolate(const std::vector<double>& grid, const uint64_t (&positions)[8], double tx, double ty,
                              double tz);

    XCalHead head_;
    int64_t nx_ = 0;  // the counts as integers, set with the arrays
    int64_t ny_ = 0;
    int64_t nz_ = 0;
    std::vector<double> gridX_;  // empty until a part is loaded
    std::vector<double> gridY_;
    std::vector<double> gridZ_;
    double scaleX_ = -1.0;
    double scaleY_ = -1.0;
    double scaleZ_ = -1.0;
    double offsetX_ = -1.0;
    double offsetY_ = -1.0;
    double offsetZ_ = -1.0;
    Point3d boxMin_;
    Point3d boxMax_;
    bool boxEnabled_ = true;
};

}  // namespace iqs
