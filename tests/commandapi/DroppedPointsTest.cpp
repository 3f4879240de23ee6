// Points a filter drops, on every road a host reads a cloud by: the C++ cloud, Corvane_GetPointCloud's buffers, the
// object API, the point-cloud files and the text of "SavePointCloud". A point without a measurement has z = -1 (a
// filter leaves its x and y), and every other point is measured.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include <gtest/gtest.h>

#include "ReprocessedPlane.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"
#include "corvane/ObjectApi.h"

namespace {

using iqs::Point3d;

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
T readAt(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

/// A filter that drops points of the demo's scene, with the settings that switch it on alone.
struct DroppingFilter {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
};

const DroppingFilter kFilters[] = {
    // The median step drops a point whose window is mostly unmeasured, and with its erosion the rim of every hole.
    {"Median",
     {{"Processing/Median:Enabled", "on"},
      {"Processing/Median:KernelSize", "3"},
      {"Processing/PostMedianErosion:Enabled", "on"},
      {"Processing/PostMedianErosion:KernelSize", "5"}}},
    {"FOutliers",
     {{"Processing/FOutliers:Enabled", "on"},
      {"Processing/FOutliers:KernelSize", "5"},
      {"Processing/FOutliers:Threshold", "0.05"},
      {"Processing/FOutliers:Substitute", "0"}}},
    {"SOR",
     {{"Processing/SOR:Enabled", "on"},
      {"Processing/SOR:KernelSize", "5"},
      {"Processing/SOR:sigma", "1.0"},
      {"Processing/SOR:smooth", "0"},
      {"Processing/SOR:threshold", "0.0"}}},
};

class DroppedPointsTest : public iqs::test::ReprocessedSphereTest, public ::testing::WithParamInterface<DroppingFilter> {
protected:
    std::vector<Point3d> process() {
        const auto cloud = connection_->Processor()->Process(measurement_->stack, connection_->Settings());
        return recontest::Points(*cloud);
    }

    /// Counts the points of one road that break the rule against the C++ cloud \p cloud: a point is unmeasured on
    /// the road exactly where the cloud's z is -1, and a measured point has the cloud's depth, within the scene.
    struct Road {
        const char* name;
        int mismatches = 0;
        void point(bool unmeasured, double z, const Point3d& cloud) {
            const bool cloudUnmeasured = cloud.z == -1.0f;
            if (unmeasured != cloudUnmeasured) ++mismatches;
            else if (!unmeasured && (z != double(cloud.z) || !(z >= kNearest && z <= kFarthest))) ++mismatches;
        }
    };
};

// With each filter that drops points of the scene, every road marks exactly the cloud's points whose z is -1 (the
// dropped ones among them), and carries every other point's measured depth: a host tells measured points by z
// alone. Roads that carry x and y give a dropped point the x and y it was measured with, a pixel never measured 0.
TEST_P(DroppedPointsTest, EveryRoadMarksUnmeasuredPointsByZAlone) {
    const std::vector<Point3d> unfiltered = process();
    connection_->Settings()->Set("Processing:FilterOrder", GetParam().name);
    for (const auto& [path, value] : GetParam().settings) connection_->Settings()->Set(path, value);
    const std::vector<Point3d> cloud = process();
    ASSERT_EQ(cloud.size(), unfiltered.size());
    int dropped = 0;
    for (size_t i = 0; i < cloud.size(); ++i)
        if (unfiltered[i].z != -1.0f && cloud[i].z == -1.0f) ++dropped;
    ASSERT_GT(dropped, 100) << "the filter drops points of the scene";

    // Corvane_GetPointCloud.
    std::vector<double> xyz(3 * cloud.size());
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, int(24 * cloud.size()), nullptr, 20000), CommandApiResult_Ok);
    Road api{"Corvane_GetPointCloud"};
    int movedXY = 0;
    for (size_t i = 0; i < cloud.size(); ++i) {
        api.point(xyz[3 * i + 2] == -1.0, xyz[3 * i + 2], cloud[i]);
        // x and y as measured before the filter dropped the point; (0, 0) where nothing was measured.
        const Point3d& before = unfiltered[i];
        if (xyz[3 * i] != double(before.x) || xyz[3 * i + 1] != double(before.y)) ++movedXY;
    }

    // The files: PCM and BIN carry the points as they are, ASC writes "NaN" lines, TIF (0, 0, -1).
    const std::shared_ptr<iqs::IPointCloud> kept = connection_->LastPointCloud();
    ASSERT_TRUE(kept);
    kept->Save("cloud.pcm", iqs::PointCloudFormat::PCM);
    kept->Save("cloud.bin", iqs::PointCloudFormat::BIN);
    kept->Save("cloud.asc", iqs::PointCloudFormat::ASC);
    kept->Save("cloud.tif", iqs::PointCloudFormat::TIF);
    Road bin{"BIN"};
    const std::vector<uint8_t> binBytes = fileBytes("cloud.bin");
    ASSERT_EQ(binBytes.size(), 8 + 24 * cloud.size());
    for (size_t i = 0; i < cloud.size(); ++i) {
        const double z = readAt<double>(binBytes, 8 + 24 * i + 16);
        bin.point(z == -1.0, z, cloud[i]);
        const double x = readAt<double>(binBytes, 8 + 24 * i), y = readAt<double>(binBytes, 16 + 24 * i);
        if (x != xyz[3 * i] || y != xyz[3 * i + 1]) ++bin.mismatches;
    }
    // "SavePointCloud" in the default format "XYZ": every point as x, y, z with four decimals, z = -1 included.
    Road table{"SavePointCloud"};
    {
        ASSERT_EQ(iqs::test::writeData(handle_, "SavePointCloud=cloud.txt"), CommandApiResult_Ok);
        std::ifstream in("cloud.txt", std::ios::binary);
        std::string line;
        for (size_t i = 0; i < cloud.size(); ++i) {
            double x = 0, y = 0, z = 0;
            if (!std::getline(in, line) || !(std::istringstream(line) >> x >> y >> z)) {
                ++table.mismatches;
                continue;
            }
            const bool unmeasured = z == -1.0;
            table.point(unmeasured, std::abs(z - double(cloud[i].z)) < 1e-4 ? double(cloud[i].z) : z, cloud[i]);
            if (std::abs(x - xyz[3 * i]) > 1e-4 || std::abs(y - xyz[3 * i + 1]) > 1e-4) ++table.mismatches;
        }
    }
    Road asc{"ASC"};
    {
        std::ifstream in("cloud.asc", std::ios::binary);
        std::string line;
        std::getline(in, line);  // width and height
        for (size_t i = 0; i < cloud.size(); ++i) {
            if (!std::getline(in, line)) {
                ++asc.mismatches;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "NaN") {
                asc.point(true, -1.0, cloud[i]);
                continue;
            }
            std::istringstream fields(line);
            double x = 0, y = 0, z = 0;
            fields >> x >> y >> z;
            // Four decimals: the depth as written.
            asc.point(false, std::abs(z - double(cloud[i].z)) < 1e-4 ? double(cloud[i].z) : z, cloud[i]);
        }
    }
    Road tif{"TIF"};
    {
        TIFF* file = TIFFOpen("cloud.tif", "r");
        ASSERT_NE(file, nullptr);
        // The x, y and z pages; a point without a measurement is (0, 0, -1) there.
        std::vector<float> pages[3];
        for (uint16_t page = 0; page < 3; ++page) {
            ASSERT_EQ(TIFFSetDirectory(file, page), 1);
            pages[page].resize(cloud.size());
            for (uint32_t r = 0; r < uint32_t(kRows); ++r)
                ASSERT_EQ(TIFFReadScanline(file, pages[page].data() + size_t(r) * kColumns, r, 0), 1);
        }
        TIFFClose(file);
        for (size_t i = 0; i < cloud.size(); ++i) {
            const float z = pages[2][i];
            tif.point(z == -1.0f, z, cloud[i]);
            const bool measured = z != -1.0f;
            if (pages[0][i] != (measured ? cloud[i].x : 0.0f) || pages[1][i] != (measured ? cloud[i].y : 0.0f))
                ++tif.mismatches;
        }
    }

    // The object API reads the PCM file back. Its valid-point count is the file's points whose z is not -1; the
    // processed cloud keeps the triangulation's, the dropped points included.
    void* loaded = nullptr;
    ASSERT_EQ(CreatePointCloud(&loaded), -1);
    ASSERT_EQ(PointCloudLoad(loaded, "cloud.pcm", 0), -1);
    long long measured = 0;
    for (const Point3d& p : cloud) measured += p.z != -1.0f ? 1 : 0;
    PointCloudParams params{};
    unsigned paramsSize = sizeof params;
    ASSERT_EQ(PointCloudGetParams(loaded, &params, &paramsSize), -1);
    EXPECT_EQ(params.validPointCount, measured);
    EXPECT_EQ(kept->GetNumberOfValidPoints(), measured + dropped);
    Road objectApi{"object API"};
    for (size_t i = 0; i < cloud.size(); ++i) {
        double point[3] = {0, 0, 0};
        ASSERT_EQ(PointCloudGetPoint(loaded, int64_t(i), point), -1);
        objectApi.point(point[2] == -1.0, point[2], cloud[i]);
        if (point[0] != xyz[3 * i] || point[1] != xyz[3 * i + 1]) ++objectApi.mismatches;
    }
    EXPECT_EQ(PointCloudDestroy(loaded), -1);

    for (const Road& road : {api, bin, table, asc, tif, objectApi}) EXPECT_EQ(road.mismatches, 0) << road.name;
    EXPECT_EQ(movedXY, 0);
}

INSTANTIATE_TEST_SUITE_P(Filters, DroppedPointsTest, ::testing::ValuesIn(kFilters),
                         [](const ::testing::TestParamInfo<DroppingFilter>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
