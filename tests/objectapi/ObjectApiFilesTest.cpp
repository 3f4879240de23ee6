// Every path-taking export offered a FIFO, a directory, a link to /dev/zero, an unwritable place and an oversized
// file: each answers its result without blocking (never holding the API lock for ever) and changes neither the object
// nor the files. Also "volume.xml" in the same forms, empty clouds and the one result of a failed frame save.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "core/PointCloudImpl.h"
#include "corvane/ObjectApi.h"
#include "support/NonRegularFile.h"

namespace {

namespace fs = std::filesystem;
using iqs::test::SpecialPath;
using objapitest::lastError;

/// The objects every export works on: settings, a stack of two 2 x 3 frames, one of its (camera) frames, a matrix
/// frame and a 3 x 2 cloud.
struct Handles {
    void* settings = nullptr;
    void* stack = nullptr;
    // The camera frame is frame 0 taken from the loaded stack, while frame is loaded on its own
    // from the PNG.
    void* cameraFrame = nullptr;
    void* frame = nullptr;
    void* cloud = nullptr;
};

/// A text that changes when any of the objects does (the matrix frame left out without \p withFrame).
std::string fingerprint(const Handles& h, bool withFrame = true) {
    std::string text;
    char* value = nullptr;
    // The mode is appended only when the lookup succeeds, and the returned string is released with
    // std::free.
    if (SettingsGet(h.settings, "StackAcquisition:Mode", &value) == -1) {
        text += value;
        std::free(value);
    }
    ImageStackParams stack{};
    uint32_t stackSize = sizeof stack;
    // The results of these queries are ignored: a failed query leaves the zero-initialised record,
    // which still goes into the text.
    ImageStackGetParams(h.stack, &stack, &stackSize);
    FrameParams frame{};
    uint32_t frameSize = sizeof frame;
    FrameGetParams(h.frame, &frame, &frameSize);
    PointCloudParams cloud{};
    unsigned cloudSize = sizeof cloud;
    PointCloudGetParams(h.cloud, &cloud, &cloudSize);
    double xyz[3] = {};
    // Point 4 is the one pushed in SetUp with z 450, so a loaded cloud gives "450.000000" here
    // through std::to_string.
    PointCloudGetPoint(h.cloud, 4, xyz);
    text += " " + std::to_string(stack.width) + "x" + std::to_string(stack.height) + "x" + std::to_string(stack.frameCount);
    // Leaving the matrix frame out lets a failed FrameLoad, which empties that frame, still match
    // the other objects.
    if (withFrame) text += " " + std::to_string(frame.width) + "x" + std::to_string(frame.height);
    text += " " + std::to_string(cloud.width) + "x" + std::to_string(cloud.height) + " " + std::to_string(xyz[2]);
    return text;
}

class ObjectApiFilesFixture : public objapitest::ObjectApiTest {
protected:
    iqs::test::OwnFolder folder_;

    void SetUp() override {
        ObjectApiTest::SetUp();
        {
            // A 16-byte header followed by 12 pixel bytes 0, 10, …, 110, which ImageStackLoad must
            // accept for SetUp to pass.
            std::vector<uint8_t> stack = {2, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 11, 0, 0, 0};
            for (uint8_t i = 0; i < 12; ++i) stack.push_back(i * 10);
            std::FILE* out = std::fopen("in.stack", "wb");
            std::fwrite(stack.data(), 1, stack.size(), out);
            std::fclose(out);
        }
        iqs::PointCloudImpl cloud(3, 2);
        // The point goes in at index 4, the index fingerprint reads back.
        cloud.PushPoint({1.0f, 2.0f, 450.0f, 0}, 4);
        cloud.Save("in.pcm", iqs::PointCloudFormat::PCM);
        cv::Mat image(3, 2, CV_8UC1, cv::Scalar(7));
        // A 3-row, 2-column single-channel image filled with 7, loaded into the matrix frame
        // below.
        ASSERT_TRUE(cv::imwrite("in.png", image));

        h_.settings = make(CreateSensorSettings);
        h_.stack = make(CreateImageStack);
        // An ASSERT failure here returns only from SetUp, and GoogleTest then skips the test body.
        ASSERT_EQ(ImageStackLoad(h_.stack, "in.stack"), -1) << lastError();
        ASSERT_EQ(ImageStackFrame(h_.stack, 0, &h_.cameraFrame), -1) << lastError();
        h_.frame = make(CreateFrame);
        ASSERT_EQ(FrameLoad(h_.frame, "in.png"), -1) << lastError();
        h_.cloud = make(CreatePointCloud);
        ASSERT_EQ(PointCloudLoad(h_.cloud, "in.pcm", 0), -1) << lastError();
    }

    Handles h_;
};

/// One path-taking export: how it is called, and its result for each kind of path (nothing: does not apply).
struct Entry {
    const char* name;
    const char* extension;
    bool save;
    std::function<int(const Handles&, const char*)> call;
    // An empty optional means that path kind produces no test row for this entry.
    std::optional<int> fifo, directory, devZero, unwritable, oversized;
    bool emptiesFrame = false;  // a matrix frame is left without pixels by a failed load, as documented
};

constexpr int kFileFailure = 3;  // Generic
constexpr int kCannotOpenSensorParameters = 0;
constexpr int kInvalidFileStructure = 1;
// 4 << 30 is 4294967296 bytes (4 GiB), more than a signed 32-bit size can count.
constexpr uint64_t kHuge = uint64_t{4} << 30;

// Every save maps each path kind to the generic result 3. SettingsLoadPath answers 0 for an
// unwritable place and 1 for every other kind. Only FrameLoad sets emptiesFrame.
const Entry kEntries[] = {
    {"SettingsSave", ".xml", true, [](const Handles& h, const char* p) { return SettingsSave(h.settings, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"ImageStackSave", ".stack", true, [](const Handles& h, const char* p) { return ImageStackSave(h.stack, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudSavePcm", ".pcm", true, [](const Handles& h, const char* p) { return PointCloudSave(h.cloud, p, 0); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudSaveTif", ".tif", true, [](const Handles& h, const char* p) { return PointCloudSave(h.cloud, p, 1); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudSaveAsc", ".asc", true, [](const Handles& h, const char* p) { return PointCloudSave(h.cloud, p, 2); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudSaveBin", ".bin", true, [](const Handles& h, const char* p) { return PointCloudSave(h.cloud, p, 7); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"FrameSaveMatrix", ".png", true, [](const Handles& h, const char* p) { return FrameSave(h.frame, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    // A camera frame's save failure is a file failure too, not the camera's communication error.
    {"FrameSaveCamera", ".png", true, [](const Handles& h, const char* p) { return FrameSave(h.cameraFrame, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    // Loads: settings that cannot be read are the settings' own error; a file of zeros is no file of the format.
    {"SettingsLoadPath", ".xml", false, [](const Handles& h, const char* p) { return SettingsLoadPath(h.settings, p); },
     kInvalidFileStructure, kInvalidFileStructure, kInvalidFileStructure, kCannotOpenSensorParameters,
     kInvalidFileStructure},
    {"ImageStackLoad", ".stack", false, [](const Handles& h, const char* p) { return ImageStackLoad(h.stack, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudLoadPcm", ".pcm", false, [](const Handles& h, const char* p) { return PointCloudLoad(h.cloud, p, 0); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudLoadAsc", ".asc", false, [](const Handles& h, const char* p) { return PointCloudLoad(h.cloud, p, 2); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"PointCloudLoadBin", ".bin", false, [](const Handles& h, const char* p) { return PointCloudLoad(h.cloud, p, 7); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure},
    {"FrameLoad", ".png", false, [](const Handles& h, const char* p) { return FrameLoad(h.frame, p); },
     kFileFailure, kFileFailure, kFileFailure, kFileFailure, kFileFailure, true},
};

using Row = iqs::test::SpecialPathRow<Entry>;

class ObjectApiFilesTest : public ObjectApiFilesFixture, public testing::WithParamInterface<Row> {};

TEST_P(ObjectApiFilesTest, AnswersWithoutBlockingAndChangesNothing) {
    const Entry& entry = *GetParam().entry;
    const SpecialPath kind = GetParam().kind;
    const std::string file = std::string("target") + entry.extension;
    std::string offered = file;
    std::optional<iqs::test::FileSizeLimit> limit;
    // For a save, the oversized case is a small existing "old" file plus a size limit, not a 4 GiB
    // file, so the save runs into the limit while writing.
    if (entry.save && kind == SpecialPath::Oversized) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        std::fputs("old", out);
        std::fclose(out);
    } else {
        iqs::test::makeSpecialPath(kind, file, kHuge);
        // For the unwritable kind the export is handed a different path, built from the made file,
        // instead of the file itself.
        if (kind == SpecialPath::Unwritable) offered = iqs::test::unwritablePath(file);
    }
    // Both snapshots are taken after the path is prepared, so only changes made by the export are
    // compared.
    const auto filesBefore = iqs::test::folderSnapshot();
    const std::string before = fingerprint(h_, !entry.emptiesFrame);
    // The limit is set just before the call and reset right after it, so preparing and checking
    // are not subject to it.
    if (entry.save && kind == SpecialPath::Oversized) limit.emplace(8);
    // The export runs through callWithin, so an export that blocks on the FIFO or /dev/zero ends
    // the test instead of hanging it.
    const int result = iqs::test::callWithin<int>([&] { return entry.call(h_, offered.c_str()); }, {file});
    limit.reset();
    EXPECT_EQ(result, GetParam().expected) << lastError();
    // No file may be created, removed or altered; for example, the oversized target must still
    // hold "old".
    EXPECT_EQ(iqs::test::folderSnapshot(), filesBefore);
    EXPECT_EQ(fingerprint(h_, !entry.emptiesFrame), before);
    // For FrameLoad the emptied frame is checked separately, since fingerprint left it out: it
    // must still answer its parameters, with width 0.
    if (entry.emptiesFrame) {
        FrameParams frame{};
        uint32_t size = sizeof frame;
        ASSERT_EQ(FrameGetParams(h_.frame, &frame, &size), -1);
        EXPECT_EQ(frame.width, 0u);
    }
}

// One row per entry and path kind that has an expected result, named for example "SettingsSave_"
// followed by the kind's name.
INSTANTIATE_TEST_SUITE_P(Paths, ObjectApiFilesTest, testing::ValuesIn(iqs::test::specialPathRows(kEntries)),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.entry->name) + "_" +
                                    iqs::test::specialPathName(info.param.kind);
                         });

class MeasuringVolumeFileTest : public ObjectApiFilesFixture, public testing::WithParamInterface<SpecialPath> {};

TEST_P(MeasuringVolumeFileTest, IsIgnoredWithoutBlocking) {
    void* database = nullptr;
    // The box read before volume.xml exists is the reference the later reading must match byte for
    // byte.
    ASSERT_EQ(SettingsSensorDatabase(h_.settings, &database), -1);
    MeasuringRange box{};
    ASSERT_EQ(SensorDBGetMeasuringRange(database, &box), -1);
    const std::string made = iqs::test::makeSpecialPath(GetParam(), "volume.xml", kHuge);
    // Prefilling the range with 9s shows that the export overwrites it with the same box, whatever
    // form volume.xml takes.
    MeasuringRange range{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(iqs::test::callWithin<int>([&] { return SensorDBGetMeasuringRange(database, &range); }, {made}), -1);
    EXPECT_EQ(std::memcmp(&range, &box, sizeof box), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, MeasuringVolumeFileTest,
                         testing::Values(SpecialPath::Fifo, SpecialPath::Directory, SpecialPath::DevZeroLink,
                                         SpecialPath::Oversized),
                         [](const testing::TestParamInfo<SpecialPath>& info) {
                             return iqs::test::specialPathName(info.param);
                         });

class EmptyCloudSaveTest : public objapitest::ObjectApiTest, public testing::WithParamInterface<int> {
protected:
    iqs::test::OwnFolder folder_;
};

// A freshly made cloud has no points. Each format number is refused with 3, and the folder stays
// empty, with no partial file left behind.
TEST_P(EmptyCloudSaveTest, IsRefusedWithoutAFile) {
    void* cloud = make(CreatePointCloud);
    EXPECT_EQ(PointCloudSave(cloud, "empty.cloud", GetParam()), kFileFailure);
    EXPECT_FALSE(fs::exists("empty.cloud"));
    EXPECT_TRUE(fs::is_empty("."));
}

// Range(0, 9) gives format numbers 0 through 8, including some that no entry above uses.
INSTANTIATE_TEST_SUITE_P(Formats, EmptyCloudSaveTest, testing::Range(0, 9));

}  // namespace
