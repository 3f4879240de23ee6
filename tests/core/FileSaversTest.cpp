// Every saver of the library offered a FIFO, a directory, a link to /dev/zero, an unwritable place and a file it may
// not make that large: each fails within a second and leaves the destination and its folder as they were.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
