// Side by side with OpenCV contrib's structured-light Gray-code decoding: our whole run (Gray code, phase,
// triangulation, filters off) against OpenCV's per-pixel projector coordinates (shadow mask and getProjPixel for
// every camera pixel) on the same scene at the same camera size, each lit by its own patterns.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/structured_light.hpp>

#include <benchmark/benchmark.h>

#include "WholeRun.h"
#include "sim/PatternRenderer.h"

namespace {

constexpr uint64_t kRandomStart = 23;
constexpr double kAmbient = 12.0;  // grey value of the unlit scene
constexpr double kLit = 200.0;     // grey value the projector's full light adds on albedo 1
constexpr double kNoise = 2.0;     // standard deviation of the camera noise, grey values

// OpenCV's patterns for the simulated sensor's projector, shown on the scene of the whole run and seen by the
// camera: the white and black images, then the pattern images in OpenCV's order (8-bit, camera size).
struct PeerScene {
    cv::Ptr<cv::structured_light::GrayCodePattern> pattern;
    cv::Mat white;
    cv::Mat black;
    std::vector<cv::Mat> images;
};

// Camera view of one projector image: each camera pixel lit by the projector shows the projector pixel its scene
// point falls on (the renderer's geometric truth), scaled by the albedo, over ambient light and noise.
cv::Mat Capture(const cv::Mat& projected, const sim::GroundTruth& truth, cv::RNG& random) {
    cv::Mat image(truth.lit.size(), CV_8U);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) {
            const double x = truth.projectorX.at<double>(r, c), y = truth.projectorRow.at<double>(r, c);
            double value = kAmbient;
            if (truth.lit.at<uint8_t>(r, c) != 0 && x >= 0.0 && y >= 0.0 && x < projected.cols &&
                y < projected.rows) {
                const double albedo = truth.albedo.at<float>(r, c);
                value += kLit * albedo * projected.at<uint8_t>(int(y), int(x)) / 255.0;
            }
            image.at<uint8_t>(r, c) = cv::saturate_cast<uint8_t>(value + random.gaussian(kNoise));
        }
    return image;
}

const PeerScene& PeerSceneOfSize(int width, int height) {
    static std::map<std::pair<int, int>, PeerScene> cache;
    const auto key = std::make_pair(width, height);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const sim::SimSensor sensor = bench::SensorOfSize(width, height);
    const sim::PatternRenderer renderer(sensor, bench::WholeRunScene());
    PeerScene scene;
    cv::structured_light::GrayCodePattern::Params params;
    params.width = sensor.projector().columns();
    params.height = sensor.projector().rows();
    scene.pattern = cv::structured_light::GrayCodePattern::create(params);
    std::vector<cv::Mat> patterns;
    scene.pattern->generate(patterns);
    cv::Mat blackPattern, whitePattern;
    scene.pattern->getImagesForShadowMasks(blackPattern, whitePattern);
    cv::RNG random(kRandomStart);
    scene.white = Capture(whitePattern, renderer.truth(), random);
    scene.black = Capture(blackPattern, renderer.truth(), random);
    for (const cv::Mat& projected : patterns) scene.images.push_back(Capture(projected, renderer.truth(), random));
    return cache.emplace(key, std::move(scene)).first->second;
}

// Args: width, height, threads. OpenCV's decoding of every camera pixel: the shadow mask (white and black differ
// by more than the black threshold, OpenCV's default 40), then getProjPixel at each pixel in it, rows split over
// the threads. The counter "points" is the number of pixels decoded without error.
void BM_OpenCvGrayCode(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const PeerScene& scene = PeerSceneOfSize(width, height);
    constexpr int kBlackThreshold = 40;
    cv::Mat difference, shadowMask;
    cv::Mat projector(height, width, CV_32SC2);
    int64_t points = 0;
    for (auto _ : state) {
        cv::absdiff(scene.white, scene.black, difference);
        cv::compare(difference, kBlackThreshold, shadowMask, cv::CMP_GT);
        int64_t decoded = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : decoded)
        for (int y = 0; y < height; ++y) {
            const uint8_t* inShadowMask = shadowMask.ptr<uint8_t>(y);
            cv::Point* row = projector.ptr<cv::Point>(y);
            for (int x = 0; x < width; ++x) {
                if (inShadowMask[x] == 0) continue;
                cv::Point pixel;
                const bool error = scene.pattern->getProjPixel(scene.images, x, y, pixel);
                row[x] = pixel;
                if (!error) ++decoded;
            }
        }
        points = decoded;
        benchmark::DoNotOptimize(projector.data);
    }
    state.counters["points"] = double(points);
    state.counters["images"] = double(scene.images.size() + 2);
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
    state.SetBytesProcessed(int64_t(state.iterations()) * width * height * int64_t(scene.images.size() + 2));
}

// Args: width, height, threads. Our whole run with the filters off (images: 16 at 1224 x 1024, 28 at full size).
void BM_CorvaneProcess(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const int images = width >= 2448 ? 28 : 16;
    bench::TimeWholeRun(state, width, height, images, false, threads);
    state.counters["images"] = images;
}

}  // namespace

// Registered pairwise, so that each OpenCV entry prints under ours of the same size and thread count.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const auto& [width, height] : {std::pair{1224, 1024}, std::pair{2448, 2048}})
        for (const int threads : {1, bench::AllCores()})
            for (const auto& [name, run] : {std::pair{"BM_CorvaneProcess", &BM_CorvaneProcess},
                                            std::pair{"BM_OpenCvGrayCode", &BM_OpenCvGrayCode}}) {
                benchmark::RegisterBenchmark(name, run)
                    ->Args({width, height, threads})
                    ->ArgNames({"width", "height", "threads"})
                    ->Apply(bench::WholeRunTiming)
                    ->MinTime(0.5);
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
