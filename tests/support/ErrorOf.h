// The message of the SDK error a call throws, for tests of refusals.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"

namespace iqs::test {

/// \brief Runs \p call and returns the message of the ExceptionImpl it throws, expecting kind Generic; records a
/// failure and returns "" when it throws none.
template <typename Call>
std::string genericErrorOf(Call call) {
    try {
        call();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        return e.what();
    }
    ADD_FAILURE() << "no ExceptionImpl thrown";
    return {};
}

/// Runs \p action and expects a Generic ExceptionImpl whose message is \p text.
template <typename Action>
void ExpectGenericError(Action action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), iqs::ErrorType::Generic);
        EXPECT_STREQ(e.what(), text.c_str());
    }
}

}  // namespace iqs::test
