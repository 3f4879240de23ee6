// Where an exception raised through Boost's exception-throwing function was thrown.
#pragma once

#include <exception>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace iqs::test {

/// \return the source file that \p error records, or "" when it records none.
inline std::string throwFile(const std::exception& error) {
    const auto* file = boost::get_error_info<boost::throw_file>(error);
    return file != nullptr && *file != nullptr ? std::string(*file) : std::string();
}

/// \return the function that \p error records, or "" when it records none.
inline std::string throwFunction(const std::exception& error) {
    const auto* function = boost::get_error_info<boost::throw_function>(error);
    return function != nullptr && *function != nullptr ? std::string(*function) : std::string();
}

}  // namespace iqs::test
