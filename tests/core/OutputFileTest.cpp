// The output and input openers themselves: a staged file follows links and keeps permissions, leaves nothing when
// not committed and keeps the extension, is written in place when its folder refuses the rename, and is left whole
// when its file system has no room for the new content; appends reach regular files only; text reads are bounded.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "core/InputFile.h"
#include "core/OutputFile.h"
#include "support/NonRegularFile.h"
#include "support/SmallFileSystem.h"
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

// A file with two names is written in place, from a staged copy made beside it. On a file system with room for that
// copy but not for the new content as well, the save fails before a byte of the file changes and leaves no copy
// behind; content that fits is written in place under both names.
TEST(StagedFileTest, InPlaceWriteOnAFullFileSystemLeavesTheFileWhole) {
    const iqs::test::OwnFolder folder;
    const size_t page = corvane_test::pageBytes();
    // 16 pages: the old file takes 1, the staged copy 10 more; the new content needs 9 further pages in place.
    corvane_test::expectPassed(corvane_test::runWithSmallFileSystem("small", 16, [page](std::string& why) {
        const std::string old(page, 'o');
        writeText("small/data.bin", old);
        fs::create_hard_link("small/data.bin", "small/other.bin");
        const auto save = [](const std::string& content) -> std::string {
            try {
                iqs::OutputFile file("small/data.bin", "refused");
                file.write(content);
                file.close();
            } catch (const std::exception& error) {
                return error.what();
            }
            return "";
        };
        std::ostringstream wrong;
        const std::string failure = save(std::string(10 * page, 'n'));
        if (failure != "Failed to write small/data.bin") wrong << "the full save answered \"" << failure << "\"\n";
        const std::string kept = text("small/data.bin");
        if (kept != old)
            wrong << "the file holds " << kept.size() << " bytes, "
                  << std::count(kept.begin(), kept.end(), 'n') << " of them new\n";
        if (fs::hard_link_count("small/data.bin") != 2) wrong << "the file lost its second name\n";
        if (std::distance(fs::directory_iterator("small"), fs::directory_iterator()) != 2)
            wrong << "the staged copy was left behind\n";
        const std::string fits(2 * page, 'm');
        if (const std::string answer = save(fits); !answer.empty())
            wrong << "the save that fits answered " << answer << "\n";
        if (text("small/data.bin") != fits || text("small/other.bin") != fits)
            wrong << "the content that fits is not in place\n";
        why = wrong.str();
        return why.empty() ? corvane_test::kChildPassed : corvane_test::kChildFailed;
    }));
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
