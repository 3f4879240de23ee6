// The 3-D correction grid of a sensor database and the measuring-volume box applied to reconstructed points.
#include "settings/XCalProcessor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/ExceptionImpl.h"
#include "core/LittleEndian.h"
#include "core/Logger.h"
#include "reconstruction/DecodingSupport.h"
#include "reconstruction/WideClones.h"

namespace iqs {

namespace {

const char kGridFailure[] = "Cannot Load XCalProcessor part!";

[[noreturn]] void FailGridPart() {
    Logger::Get().Log(LOG_DEBUG, "%s", kGridFailure);
    throw ExceptionImpl(std::string(kGridFailure));
}

// A point count: a whole number from 1 to the grid's point limit.
bool ReadCount(double value, int64_t& count) {
    if (!(value >= 1.0) || value > static_cast<double>(XCalProcessor::kMaxGridPoints) || value != std::trunc(value))
        return false;
    count = static_cast<int64_t>(value);
    return true;
}

// Grid coordinate = 1 + (coordinate - first) * (n - 1) / (last - first) = coordinate * scale + offset.
// A single plane has scale 0, so every coordinate lands on it.
bool DeriveAxis(int64_t count, double first, double last, double& scale, double& offset) {
    if (!std::isfinite(first) || !std::isfinite(last)) return false;
    if (count > 1 && first == last) return false;
    scale = count > 1 ? static_cast<double>(count - 1) / (last - first) : 0.0;
    offset = 1.0 - scale * first;
    return std::isfinite(scale) && std::isfinite(offset);
}

int64_t ClampIndex(int64_t value, int64_t count) { return value < 0 ? 0 : value < count ? value : count - 1; }

// Points corrected at once by CorrectPoints.
constexpr int kBlock = 64;

// What the block correction reads of a grid. Indices fit 32 bits: a grid has at most 2^25 points.
struct GridView {
    const double* x;
    const double* y;
    const double* z;
    int nx, ny, nz;
    double scaleX, scaleY, scaleZ;
    double offsetX, offsetY, offsetZ;
};

// Branch-free forms of std::clamp (the same result for every value that is not NaN) and std::isfinite.
inline double ClampLane(double value, double low, double high) {
    const double raised = value < low ? low : value;
    return high < raised ? high : raised;
}
inline int ClampLane(int value, int low, int high) {
    const int raised = value < low ? low : value;
    return high < raised ? high : raised;
}
// Lanes whose cells are compared at once: a group of lanes in one cell reads its 24 corner values once.
constexpr int kGroup = 16;

// The interpolation of Correct between the corners c[0 .. 7] (in NeighbourIndices order) with weights tx, ty, tz.
[[gnu::always_inline]] inline double Trilinear(const double (&c)[8], double tx, double ty, double tz) {
    const double y0z0 = c[0] * (1.0 - tx) + c[1] * tx;
    const double y1z0 = c[2] * (1.0 - tx) + c[3] * tx;
    const double y0z1 = c[4] * (1.0 - tx) + c[5] * tx;
    const double y1z1 = c[6] * (1.0 - tx) + c[7] * tx;
    const double lower = y0z0 * (1.0 - ty) + y1z0 * ty;
    const double upper = y0z1 * (1.0 - ty) + y1z1 * ty;
    return lower * (1.0 - tz) + upper * tz;
}

// Trilinear between the corners \p a (when \p first) or \p b.
[[gnu::always_inline]] inline double TrilinearOf(bool first, const double (&a)[8], const double (&b)[8], double tx,
                                                 double ty, double tz) {
    const double c[8] = {first ? a[0] : b[0], first ? a[1] : b[1], first ? a[2] : b[2], first ? a[3] : b[3],
                         first ? a[4] : b[4], first ? a[5] : b[5], first ? a[6] : b[6], first ? a[7] : b[7]};
    return Trilinear(c, tx, ty, tz);
}

// The eight array positions around the cell whose lower corner is (ax, ay, az), clamped to the grid, in the
// order of NeighbourIndices (inside the grid clamping changes no index).
[[gnu::always_inline]] inline void Corners(const GridView& g, int ax, int ay, int az, int (&p)[8]) {
    const int x0 = ClampLane(ax, 0, g.nx - 1);
    const int x1 = ClampLane(ax + 1, 0, g.nx - 1);
    const int y0 = ClampLane(ay, 0, g.ny - 1);
    const int y1 = ClampLane(ay + 1, 0, g.ny - 1);
    const int z0 = ClampLane(az, 0, g.nz - 1);
    const int z1 = ClampLane(az + 1, 0, g.nz - 1);
    p[0] = y0 + g.ny * (x0 + g.nx * z0);
    p[1] = y0 + g.ny * (x1 + g.nx * z0);
    p[2] = y1 + g.ny * (x0 + g.nx * z0);
    p[3] = y1 + g.ny * (x1 + g.nx * z0);
    p[4] = y0 + g.ny * (x0 + g.nx * z1);
    p[5] = y0 + g.ny * (x1 + g.nx * z1);
    p[6] = y1 + g.ny * (x0 + g.nx * z1);
    p[7] = y1 + g.ny * (x1 + g.nx * z1);
}

// The arithmetic of Correct's grid part for at most kBlock finite points, lane by lane so that it vectorises: the
// same cells, weights, clamped neighbours and interpolation order, so the same results. First every lane's cell
// and weights; then, group by group, a group whose lanes lie in at most two cells reads those cells' corners once
// (a row of pixels mostly stays in one cell or crosses into the next), the others gather the corners lane by
// lane.
CORVANE_WIDE_CLONES
void CorrectBlock(const GridView& g, float* xs, float* ys, float* zs, int count) {
    const double highX = static_cast<double>(g.nx) + 1.0;
    const double highY = static_cast<double>(g.ny) + 1.0;
    const double highZ = static_cast<double>(g.nz) + 1.0;
    double tx[kBlock];
    double ty[kBlock];
    double tz[kBlock];
    int ax[kBlock];
    int ay[kBlock];
    int az[kBlock];
    int64_t cell[kBlock];
#pragma omp simd
    for (int j = 0; j < count; ++j) {
        const double gx = ClampLane(static_cast<double>(xs[j]) * g.scaleX + g.offsetX, 0.0, highX);
        const double gy = ClampLane(static_cast<double>(ys[j]) * g.scaleY + g.offsetY, 0.0, highY);
        const double gz = ClampLane(static_cast<double>(zs[j]) * g.scaleZ + g.offsetZ, 0.0, highZ);
        // floor by truncation (the grid coordinates are not negative); adding 0 turns -0 into +0, so that the
        // weight is +0 there as gx - floor(gx) is.
        const int ix = static_cast<int>(gx + 0.0);
        const int iy = static_cast<int>(gy + 0.0);
        const int iz = static_cast<int>(gz + 0.0);
        tx[j] = (gx + 0.0) - static_cast<double>(ix);
        ty[j] = (gy + 0.0) - static_cast<double>(iy);
        tz[j] = (gz + 0.0) - static_cast<double>(iz);
        ax[j] = ix - 1;
        ay[j] = iy - 1;
        az[j] = iz - 1;
        // ix, iy, iz lie in 0 .. n + 1: one number per cell.
        cell[j] = (static_cast<int64_t>(iz) * (g.ny + 2) + iy) * (g.nx + 2) + ix;
    }
    for (int first = 0; first < count; first += kGroup) {
        const int end = std::min(count, first + kGroup);
        // Cell A is the first lane's, cell B the first other one's (A when there is none).
        const int64_t cellA = cell[first];
        int second = first;
        for (int j = first + 1; j < end && second == first; ++j)
            if (cell[j] != cellA) second = j;
        const int64_t cellB = cell[second];
        int64_t inA[kGroup];  // 64 bits wide as the lanes of the interpolation
        int others = 0;
        for (int j = first; j < end; ++j) {
            inA[j - first] = cell[j] == cellA;
            others += cell[j] != cellA && cell[j] != cellB;
        }
        if (others == 0) {
            // Every lane in cell A or B: each takes its cell's corners, read once per group.
            int pa[8];
            int pb[8];
            Corners(g, ax[first], ay[first], az[first], pa);
            Corners(g, ax[second], ay[second], az[second], pb);
            double ax8[8], ay8[8], az8[8], bx8[8], by8[8], bz8[8];
            for (int k = 0; k < 8; ++k) {
                ax8[k] = g.x[pa[k]];
                ay8[k] = g.y[pa[k]];
                az8[k] = g.z[pa[k]];
                bx8[k] = g.x[pb[k]];
                by8[k] = g.y[pb[k]];
                bz8[k] = g.z[pb[k]];
            }
#pragma omp simd
            for (int j = first; j < end; ++j) {
                const bool a = inA[j - first] != 0;
                const double x = xs[j];
                const double y = ys[j];
                const double z = zs[j];
                xs[j] = static_cast<float>(x + TrilinearOf(a, ax8, bx8, tx[j], ty[j], tz[j]));
                ys[j] = static_cast<float>(y + TrilinearOf(a, ay8, by8, tx[j], ty[j], tz[j]));
                zs[j] = static_cast<float>(z - TrilinearOf(a, az8, bz8, tx[j], ty[j], tz[j]));
            }
            continue;
        }
#pragma omp simd
        for (int j = first; j < end; ++j) {
            const int x0 = ClampLane(ax[j], 0, g.nx - 1);
            const int x1 = ClampLane(ax[j] + 1, 0, g.nx - 1);
            const int y0 = ClampLane(ay[j], 0, g.ny - 1);
            const int y1 = ClampLane(ay[j] + 1, 0, g.ny - 1);
            const int z0 = ClampLane(az[j], 0, g.nz - 1);
            const int z1 = ClampLane(az[j] + 1, 0, g.nz - 1);
            const int p0 = y0 + g.ny * (x0 + g.nx * z0);
            const int p1 = y0 + g.ny * (x1 + g.nx * z0);
            const int p2 = y1 + g.ny * (x0 + g.nx * z0);
            const int p3 = y1 + g.ny * (x1 + g.nx * z0);
            const int p4 = y0 + g.ny * (x0 + g.nx * z1);
            const int p5 = y0 + g.ny * (x1 + g.nx * z1);
            const int p6 = y1 + g.ny * (x0 + g.nx * z1);
            const int p7 = y1 + g.ny * (x1 + g.nx * z1);
            const double wx = tx[j];
            const double wy = ty[j];
            const double wz = tz[j];
            auto interpolate = [&](const double* grid) {
                const double y0z0 = grid[p0] * (1.0 - wx) + grid[p1] * wx;
                const double y1z0 = grid[p2] * (1.0 - wx) + grid[p3] * wx;
                const double y0z1 = grid[p4] * (1.0 - wx) + grid[p5] * wx;
                const double y1z1 = grid[p6] * (1.0 - wx) + grid[p7] * wx;
                const double lower = y0z0 * (1.0 - wy) + y1z0 * wy;
                const double upper = y0z1 * (1.0 - wy) + y1z1 * wy;
                return lower * (1.0 - wz) + upper * wz;
            };
            const double x = xs[j];
            const double y = ys[j];
            const double z = zs[j];
            xs[j] = static_cast<float>(x + interpolate(g.x));
            ys[j] = static_cast<float>(y + interpolate(g.y));
            zs[j] = static_cast<float>(z - interpolate(g.z));
        }
    }
}

}  // namespace

XCalProcessor::XCalProcessor() {
    // The widest box a float holds exactly on both sides of zero: -2^31 and 2^31.
    boxMin_.x = boxMin_.y = boxMin_.z = std::bit_cast<float>(uint32_t{0xCF000000});
    boxMax_.x = boxMax_.y = boxMax_.z = std::bit_cast<float>(uint32_t{0x4F000000});
}

void XCalProcessor::Clear() {
    gridX_ = {};
    gridY_ = {};
    gridZ_ = {};
    nx_ = ny_ = nz_ = 0;
    head_.xFirst = head_.xLast = head_.yFirst = head_.yLast = head_.zLast = head_.zFirst = 0.0;
}

void XCalProcessor::LoadPart(std::ifstream& stream, int size) {
    if (!stream.is_open()) {
        Clear();
        return;
    }
    const uint64_t maxBytes = kHeadBytes + 24 * kMaxGridPoints;
    if (size < static_cast<int>(kHeadBytes) || static_cast<uint64_t>(size) > maxBytes) FailGridPart();
    // The size comes from the file's header: nothing is allocated before the stream is known to hold that much.
    const std::streampos start = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    stream.seekg(start);
    if (start < 0 || end < start || !stream || static_cast<uint64_t>(end - start) < static_cast<uint64_t>(size))
        FailGridPart();
    std::vector<uint8_t> part(static_cast<size_t>(size));
    stream.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
    if (static_cast<uint64_t>(stream.gcount()) != part.size()) FailGridPart();
    std::span<const uint8_t> cursor(part);
    LoadPartFromBuffer(cursor, size);
}

// Decoded and checked aside; the object and the cursor change only when the whole part is sound.
void XCalProcessor::LoadPartFromBuffer(std::span<const uint8_t>& cursor, int size) {
    if (size < static_cast<int>(kHeadBytes) || cursor.size() < kHeadBytes) FailGridPart();
    LittleEndianReader reader(cursor, kGridFailure);
    XCalHead head;
    head.ny = reader.f64();
    head.nx = reader.f64();
    head.nz = reader.f64();
    head.xFirst = reader.f64();
    head.xLast = reader.f64();
    head.yFirst = reader.f64();
    head.yLast = reader.f64();
    head.zLast = reader.f64();
    head.zFirst = reader.f64();

    int64_t nx = 0, ny = 0, nz = 0;
    if (!ReadCount(head.nx, nx) || !ReadCount(head.ny, ny) || !ReadCount(head.nz, nz)) FailGridPart();
    const uint64_t limit = kMaxGridPoints;
    if (static_cast<uint64_t>(ny) > limit / static_cast<uint64_t>(nx)) FailGridPart();
    const uint64_t plane = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    if (static_cast<uint64_t>(nz) > limit / plane) FailGridPart();
    const uint64_t points = plane * static_cast<uint64_t>(nz);
    const uint64_t partBytes = kHeadBytes + 24 * points;
    if (static_cast<uint64_t>(size) != partBytes || cursor.size() < partBytes) FailGridPart();

    double scaleX = 0, scaleY = 0, scaleZ = 0, offsetX = 0, offsetY = 0, offsetZ = 0;
    if (!DeriveAxis(nx, head.xFirst, head.xLast, scaleX, offsetX) ||
        !DeriveAxis(ny, head.yFirst, head.yLast, scaleY, offsetY) ||
        !DeriveAxis(nz, head.zFirst, head.zLast, scaleZ, offsetZ))
        FailGridPart();

    auto readGrid = [&] {
        std::vector<double> grid(static_cast<size_t>(points));
        for (double& value : grid) value = reader.f64();
        return grid;
    };
    std::vector<double> gridX = readGrid();
    std::vector<double> gridY = readGrid();
    std::vector<double> gridZ = readGrid();

    head_ = head;
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
    gridX_.swap(gridX);
    gridY_.swap(gridY);
    gridZ_.swap(gridZ);
    scaleX_ = scaleX;
    scaleY_ = scaleY;
    scaleZ_ = scaleZ;
    offsetX_ = offsetX;
    offsetY_ = offsetY;
    offsetZ_ = offsetZ;
    cursor = cursor.subspan(static_cast<size_t>(partBytes));
}

void XCalProcessor::SetBox(const Point3d& min, const Point3d& max) {
    boxMin_ = min;
    boxMax_ = max;
}

// The helpers of Correct are inlined into it: it runs once per point of every cloud.
// Beyond one cell outside the grid both neighbours of an axis clamp to the same face, so clamping the grid
// coordinate first changes no result and keeps the index representable.
[[gnu::always_inline]] inline XCalProcessor::AxisCell XCalProcessor::Cell(double coordinate, double scale,
                                                                          double offset, int64_t count) {
    const double grid = std::clamp(coordinate * scale + offset, 0.0, static_cast<double>(count) + 1.0);
    const double floor = std::floor(grid);
    return {static_cast<int64_t>(floor) - 1, grid - floor};
}

[[gnu::always_inline]] inline void XCalProcessor::NeighbourIndices(int64_t a, int64_t b, int64_t c,
                                                                   uint64_t (&positions)[8]) const {
    const bool inside = a >= 0 && a + 1 < nx_ && b >= 0 && b + 1 < ny_ && c >= 0 && c + 1 < nz_;
    int i = 0;
    for (int64_t dz = 0; dz < 2; ++dz) {
        for (int64_t dy = 0; dy < 2; ++dy) {
            for (int64_t dx = 0; dx < 2; ++dx) {
                const int64_t x = inside ? a + dx : ClampIndex(a + dx, nx_);
                const int64_t y = inside ? b + dy : ClampIndex(b + dy, ny_);
                const int64_t z = inside ? c + dz : ClampIndex(c + dz, nz_);
                positions[i++] = static_cast<uint64_t>(y + ny_ * (x + nx_ * z));
            }
        }
    }
}

[[gnu::always_inline]] inline double XCalProcessor::Interpolate(const std::vector<double>& grid,
                                                                const uint64_t (&p)[8], double tx, double ty,
                                                                double tz) {
    const double y0z0 = grid[p[0]] * (1.0 - tx) + grid[p[1]] * tx;
    const double y1z0 = grid[p[2]] * (1.0 - tx) + grid[p[3]] * tx;
    const double y0z1 = grid[p[4]] * (1.0 - tx) + grid[p[5]] * tx;
    const double y1z1 = grid[p[6]] * (1.0 - tx) + grid[p[7]] * tx;
    const double z0 = y0z0 * (1.0 - ty) + y1z0 * ty;
    const double z1 = y0z1 * (1.0 - ty) + y1z1 * ty;
    return z0 * (1.0 - tz) + z1 * tz;
}

void XCalProcessor::CorrectLanes(float* xs, float* ys, float* zs, int count) const {
    if (!HasGrid()) return;
    const GridView view{gridX_.data(), gridY_.data(), gridZ_.data(), static_cast<int>(nx_),
                        static_cast<int>(ny_), static_cast<int>(nz_), scaleX_, scaleY_, scaleZ_,
                        offsetX_, offsetY_, offsetZ_};
    for (int first = 0; first < count; first += kBlock)
        CorrectBlock(view, xs + first, ys + first, zs + first, std::min(kBlock, count - first));
}

void XCalProcessor::CorrectPoints(Point3d* points, const int64_t* index, int count, int& validCount,
                                  const Point3d& invalid, bool box) const {
    if (HasGrid()) {
        // Blocks of the finite points; the others keep their coordinates, as in Correct.
        for (int first = 0; first < count; first += kBlock) {
            const int end = std::min(count, first + kBlock);
            Point3d* block[kBlock];
            float xs[kBlock];
            float ys[kBlock];
            float zs[kBlock];
            int lanes = 0;
            for (int j = first; j < end; ++j) {
                Point3d& point = points[index[j]];
                if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) continue;
                block[lanes] = &point;
                xs[lanes] = point.x;
                ys[lanes] = point.y;
                zs[lanes] = point.z;
                ++lanes;
            }
            CorrectLanes(xs, ys, zs, lanes);
            for (int j = 0; j < lanes; ++j) {
                block[j]->x = xs[j];
                block[j]->y = ys[j];
                block[j]->z = zs[j];
            }
        }
    }
    if (!box) return;
    for (int j = 0; j < count; ++j) {
        Point3d& point = points[index[j]];
        if (!InsideBox(point.x, point.y, point.z)) {
            point = invalid;
            --validCount;
        }
    }
}

void XCalProcessor::Correct(Point3d& point, int& validCount, const Point3d& invalid, bool box) const {
    if (HasGrid()) {
        const double x = point.x;
        const double y = point.y;
        const double z = point.z;
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
            const AxisCell cx = Cell(x, scaleX_, offsetX_, nx_);
            const AxisCell cy = Cell(y, scaleY_, offsetY_, ny_);
            const AxisCell cz = Cell(z, scaleZ_, offsetZ_, nz_);
            uint64_t positions[8];
            NeighbourIndices(cx.index, cy.index, cz.index, positions);
            point.x = static_cast<float>(x + Interpolate(gridX_, positions, cx.weight, cy.weight, cz.weight));
            point.y = static_cast<float>(y + Interpolate(gridY_, positions, cx.weight, cy.weight, cz.weight));
            point.z = static_cast<float>(z - Interpolate(gridZ_, positions, cx.weight, cy.weight, cz.weight));
        }
    }
    if (!box) return;
    if (!InsideBox(point.x, point.y, point.z)) {
        point = invalid;
        --validCount;
    }
}

}  // namespace iqs
