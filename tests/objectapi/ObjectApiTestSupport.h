// Helpers of the object API suites: the last error text, a fixture that terminates the API after each case.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "corvane/ObjectApi.h"

namespace objapitest {

/// The text GetLastErrorDesc returns now.
inline std::string lastError() {
    const char* text = nullptr;
    GetLastErrorDesc(&text);
    return text == nullptr ? std::string("<null>") : std::string(text);
}

/// Resets the API to its load-time state before and after each case.
class ObjectApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Terminate(), -1); }
    void TearDown() override { EXPECT_EQ(Terminate(), -1); }

    /// A new object of a factory export; fails the case when it is refused.
    static void* make(int (*create)(void**)) {
        void* handle = nullptr;
        EXPECT_EQ(create(&handle), -1) << lastError();
        EXPECT_NE(handle, nullptr);
        return handle;
    }
};

}  // namespace objapitest
