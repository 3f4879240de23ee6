// One processor used from several threads: runs are serialised, each returns its own cloud, and the image accessors
// read a whole run's images meanwhile.
#include "reconstruction/PointCloudProcessor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/FrameCVImpl.h"
#include "sim/OfflineMeasurement.h"

namespace {

corvane_sim::OfflineMeasurement Measure(int width, int height, const sim::Scene& scene, const std::string& database) {
    corvane_sim::OfflineMeasurementOptions options;
    options.databasePath = database;
    // One OpenMP thread per loop: ThreadSanitizer cannot see the synchronisation inside the OpenMP runtime. The
    // runs, the Gray-code thread beside the phase step and the triangulation workers still run concurrently.
    options.settings = {{"Processing:FilterOrder", ""}, {"Processing:NormalizeTexture", "off"}, {"Test:NumThreads", "1"}};
    options.renderThreads = 1;
    return corvane_sim::MakeOfflineMeasurement(sim::SimSensor::small(width, height), scene, options);
}

cv::Mat MatOf(const std::shared_ptr<iqs::IFrame>& frame) {
    return std::dynamic_pointer_cast<iqs::FrameCVImpl>(frame)->GetMat(false).clone();
}

TEST(PointCloudProcessorConcurrencyTest, RunsFromSeveralThreadsAreSerialised) {
    const auto plane = Measure(48, 40, sim::Scene::plane(450.0), "plane.sdb");
    const auto sphere = Measure(40, 32, sim::Scene::sphereOnPlane(470.0, 60.0), "sphere.sdb");
    iqs::PointCloudProcessor processor;
    // What each measurement gives when run alone.
    processor.Process(plane.stack, plane.settings);
    const cv::Mat planeMask = MatOf(processor.GetMaskImage());
    processor.Process(sphere.stack, sphere.settings);
    const cv::Mat sphereMask = MatOf(processor.GetMaskImage());

    std::atomic<bool> running{true};
    std::atomic<int> mismatches{0};
    auto worker = [&](const corvane_sim::OfflineMeasurement& m) {
        for (int run = 0; run < 4; ++run) {
            const auto cloud = processor.Process(m.stack, m.settings);
            const cv::Mat texture = MatOf(cloud->GetTexture());
            if (texture.size() != m.stack->GetReadyMat(0).size() ||
                cv::norm(texture, m.stack->GetReadyMat(0), cv::NORM_INF) != 0.0)
                ++mismatches;
        }
    };
    std::thread reader([&] {
        while (running.load()) {
            // Whatever run came last, the mask read is that run's whole mask.
            const cv::Mat mask = MatOf(processor.GetMaskImage());
            const cv::Mat& expected = mask.size() == planeMask.size() ? planeMask : sphereMask;
            if (mask.size() != expected.size() || cv::norm(mask, expected, cv::NORM_INF) != 0.0) ++mismatches;
        }
    });
    {
        std::jthread first(worker, std::cref(plane));
        std::jthread second(worker, std::cref(sphere));
    }
    running.store(false);
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Two processors on one settings object (so one sensor database) run at once: each run applies its own bounding
// box switch and leaves the database alone, so both clouds equal the one a run alone gives.
TEST(PointCloudProcessorConcurrencyTest, ProcessorsSharingOneSettingsObjectRunTogether) {
    const auto plane = Measure(48, 40, sim::Scene::plane(450.0), "shared.sdb");
    const long long alone = iqs::PointCloudProcessor().Process(plane.stack, plane.settings)->GetNumberOfValidPoints();
    ASSERT_GT(alone, 0);
    std::atomic<int> mismatches{0};
    auto worker = [&] {
        iqs::PointCloudProcessor processor;
        for (int run = 0; run < 3; ++run)
            if (processor.Process(plane.stack, plane.settings)->GetNumberOfValidPoints() != alone) ++mismatches;
    };
    {
        std::jthread first(worker);
        std::jthread second(worker);
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
