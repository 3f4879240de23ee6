// Shared pieces of the command API tests: an offline connection fixture and small call helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commandapi/FunctionLog.h"
#include "corvane/CorvaneApi.h"

namespace iqs::test {

/// Answer and result of one Corvane_ReadData call.
struct ReadResult {
    int result;
    std::string answer;
};

inline ReadResult readData(void* handle, const std::string& command, int size = 65536) {
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1), '\0');
    const int result = Corvane_ReadData(handle, command.c_str(), buffer.data(), size);
    return {result, std::string(buffer.data())};
}

inline int writeData(void* handle, const std::string& commands) { return Corvane_WriteData(handle, commands.c_str()); }

inline int status(void* handle) {
    int word = -1;
    EXPECT_EQ(Corvane_GetSensorStatus(handle, &word), CommandApiResult_Ok);
    return word;
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The switch file is looked for in the test's own working directory, not beside the shared test executable.
class SwitchFolderScope {
public:
    SwitchFolderScope() { commandapi::SetDebugSwitchFolder(std::filesystem::current_path().string()); }
    ~SwitchFolderScope() { commandapi::SetDebugSwitchFolder(std::nullopt); }
    SwitchFolderScope(const SwitchFolderScope&) = delete;
    SwitchFolderScope& operator=(const SwitchFolderScope&) = delete;
};

/// One offline connection per test.
class OfflineConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = Corvane_Connect("OfflineMode", "", 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
        }
    }

    SwitchFolderScope folder_;
    void* handle_ = nullptr;
};

}  // namespace iqs::test
