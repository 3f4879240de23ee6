// The filters' benchmark scene: a camera-sized grid of points with noise, spikes and holes.
#pragma once

#include <random>
#include <vector>

#include "corvane/IPointCloud.h"

namespace bench {

/// \brief A tilted, gently curved surface at about 400 mm on a 0.15 mm grid with noise, 1% spikes of 2..20 mm and
/// 1% holes, the same for every call of a size.
inline std::vector<iqs::Point3d> MakeScene(int width, int height) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::uniform_real_distribution<float> spike(2.0f, 20.0f);
    std::bernoulli_distribution isSpike(0.01), hole(0.01), sign(0.5);
    std::vector<iqs::Point3d> points(size_t(width) * height, iqs::kInvalidPoint);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            if (hole(random)) continue;
            const float x = 0.15f * (c - width / 2), y = 0.15f * (r - height / 2);
            float z = 400.0f + 0.1f * x - 0.05f * y + 0.0005f * (x * x + y * y) + noise(random);
            if (isSpike(random)) z += sign(random) ? spike(random) : -spike(random);
            points[size_t(r) * width + c] = {x, y, z, 0};
        }
    return points;
}

}  // namespace bench
