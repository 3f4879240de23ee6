// Every saver of the library offered a FIFO, a directory, a link to /dev/zero, an unwritable place and a file it may
// not make that large: each fails without blocking and leaves the destination and its folder as they were. Saved over
// existing files, as an unprivileged user too, each keeps what the file's users rely on: a file in a read-only
// folder is still written, a dangling link gets the file it names, hard links, links, owners and permissions stay.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/FrameSpinnImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "core/OutputFile.h"
#include "core/PointCloudImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "support/NonRegularFile.h"
#include "support/UnprivilegedChild.h"

namespace {

namespace fs = std::filesystem;
using iqs::test::SpecialPath;

void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::shared_ptr<iqs::ImageStackImpl> stackOf(const std::vector<uint16_t>& values) {
    auto stack = std::make_shared<iqs::ImageStackImpl>();
    stack->SetFramesRequired(unsigned(values.size()));
    for (uint16_t v : values) stack->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_16U, cv::Scalar(v))));
    return stack;
}

std::shared_ptr<iqs::PointCloudImpl> cloud() {
    auto cloud = std::make_shared<iqs::PointCloudImpl>(3, 2);
    cloud->PushPoint({1.0f, 2.0f, 3.0f, 0}, 1);
    cv::Mat confidence(2, 3, CV_32FC1, cv::Scalar(0.25f));
    cloud->SetConfidence(confidence);
    return cloud;
}

/// One saver of the library and what it appends to the path it is given.
struct Saver {
    const char* name;
    const char* appended;
    std::function<void(const std::string&)> save;
};

const Saver kSavers[] = {
    {"OutputFile", "",
     [](const std::string& p) {
         iqs::OutputFile file(p, "refused");
         file.write(std::string(64, 'x'));
         file.close();
     }},
    {"ImageStack", "", [](const std::string& p) { stackOf({1, 2})->Save(p); }},
    {"MultiExposureStack", ".hdrstack",
     [](const std::string& p) {
         iqs::HdrImageStackImpl hdr;
         hdr.SetNumberOfExposures(2);
         hdr.SetExposureParams({"100", "200"}, {"0", "0"});
         hdr.Push(stackOf({100, 200}));
         hdr.Push(stackOf({300, 400}));
         hdr.Save(p);
     }},
    {"CloudPcm", "", [](const std::string& p) { cloud()->Save(p, iqs::PointCloudFormat::PCM); }},
    {"CloudTif", "", [](const std::string& p) { cloud()->Save(p, iqs::PointCloudFormat::TIF); }},
    {"CloudAsc", "", [](const std::string& p) { cloud()->Save(p, iqs::PointCloudFormat::ASC); }},
    {"CloudRaw", "", [](const std::string& p) { cloud()->Save(p, iqs::PointCloudFormat::RAW); }},
    {"CloudBin", "", [](const std::string& p) { cloud()->Save(p, iqs::PointCloudFormat::BIN); }},
    {"ConfidenceImage", ".png", [](const std::string& p) { cloud()->SaveConfidenceImage(p); }},
    {"MatrixFrame", "", [](const std::string& p) { iqs::FrameCVImpl(cv::Mat(2, 3, CV_8U, cv::Scalar(9))).Save(p); }},
    {"FlyCaptureFrame", "",
     [](const std::string& p) {
         char* pixels = new char[6]{1, 2, 3, 4, 5, 6};
         iqs::FrameFlyCapImpl(3, 2, FlyCapture2::PixelFormat::Raw8, pixels).Save(p);
     }},
    {"SpinnakerFrame", "",
     [](const std::string& p) {
         const std::vector<unsigned char> pixels{1, 2, 3, 4, 5, 6};
         iqs::FrameSpinnImpl(Spinnaker::Image::Create(3, 2, 0, 0, Spinnaker::PixelFormat::Mono8, pixels.data()))
             .Save(p);
     }},
    {"Settings", "", [](const std::string& p) { iqs::SensorSettingsImpl().Save(p); }},
};

struct Row {
    const Saver* saver;
    SpecialPath kind;
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Saver& saver : kSavers)
        for (SpecialPath kind : {SpecialPath::Fifo, SpecialPath::Directory, SpecialPath::DevZeroLink,
                                 SpecialPath::Unwritable, SpecialPath::Oversized})
            out.push_back({&saver, kind});
    return out;
}

class FileSaversTest : public testing::TestWithParam<Row> {
protected:
    iqs::test::OwnFolder folder_;
};

// Every saver first writes a good file, so that a later failure shows whether it reached the destination.
TEST_P(FileSaversTest, RefusedDestinationFailsAtOnceAndChangesNothing) {
    const Saver& saver = *GetParam().saver;
    const SpecialPath kind = GetParam().kind;
    const std::string name = "target.png";  // the frame writers choose the format by extension
    const std::string file = name + saver.appended;
    saver.save("good.png");
    std::string offered = name;
    std::optional<iqs::test::FileSizeLimit> limit;
    if (kind == SpecialPath::Oversized) {
        writeText(file, "old");
    } else {
        iqs::test::makeSpecialPath(kind, file, 0);
        if (kind == SpecialPath::Unwritable) offered = iqs::test::unwritablePath(name);
    }
    const auto before = iqs::test::folderSnapshot();
    if (kind == SpecialPath::Oversized) limit.emplace(8);
    const bool failed = iqs::test::callWithin<bool>(
        [&] {
            try {
                saver.save(offered);
            } catch (const std::exception&) {
                return true;
            }
            return false;
        },
        {file});
    limit.reset();
    EXPECT_TRUE(failed);
    EXPECT_EQ(iqs::test::folderSnapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Savers, FileSaversTest, testing::ValuesIn(rows()), [](const testing::TestParamInfo<Row>& info) {
    return std::string(info.param.saver->name) + "_" + iqs::test::specialPathName(info.param.kind);
});

// ---------------------------------------------------------------------------------------------------------------
// Saves over existing files

std::string savedBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat statusOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) status.st_ino = 0;
    return status;
}

// Temporary files of this process left in the working folder or in the system's temporary folder.
std::string temporaryLeftovers() {
    const std::string mark = ".~" + std::to_string(::getpid()) + "-";
    std::string found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(".", error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->path().filename().string().starts_with(mark)) found += " " + it->path().string();
    for (auto it = fs::directory_iterator(fs::temp_directory_path(), error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (it->path().filename().string().starts_with(mark)) found += " " + it->path().string();
    return found.empty() ? found : "temporary files left:" + found + "\n";
}

/// \brief One kind of existing file a save is made over. prepare() makes it in a new folder for a saver that writes
/// \p file when offered folder + "/target.png", and returns the path to offer; check() says what is wrong afterwards
/// (empty when nothing), given what the saver writes into a fresh file.
struct OverwriteCase {
    const char* name;
    bool fails;      // the save is refused or fails; then nothing may change
    bool fullDisk;   // the save runs out of room (a file size limit) part way
    std::function<std::string(const std::string& folder, const std::string& file)> prepare;
    std::function<std::string(const std::string& folder, const std::string& file, const std::string& wanted)> check;
};

std::string expectThat(bool holds, const std::string& what) { return holds ? std::string() : what + "\n"; }

std::string writeOld(const std::string& file) {
    writeText(file, "old");
    return file;
}

const OverwriteCase kOverwriteCases[] = {
    {"ReadOnlyFolder", false, false,
     [](const std::string& folder, const std::string& file) {
         writeOld(file);
         ::chmod(folder.c_str(), 0555);
         return folder + "/target.png";
     },
     [](const std::string& folder, const std::string& file, const std::string& wanted) {
         return expectThat(savedBytes(file) == wanted, "the file does not hold the new content") +
                expectThat(std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1,
                           "the folder holds more than the file");
     }},
    {"DanglingLink", false, false,
     [](const std::string& folder, const std::string& file) {
         fs::create_directory(folder + "/made");
         fs::create_symlink("made/" + fs::path(file).filename().string(), folder + "/link.png" + file.substr(
                                                                                     (folder + "/target.png").size()));
         return folder + "/link.png";
     },
     [](const std::string& folder, const std::string& file, const std::string& wanted) {
         const std::string link = folder + "/link.png" + file.substr((folder + "/target.png").size());
         const std::string named = folder + "/made/" + fs::path(file).filename().string();
         return expectThat(fs::is_symlink(link), "the link was replaced") +
                expectThat(fs::is_regular_file(fs::symlink_status(named)) && savedBytes(named) == wanted,
                           "the file the link names was not made");
     }},
    {"HardLinks", false, false,
     [](const std::string& folder, const std::string& file) {
         fs::create_hard_link(writeOld(file), folder + "/second");
         return folder + "/target.png";
     },
     [](const std::string& folder, const std::string& file, const std::string& wanted) {
         return expectThat(savedBytes(file) == wanted, "the saved name does not hold the new content") +
                expectThat(savedBytes(folder + "/second") == wanted, "the other name does not hold the new content") +
                expectThat(statusOf(file).st_nlink == 2, "the names are no longer one file");
     }},
    {"LinkToFile", false, false,
     [](const std::string& folder, const std::string& file) {
         const std::string suffix = file.substr((folder + "/target.png").size());
         ::chmod(writeOld(folder + "/real.png" + suffix).c_str(), 0640);
         fs::create_symlink("real.png" + suffix, folder + "/link.png" + suffix);
         return folder + "/link.png";
     },
     [](const std::string& folder, const std::string& file, const std::string& wanted) {
         const std::string suffix = file.substr((folder + "/target.png").size());
         return expectThat(fs::is_symlink(folder + "/link.png" + suffix), "the link was replaced") +
                expectThat(savedBytes(folder + "/real.png" + suffix) == wanted, "the linked file is not new") +
                expectThat((statusOf(folder + "/real.png" + suffix).st_mode & 0777) == 0640,
                           "the permissions changed");
     }},
    {"ReadOnlyFolderFullDisk", true, true,
     [](const std::string& folder, const std::string& file) {
         writeOld(file);
         ::chmod(folder.c_str(), 0555);
         return folder + "/target.png";
     },
     nullptr},
    {"HardLinksFullDisk", true, true,
     [](const std::string& folder, const std::string& file) {
         fs::create_hard_link(writeOld(file), folder + "/second");
         return folder + "/target.png";
     },
     nullptr},
    {"FifoInReadOnlyFolder", true, false,
     [](const std::string& folder, const std::string& file) {
         ::mkfifo(file.c_str(), 0600);
         ::chmod(folder.c_str(), 0555);
         return folder + "/target.png";
     },
     nullptr},
};

// What each saver of kSavers writes into a fresh file, made once per process.
const std::vector<std::string>& freshContents() {
    static const std::vector<std::string> contents = [] {
        std::vector<std::string> out;
        const std::string folder = "fresh-saves";
        fs::create_directory(folder);
        for (const Saver& saver : kSavers) {
            saver.save(folder + "/" + saver.name + ".png");
            out.push_back(savedBytes(folder + "/" + saver.name + ".png" + saver.appended));
        }
        fs::remove_all(folder);
        return out;
    }();
    return contents;
}

// Every saver, one after another, over the case's file; the failures, one line each, naming the saver.
std::string saveOverEach(const OverwriteCase& kind, const std::vector<std::string>& fresh) {
    std::string report;
    for (size_t i = 0; i < std::size(kSavers); ++i) {
        const Saver& saver = kSavers[i];
        const std::string folder = std::string(kind.name) + "-" + saver.name;
        fs::create_directory(folder);
        const std::string file = folder + "/target.png" + saver.appended;
        const std::string offered = kind.prepare(folder, file);
        const auto before = iqs::test::folderSnapshot(folder);
        const ino_t inode = statusOf(file).st_ino;
        std::string failure;
        {
            std::optional<iqs::test::FileSizeLimit> limit;
            if (kind.fullDisk) limit.emplace(8);
            try {
                saver.save(offered);
                if (kind.fails) failure = "the save succeeded\n";
            } catch (const std::exception& error) {
                if (!kind.fails) failure = std::string("the save failed: ") + error.what() + "\n";
            }
        }
        if (kind.fails) {
            failure += expectThat(iqs::test::folderSnapshot(folder) == before, "the folder changed");
        } else if (failure.empty()) {
            failure += kind.check(folder, file, fresh[i]);
            if (inode != 0) failure += expectThat(statusOf(file).st_ino == inode, "the file is a new one");
        }
        failure += temporaryLeftovers();
        if (!failure.empty()) report += std::string(saver.name) + ": " + failure;
    }
    return report;
}

void PrintTo(const OverwriteCase& kind, std::ostream* out) { *out << kind.name; }

class SaveOverExistingFileTest : public testing::TestWithParam<OverwriteCase> {};

// As an unprivileged user (root writes into any folder): every saver keeps what the case's file relies on, or
// fails without changing anything, and leaves no temporary file.
TEST_P(SaveOverExistingFileTest, KeepsWhatTheFileReliesOn) {
    const std::vector<std::string>& fresh = freshContents();
    const iqs::test::SharedScratch scratch;
    const iqs::test::ChildOutcome outcome =
        iqs::test::runUnprivileged(scratch.path(), [&] { return saveOverEach(GetParam(), fresh); });
    if (outcome.skipped) GTEST_SKIP() << outcome.report;
    EXPECT_EQ(outcome.report, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveOverExistingFileTest, testing::ValuesIn(kOverwriteCases),
                         [](const testing::TestParamInfo<OverwriteCase>& info) { return std::string(info.param.name); });

// A file of another user in a folder open to all (sticky, as /tmp): the new file could not have its owner, and the
// folder lets only the owner replace it; it is written in place and stays the other user's.
TEST(SaveOverOwnedFileTest, AnotherUsersFileInAStickyFolderIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const iqs::test::SharedScratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string sticky = scratch.path() + "/sticky";
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    const std::vector<std::string>& wanted = freshContents();
    std::vector<ino_t> inodes;
    for (const Saver& saver : kSavers) {
        const std::string file = sticky + "/" + saver.name + ".png" + saver.appended;
        writeText(file, "old");
        ::chmod(file.c_str(), 0666);
        inodes.push_back(statusOf(file).st_ino);
    }
    const iqs::test::ChildOutcome outcome = iqs::test::runUnprivileged(scratch.path(), [&] {
        std::string report;
        for (const Saver& saver : kSavers) {
            try {
                saver.save(std::string("sticky/") + saver.name + ".png");
            } catch (const std::exception& error) {
                report += std::string(saver.name) + ": the save failed: " + error.what() + "\n";
            }
        }
        return report + temporaryLeftovers();
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.report;
    EXPECT_EQ(outcome.report, "");
    for (size_t i = 0; i < std::size(kSavers); ++i) {
        const std::string file = sticky + "/" + kSavers[i].name + ".png" + kSavers[i].appended;
        EXPECT_TRUE(savedBytes(file) == wanted[i]) << kSavers[i].name << ": the file does not hold the new content";
        EXPECT_EQ(statusOf(file).st_uid, 0u) << kSavers[i].name;
        EXPECT_EQ(statusOf(file).st_ino, inodes[i]) << kSavers[i].name;
    }
}

// Root replacing another user's file: the new file keeps the old owner, group and permissions.
TEST(SaveOverOwnedFileTest, ReplacedFileKeepsOwnerGroupAndPermissions) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const std::vector<std::string>& fresh = freshContents();
    for (size_t i = 0; i < std::size(kSavers); ++i) {
        const Saver& saver = kSavers[i];
        const std::string file = std::string(saver.name) + ".png" + saver.appended;
        writeText(file, "old");
        ASSERT_EQ(::chown(file.c_str(), iqs::test::kNobody, iqs::test::kNobody), 0);
        ::chmod(file.c_str(), 0640);
        saver.save(std::string(saver.name) + ".png");
        const struct stat status = statusOf(file);
        EXPECT_TRUE(savedBytes(file) == fresh[i]) << saver.name << ": the file does not hold the new content";
        EXPECT_EQ(status.st_uid, iqs::test::kNobody) << saver.name;
        EXPECT_EQ(status.st_gid, iqs::test::kNobody) << saver.name;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << saver.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), std::ssize(kSavers));
}

}  // namespace
