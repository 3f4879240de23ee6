// The handle registry of the command API: entries are removed only by the connection that owns them.
#include "commandapi/ConnectionRegistry.h"

#include <memory>

#include <gtest/gtest.h>

#include "commandapi/DeviceInterface.h"

namespace {

using iqs::commandapi::ConnectionRegistry;
using iqs::commandapi::DeviceInterface;

class ConnectionRegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        registry_.Remove(handle_, first_.get());
        registry_.Remove(handle_, second_.get());
    }

    ConnectionRegistry& registry_ = ConnectionRegistry::Get();
    int device_ = 0;  // its address serves as the handle, as a device's does
    void* handle_ = &device_;
    std::shared_ptr<DeviceInterface> first_ = std::make_shared<DeviceInterface>();
    std::shared_ptr<DeviceInterface> second_ = std::make_shared<DeviceInterface>();
};

TEST_F(ConnectionRegistryTest, RemoveTakesOnlyTheConnectionItIsGiven) {
    registry_.Add(handle_, first_);
    EXPECT_FALSE(registry_.Remove(handle_, second_.get()));
    EXPECT_EQ(registry_.Find(handle_), first_);
    EXPECT_TRUE(registry_.Remove(handle_, first_.get()));
    EXPECT_EQ(registry_.Find(handle_), nullptr);
    EXPECT_FALSE(registry_.Remove(handle_, first_.get()));
}

// The same device connected again gives the same handle value: the old connection's removal leaves the new entry.
TEST_F(ConnectionRegistryTest, ALaterConnectionUnderTheSameHandleSurvivesTheOldOnesRemoval) {
    registry_.Add(handle_, first_);
    registry_.Add(handle_, second_);
    EXPECT_FALSE(registry_.Remove(handle_, first_.get()));
    EXPECT_EQ(registry_.Find(handle_), second_);
    EXPECT_TRUE(registry_.Remove(handle_, second_.get()));
}

TEST_F(ConnectionRegistryTest, NullAndUnknownHandlesFindNothing) {
    EXPECT_EQ(registry_.Find(nullptr), nullptr);
    EXPECT_EQ(registry_.Find(handle_), nullptr);
    EXPECT_FALSE(registry_.Remove(nullptr, first_.get()));
}

}  // namespace
