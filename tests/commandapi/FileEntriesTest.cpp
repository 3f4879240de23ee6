// Every path-taking WriteData command offered a FIFO, a directory, a link to /dev/zero, an unwritable place and an
// oversized file: each answers its code without blocking and changes neither the connection nor the files. Also the
// debug switch file in the same forms, and the stack-list and state-file faults that were answered wrongly.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "core/Logger.h"
#include "core/PointCloudImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "support/NonRegularFile.h"
#include "support/FileBytes.h"
#include "support/SmallFileSystem.h"

namespace {

namespace fs = std::filesystem;
using iqs::test::SpecialPath;
using iqs::test::writeData;
using iqs::test::Bytes;
using iqs::test::writeFile;

using iqs::test::le32;

/// A ".stack" file of \p frames 2 x 3 16-bit frames; frame k holds 16 * (k + \p first + pixel index).
Bytes stackFile(uint32_t frames, uint16_t first = 1) {
    Bytes out;
    le32(out, 2);
    le32(out, 3);
    le32(out, 16);
    le32(out, 11);
    for (uint32_t k = 0; k < frames; ++k)
        for (uint16_t i = 0; i < 6; ++i) {
            const uint16_t value = static_cast<uint16_t>(16 * (k + first + i));
            out.push_back(uint8_t(value));
            out.push_back(uint8_t(value >> 8));
        }
    return out;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// What a refused command must leave as it was: the objects it would replace and the settings.
struct ConnectionState {
    std::shared_ptr<iqs::IImageStack> stack;
    std::shared_ptr<iqs::IImageStack> hdr;
    std::shared_ptr<iqs::IPointCloud> cloud;
    std::string settings;
    std::vector<std::string> times;
    bool operator==(const ConnectionState&) const = default;
};

/// An offline connection holding a stack, a multi-exposure stack of two exposures, a point cloud with confidences
/// and a camera image, so that every save has something to write.
class FileEntriesFixture : public iqs::test::OfflineConnectionTest {
protected:
    iqs::test::OwnFolder own_;

    void SetUp() override {
        OfflineConnectionTest::SetUp();
        connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        ASSERT_TRUE(connection_);
        writeFile("a.stack", stackFile(2, 1));
        writeFile("b.stack", stackFile(2, 40));
        writeText("list.txt", "nrStacks=2\n1000\na.stack\n2000\nb.stack\n");
        // A single stack switches multi-exposure off, a list switches it on: the list comes last. A load brings one
        // measurement, so the single stack (whose frame the camera image is) is put back beside the list's by hand.
        ASSERT_EQ(writeData(handle_, "SetLoadImageStack=a.stack"), CommandApiResult_Ok);
        unsigned char image[6];
        ASSERT_EQ(Corvane_GetCameraImage(handle_, image, sizeof image, "", 1000), CommandApiResult_Ok);
        const std::shared_ptr<iqs::IImageStack> single = connection_->LastImageStack();
        ASSERT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Ok);
        ASSERT_TRUE(connection_->HdrImageStack());
        connection_->SetLastImageStack(single);
        auto cloud = std::make_shared<iqs::PointCloudImpl>(3, 2);
        cv::Mat confidence(2, 3, CV_32FC1, cv::Scalar(0.5f));
        cloud->SetConfidence(confidence);
        connection_->SetLastPointCloud(cloud);
    }
    void TearDown() override {
        connection_.reset();
        OfflineConnectionTest::TearDown();
    }

    ConnectionState state() const {
        ConnectionState now{connection_->LastImageStack(), connection_->HdrImageStack(), connection_->LastPointCloud(),
                            {}, connection_->MultiExposureTimes()};
        connection_->Device()->GetInfo(now.settings, "XML");
        return now;
    }

    std::shared_ptr<iqs::commandapi::DeviceInterface> connection_;
};

/// One path-taking command: the text before the path, what the command appends to it, and the answer to each kind
/// of path (nothing: the row does not apply).
struct Entry {
    const char* command;
    const char* suffix;
    bool save;
    std::optional<int> fifo, directory, devZero, unwritable, oversized;
    uint64_t oversizedBytes = 0;  // loads: the sparse file offered
};

constexpr int kCannotOpen = CommandApiResult_NullArgument;
constexpr uint64_t kHuge = uint64_t{4} << 30;

const Entry kEntries[] = {
    {"SetLoadSettings", "", false, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, (64u << 20) + 1},
    // A state of zeros holds an empty settings text and no stack: refused like every inconsistent state.
    {"SetLoadAcquisitionState", "", false, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen,
     CommandApiResult_InvalidValue, kHuge},
    // A stack file of zeros is no stack file: the stack reader's refusal.
    {"SetLoadImageStack", "", false, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, CommandApiResult_Exception,
     kHuge},
    {"SetLoadHDRImageStack", "", false, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen,
     CommandApiResult_Exception, kHuge},
    {"SetLoadHDRFromStackList", "", false, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen,
     (1u << 20) + 1},
    // Saves: an oversized file is one the process may not make that large; a refused save leaves nothing behind.
    {"SetSaveSettings", ".set", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SetSaveAcquisitionState", ".sta", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SetSaveImageStack", "", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SetSaveHDRImageStack", ".hdrstack", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SaveImageStackPNG", "_0.png", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SaveConfidenceImage", ".png", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SavePointCloud", "", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SaveTIFF", "", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    {"SaveCameraImage", "", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen},
    // Without calibration the Z map is refused once its file has been found writable.
    {"SaveZMap", "", true, kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen, std::nullopt},
};

using Row = iqs::test::SpecialPathRow<Entry>;

class FileEntriesTest : public FileEntriesFixture, public testing::WithParamInterface<Row> {};

TEST_P(FileEntriesTest, AnswersWithoutBlockingAndChangesNothing) {
    const Entry& entry = *GetParam().entry;
    const SpecialPath kind = GetParam().kind;
    // The name ends in the extension the command's writer needs.
    const std::string base = std::string("target") + (std::string(entry.command) == "SaveZMap" ||
                                                             std::string(entry.command) == "SaveCameraImage"
                                                         ? ".png"
                                                         : std::string(entry.command) == "SaveTIFF" ? ".tif" : "");
    const std::string file = base + entry.suffix;
    std::string offered = base;
    std::optional<iqs::test::FileSizeLimit> limit;
    if (entry.save && kind == SpecialPath::Oversized) {
        writeText(file, "old");
    } else {
        const std::string made = iqs::test::makeSpecialPath(kind, file, entry.oversizedBytes);
        if (kind == SpecialPath::Unwritable) offered = iqs::test::unwritablePath(base);
    }
    const auto filesBefore = iqs::test::folderSnapshot();
    const ConnectionState before = state();
    if (entry.save && kind == SpecialPath::Oversized) limit.emplace(8);
    const std::string text = std::string(entry.command) + "=" + offered;
    const int result =
        iqs::test::callWithin<int>([&] { return writeData(handle_, text); }, {file});
    limit.reset();
    EXPECT_EQ(result, GetParam().expected) << text;
    EXPECT_EQ(iqs::test::folderSnapshot(), filesBefore) << text;
    EXPECT_TRUE(state() == before) << text;
}

INSTANTIATE_TEST_SUITE_P(Paths, FileEntriesTest, testing::ValuesIn(iqs::test::specialPathRows(kEntries)),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.entry->command) + "_" +
                                    iqs::test::specialPathName(info.param.kind);
                         });

using StackListTest = FileEntriesFixture;

TEST_F(StackListTest, ListWithCrLfLineEndsLoads) {
    writeText("crlf.txt", "nrStacks=2\r\n3000\r\nb.stack\r\n4000\r\na.stack\r\n");
    const ConnectionState before = state();
    ASSERT_EQ(writeData(handle_, "SetLoadHDRFromStackList=crlf.txt"), CommandApiResult_Ok);
    EXPECT_NE(connection_->HdrImageStack(), before.hdr);
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=merged"), CommandApiResult_Ok);
    EXPECT_TRUE(fs::exists("merged.hdrstack"));
}

TEST_F(StackListTest, CountBeyondTheListIsRefusedAtOnceWithNothingChanged) {
    for (const char* text : {"nrStacks=10000000", "nrStacks=3\n1\na.stack\n2\nb.stack\n", "nrStacks=-2\n",
                             "nrStacks=256\n"}) {
        writeText("count.txt", text);
        const ConnectionState before = state();
        EXPECT_EQ(iqs::test::callWithin<int>([&] { return writeData(handle_, "SetLoadHDRFromStackList=count.txt"); },
                                             {}),
                  CommandApiResult_InvalidValue)
            << text;
        EXPECT_TRUE(state() == before) << text;
    }
}

// A list switches multi-exposure on with its stacks as the exposures and its times as the list times: a number of
// stacks or a time that those commands refuse refuses the list, with nothing changed.
TEST_F(StackListTest, CountOrTimeTheMultiExposureCommandsRefuseIsRefusedWithNothingChanged) {
    for (const char* text : {"nrStacks=1\n1000\na.stack\n", "nrStacks=2\n100\na.stack\n2000\nb.stack\n",
                             "nrStacks=2\n1000\na.stack\n20001\nb.stack\n"}) {
        writeText("refused.txt", text);
        const ConnectionState before = state();
        EXPECT_EQ(writeData(handle_, "SetLoadHDRFromStackList=refused.txt"), CommandApiResult_InvalidValue) << text;
        EXPECT_TRUE(state() == before) << text;
    }
}

TEST_F(StackListTest, RefusedMultiExposureSaveLeavesNoFile) {
    // A list without a count leaves a cleared multi-exposure stack that has nothing to save.
    writeText("none.txt", "nrStacks=\n");
    ASSERT_EQ(writeData(handle_, "SetLoadHDRFromStackList=none.txt"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=h"), CommandApiResult_NoImageStack);
    EXPECT_FALSE(fs::exists("h.hdrstack"));
}

using StateFileLoadTest = FileEntriesFixture;

TEST_F(StateFileLoadTest, ExposureTimeBeyondAnIntIsRefusedWithNothingChanged) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLoadHDRFromStackList=list.txt"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=state"), CommandApiResult_Ok);
    std::ifstream in("state.sta", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t(bytes[i]) << (8 * i);
    ASSERT_EQ(bytes[4 + length], 2);
    // The second exposure time becomes 2^31.
    const size_t second = 4 + length + 1 + 8;
    bytes[second] = 0;
    bytes[second + 1] = 0;
    bytes[second + 2] = 0;
    bytes[second + 3] = 0x80;
    writeFile("large.sta", bytes);
    const ConnectionState before = state();
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=large.sta"), CommandApiResult_InvalidValue);
    EXPECT_TRUE(state() == before);
    EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=again"), CommandApiResult_Ok);
}

using FullFileSystemTest = FileEntriesFixture;

// A settings file with two names is saved in place, from a staged copy made beside it. On a file system with room for
// that copy but not for the new content as well, the save is refused and the file keeps its content and its names.
TEST_F(FullFileSystemTest, InPlaceSaveWithoutRoomIsRefusedAndLeavesTheFileWhole) {
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=probe"), CommandApiResult_Ok);
    const size_t page = corvane_test::pageBytes();
    const size_t pages = (static_cast<size_t>(fs::file_size("probe.set")) + page - 1) / page;
    ASSERT_GE(pages, 2u);
    // The old file takes one page and the staged copy `pages` more; in place the new content needs pages - 1 more.
    corvane_test::expectPassed(corvane_test::runWithSmallFileSystem("small", 2 * pages - 1, [&](std::string& why) {
        writeText("small/target.set", "old settings");
        fs::create_hard_link("small/target.set", "small/twin.set");
        const ConnectionState before = state();
        std::ostringstream wrong;
        if (const int result = writeData(handle_, "SetSaveSettings=small/target"); result != kCannotOpen)
            wrong << "the save answered " << result << "\n";
        std::ifstream in("small/target.set", std::ios::binary);
        const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (kept != "old settings") wrong << "the file holds " << kept.size() << " bytes\n";
        if (fs::hard_link_count("small/target.set") != 2) wrong << "the file lost its second name\n";
        if (std::distance(fs::directory_iterator("small"), fs::directory_iterator()) != 2)
            wrong << "the staged copy was left behind\n";
        if (!(state() == before)) wrong << "the connection changed\n";
        why = wrong.str();
        return why.empty() ? corvane_test::kChildPassed : corvane_test::kChildFailed;
    }));
}

/// The switch file, or the log it names, in each form that is not a regular file.
struct SwitchCase {
    const char* name;
    std::function<std::vector<std::string>()> make;  // returns the FIFOs made
};

const SwitchCase kSwitchCases[] = {
    {"SwitchFifo", [] { return std::vector<std::string>{iqs::test::makeSpecialPath(SpecialPath::Fifo, "CorvaneDllDebug.txt", 0)}; }},
    {"SwitchDirectory", [] { iqs::test::makeSpecialPath(SpecialPath::Directory, "CorvaneDllDebug.txt", 0); return std::vector<std::string>{}; }},
    {"SwitchDevZeroLink", [] { iqs::test::makeSpecialPath(SpecialPath::DevZeroLink, "CorvaneDllDebug.txt", 0); return std::vector<std::string>{}; }},
    {"SwitchOversized", [] { iqs::test::makeSpecialPath(SpecialPath::Oversized, "CorvaneDllDebug.txt", uint64_t{1} << 30); return std::vector<std::string>{}; }},
    {"LogFifo",
     [] {
         writeText("CorvaneDllDebug.txt", "filename=log.fifo\n");
         return std::vector<std::string>{iqs::test::makeSpecialPath(SpecialPath::Fifo, "log.fifo", 0)};
     }},
    {"LogDevZeroLink",
     [] {
         writeText("CorvaneDllDebug.txt", "filename=zero.log\n");
         iqs::test::makeSpecialPath(SpecialPath::DevZeroLink, "zero.log", 0);
         return std::vector<std::string>{};
     }},
    {"LogUnwritable",
     [] {
         writeText("CorvaneDllDebug.txt", "filename=" + iqs::test::unwritablePath("x.log") + "\n");
         return std::vector<std::string>{};
     }},
};

class DebugSwitchFileTest : public testing::TestWithParam<SwitchCase> {
protected:
    // A first connect builds the factory, which the last disconnect releases: one connection stays open so that
    // the timed connect sees only the switch file.
    void SetUp() override {
        keeper_ = Corvane_Connect("OfflineMode", "", 0);
        ASSERT_NE(keeper_, nullptr);
    }
    void TearDown() override {
        if (keeper_ != nullptr) {
            EXPECT_EQ(Corvane_Disconnect(keeper_), CommandApiResult_Ok);
        }
    }

    void* keeper_ = nullptr;

    iqs::test::OwnFolder own_;
    iqs::test::SwitchFolderScope folder_;
};

TEST_P(DebugSwitchFileTest, ConnectSucceedsAtOnceWithoutALog) {
    const std::vector<std::string> fifos = GetParam().make();
    const auto filesBefore = iqs::test::folderSnapshot();
    void* handle = iqs::test::callWithin<void*>([] { return Corvane_Connect("OfflineMode", "", 0); }, fifos);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(Logger::Get().IsOpen());
    EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
    EXPECT_EQ(iqs::test::folderSnapshot(), filesBefore);
}

INSTANTIATE_TEST_SUITE_P(Forms, DebugSwitchFileTest, testing::ValuesIn(kSwitchCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
