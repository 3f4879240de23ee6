// Test entry point: every test case runs in a fresh temporary working directory, removed after the case; code
// outside a case (suite set-up, static objects) runs in the process's own temporary directory, removed at exit.
// A case, a suite's set-up or tear-down, or the end of the program still running after its bound (300 s, or
// CORVANE_TEST_CASE_TIMEOUT seconds) ends the process with a message naming it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Exit code when every selected case skipped itself and none failed (CTest's SKIP_RETURN_CODE).
constexpr int kAllSkipped = 77;
constexpr unsigned kDefaultCaseBoundSeconds = 300;

// What the alarm handler writes when a stretch of the run overruns its bound.
char overrunMessage[1024];
size_t overrunLength = 0;

extern "C" void onCaseOverrun(int) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, overrunMessage, overrunLength);
    std::abort();
}

std::string makeTemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Gives each case a fresh working directory, removed after it, and bounds every stretch of the run: each case,
// each suite's set-up and tear-down, and the end of the program.
class CaseEnvironment : public ::testing::EmptyTestEventListener {
public:
    CaseEnvironment(fs::path home, unsigned boundSeconds) : home_(std::move(home)), boundSeconds_(boundSeconds) {}

    void OnTestProgramStart(const ::testing::UnitTest&) override { arm("the start of the tests", ""); }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override { arm("the set-up of ", suite.name()); }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { arm("the tear-down of ", suite.name()); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { arm("the end of the tests", ""); }

    void OnTestStart(const ::testing::TestInfo& test) override {
        directory_ = makeTemporaryDirectory();
        if (directory_.empty() || ::chdir(directory_.c_str()) != 0) {
            std::fprintf(stderr, "cannot make a working directory for %s.%s: %s\n", test.test_suite_name(),
                         test.name(), std::strerror(errno));
            std::abort();
        }
        arm("", std::string(test.test_suite_name()) + "." + test.name());
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        arm("what follows ", std::string(test.test_suite_name()) + "." + test.name());
        std::error_code ignored;
        fs::current_path(home_, ignored);
        fs::remove_all(directory_, ignored);
        directory_.clear();
    }

private:
    // Restarts the bound; the message is formatted now, since the alarm handler may only write it.
    void arm(const char* what, const std::string& name) {
        ::alarm(0);
        const int length = std::snprintf(overrunMessage, sizeof overrunMessage, "\n%s%s did not finish within %u s\n",
                                          what, name.c_str(), boundSeconds_);
        overrunLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof overrunMessage - 1);
        ::alarm(boundSeconds_);
    }

    fs::path home_;
    unsigned boundSeconds_;
    std::string directory_;
};

unsigned caseBoundSeconds() {
    const char* text = std::getenv("CORVANE_TEST_CASE_TIMEOUT");
    if (text == nullptr || *text == '\0') return kDefaultCaseBoundSeconds;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds <= 0 || seconds > 86400) {
        std::fprintf(stderr, "CORVANE_TEST_CASE_TIMEOUT=\"%s\" is not a number of seconds from 1 to 86400\n", text);
        std::exit(2);
    }
    return static_cast<unsigned>(seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned bound = caseBoundSeconds();
    const std::string home = makeTemporaryDirectory();
    if (home.empty() || ::chdir(home.c_str()) != 0) return 2;
    struct sigaction action {};
    action.sa_handler = onCaseOverrun;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseEnvironment(home, bound));
    int result = RUN_ALL_TESTS();
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        result = kAllSkipped;
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path(), ignored);
    fs::remove_all(home, ignored);
    return result;
}
