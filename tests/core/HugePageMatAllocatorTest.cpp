// Matrix allocator for huge pages: alignment, layout and lifetime of the matrices it makes, its cache of freed
// blocks and point vectors (bound, reuse, distinct blocks) and the pre-faulting of fresh memory.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/HugePageMatAllocator.h"
#include "support/BufferCacheLimit.h"

namespace {

cv::Mat made(int rows, int cols, int type) {
    cv::Mat mat;
    mat.allocator = const_cast<cv::MatAllocator*>(iqs::HugePageMatAllocator::Get());
    mat.create(rows, cols, type);
    return mat;
}

TEST(HugePageMatAllocatorTest, LargeMatricesStartOnAHugePageBoundary) {
    const cv::Mat large = made(2048, 2448, CV_16U);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large.data) % (uintptr_t{2} << 20), 0u);
    EXPECT_TRUE(large.isContinuous());
    EXPECT_EQ(large.step[0], 2448u * 2);
    const cv::Mat small = made(3, 5, CV_32F);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.data) % 64, 0u);
    EXPECT_EQ(small.step[0], 5u * 4);
}

TEST(HugePageMatAllocatorTest, SharedHeadersKeepThePixelsAlive) {
    cv::Mat shared;
    {
        cv::Mat mat = made(1024, 1024, CV_16U);
        mat.setTo(513);
        shared = mat;
    }
    EXPECT_EQ(cv::countNonZero(shared != 513), 0);
    const cv::Mat copy = shared.clone();
    shared.setTo(1);
    EXPECT_EQ(copy.at<uint16_t>(1023, 1023), 513);
}

using iqs::HugePageMatAllocator;

constexpr size_t kMiB = size_t{1} << 20;

using corvane_test::CacheLimit;

size_t Kept() { return HugePageMatAllocator::Statistics().keptBytes; }

// Matrices of 4 MiB (2 huge pages each), and the byte each one is filled with.
struct Held {
    cv::Mat mat;
    uint8_t value;
};

bool HoldsOnly(const cv::Mat& mat, uint8_t value) {
    const uint8_t* data = mat.ptr<uint8_t>();
    return std::all_of(data, data + mat.total() * mat.elemSize(), [value](uint8_t b) { return b == value; });
}

TEST(HugePageMatAllocatorTest, CacheNeverKeepsMoreThanItsLimit) {
    const CacheLimit limit(10 * kMiB);
    EXPECT_EQ(HugePageMatAllocator::Statistics().limitBytes, 10 * kMiB);
    EXPECT_LE(Kept(), 10 * kMiB);
    std::vector<cv::Mat> mats;
    for (int i = 0; i < 6; ++i) mats.push_back(made(1024, 1024, CV_32F));  // 4 MiB each
    while (!mats.empty()) {
        mats.pop_back();
        EXPECT_LE(Kept(), 10 * kMiB);
    }
    EXPECT_GE(Kept(), 8 * kMiB);  // two of them fit
    // Points count against the same limit.
    HugePageMatAllocator::KeepPoints(std::vector<iqs::Point3d>(kMiB / 16 * 3));  // 3 MiB
    EXPECT_LE(Kept(), 10 * kMiB);
    // A lower limit frees what it keeps beyond it.
    HugePageMatAllocator::SetCacheLimit(5 * kMiB);
    EXPECT_LE(Kept(), 5 * kMiB);
    HugePageMatAllocator::SetCacheLimit(0);
    EXPECT_EQ(Kept(), 0u);
}

TEST(HugePageMatAllocatorTest, FreedBlocksAreReusedForTheSameSizeOnly) {
    const CacheLimit limit(64 * kMiB);
    HugePageMatAllocator::SetCacheLimit(0);  // start from an empty cache
    HugePageMatAllocator::SetCacheLimit(64 * kMiB);
    const size_t before = HugePageMatAllocator::Statistics().freshBytes;
    { const cv::Mat first = made(1024, 1024, CV_32F); }
    EXPECT_EQ(HugePageMatAllocator::Statistics().freshBytes, before + 4 * kMiB);
    EXPECT_EQ(Kept(), 4 * kMiB);
    // The same rounded size (1 000 x 1 024 floats is a little less than 4 MiB) takes the kept block.
    { const cv::Mat second = made(1000, 1024, CV_32F); }
    EXPECT_EQ(HugePageMatAllocator::Statistics().freshBytes, before + 4 * kMiB);
    // Another size does not.
    { const cv::Mat third = made(2048, 1024, CV_32F); }
    EXPECT_EQ(HugePageMatAllocator::Statistics().freshBytes, before + 12 * kMiB);
    EXPECT_EQ(Kept(), 12 * kMiB);
}

// A full cache drops its oldest blocks for the newest, so that runs of a new size find their buffers kept once
// they ran, however many blocks of an earlier size the cache held.
TEST(HugePageMatAllocatorTest, FullCacheDropsItsOldestBlocksForTheNewest) {
    const CacheLimit limit(0);
    HugePageMatAllocator::SetCacheLimit(12 * kMiB);
    {
        std::vector<cv::Mat> small;
        for (int i = 0; i < 3; ++i) small.push_back(made(1024, 1024, CV_32F));  // 4 MiB each: the cache fills
    }
    EXPECT_EQ(Kept(), 12 * kMiB);
    { const cv::Mat large = made(2048, 1024, CV_32F); }  // 8 MiB: two small ones make room
    EXPECT_EQ(Kept(), 12 * kMiB);
    const size_t before = HugePageMatAllocator::Statistics().freshBytes;
    { const cv::Mat again = made(2048, 1024, CV_32F); }
    EXPECT_EQ(HugePageMatAllocator::Statistics().freshBytes, before);  // the large block was kept
    { const cv::Mat small = made(1024, 1024, CV_32F); }
    EXPECT_EQ(HugePageMatAllocator::Statistics().freshBytes, before);  // and one small one
    // Larger than the whole limit: not kept, and nothing is dropped for it.
    { const cv::Mat huge = made(4096, 1024, CV_32F); }
    EXPECT_EQ(Kept(), 12 * kMiB);
}

TEST(HugePageMatAllocatorTest, BlocksInUseAreDistinctAndKeepTheirContents) {
    const CacheLimit limit(64 * kMiB);
    std::mt19937 random(7);
    std::vector<Held> held;
    uint8_t next = 1;
    for (int round = 0; round < 6; ++round) {
        // Free a random half, then make new ones: the new ones take kept blocks.
        std::shuffle(held.begin(), held.end(), random);
        held.resize(held.size() / 2);
        while (held.size() < 8) {
            Held h{made(1024, 1024, CV_32F), next++};
            std::memset(h.mat.data, h.value, h.mat.total() * h.mat.elemSize());
            held.push_back(std::move(h));
        }
        std::set<const uint8_t*> blocks;
        for (const Held& h : held) {
            EXPECT_TRUE(blocks.insert(h.mat.data).second) << "a block handed out twice";
            EXPECT_TRUE(HoldsOnly(h.mat, h.value));
        }
        EXPECT_LE(Kept(), 64 * kMiB);
    }
}

// Offsets and lengths around page and huge-page edges.
struct PrefaultCase {
    const char* name;
    size_t offset;
    size_t bytes;
    int threads;
};

class HugePageMatAllocatorPrefaultTest : public ::testing::TestWithParam<PrefaultCase> {};

TEST_P(HugePageMatAllocatorPrefaultTest, PrefaultKeepsWhatTheMemoryHolds) {
    const PrefaultCase& c = GetParam();
    std::vector<uint8_t> buffer(c.offset + c.bytes + 8192);
    std::iota(buffer.begin(), buffer.end(), uint8_t{3});
    const std::vector<uint8_t> expected = buffer;
    HugePageMatAllocator::Prefault(buffer.data() + c.offset, c.bytes, c.threads);
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, HugePageMatAllocatorPrefaultTest,
    ::testing::Values(PrefaultCase{"Empty", 5, 0, 4}, PrefaultCase{"OneByte", 4095, 1, 4},
                      PrefaultCase{"UnalignedSmall", 17, 10000, 3}, PrefaultCase{"OneThread", 1, 5 * kMiB + 3, 1},
                      PrefaultCase{"SeveralHugePages", 123, 9 * kMiB + 17, 4},
                      PrefaultCase{"MoreThreadsThanChunks", 0, 3 * kMiB, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HugePageMatAllocatorTest, FreshBlocksOfAPrefaultScopeHoldWhatIsWritten) {
    const CacheLimit limit(0);  // every block fresh
    const HugePageMatAllocator::PrefaultScope scope(4);
    cv::Mat mat = made(1500, 1700, CV_16U);
    cv::randu(mat, 0, 65535);
    const cv::Mat copy = mat.clone();
    EXPECT_EQ(cv::norm(mat, copy, cv::NORM_INF), 0.0);
}

TEST(HugePageMatAllocatorTest, KeptPointsAreHandedOutByTheirCount) {
    const CacheLimit limit(64 * kMiB);
    HugePageMatAllocator::SetCacheLimit(0);
    HugePageMatAllocator::SetCacheLimit(64 * kMiB);
    const size_t count = 3 * kMiB / sizeof(iqs::Point3d);
    std::vector<iqs::Point3d> points = HugePageMatAllocator::TakePoints(count, iqs::kInvalidPoint, 4);
    ASSERT_EQ(points.size(), count);
    EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](const iqs::Point3d& p) { return p.z == -1.0f; }));
    for (iqs::Point3d& p : points) p = iqs::Point3d{1.0f, 2.0f, 3.0f, 4u};
    const iqs::Point3d* data = points.data();
    HugePageMatAllocator::KeepPoints(std::move(points));
    EXPECT_TRUE(points.empty());
    EXPECT_EQ(Kept(), 3 * kMiB);
    // Another count gets a new vector; the same count the kept one.
    EXPECT_EQ(HugePageMatAllocator::TakePoints(count + 1, iqs::kInvalidPoint, 1).size(), count + 1);
    const iqs::Point3d value{0.5f, -0.5f, 9.0f, 2u};
    const std::vector<iqs::Point3d> again = HugePageMatAllocator::TakePoints(count, value, 3);
    EXPECT_EQ(again.data(), data);
    ASSERT_EQ(again.size(), count);
    EXPECT_TRUE(std::all_of(again.begin(), again.end(),
                            [&](const iqs::Point3d& p) { return std::memcmp(&p, &value, sizeof p) == 0; }));
    EXPECT_EQ(Kept(), 0u);
    // Small vectors are not kept.
    HugePageMatAllocator::KeepPoints(std::vector<iqs::Point3d>(100));
    EXPECT_EQ(Kept(), 0u);
}

}  // namespace
