// Shared pieces of the camera tests: small simulated cameras, the renderer as oracle, and frame collectors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "sim/PatternRenderer.h"
#include "sim/SimCameraConfig.h"
#include "sim/SimCameraRegistry.h"

namespace camtest {

inline constexpr int kSensorWidth = 64;
inline constexpr int kSensorHeight = 48;
inline constexpr auto kWait = std::chrono::seconds(20);

/// The scene every test camera renders: the standard sensor cut to 64 x 48 pixels, looking at a sphere on a plane.
inline sim::SimSensor testSensor() { return sim::SimSensor::small(kSensorWidth, kSensorHeight); }
inline sim::Scene testScene() { return sim::Scene::sphereOnPlane(480.0, 60.0); }

inline sim::SimCameraConfig cameraConfig(sim::SimSdk sdk, std::string model, std::uint32_t serial,
                                         sim::SimInterface interface) {
    sim::SimCameraConfig config;
    config.sdk = sdk;
    config.model = std::move(model);
    config.serial = serial;
    config.interface = interface;
    config.sensorWidth = kSensorWidth;
    config.sensorHeight = kSensorHeight;
    sim::SimSceneSource source;
    source.sensor = testSensor();
    source.scene = testScene();
    source.photometry = sim::Photometry::exact();
    source.renderThreads = 2;
    config.source = source;
    return config;
}

/// What the renderer itself gives for the test scene: the images of a \p stackImages sequence with the given
/// exposure, gain, black level and LED power, read out in \p region of a camera binned by \p binning. 12-bit
/// values times 16 (CV_16U) or 8-bit values (CV_8U); the patterns carry the Gray-code offset \p gcOffset.
inline std::vector<cv::Mat> renderedStack(int stackImages, const cv::Rect& region, bool eightBit, double exposureMs,
                                          double gainDb = 0.0, double blackLevelDn = 0.0, int binning = 1,
                                          double ledPower = 1.0, int gcOffset = 0) {
    sim::SimSensor sensor = testSensor();
    if (binning != 1) sensor = sensor.resampled(kSensorWidth / binning, kSensorHeight / binning);
    const sim::PatternRenderer renderer(sensor, testScene(), 2);
    sim::StackRequest request;
    request.sequence = sensor.sequence(sim::PatternSequence::phaseStepsFor(stackImages));
    request.sequence.gcOffset = gcOffset;
    request.photometry = sim::Photometry::exact();
    request.photometry.exposureMs = exposureMs;
    request.photometry.gainDb = gainDb;
    request.photometry.blackLevel = blackLevelDn;
    request.photometry.ledPower = ledPower;
    request.region = region;
    request.depth = eightBit ? sim::PixelDepth::Bits8 : sim::PixelDepth::Bits12;
    request.groundTruth = false;
    return renderer.render(request).images;
}

/// Unpacks packed 12-bit pixels as the format defines them (two pixels p0, p1 in bytes b0 b1 b2:
/// p0 = b0 * 16 + high nibble of b1, p1 = b2 * 16 + low nibble of b1), times 16.
inline cv::Mat unpack12(const std::uint8_t* bytes, int rows, int columns) {
    cv::Mat image(rows, columns, CV_16U);
    for (int i = 0; i < rows * columns; ++i) {
        const std::uint8_t* g = bytes + (i / 2) * 3;
        const int value = (i % 2 == 0) ? (g[0] << 4) | (g[1] >> 4) : (g[2] << 4) | (g[1] & 0x0F);
        image.at<std::uint16_t>(i / columns, i % columns) = static_cast<std::uint16_t>(value * 16);
    }
    return image;
}

/// Little-endian 16-bit pixels.
inline cv::Mat unpack16(const std::uint8_t* bytes, int rows, int columns) {
    cv::Mat image(rows, columns, CV_16U);
    for (int i = 0; i < rows * columns; ++i)
        image.at<std::uint16_t>(i / columns, i % columns) = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return image;
}

inline cv::Mat unpack8(const std::uint8_t* bytes, int rows, int columns) {
    return cv::Mat(rows, columns, CV_8U, const_cast<std::uint8_t*>(bytes)).clone();
}

/// Whether two images are equal pixel for pixel.
inline bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

/// Collects what a camera thread hands over and lets the test thread wait for a count.
template <class T>
class Collector {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
    std::vector<std::thread::id> threads_;
};

}  // namespace camtest
