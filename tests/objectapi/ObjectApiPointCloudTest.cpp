// Point-cloud exports: parameters, points, maps, files and the rigid transformation.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "core/PointCloudImpl.h"

namespace {

using objapitest::lastError;

// Builds small clouds with known points for the point-cloud export tests and reads single points
// through the API.
class ObjectApiPointCloudTest : public objapitest::ObjectApiTest {
protected:
    /// A registered 4 x 3 cloud read from a PCM file: point i is (i, 2i, 100 + i), except point 5, which is invalid.
    void* smallCloud() {
        // The cloud is 4 wide and 3 high, and the 12 points below fill it in row order.
        iqs::PointCloudImpl cloud(4, 3);
        for (int i = 0; i < 12; ++i)
            cloud.PushPoint(i == 5 ? iqs::kInvalidPoint : iqs::Point3d{float(i), float(2 * i), float(100 + i), 0}, i);
        // The valid count is set directly to 11, the 12 points minus the invalid one, and comes
        // back as validPointCount.
        cloud.SetNumberOfValidPoints(11);
        cloud.Save("small.pcm", iqs::PointCloudFormat::PCM);
        void* handle = make(CreatePointCloud);
        EXPECT_EQ(PointCloudLoad(handle, "small.pcm", 0), -1) << lastError();
        return handle;
    }
    static std::vector<double> point(void* cloud, int64_t index) {
        // The 99 prefill shows whether the call wrote all three coordinates.
        std::vector<double> xyz(3, 99.0);
        EXPECT_EQ(PointCloudGetPoint(cloud, index, xyz.data()), -1) << lastError();
        return xyz;
    }
};

TEST_F(ObjectApiPointCloudTest, NewCloudIsEmptyAndHasNoMaps) {
    void* cloud = make(CreatePointCloud);
    PointCloudParams params;
    std::memset(&params, 0xAB, sizeof params);
    unsigned size = 24;
    ASSERT_EQ(PointCloudGetParams(cloud, &params, &size), -1);
    // A 24-byte capacity is more than enough, and the call answers 16, the record's size.
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(params.width, 0u);
    EXPECT_EQ(params.height, 0u);
    EXPECT_EQ(params.validPointCount, 0);
    void* map = nullptr;
    // With width and height 0 the Z map is refused with code 3. The texture fails differently
    // below, with 101.
    EXPECT_EQ(PointCloudGetZMap(cloud, &map), 3);
    EXPECT_EQ(lastError(), "Invalid point cloud dimmentions");
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(PointCloudGetTexture(cloud, &map), 101);
    EXPECT_EQ(lastError(), "Core returned NULL pointer");
}

TEST_F(ObjectApiPointCloudTest, ParamsRecordBelowSixteenBytesIsRefused) {
    void* cloud = smallCloud();
    PointCloudParams params{};
    unsigned size = 15;
    // 15 is one below the 16-byte record, so the call answers 103 and leaves size unchanged.
    EXPECT_EQ(PointCloudGetParams(cloud, &params, &size), 103);
    EXPECT_EQ(size, 15u);
    size = 16;
    ASSERT_EQ(PointCloudGetParams(cloud, &params, &size), -1);
    EXPECT_EQ(params.width, 4u);
    EXPECT_EQ(params.height, 3u);
    EXPECT_EQ(params.validPointCount, 11);
}

TEST_F(ObjectApiPointCloudTest, PointsAndTheWholeArray) {
    void* cloud = smallCloud();
    EXPECT_EQ(point(cloud, 7), (std::vector<double>{7.0, 14.0, 107.0}));
    // The invalid point reads back as (0, 0, -1) through the API.
    EXPECT_EQ(point(cloud, 5), (std::vector<double>{0.0, 0.0, -1.0}));
    double xyz[3];
    // Valid indices run from 0 to 11, so both -1 and 12 answer 3.
    EXPECT_EQ(PointCloudGetPoint(cloud, -1, xyz), 3);
    EXPECT_EQ(PointCloudGetPoint(cloud, 12, xyz), 3);
    // Each point is four floats. Record 11 starts at 44, where x is 11 and z is 111.
    std::vector<float> records(12 * 4);
    ASSERT_EQ(PointCloudGetDataBufferCopy(cloud, records.data()), -1);
    EXPECT_EQ(records[4 * 11 + 0], 11.0f);
    EXPECT_EQ(records[4 * 11 + 2], 111.0f);
}

TEST_F(ObjectApiPointCloudTest, AffineTransformMovesValidPointsOnly) {
    void* cloud = smallCloud();
    const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const float shift[3] = {1, 2, 3};
    ASSERT_EQ(PointCloudAffineTransform(cloud, identity, shift), -1);
    // The shift (1, 2, 3) moves point 7 from (7, 14, 107) to (8, 16, 110), while invalid point 5
    // stays at (0, 0, -1).
    EXPECT_EQ(point(cloud, 7), (std::vector<double>{8.0, 16.0, 110.0}));
    EXPECT_EQ(point(cloud, 5), (std::vector<double>{0.0, 0.0, -1.0}));
    const float swapXY[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
    const float none[3] = {0, 0, 0};
    ASSERT_EQ(PointCloudAffineTransform(cloud, swapXY, none), -1);
    // Swapping the first two rows exchanges x and y of the already shifted point, so (8, 16, 110)
    // becomes (16, 8, 110). The transforms build on each other.
    EXPECT_EQ(point(cloud, 7), (std::vector<double>{16.0, 8.0, 110.0}));
}

TEST_F(ObjectApiPointCloudTest, SaveAndLoadInTheReadableFormats) {
    void* cloud = smallCloud();
    for (int format : {0, 2, 7}) {
        const std::string path = "copy." + std::to_string(format);
        ASSERT_EQ(PointCloudSave(cloud, path.c_str(), format), -1) << format << ": " << lastError();
        void* reread = make(CreatePointCloud);
        ASSERT_EQ(PointCloudLoad(reread, path.c_str(), format), -1) << format << ": " << lastError();
        const auto xyz = point(reread, 7);
        // NEAR rather than EQ leaves room for formats whose round trip is not exact.
        EXPECT_NEAR(xyz[2], 107.0, 1e-4) << format;
    }
    // TIF is written but not read: the load reads nothing.
    ASSERT_EQ(PointCloudSave(cloud, "copy.tif", 1), -1) << lastError();
    void* empty = make(CreatePointCloud);
    // The load reports success on the TIF, yet the width below is still 0.
    EXPECT_EQ(PointCloudLoad(empty, "copy.tif", 1), -1);
    PointCloudParams params{};
    unsigned size = 16;
    ASSERT_EQ(PointCloudGetParams(empty, &params, &size), -1);
    EXPECT_EQ(params.width, 0u);
    EXPECT_EQ(PointCloudLoad(empty, "missing.pcm", 0), 3);
    // A folder that does not exist fails the save with 3, as a missing file fails the load.
    EXPECT_EQ(PointCloudSave(cloud, "no/such/folder/cloud.pcm", 0), 3);
}

TEST_F(ObjectApiPointCloudTest, CoordinateMapsAreNewFramesOfTheCloudsSize) {
    void* cloud = smallCloud();
    void* maps[3] = {};
    ASSERT_EQ(PointCloudGetXMap(cloud, &maps[0]), -1) << lastError();
    ASSERT_EQ(PointCloudGetYMap(cloud, &maps[1]), -1);
    ASSERT_EQ(PointCloudGetZMap(cloud, &maps[2]), -1);
    for (void* map : maps) {
        FrameParams params{};
        uint32_t size = 32;
        ASSERT_EQ(FrameGetParams(map, &params, &size), -1);
        EXPECT_EQ(params.width, 4u);
        EXPECT_EQ(params.height, 3u);
        // Each coordinate map comes back as a 16-bit frame of the cloud's 4 x 3 size.
        EXPECT_EQ(params.bitsPerPixel, 16u);
    }
    EXPECT_NE(maps[0], maps[1]);
}

}  // namespace
