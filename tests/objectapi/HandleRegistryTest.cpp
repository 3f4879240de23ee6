// Handle registry: typed lookups, one entry per object, what an entry keeps alive and the order of release.
#include "objectapi/HandleRegistry.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"

namespace {

using iqs::objectapi::HandleRegistry;
using iqs::objectapi::ObjectApiFailure;

/// Records the order in which instances end.
struct Witness : iqs::Instance {
    // Holds a reference, so the vector must outlive every Witness.
    Witness(std::vector<int>& ends, int id) : ends_(ends), id_(id) {}
    ~Witness() override { ends_.push_back(id_); }
    std::vector<int>& ends_;
    int id_;
};

// Returns the result code of an ObjectApiFailure thrown by call, or -1 when call returns; other
// exceptions pass through.
int resultOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ObjectApiFailure& failure) {
        return failure.result;
    }
    return -1;
}

TEST(HandleRegistryTest, TypedLookupRefusesUnknownHandlesAndOtherFamilies) {
    HandleRegistry registry;
    const std::shared_ptr<iqs::IFrame> frame = std::make_shared<iqs::FrameCVImpl>();
    void* handle = registry.add(frame);
    // The handle is the object's own address.
    EXPECT_EQ(handle, static_cast<void*>(frame.get()));
    EXPECT_EQ(registry.get<iqs::IFrame>(handle), frame);
    // 102 both for a registered object asked for as another family and for an address never
    // registered.
    EXPECT_EQ(resultOf([&] { registry.get<iqs::IImageStack>(handle); }), 102);
    int unrelated = 0;
    EXPECT_EQ(resultOf([&] { registry.get<iqs::IFrame>(&unrelated); }), 102);
}

TEST(HandleRegistryTest, EmptyResultIsRefusedWithNullResult) {
    HandleRegistry registry;
    try {
        // An empty pointer fails with 101 and registers nothing.
        registry.add(std::shared_ptr<iqs::IFrame>());
        FAIL() << "no failure";
    } catch (const ObjectApiFailure& failure) {
        EXPECT_EQ(failure.result, 101);
        EXPECT_STREQ(failure.text, "Core returned NULL pointer");
    }
    EXPECT_EQ(registry.size(), 0u);
}

TEST(HandleRegistryTest, RegisteringAnObjectTwiceKeepsOneEntry) {
    HandleRegistry registry;
    const std::shared_ptr<iqs::IImageStack> stack = std::make_shared<iqs::ImageStackImpl>();
    // Adding the same object again returns the same handle without a second entry; once taken, the
    // handle is unknown and a second take fails with 102.
    EXPECT_EQ(registry.add(stack), registry.add(stack));
    EXPECT_EQ(registry.size(), 1u);
    registry.take(stack.get()).release();
    EXPECT_EQ(resultOf([&] { registry.take(stack.get()); }), 102);
}

// After owner and kept are reset only the registry holds them. Releasing the entry ends the object
// first (1), then what it keeps alive in the order added (2, 3); the repeated keepAlive of kept
// added nothing. Afterwards the handle is unknown, so keepAlive fails with 102.
TEST(HandleRegistryTest, EntryReleasesItsObjectBeforeWhatItKeepsAlive) {
    std::vector<int> ends;
    HandleRegistry registry;
    auto owner = std::make_shared<Witness>(ends, 1);
    void* handle = registry.add(owner);
    registry.keepAlive(handle, std::make_shared<Witness>(ends, 2));
    auto kept = std::make_shared<Witness>(ends, 3);
    registry.keepAlive(handle, kept);
    registry.keepAlive(handle, kept);  // once only
    std::weak_ptr<Witness> keptWatch = kept;
    kept.reset();
    owner.reset();
    EXPECT_FALSE(keptWatch.expired());
    registry.take(handle).release();
    EXPECT_EQ(ends, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(resultOf([&] { registry.keepAlive(handle, nullptr); }), 102);
}

TEST(HandleRegistryTest, TakeAllOfAKindLeavesTheOthers) {
    HandleRegistry registry;
    const std::shared_ptr<iqs::IFrame> frame = std::make_shared<iqs::FrameCVImpl>();
    const std::shared_ptr<iqs::IImageStack> stack = std::make_shared<iqs::ImageStackImpl>();
    registry.add(frame);
    registry.add(stack);
    // Only frames are taken; the stack stays until takeAll removes it, leaving the registry empty.
    const auto frames = registry.takeAllOf<iqs::IFrame>();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].object, frame);
    EXPECT_TRUE(registry.contains(stack.get()));
    EXPECT_EQ(registry.takeAll().size(), 1u);
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
