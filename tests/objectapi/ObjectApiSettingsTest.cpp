// Settings and sensor-database exports: text buffers, files, the settings' own database, the measuring range.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "corvane/ISensorDB.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/OfflineMeasurement.h"
#include "sim/Scene.h"
#include "sim/SimSensor.h"

namespace {

using objapitest::lastError;

// Test cases in this fixture create their objects with make() and rely on the base fixture's
// Terminate calls to reset the API around each case; -1 is the success code every export here is
// expected to return.
class ObjectApiSettingsTest : public objapitest::ObjectApiTest {
protected:
    /// The text of \p path, through SettingsGet; the buffer is freed here.
    static std::string get(void* settings, const char* path) {
        char* value = nullptr;
        EXPECT_EQ(SettingsGet(settings, path, &value), -1) << lastError();
        // If SettingsGet left the pointer null, the sentinel makes the caller's comparison fail
        // with a readable value instead of building a std::string from a null pointer.
        if (value == nullptr) return "<none>";
        std::string text(value);
        // The API hands ownership of the buffer to the caller, who releases it with std::free.
        std::free(value);
        return text;
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next call reads it.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(ObjectApiSettingsTest, GetHandsOutACallerOwnedCopy) {
    void* settings = make(CreateSensorSettings);
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "12.5"), -1) << lastError();
    EXPECT_EQ(get(settings, "Test:GenParam"), "12.5");
    // An empty value still comes back as a non-null buffer, which tells an empty setting apart
    // from a missing one (a missing one leaves the pointer null).
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", ""), -1);
    char* value = nullptr;
    ASSERT_EQ(SettingsGet(settings, "Test:GenParam", &value), -1);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value[0], '\0');  // a one-byte buffer
    std::free(value);
}

TEST_F(ObjectApiSettingsTest, MissingSettingsFailWithTheirKindAndAllocateNothing) {
    void* settings = make(CreateSensorSettings);
    char* value = nullptr;
    // 17 is returned for an unknown path by both Get and Set, and the out pointer is left
    // untouched, so nothing needs freeing.
    EXPECT_EQ(SettingsGet(settings, "NoSuchSection:NoSuchSetting", &value), 17);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(SettingsSet(settings, "NoSuchSection:NoSuchSetting", "1"), 17);
    // The user tree only: a factory setting is not found.
    EXPECT_EQ(SettingsGetUserSetting(settings, "factory:calib", "calibration_id", &value), 17);
    EXPECT_EQ(value, nullptr);
    // The user-tree lookup takes the section path and the element name as separate arguments; a
    // freshly created settings object already holds a non-empty current exposure time.
    ASSERT_EQ(SettingsGetUserSetting(settings, "settings:exposuretime", "current", &value), -1) << lastError();
    ASSERT_NE(value, nullptr);
    EXPECT_NE(std::string(value), "");
    std::free(value);
}

TEST_F(ObjectApiSettingsTest, SaveLoadCopyAndDefaults) {
    void* settings = make(CreateSensorSettings);
    // The default mode is captured first so that the final check shows that loading the saved file
    // leaves this untouched setting at its default.
    const std::string defaultMode = get(settings, "StackAcquisition:Mode");
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "77"), -1);
    ASSERT_EQ(SettingsSave(settings, "saved.xml"), -1) << lastError();
    void* copy = nullptr;
    // The copy is a separate object: the later checks show that resetting the original does not
    // change it.
    ASSERT_EQ(SettingsCopy(settings, &copy), -1);
    EXPECT_NE(copy, settings);
    EXPECT_EQ(get(copy, "Test:GenParam"), "77");
    ASSERT_EQ(SettingsSetDefaults(settings), -1);
    EXPECT_NE(get(settings, "Test:GenParam"), "77");
    EXPECT_EQ(get(copy, "Test:GenParam"), "77");  // independent
    ASSERT_EQ(SettingsLoadPath(settings, "saved.xml"), -1) << lastError();
    EXPECT_EQ(get(settings, "Test:GenParam"), "77");
    // The saved file was written while the mode still had its default, so loading it must restore
    // that value too.
    EXPECT_EQ(get(settings, "StackAcquisition:Mode"), defaultMode);
    ASSERT_EQ(SettingsDestroy(copy), -1);
}

TEST_F(ObjectApiSettingsTest, LoadReadsSensorSettingsXmlFromTheWorkingDirectory) {
    void* settings = make(CreateSensorSettings);
    // With no SensorSettings.xml in the working directory, the load fails with code 0, and the
    // error text names the sensor-parameters file.
    EXPECT_EQ(SettingsLoad(settings), 0);
    EXPECT_EQ(lastError(), "Cannot open sensor parameters XML");
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "5"), -1);
    // Saving under the exact name that SettingsLoad reads makes the next load pick up the value 5
    // over the later value 6.
    ASSERT_EQ(SettingsSave(settings, "SensorSettings.xml"), -1);
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "6"), -1);
    ASSERT_EQ(SettingsLoad(settings), -1) << lastError();
    EXPECT_EQ(get(settings, "Test:GenParam"), "5");
    write("broken.xml", "<SensorSettings><unclosed>");
    // A file that opens but does not parse gives 1, distinct from the 0 for a file that cannot be
    // opened.
    EXPECT_EQ(SettingsLoadPath(settings, "broken.xml"), 1);
}

TEST_F(ObjectApiSettingsTest, SaveToAnUnwritablePathIsReported) {
    void* settings = make(CreateSensorSettings);
    // The error text repeats the path exactly as it was passed in.
    EXPECT_EQ(SettingsSave(settings, "no/such/folder/settings.xml"), 3);
    EXPECT_EQ(lastError(), "Cannot write the settings file no/such/folder/settings.xml");
}

TEST_F(ObjectApiSettingsTest, SensorDatabaseIsTheSettingsOwnWithOneHandle) {
    void* settings = make(CreateSensorSettings);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &first), -1);
    ASSERT_EQ(SettingsSensorDatabase(settings, &second), -1);
    // Repeated requests return one shared handle rather than a new object each time.
    EXPECT_EQ(first, second);
    // DestroyObject reports success on the database handle, yet the checks that follow show the
    // same pointer still in use and handed out again.
    ASSERT_EQ(DestroyObject(first), -1);
    EXPECT_EQ(SensorDBLoad(first), 102);
    void* third = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &third), -1);
    EXPECT_EQ(third, first);  // the settings still own it
}

TEST_F(ObjectApiSettingsTest, DatabaseLoadFailuresAreReported) {
    void* settings = make(CreateSensorSettings);
    void* database = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &database), -1);
    // A settings object's fresh database has nothing to load by default, and a missing path gives
    // the same 13, whereas an existing file with content that is not a database gives 3.
    EXPECT_EQ(SensorDBLoad(database), 13);
    EXPECT_EQ(lastError(), "Cannot find sensor database");
    EXPECT_EQ(SensorDBLoadPath(database, "missing.sdb"), 13);
    write("garbage.sdb", std::string(64, 'x'));
    EXPECT_EQ(SensorDBLoadPath(database, "garbage.sdb"), 3);
    // rfind with position 0 succeeds only when the text starts with the prefix, so this checks the
    // start of the message.
    EXPECT_EQ(lastError().rfind("Sensor database refused", 0), 0u) << lastError();
}

/// A sensor database written by the simulation, loaded through the API, and its measuring range.
class ObjectApiMeasuringRangeTest : public ObjectApiSettingsTest {
protected:
    // The base SetUp runs Terminate first, so the database file is written into an API that has
    // just been reset.
    void SetUp() override {
        ObjectApiSettingsTest::SetUp();
        const auto sensor = sim::SimSensor::small(64, 48);
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = "sensor.sdb";
        options.renderThreads = 1;
        // MakeOfflineMeasurement writes sensor.sdb at options.databasePath; the returned stack
        // only confirms that the measurement was built.
        const auto measurement = corvane_sim::MakeOfflineMeasurement(sensor, sim::Scene::plane(450.0), options);
        // The box as settings that load the file the same way (their own settings kept, no checksum) see it.
        iqs::SensorSettingsImpl reference;
        reference.SensorDatabase()->setCheckCRC(false);
        ASSERT_EQ(reference.SensorDatabase()->Load("sensor.sdb", false), 0);
        // min_ and max_ become the reference that the API's measuring range is compared against
        // when no volume.xml overrides it.
        reference.SensorDatabase()->BoudingBox(min_, max_);
        ASSERT_NE(measurement.stack, nullptr);
        settings_ = make(CreateSensorSettings);
        ASSERT_EQ(SettingsSensorDatabase(settings_, &database_), -1);
        // The file is loaded through the API into the database owned by settings_, which is the
        // database range() queries.
        ASSERT_EQ(SensorDBLoadPath(database_, "sensor.sdb"), -1) << lastError();
    }
    MeasuringRange range() {
        // Every field is seeded with 1, so the all-zero results in the later cases can only come
        // from the API writing them.
        MeasuringRange r{1, 1, 1, 1, 1, 1};
        EXPECT_EQ(SensorDBGetMeasuringRange(database_, &r), -1) << lastError();
        return r;
    }
    iqs::Point3d min_{}, max_{};
    void* settings_ = nullptr;
    void* database_ = nullptr;
};

TEST_F(ObjectApiMeasuringRangeTest, WithoutVolumeFileTheDatabaseBoxIsUsed) {
    // A non-degenerate box keeps the field-by-field equalities below from passing trivially.
    ASSERT_LT(min_.z, max_.z);
    const MeasuringRange r = range();
    EXPECT_EQ(r.minX, double(min_.x));
    EXPECT_EQ(r.maxX, double(max_.x));
    EXPECT_EQ(r.minY, double(min_.y));
    EXPECT_EQ(r.maxY, double(max_.y));
    EXPECT_EQ(r.minZ, double(min_.z));
    EXPECT_EQ(r.maxZ, double(max_.z));
}

TEST_F(ObjectApiMeasuringRangeTest, VolumeFileOverridesAndMissingElementsBecomeZero) {
    // Traced through the parse: " 11" reads as 11, "13abc" reads as its leading 13, and the absent
    // max_z becomes 0.
    write("volume.xml", "<?xml version=\"1.0\"?><cube><min_x>-10.5</min_x><max_x> 11</max_x><min_y>-12</min_y>"
                        "<max_y>13abc</max_y><min_z>400</min_z></cube>");
    const MeasuringRange r = range();
    EXPECT_EQ(r.minX, -10.5);
    EXPECT_EQ(r.maxX, 11.0);
    EXPECT_EQ(r.minY, -12.0);
    EXPECT_EQ(r.maxY, 13.0);
    EXPECT_EQ(r.minZ, 400.0);
    EXPECT_EQ(r.maxZ, 0.0);
}

TEST_F(ObjectApiMeasuringRangeTest, VolumeFileWithoutCubeGivesZeros) {
    // The root must be cube: with another root even the present min_x is ignored, and all six
    // values are zero.
    write("volume.xml", "<box><min_x>1</min_x></box>");
    const MeasuringRange r = range();
    for (double value : {r.minX, r.maxX, r.minY, r.maxY, r.minZ, r.maxZ}) EXPECT_EQ(value, 0.0);
}

TEST_F(ObjectApiMeasuringRangeTest, MalformedVolumeFileKeepsTheBox) {
    // An unclosed document does not parse, so the range falls back to the database box instead of
    // becoming zeros.
    write("volume.xml", "<cube><min_x>1</min_x>");
    const MeasuringRange r = range();
    EXPECT_EQ(r.minX, double(min_.x));
    EXPECT_EQ(r.maxZ, double(max_.z));
}

}  // namespace
