// The cache of freed frame-sized blocks and point vectors used from several threads at once: blocks are never
// handed to two users, kept memory stays under its limit, and processors running together give the clouds each
// gives alone.
#include "core/HugePageMatAllocator.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/OfflineMeasurement.h"
#include "support/BufferCacheLimit.h"

namespace {

using iqs::HugePageMatAllocator;

constexpr size_t kMiB = size_t{1} << 20;

using corvane_test::CacheLimit;

cv::Mat Made(int rows, int cols, int type) {
    cv::Mat mat;
    mat.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
    mat.create(rows, cols, type);
    return mat;
}

bool HoldsOnly(const cv::Mat& mat, uint8_t value) {
    const uint8_t* data = mat.ptr<uint8_t>();
    for (size_t i = 0; i < mat.total() * mat.elemSize(); i += 4093)
        if (data[i] != value) return false;
    return data[mat.total() * mat.elemSize() - 1] == value;
}

TEST(BufferCacheConcurrencyTest, ThreadsTakingAndFreeingBuffersNeverShareOne) {
    const CacheLimit limit(40 * kMiB);
    std::atomic<int> wrong{0};
    std::atomic<bool> overLimit{false};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 12; ++round) {
                    const auto value = static_cast<uint8_t>(1 + t * 16 + round % 16);
                    // Two sizes of matrix and a cloud, all written with this thread's byte while the others run.
                    std::vector<cv::Mat> mats{Made(1024, 1024, CV_32F), Made(512, 2048, CV_8UC3),
                                              Made(1024, 1024, CV_32F)};
                    for (cv::Mat& mat : mats) std::memset(mat.data, value, mat.total() * mat.elemSize());
                    // One filling thread: ThreadSanitizer cannot see the OpenMP runtime's synchronisation.
                    iqs::PointCloudImpl cloud(700, 500, nullptr, false, 1);
                    std::vector<iqs::Point3d>& points = cloud;
                    for (const iqs::Point3d& p : points)
                        if (p.z != -1.0f || p.x != 0.0f) ++wrong;
                    for (iqs::Point3d& p : points) p = iqs::Point3d{float(value), 0.0f, 0.0f, value};
                    std::this_thread::yield();
                    for (const cv::Mat& mat : mats)
                        if (!HoldsOnly(mat, value)) ++wrong;
                    for (const iqs::Point3d& p : points)
                        if (p.reserved != value) ++wrong;
                    if (HugePageMatAllocator::Statistics().keptBytes > 40 * kMiB) overLimit.store(true);
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(overLimit.load());
    EXPECT_LE(HugePageMatAllocator::Statistics().keptBytes, 40 * kMiB);
}

corvane_sim::OfflineMeasurement Measure(int width, int height, const sim::Scene& scene, const std::string& database) {
    corvane_sim::OfflineMeasurementOptions options;
    options.databasePath = database;
    // One OpenMP thread per loop (ThreadSanitizer cannot see the OpenMP runtime's synchronisation); the runs, the
    // Gray-code thread and the triangulation workers still run concurrently.
    options.settings = {{"Processing:FilterOrder", ""}, {"Processing:NormalizeTexture", "off"}, {"Test:NumThreads", "1"}};
    options.phaseSteps = 4;
    options.renderThreads = 2;
    return corvane_sim::MakeOfflineMeasurement(sim::SimSensor::small(width, height), scene, options);
}

std::vector<iqs::Point3d> PointsOf(const std::shared_ptr<iqs::IPointCloud>& cloud) {
    return *std::dynamic_pointer_cast<iqs::PointCloudImpl>(cloud);
}

bool SamePoints(const std::vector<iqs::Point3d>& a, const std::vector<iqs::Point3d>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(iqs::Point3d)) == 0;
}

// Frames large enough that their float images, projector coordinates and clouds go through the cache.
TEST(BufferCacheConcurrencyTest, ProcessorsRunningTogetherGiveTheCloudsOfRunsAlone) {
    const CacheLimit limit(256 * kMiB);
    const auto plane = Measure(1024, 768, sim::Scene::plane(450.0), "cache-plane.sdb");
    const auto sphere = Measure(1024, 768, sim::Scene::sphereOnPlane(470.0, 60.0), "cache-sphere.sdb");
    const std::vector<iqs::Point3d> planeAlone = PointsOf(iqs::PointCloudProcessor().Process(plane.stack, plane.settings));
    const std::vector<iqs::Point3d> sphereAlone =
        PointsOf(iqs::PointCloudProcessor().Process(sphere.stack, sphere.settings));
    ASSERT_FALSE(SamePoints(planeAlone, sphereAlone));
    std::atomic<int> mismatches{0};
    auto worker = [&](const corvane_sim::OfflineMeasurement& m, const std::vector<iqs::Point3d>& expected) {
        for (int run = 0; run < 3; ++run) {
            // A new processor each run: its buffers come from the cache the other runs fill.
            const std::shared_ptr<iqs::IPointCloud> cloud = iqs::PointCloudProcessor().Process(m.stack, m.settings);
            if (!SamePoints(PointsOf(cloud), expected)) ++mismatches;
        }
    };
    {
        std::jthread first(worker, std::cref(plane), std::cref(planeAlone));
        std::jthread second(worker, std::cref(sphere), std::cref(sphereAlone));
        std::jthread third(worker, std::cref(plane), std::cref(planeAlone));
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(HugePageMatAllocator::Statistics().keptBytes, 256 * kMiB);
}

}  // namespace
