// Image stack across threads: a producer pushing while readers wait, and operations that wait for conversions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/ImageStackImpl.h"
#include "support/UniformValue.h"

namespace {

using iqs::ImageStackImpl;
using namespace std::chrono_literals;

constexpr unsigned kFrames = 28;
constexpr unsigned kWidth = 64;
constexpr unsigned kHeight = 48;
constexpr unsigned kReaders = 3;
constexpr unsigned kRounds = 4;
constexpr unsigned kStackRandomStart = 20240611;

// A packed 12-bit camera frame whose pixels all hold \p value, with \p stamp as its frame counter.
std::shared_ptr<iqs::FrameFlyCapImpl> packedFrame(uint16_t value, uint32_t stamp) {
    FlyCapture2::Image image(kHeight, kWidth, FlyCapture2::PixelFormat::Raw12);
    unsigned char* bytes = image.GetData();
    for (unsigned g = 0; g < kWidth * kHeight / 2; ++g) {
        bytes[3 * g] = uint8_t(value >> 4);
        bytes[3 * g + 1] = uint8_t(((value & 0xF) << 4) | (value & 0xF));
        bytes[3 * g + 2] = uint8_t(value >> 4);
    }
    FlyCapture2::ImageMetadata metadata;
    metadata.words[6] = stamp;
    image.SetMetadata(metadata);
    return std::make_shared<iqs::FrameFlyCapImpl>(image);
}

// The value every pixel holds, or -1 when they differ.
using iqs::test::uniformValue;

class ImageStackProducerTest : public testing::TestWithParam<bool> {};

// Frame i holds 100 x (i + 1); time stamps come in equal pairs, shuffled. Readers wait in GetReadyMat before
// the producer starts, and an observer reads sizes and clones meanwhile.
TEST_P(ImageStackProducerTest, ReadyImagesComeOutInTimeStampOrder) {
    const bool declaredSorted = GetParam();
    std::mt19937 random(kStackRandomStart);
    ImageStackImpl stack;
    if (declaredSorted) stack.SetStackSorted();
    stack.SetFramesRequired(kFrames);
    for (unsigned round = 0; round < kRounds; ++round) {
        std::vector<uint32_t> stamps(kFrames);
        for (unsigned i = 0; i < kFrames; ++i) stamps[i] = 1000 * (i / 2);
        std::shuffle(stamps.begin(), stamps.end(), random);
        std::vector<std::shared_ptr<iqs::FrameFlyCapImpl>> frames;
        for (unsigned i = 0; i < kFrames; ++i) frames.push_back(packedFrame(uint16_t(100 * (i + 1)), stamps[i]));
        // Expected: the push indices stably sorted by time stamp (push order when declared sorted).
        std::vector<unsigned> order(kFrames);
        std::iota(order.begin(), order.end(), 0u);
        if (!declaredSorted)
            std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return stamps[a] < stamps[b]; });

        std::vector<std::vector<int>> seen(kReaders, std::vector<int>(kFrames, -1));
        std::vector<std::exception_ptr> failures(kReaders + 2);
        std::vector<std::jthread> threads;
        for (unsigned r = 0; r < kReaders; ++r)
            threads.emplace_back([&, r] {
                try {
                    for (unsigned k = 0; k < kFrames; ++k) {
                        const unsigned place = (k + r * 7) % kFrames;  // readers ask in different orders
                        seen[r][place] = uniformValue(stack.GetReadyMat(place));
                    }
                } catch (...) {
                    failures[r] = std::current_exception();
                }
            });
        std::atomic<bool> pushing{true};
        threads.emplace_back([&] {
            try {
                while (pushing) {
                    EXPECT_LE(stack.Size(), kFrames);
                    auto clone = stack.Clone();
                    EXPECT_LE(clone->Size(), kFrames);
                }
            } catch (...) {
                failures[kReaders] = std::current_exception();
            }
        });
        threads.emplace_back([&] {
            try {
                for (const auto& frame : frames) stack.Push(frame);
            } catch (...) {
                failures[kReaders + 1] = std::current_exception();
            }
            pushing = false;
        });
        threads.clear();  // joins
        for (const auto& failure : failures)
            if (failure) std::rethrow_exception(failure);

        for (unsigned r = 0; r < kReaders; ++r)
            for (unsigned place = 0; place < kFrames; ++place)
                ASSERT_EQ(seen[r][place], 16 * 100 * int(order[place] + 1))
                    << "round " << round << " reader " << r << " place " << place;
        for (unsigned i = 0; i < kFrames; ++i) EXPECT_EQ(stack.Frame(i), frames[i]);
        stack.Clear();
    }
}

INSTANTIATE_TEST_SUITE_P(SortSwitch, ImageStackProducerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "DeclaredSorted" : "ByTimeStamp");
                         });

// A frame whose conversion waits for a gate, and tells when it has started.
class GatedFrame : public iqs::FrameCVImpl {
public:
    explicit GatedFrame(std::shared_future<void> gate)
        : FrameCVImpl(cv::Mat(3, 4, CV_8U, cv::Scalar(42))), gate_(std::move(gate)) {}
    cv::Mat GetMat(bool scale) override {
        entered_.set_value();
        gate_.wait();
        return FrameCVImpl::GetMat(scale);
    }
    std::future<void> Entered() { return entered_.get_future(); }

private:
    std::shared_future<void> gate_;
    std::promise<void> entered_;
};

struct WaitingCase {
    const char* name;
    std::function<void(std::unique_ptr<ImageStackImpl>&)> operation;
};

void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

class ImageStackWaitTest : public testing::TestWithParam<WaitingCase> {};

// The operation must not return while a started conversion of a partly filled stack still runs.
TEST_P(ImageStackWaitTest, WaitsForARunningConversion) {
    std::promise<void> gate;
    auto frame = std::make_shared<GatedFrame>(gate.get_future().share());
    auto entered = frame->Entered();
    auto stack = std::make_unique<ImageStackImpl>();
    stack->SetFramesRequired(2);
    stack->Push(frame);
    entered.wait();
    auto operation = std::async(std::launch::async, [&] { GetParam().operation(stack); });
    EXPECT_EQ(operation.wait_for(50ms), std::future_status::timeout);
    gate.set_value();
    operation.get();
    // Once the stack is emptied or gone, no conversion thread holds the frame either.
    if (!stack || stack->Size() == 0) {
        EXPECT_EQ(frame.use_count(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ImageStackWaitTest,
    testing::Values(WaitingCase{"Clear", [](auto& stack) { stack->Clear(); }},
                    WaitingCase{"SetFramesRequired", [](auto& stack) { stack->SetFramesRequired(3); }},
                    WaitingCase{"Destructor", [](auto& stack) { stack.reset(); }},
                    WaitingCase{"Clone",
                                [](auto& stack) {
                                    auto clone = std::dynamic_pointer_cast<ImageStackImpl>(stack->Clone());
                                    clone->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(3, 4, CV_8U, cv::Scalar(7))));
                                    EXPECT_EQ(uniformValue(clone->GetReadyMat(0)), 42);
                                    EXPECT_EQ(uniformValue(clone->GetReadyMat(1)), 7);
                                }}),
    [](const testing::TestParamInfo<WaitingCase>& info) { return std::string(info.param.name); });

}  // namespace
