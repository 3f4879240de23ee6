// The object API's own failures: a result code and, for most, the text GetLastErrorDesc returns.
#pragma once

namespace iqs::objectapi {

/// \brief Thrown inside an export for the results that are not SDK errors; the export's call helper turns it into
/// its result and text. A null text leaves the last error text unchanged (103, -4).
struct ObjectApiFailure {
    int result;
    const char* text;

    static ObjectApiFailure nullArgument() { return {101, "Null pointer arg"}; }
    static ObjectApiFailure nullResult() { return {101, "Core returned NULL pointer"}; }
    static ObjectApiFailure objectNotFound() { return {102, "Object with specified id not found"}; }
    static ObjectApiFailure recordTooSmall() { return {103, nullptr}; }
    static ObjectApiFailure infoUnavailable() { return {-4, nullptr}; }
    static ObjectApiFailure deviceSerialNotFound() { return {2, "Device with specified serial number not found"}; }
    static ObjectApiFailure deviceIdNotFound() { return {2, "Device with specified id not found"}; }
};

/// \brief Throws 101 "Null pointer arg" when \p pointer is null.
inline void requireArg(const void* pointer) {
    if (pointer == nullptr) throw ObjectApiFailure::nullArgument();
}

/// \brief Throws 101 "Null pointer arg" for the first null pointer, in order.
template <typename... Pointers>
void requireArgs(const Pointers*... pointers) {
    (requireArg(pointers), ...);
}

}  // namespace iqs::objectapi
