// The function log as a host sees it: the switch file beside the executable, the lines of a connect and disconnect.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "corvane/CorvaneApi.h"

namespace {

namespace fs = std::filesystem;
using iqs::test::fileText;
using iqs::test::readData;
using iqs::test::writeData;

// Collects the bare names of every ".log" file in the working directory, where the tests expect
// the function log to appear; an empty list is how a test shows that nothing was logged.
std::vector<std::string> logFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::current_path()))
        if (entry.path().extension() == ".log") names.push_back(entry.path().filename().string());
    return names;
}

class FunctionLogApiTest : public ::testing::Test {
protected:
    // Each test starts with no log files and no switch file, so that leftovers from an earlier
    // test can neither satisfy nor spoil its checks.
    void SetUp() override {
        for (const std::string& name : logFiles()) fs::remove(name);
        fs::remove("CorvaneDllDebug.txt");
    }
    // Removing the switch file again keeps logging off for whatever runs next in the same folder.
    void TearDown() override { fs::remove("CorvaneDllDebug.txt"); }

    // The default open mode truncates, so an empty text leaves an empty switch file, which is
    // different from having no switch file at all.
    static void writeSwitchFile(const std::string& text) {
        std::ofstream out("CorvaneDllDebug.txt", std::ios::binary);
        out << text;
    }
    // One offline session with a single WriteData and a single ReadData gives the log a fixed
    // sequence of lines. A failed ASSERT only returns from this helper, so the calling test
    // carries on.
    static void connectWorkDisconnect() {
        void* handle = Corvane_Connect("OfflineMode", "", 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(writeData(handle, "SetGain=2"), CommandApiResult_Ok);
        EXPECT_EQ(readData(handle, "GetGain").answer, "2");
        EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
    }

    iqs::test::SwitchFolderScope folder_;
};

TEST_F(FunctionLogApiTest, SwitchFileNamesTheLogOfAConnectAndDisconnect) {
    writeSwitchFile("filename=api.log\n");
    connectWorkDisconnect();
    const std::string log = fileText("api.log");
    const std::vector<std::string> expected{"[LOG_INFO]: \n\n\n\n\r",
                                            "[LOG_INFO]: offline mode\r",
                                            "[LOG_DEBUG]: try to connect\r",
                                            "[LOG_INFO]: connected\r",
                                            "[LOG_DEBUG]: configure\r",
                                            "[LOG_DEBUG]: fillMaps\r",
                                            "[LOG_DEBUG]: offline mode started\r",
                                            "[LOG_INFO]: WriteData: SetGain=2\r",
                                            "[LOG_INFO]: WriteData: SetGain=2 processing time: ",
                                            "[LOG_INFO]: ReadData: GetGain\r",
                                            "[LOG_INFO]: ReadData: GetGain\tprocessing time: ",
                                            "[LOG_INFO]: Disconnect\r",
                                            "[LOG_INFO]: Program terminated\r"};
    // Each piece is searched for only after the end of the previous match, so order is enforced
    // while varying text between pieces is allowed. The processing-time pieces stop before the
    // number for that reason.
    size_t from = 0;
    for (const std::string& line : expected) {
        const size_t at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << "\nin\n" << log;
        from = at + line.size();
    }
    // This equality holds only if nothing at all follows the final piece.
    EXPECT_EQ(from, log.size());  // "Program terminated" is the last line
    // At least one logged call reported a return value of 0.
    EXPECT_NE(log.find(" return: 0 \r"), std::string::npos);
}

TEST_F(FunctionLogApiTest, WithoutSwitchFileNothingIsWritten) {
    connectWorkDisconnect();
    EXPECT_TRUE(logFiles().empty());
}

TEST_F(FunctionLogApiTest, EmptySwitchFileLogsUnderTheTimeStampedName) {
    writeSwitchFile("");
    connectWorkDisconnect();
    // The two sessions may fall on either side of a minute change, so one or two time-stamped
    // files are accepted, and each must carry the default prefix.
    connectWorkDisconnect();  // within the same minute, or the next: appended either way
    const std::vector<std::string> files = logFiles();
    ASSERT_GE(files.size(), 1u);
    ASSERT_LE(files.size(), 2u);
    for (const std::string& name : files) EXPECT_EQ(name.rfind("CorvaneDllOutputFile_", 0), 0u) << name;
}

// The switch file is read only when a connection is made. Written during a session it has no
// effect yet. After it is removed, the next session must leave the log exactly as it was.
TEST_F(FunctionLogApiTest, SwitchFileOnlyActsAtTheNextConnect) {
    void* handle = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(handle, nullptr);
    writeSwitchFile("filename=late.log");
    EXPECT_EQ(writeData(handle, "SetGain=2"), CommandApiResult_Ok);
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
    EXPECT_TRUE(logFiles().empty());
    connectWorkDisconnect();
    const std::string connectLine = "[LOG_INFO]: offline mode\r";
    const std::string first = fileText("late.log");
    ASSERT_NE(first.find(connectLine), std::string::npos);
    fs::remove("CorvaneDllDebug.txt");
    connectWorkDisconnect();
    EXPECT_EQ(fileText("late.log"), first);  // switched off again
}

}  // namespace
