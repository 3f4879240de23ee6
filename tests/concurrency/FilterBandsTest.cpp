// The filters' band threads: every band joined, failures rethrown on the caller, results independent of timing.
#include "reconstruction/BandThreads.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/PointCloudImpl.h"
#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/Msal2Filter.h"
#include "reconstruction/SorFilter.h"

namespace {

using iqs::Point3d;
namespace filters = iqs::filters;

TEST(FilterBandsTest, EveryBandFinishesBeforeTheFirstFailureIsRethrown) {
    std::atomic<int> finished{0};
    try {
        filters::RunBands(8, [&](int band) {
            if (band == 5) throw std::runtime_error("band 5");
            if (band == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("band 2");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * band));
            ++finished;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "band 2");
    }
    EXPECT_EQ(finished.load(), 6);
}

TEST(FilterBandsTest, EvenRowBandsCoverEveryRowOnce) {
    for (const int rows : {0, 3, 8, 27, 2048}) {
        std::vector<int> covered(static_cast<size_t>(rows), 0);
        for (int band = 0; band < 8; ++band) {
            const filters::RowBand b = filters::EvenRowBand(rows, band, 8);
            for (int64_t r = b.first; r < b.end; ++r) ++covered[static_cast<size_t>(r)];
        }
        for (int c : covered) EXPECT_EQ(c, 1) << rows;
    }
}

std::unique_ptr<iqs::PointCloudImpl> Surface(int width, int height, unsigned start) {
    std::mt19937 random(start);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::bernoulli_distribution hole(0.05);
    auto cloud = std::make_unique<iqs::PointCloudImpl>(width, height);
    std::vector<Point3d>& points = *cloud;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const float x = 0.3f * c, y = 0.3f * r;
            if (!hole(random))
                points[size_t(r) * width + c] = {x, y, 80.0f + std::sin(x) * std::cos(y) + noise(random), 0};
        }
    cloud->SetNumberOfValidPoints(width * height);
    return cloud;
}

std::vector<Point3d> Copy(const iqs::PointCloudImpl& cloud) { return cloud; }

bool Same(const std::vector<Point3d>& a, const std::vector<Point3d>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    return true;
}

// MSAL2's four bands read the rows next to their borders as the iteration found them: repeated runs agree.
TEST(FilterBandsTest, Msal2IsRepeatable) {
    std::vector<Point3d> first;
    for (int run = 0; run < 4; ++run) {
        auto cloud = Surface(64, 48, 5);
        cv::Mat mask(48, 64, CV_8UC1, cv::Scalar(1));
        bool erosion = false;
        int kernel = 0;
        unsigned threads = 4;
        testing::internal::CaptureStdout();
        filters::MSALSquaredShape({mask, erosion, kernel, threads}, *cloud,
                                  {{"it", "3"}, {"rf", "1"}, {"masksize", "9"}});
        testing::internal::GetCapturedStdout();
        if (run == 0)
            first = Copy(*cloud);
        else
            EXPECT_TRUE(Same(first, Copy(*cloud))) << run;
    }
}

TEST(FilterBandsTest, SorWithSmoothingIsRepeatable) {
    std::vector<Point3d> first;
    for (int run = 0; run < 4; ++run) {
        auto cloud = Surface(70, 45, 6);
        filters::SOR2(*cloud, {{"KernelSize", "7"}, {"sigma", "1.5"}, {"smooth", "1"}, {"threshold", "0.05"}});
        if (run == 0)
            first = Copy(*cloud);
        else
            EXPECT_TRUE(Same(first, Copy(*cloud))) << run;
    }
}

TEST(FilterBandsTest, WindowMedianIsRepeatable) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    std::vector<float> source(90 * 61);
    for (float& v : source) v = value(random);
    std::vector<float> first(source.size(), 0.0f), again(source.size(), 0.0f);
    filters::MedianFilter(source.data(), first.data(), 90, 61, 9);
    for (int run = 0; run < 3; ++run) {
        filters::MedianFilter(source.data(), again.data(), 90, 61, 9);
        EXPECT_EQ(first, again);
    }
}

// "FOutliers" then "PMedian" in one pass: bands of one row read rows of several other bands, which those bands
// write meanwhile; every run equals the two filters run one after the other.
TEST(FilterBandsTest, FOutliersPseudoMedianInOnePassEqualsTheTwoFilters) {
    const iqs::FilterParameterMap outliers{{"KernelSize", "5"}, {"Threshold", "0.05"}, {"Substitute", "1"}};
    const iqs::FilterParameterMap pseudoMedian{{"KernelSize", "5"}};
    bool erosion = false;
    int erosionKernel = 0;
    unsigned threads = 8;
    for (const auto& [width, height] : {std::pair{4800, 14}, std::pair{700, 100}}) {
        cv::Mat mask;
        const iqs::FilterContext context{mask, erosion, erosionKernel, threads};
        auto expected = Surface(width, height, 7);
        filters::FOutliers(context, *expected, outliers);
        filters::PseudoMedian(context, *expected, pseudoMedian);
        const cv::Mat expectedMask = mask.clone();
        for (int run = 0; run < 3; ++run) {
            auto cloud = Surface(width, height, 7);
            filters::FOutliersPseudoMedian(context, *cloud, outliers, pseudoMedian);
            EXPECT_TRUE(Same(Copy(*expected), Copy(*cloud))) << width << " run " << run;
            EXPECT_EQ(cv::countNonZero(mask != expectedMask), 0) << width << " run " << run;
        }
    }
}

}  // namespace
