// MSAL2 with the four bands of the grid in the four lanes of AVX2 vectors, bit for bit as the band-by-band version.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane/IPointCloud.h"

namespace iqs::filters {

/// Bands MSAL2 splits the grid into: one per lane of the vector version.
inline constexpr int kMsalBands = 4;
/// Window positions the vector version keeps in its scratch at most; larger windows take the band-by-band path.
inline constexpr int64_t kMaxLaneWindow = 63 * 63;

#if defined(__x86_64__)
#define CORVANE_MSAL2_LANES 1

/// MSAL2's iterations with the four bands in vector lanes (one band per lane): every iteration takes the bands and the
/// rows around them into the interleaved layout, moves the points of the bands' rows in a wavefront over the rows
/// (row t takes column c once row t - 1 has finished column c + half, as in the band-by-band version), writes the
/// bands back and pulls the points back by their displacement.
void SmoothLanes(std::vector<Point3d>& points, int width, int height, int half, int iterations, int threads);
#endif

}  // namespace iqs::filters
