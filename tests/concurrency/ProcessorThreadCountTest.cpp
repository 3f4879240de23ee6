// Whole processor runs give the same cloud, byte for byte, on any thread count.
#include "reconstruction/PointCloudProcessor.h"

#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "support/Sanitizers.h"

#include "corvane/IPointCloudProcessor.h"
#include "reconstruction/ReconstructionTestSupport.h"

namespace {

struct CloudRun {
    std::vector<iqs::Point3d> points;
    cv::Mat confidence;
    long long valid = 0;
};

// A 16-step stack of a sphere on a plane with noise, blur and a decaying LED: fading compensation, confidence,
// monotony check, two refinement rounds, the correction grid and the measuring-volume box, then the cloud.
TEST(ProcessorThreadCountTest, ThreadCountsOneTwoSixAndHundredGiveTheSameCloud) {
    if (support::kThreadSanitizerWithoutOpenMp)
        // Every loop here (renderer and decoding) runs on OpenMP: without a runtime that reports its barriers
        // (LLVM's libomp with libarcher, which scripts/tsan uses) ThreadSanitizer reports their ordering as races.
        GTEST_SKIP() << "OpenMP runtime not instrumented for ThreadSanitizer";
    corvane_sim::OfflineMeasurementOptions options;
    options.photometry = sim::Photometry::realistic();
    options.photometry.fadingGains = sim::Photometry::linearFading(28, 0.75);
    options.settings = {{"Processing/FadingCompensation:Enabled", "1"}};
    const auto m = recontest::MeasureCloud(sim::SimSensor::small(320, 240),
                                           sim::Scene::sphereOnPlane(480.0, 60.0), options);
    std::vector<CloudRun> runs;
    for (const char* threads : {"1", "2", "6", "100"}) {
        m.settings->Set("Test:NumThreads", threads);
        const std::shared_ptr<iqs::IPointCloudProcessor> processor = std::make_shared<iqs::PointCloudProcessor>();
        processor->SetConfidenceComputation(true);
        const auto cloud = processor->Process(m.stack, m.settings);
        CloudRun run;
        run.points = recontest::Points(*cloud);
        run.confidence = cloud->GetConfidences().clone();
        run.valid = cloud->GetNumberOfValidPoints();
        runs.push_back(std::move(run));
    }
    const CloudRun& first = runs[0];
    EXPECT_GT(first.valid, 320 * 240 / 2);
    ASSERT_EQ(first.confidence.size(), cv::Size(320, 240));
    EXPECT_GT(cv::countNonZero(first.confidence > 0.1f), 320 * 240 / 2);
    for (size_t i = 1; i < runs.size(); ++i) {
        const CloudRun& run = runs[i];
        EXPECT_EQ(run.valid, first.valid) << i;
        ASSERT_EQ(run.points.size(), first.points.size());
        EXPECT_EQ(std::memcmp(run.points.data(), first.points.data(), run.points.size() * sizeof(iqs::Point3d)), 0)
            << i;
        ASSERT_EQ(run.confidence.size(), first.confidence.size());
        EXPECT_EQ(std::memcmp(run.confidence.data, first.confidence.data, first.confidence.total() * sizeof(float)), 0)
            << i;
    }
}

}  // namespace
