// The export pattern: every kind of failure becomes its result and text; success keeps the last failure's text.
#include "objectapi/ObjectApiCall.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "core/ExceptionImpl.h"

namespace {

using iqs::ErrorType;
using iqs::ExceptionImpl;
using iqs::objectapi::ObjectApiFailure;
using iqs::objectapi::objectApiCall;
using objapitest::lastError;

// One row per way an export body can fail: name becomes the test name, raise throws the failure,
// result is the expected return value, and text is the expected last error or null when the
// earlier text must survive.
struct FailureCase {
    const char* name;
    void (*raise)();
    int result;
    const char* text;  ///< null: the text before the call stays
};

// GoogleTest uses this overload to print a parameter in failure messages, so only the row's name
// is shown instead of the raw bytes of a function pointer.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Several kinds share a result and differ only in text: NullArgument and NullResult both give 101,
// and the two device lookups both give 2. SDK exceptions map by error type (5, 17), while a plain
// ExceptionImpl, standard exceptions and a thrown int all give 3. RecordTooSmall (103) and
// InfoUnavailable (-4) store no text.
const FailureCase kFailures[] = {
    {"NullArgument", [] { throw ObjectApiFailure::nullArgument(); }, 101, "Null pointer arg"},
    {"NullResult", [] { throw ObjectApiFailure::nullResult(); }, 101, "Core returned NULL pointer"},
    {"ObjectNotFound", [] { throw ObjectApiFailure::objectNotFound(); }, 102, "Object with specified id not found"},
    {"RecordTooSmall", [] { throw ObjectApiFailure::recordTooSmall(); }, 103, nullptr},
    {"InfoUnavailable", [] { throw ObjectApiFailure::infoUnavailable(); }, -4, nullptr},
    {"DeviceSerial", [] { throw ObjectApiFailure::deviceSerialNotFound(); }, 2,
     "Device with specified serial number not found"},
    {"DeviceId", [] { throw ObjectApiFailure::deviceIdNotFound(); }, 2, "Device with specified id not found"},
    {"SdkNotConnected", [] { throw ExceptionImpl(ErrorType::DeviceNotConnected); }, 5, "Device is not connected"},
    {"SdkSettingNotFound", [] { throw ExceptionImpl(ErrorType::SettingNotFound, "no such key"); }, 17,
     "The setting requested has not been found: no such key"},
    {"SdkGeneric", [] { throw ExceptionImpl(std::string("plain text")); }, 3, "plain text"},
    {"OutOfRange", [] { throw std::out_of_range("index 7 beyond 3"); }, 3, "index 7 beyond 3"},
    {"RuntimeError", [] { throw std::runtime_error("Method is not implemented"); }, 3, "Method is not implemented"},
    {"Other", [] { throw 42; }, 3, "Unspecified exception"},
};

class ObjectApiCallTest : public ::testing::TestWithParam<FailureCase> {
protected:
    // Starting and ending with Terminate empties the stored text, so no case sees text left over
    // from another test.
    void SetUp() override { ASSERT_EQ(Terminate(), -1); }
    void TearDown() override { EXPECT_EQ(Terminate(), -1); }
};

TEST_P(ObjectApiCallTest, FailureGivesItsResultAndText) {
    const FailureCase& c = GetParam();
    // Seeding a known text first is what lets a case that stores nothing be told apart from one
    // that stores its own text.
    objectApiCall("Earlier", [] { throw ExceptionImpl(std::string("earlier failure")); });
    ASSERT_EQ(lastError(), "earlier failure");
    EXPECT_EQ(objectApiCall("Failing", c.raise), c.result);
    // For a row with null text, the "earlier failure" seeded above must still be there.
    EXPECT_EQ(lastError(), c.text != nullptr ? c.text : "earlier failure");
    // A success afterwards keeps the text.
    EXPECT_EQ(objectApiCall("Succeeding", [] {}), -1);
    EXPECT_EQ(lastError(), c.text != nullptr ? c.text : "earlier failure");
}

// The generator turns each row's name into the test suffix, for example
// Kinds/ObjectApiCallTest.FailureGivesItsResultAndText/SdkGeneric.
INSTANTIATE_TEST_SUITE_P(Kinds, ObjectApiCallTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A body that returns an int has that value returned as it is. A void body gives -1, the same
// value used for success throughout these tests.
TEST(ObjectApiCallResultTest, BodyResultIsPassedOn) {
    EXPECT_EQ(objectApiCall("Length", [] { return 17; }), 17);
    EXPECT_EQ(objectApiCall("Void", [] {}), -1);
}

TEST(ObjectApiCallResultTest, TerminateEmptiesTheText) {
    objectApiCall("Failing", [] { throw ObjectApiFailure::objectNotFound(); });
    ASSERT_EQ(lastError(), "Object with specified id not found");
    // This test has no fixture, so it relies on Terminate itself to clear the text the failing
    // call stored.
    EXPECT_EQ(Terminate(), -1);
    EXPECT_EQ(lastError(), "");
}

}  // namespace
