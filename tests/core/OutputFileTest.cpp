// The output and input openers themselves: a staged file follows links and keeps permissions, leaves nothing when
// not committed and keeps the extension, and is written in place when its folder refuses the rename; appends reach
// regular files only; text reads are bounded.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/InputFile.h"
#include "core/OutputFile.h"
#include "support/NonRegularFile.h"
#include "support/UnprivilegedChild.h"

namespace {

namespace fs = std::filesystem;

std::string text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

TEST(StagedFileTest, LinkToARegularFileIsFollowedAndPermissionsKept) {
    const iqs::test::OwnFolder folder;
    writeText("real.txt", "old");
    ::chmod("real.txt", 0640);
    fs::create_symlink("real.txt", "link.txt");
    iqs::OutputFile file("link.txt", "refused");
    file.write(std::string("new"));
    EXPECT_EQ(text("real.txt"), "old");  // untouched until closed
    file.close();
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(text("real.txt"), "new");
    struct stat status {};
    ASSERT_EQ(::stat("real.txt", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
}

TEST(StagedFileTest, UncommittedFileLeavesNothingAndKeepsTheExtension) {
    const iqs::test::OwnFolder folder;
    {
        iqs::StagedFile staged("picture.png", "refused");
        EXPECT_EQ(fs::path(staged.path()).extension(), ".png");
        EXPECT_EQ(fs::path(staged.path()).parent_path(), fs::path(""));
        EXPECT_TRUE(fs::exists(staged.path()));
        EXPECT_FALSE(fs::exists("picture.png"));
    }
    EXPECT_TRUE(fs::is_empty("."));
}

// As an unprivileged user: the folder stops taking changes while the content is written, so the rename is refused;
// the complete content still reaches the file, in place.
TEST(StagedFileTest, RenameRefusedAtCommitWritesInPlace) {
    const iqs::test::SharedScratch scratch;
    const iqs::test::ChildOutcome outcome = iqs::test::runUnprivileged(scratch.path(), [] {
        fs::create_directory("closing");
        writeText("closing/data.bin", "old content");
        struct stat before {};
        ::stat("closing/data.bin", &before);
        std::string found;
        try {
            iqs::OutputFile file("closing/data.bin", "refused");
            file.write(std::string("new"));
            ::chmod("closing", 0555);
            file.close();
        } catch (const std::exception& error) {
            found += std::string("the save failed: ") + error.what() + "\n";
        }
        struct stat after {};
        ::stat("closing/data.bin", &after);
        if (text("closing/data.bin") != "new") found += "content: " + text("closing/data.bin") + "\n";
        if (after.st_ino != before.st_ino) found += "the file is a new one\n";
        return found;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.report;
    EXPECT_EQ(outcome.report, "");
}

TEST(OpenForAppendTest, AppendsToRegularFilesOnly) {
    const iqs::test::OwnFolder folder;
    const iqs::test::Fifo fifo("log.fifo");
    fs::create_directory("log.dir");
    fs::create_symlink("/dev/zero", "log.zero");
    for (const char* path : {"log.fifo", "log.dir", "log.zero", "/proc/corvane-no-such-folder/x.log"})
        EXPECT_EQ(iqs::test::callWithin<std::FILE*>([&] { return iqs::OutputFile::OpenForAppend(path); }, {"log.fifo"}),
                  nullptr)
            << path;
    for (const char* line : {"one\n", "two\n"}) {
        std::FILE* file = iqs::OutputFile::OpenForAppend("plain.log");
        ASSERT_NE(file, nullptr);
        std::fputs(line, file);
        std::fclose(file);
    }
    EXPECT_EQ(text("plain.log"), "one\ntwo\n");
}

TEST(InputFileTextTest, TextAboveItsCapIsRefused) {
    const iqs::test::OwnFolder folder;
    writeText("small.txt", "12345");
    EXPECT_EQ(iqs::InputFile::ReadText("small.txt", 5, "refused"), "12345");
    EXPECT_THROW(iqs::InputFile::ReadText("small.txt", 4, "refused"), iqs::ExceptionImpl);
    EXPECT_THROW(iqs::InputFile::ReadAll("small.txt", "refused", 4), iqs::ExceptionImpl);
    fs::create_symlink("/dev/zero", "zero.txt");
    EXPECT_THROW(iqs::InputFile::ReadText("zero.txt", 1 << 20, "refused"), iqs::ExceptionImpl);
    EXPECT_TRUE(iqs::InputFile::Readable("small.txt"));
    EXPECT_FALSE(iqs::InputFile::Readable("zero.txt"));
}

}  // namespace
