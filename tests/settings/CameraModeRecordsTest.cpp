// One sensor's camera records per mode over the built-in records of its camera model.
#include "devices/CameraModeRecords.h"

#include <string>

#include <gtest/gtest.h>

#include "devices/DeviceModeHelper.h"
#include "support/ErrorOf.h"

namespace {

using iqs::CameraModeRecords;
using iqs::CameraSettings;
using iqs::DeviceModeHelper;

TEST(CameraModeRecordsTest, StoredRecordsServeEveryCamera) {
    // A new set reports SetExternally false until a record is stored.
    CameraModeRecords records;
    EXPECT_FALSE(records.SetExternally());
    CameraSettings record;
    record.width = 100;
    record.height = 50;
    record.stackimages = 7;
    record.sdkmode = "mode_2";
    // Storing a record marks the set as external, and Get then returns that record whatever camera
    // is named.
    records.Set("Mode1", record);
    EXPECT_TRUE(records.SetExternally());
    EXPECT_EQ(records.Get("Mode1", "unknown camera"), record);
    record.stackimages = 8;
    // Setting the same mode again replaces the stored record.
    records.Set("Mode1", record);
    EXPECT_EQ(records.Get("Mode1", "").stackimages, 8);

    // After SetLoaded(true), SetExternally reads false and Get ignores the stored record, so a
    // mode outside the camera's built-in table is refused.
    records.SetLoaded(true);
    EXPECT_FALSE(records.SetExternally());
    EXPECT_EQ(iqs::test::genericErrorOf([&] { records.Get("Mode1", "Oryx ORX-10G-51S5M"); }),
              "Mode \"Mode1\" is not supported");
    // Setting loaded back to false serves the stored record again.
    records.SetLoaded(false);
    EXPECT_EQ(records.Get("Mode1", "Oryx ORX-10G-51S5M").stackimages, 8);
}

// A mode missing from the stored records takes the built-in row instead of an all-zero record.
TEST(CameraModeRecordsTest, MissingModeFallsBackToTheBuiltInRow) {
    CameraModeRecords records;
    CameraSettings record;
    record.stackimages = 7;
    records.Set("Mode1", record);
    // Regular_28 was never stored, so Get returns the named camera model's row from
    // DeviceModeHelper's built-in table.
    const auto fallback = records.Get("Regular_28", "Oryx ORX-10G-51S5M");
    EXPECT_EQ(fallback, DeviceModeHelper::CAM_SETTINGS.at(DeviceModeHelper::ORX_10G_51S5M).at("Regular_28"));
    EXPECT_EQ(fallback.stackimages, 28);
    // A camera with no built-in table, or a mode missing from the camera's table, is refused.
    EXPECT_EQ(iqs::test::genericErrorOf([&] { records.Get("Regular_28", "no such camera"); }),
              "Mode \"Regular_28\" is not supported");
    EXPECT_EQ(iqs::test::genericErrorOf([&] { records.Get("Regular16", "Oryx ORX-10G-51S5M"); }),
              "Mode \"Regular16\" is not supported");
    // Nothing was added for the missing modes.
    EXPECT_EQ(iqs::test::genericErrorOf([&] { records.Get("Regular16", "no such camera"); }),
              "Mode \"Regular16\" is not supported");
}

TEST(CameraModeRecordsTest, EmptyStoredRecordsStillFallBack) {
    CameraModeRecords records;
    // SetLoaded(false) alone marks the set as external; with nothing stored, Get still answers
    // from the built-in table.
    records.SetLoaded(false);
    EXPECT_TRUE(records.SetExternally());
    EXPECT_EQ(records.Get("Regular", "Blackfly S BFS-PGE-50S5M").framerate, 16);
}

// Two sensors' records are apart: storing one mode's record changes nothing the other answers.
TEST(CameraModeRecordsTest, RecordsOfTwoSensorsAreApart) {
    CameraModeRecords first;
    CameraModeRecords second;
    CameraSettings small;
    small.width = 64;
    small.height = 48;
    small.stackimages = 28;
    first.Set("Regular_28", small);
    // first answers with its stored record, while second, with nothing stored, answers from the
    // built-in row.
    EXPECT_EQ(first.Get("Regular_28", "Oryx ORX-10G-51S5M").width, 64);
    EXPECT_FALSE(second.SetExternally());
    EXPECT_EQ(second.Get("Regular_28", "Oryx ORX-10G-51S5M").width, 2448);
    CameraSettings large = small;
    large.width = 2448;
    second.Set("Regular_28", large);
    // second's later Set does not reach first.
    EXPECT_EQ(first.Get("Regular_28", "Oryx ORX-10G-51S5M").width, 64);
}

}  // namespace
