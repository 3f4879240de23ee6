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

}  // namespace iqs::test
