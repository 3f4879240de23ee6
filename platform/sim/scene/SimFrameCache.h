// Rendered and packed frames of a simulated camera, one entry per settings and sequence.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/PatternRenderer.h"
#include "sim/SimCameraConfig.h"

namespace sim {

struct SimCameraSettings;

/// Everything that decides a frame's bytes.
struct SimFrameKey {
    int stackImages = 0;  ///< sequence length; the image count for a fixed stack
    int binningX = 1;
    int binningY = 1;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
    int adcBits = 12;
    double exposureMs = 0.0;
    double gainDb = 0.0;
    double blackLevelDn = 0.0;
    double gamma = 1.0;
    double led = 1.0;

    static SimFrameKey of(const SimCameraSettings& settings, double led, int stackImages);
    auto operator<=>(const SimFrameKey&) const = default;
};

/// The packed frames of one key, in sequence order.
struct SimFrameSet {
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint64_t bytes = 0;
};

/// Renders frame sets on demand and keeps the most recently used ones up to the configured byte budget (the set
/// in use always stays, even when it alone exceeds the budget).
/// Thread safety: thread-safe; one render at a time (renderMutex_, a leaf).
class SimFrameCache {
public:
    /// \p config must outlive the cache.
    explicit SimFrameCache(const SimCameraConfig& config);

    /// The frame set of \p key, rendered when it is not cached. Throws what the renderer throws.
    std::shared_ptr<const SimFrameSet> frames(const SimFrameKey& key);
    /// Frame sets rendered so far (cache misses).
    std::uint64_t setsRendered() const { return setsRendered_.load(); }

private:
    const PatternRenderer& renderer(int binningX, int binningY);
    std::shared_ptr<const SimFrameSet> render(const SimFrameKey& key);

    const SimCameraConfig& config_;
    std::mutex renderMutex_;  // guards everything below
    std::map<std::pair<int, int>, std::shared_ptr<const PatternRenderer>> renderers_;
    std::list<std::pair<SimFrameKey, std::shared_ptr<const SimFrameSet>>> entries_;  // most recent first
    std::uint64_t bytes_ = 0;
    std::atomic<std::uint64_t> setsRendered_{0};
};

}  // namespace sim
