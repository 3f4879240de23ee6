// The sensor database: files from the simulation's writer loaded in the settings, CRC and plain modes, container
// and bare; header versions, the CRC text, the box, "volume.xml", loading by name and refused files.
#include "settings/SensorDB.h"

#include <bit>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "sensordb/SensorDbTestData.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"

namespace {

using corvane_sim::SensorDatabaseContent;
using corvane_sim::SensorDatabaseForm;
using corvane_sim::SensorDatabaseImage;
using corvane_sim::SensorDatabaseWriter;
using iqs::CalibrationDataImpl;
using iqs::ErrorType;
using iqs::Point3d;
using iqs::SensorDB;
using iqs::SensorSettingsImpl;
using namespace iqs::test;

// The three ways a test loads a file. Settings passes true as Load's second argument, Crc turns on
// the CRC check, and Plain does neither; LoadIn maps each mode to these calls.
enum class Mode { Settings, Crc, Plain };

// Gives the suffix of the parameterized test names, so a Bare file loaded in Crc mode is named
// "BareCrc".
const char* ModeName(Mode mode) { return mode == Mode::Settings ? "Settings" : mode == Mode::Crc ? "Crc" : "Plain"; }

// Removes a file of the working directory when the test ends, also when it fails.
struct RemoveAtEnd {
    // Handed to remove_all, so a directory is removed together with its contents.
    std::string path;
    ~RemoveAtEnd() {
        // The error_code overload keeps remove_all from throwing out of a destructor; a missing
        // file only leaves an error in ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Compares every field of two parameter blocks exactly, with no tolerance, since a load must give
// back the writer's values bit for bit.
void ExpectBlock(const iqs::SCalibrationParameterBlock& a, const iqs::SCalibrationParameterBlock& b) {
    EXPECT_EQ(a.fx, b.fx);
    EXPECT_EQ(a.fy, b.fy);
    EXPECT_EQ(a.cx, b.cx);
    EXPECT_EQ(a.cy, b.cy);
    EXPECT_EQ(a.k1, b.k1);
    EXPECT_EQ(a.k2, b.k2);
    EXPECT_EQ(a.p1, b.p1);
    EXPECT_EQ(a.p2, b.p2);
    EXPECT_EQ(a.k3, b.k3);
    EXPECT_EQ(a.skew, b.skew);
    EXPECT_EQ(a.reserved1, b.reserved1);
    EXPECT_EQ(a.reserved2, b.reserved2);
}

// Compares the nine rotation entries, the three translation entries and both parameter blocks
// exactly. The index streamed after a failing entry tells which one differs.
void ExpectCalibration(const CalibrationDataImpl& a, const CalibrationDataImpl& b) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a.rotation[i], b.rotation[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.translation[i], b.translation[i]) << i;
    ExpectBlock(a.camera, b.camera);
    ExpectBlock(a.projector, b.projector);
}

// Checks the grid's head counts, its first x and last z plane and its three coordinate arrays.
// ASSERT stops early when there is no grid, because the span accessors would then have nothing to
// compare.
void ExpectGrid(const iqs::XCalProcessor& xcal, const corvane_sim::CorrectionGrid& grid) {
    ASSERT_TRUE(xcal.HasGrid());
    EXPECT_EQ(xcal.Head().nx, grid.nx);
    EXPECT_EQ(xcal.Head().ny, grid.ny);
    EXPECT_EQ(xcal.Head().nz, grid.nz);
    EXPECT_EQ(xcal.Head().xFirst, grid.xFirst);
    EXPECT_EQ(xcal.Head().zLast, grid.zLast);
    // The spans are copied into vectors so that each compares with the writer's vector in one
    // expectation.
    EXPECT_EQ(std::vector<double>(xcal.GridX().begin(), xcal.GridX().end()), grid.gridX);
    EXPECT_EQ(std::vector<double>(xcal.GridY().begin(), xcal.GridY().end()), grid.gridY);
    EXPECT_EQ(std::vector<double>(xcal.GridZ().begin(), xcal.GridZ().end()), grid.gridZ);
}

// Reads both corners through BoudingBox and compares x, y and z exactly; the fourth member of
// Point3d is not checked.
void ExpectBox(iqs::ISensorDB& db, Point3d min, Point3d max) {
    Point3d a, b;
    db.BoudingBox(a, b);
    EXPECT_EQ(a.x, min.x);
    EXPECT_EQ(a.y, min.y);
    EXPECT_EQ(a.z, min.z);
    EXPECT_EQ(b.x, max.x);
    EXPECT_EQ(b.y, max.y);
    EXPECT_EQ(b.z, max.z);
}

// The exception a call throws, or an empty text.
std::string ErrorText(const std::function<void()>& call, ErrorType expectedType = ErrorType::Generic) {
    // Only ExceptionImpl is caught, so any other exception, such as std::invalid_argument, passes
    // through to the test. A call that returns normally gives the empty text. The caught
    // exception's type is checked against expectedType, which is Generic unless given.
    try {
        call();
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), expectedType) << e.what();
        return e.what();
    }
    return {};
}

// A fresh working directory per test, also when the whole program runs in one directory.
class OwnWorkingDirectory {
public:
    // previous_ is taken before the directory changes, so the destructor can go back to it.
    OwnWorkingDirectory() : previous_(std::filesystem::current_path()) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        // Parameterized tests have names containing '/', such as a suite prefixed by "Files/".
        // Replacing each '/' by '_' keeps the new directory one level below the previous one.
        for (char& c : name)
            if (c == '/') c = '_';
        directory_ = previous_ / name;
        std::filesystem::create_directories(directory_);
        // From here on, relative paths in the tests, such as "sensor.sdb" or "volume.xml", land in
        // this directory.
        std::filesystem::current_path(directory_);
    }
    ~OwnWorkingDirectory() {
        std::error_code ignored;
        // Both steps use error_code overloads, so a failure is ignored rather than thrown from the
        // destructor.
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(directory_, ignored);
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

class SensorDBTest : public ::testing::Test {
protected:
    // Declared before settings, so the directory changes before settings is constructed. Members
    // are destroyed in reverse order, so the directory is restored only after settings is gone.
    OwnWorkingDirectory workingDirectory_;

    // The settings hand out the database as an ISensorDB pointer. The reference cast gives access
    // to SensorDB's own setters and throws std::bad_cast if the object is of another type.
    SensorDB& db() { return dynamic_cast<SensorDB&>(*settings->SensorDatabase()); }

    // Each call sets the CRC flag and text anew, so no mode inherits the previous load's setting;
    // the empty default text compares against 0. It returns Load's code: 0 on success, -105 when
    // the file cannot be opened, -106 when it is refused.
    int LoadIn(Mode mode, const std::string& path, const std::string& crcText = {}) {
        db().setCheckCRC(mode == Mode::Crc);
        db().setDbCRC(crcText);
        return db().Load(path, mode == Mode::Settings);
    }

    // A file that loads in plain mode, for the tests of what a failed load keeps.
    SensorDatabaseImage LoadGood() {
        // Writes the default content in its default form and loads it in plain mode. The settings
        // document is therefore not applied, and the box stays the one from the factory widths.
        SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(MakeContent(), "good.sdb");
        EXPECT_EQ(LoadIn(Mode::Plain, "good.sdb"), 0);
        return image;
    }

    // The state LoadGood leaves: the serial, the calibration, the 4×3×5 grid, the three doubles
    // and the box from the factory width 10000. That width gives a half width of 5000 on each side
    // and z from 0 to 10000. Tests call this after a refused load to show that nothing was
    // overwritten.
    void ExpectStillGood() {
        EXPECT_TRUE(db().Loaded());
        EXPECT_EQ(db().GetSerial(), 987654u);
        ExpectCalibration(db().GetCalibrationData(), MakeCalibration());
        ExpectGrid(db().GetXCal(), MakeAffineGrid(4, 3, 5));
        ExpectBox(db(), {-5000.0f, -5000.0f, 0.0f, 0}, {5000.0f, 5000.0f, 10000.0f, 0});
        EXPECT_EQ(db().GetDoubles(), (std::vector<double>{1.5, -2.25, 1e10}));
    }

    // One fresh settings object per test; the database belongs to it and is reached through db().
    std::shared_ptr<SensorSettingsImpl> settings = std::make_shared<SensorSettingsImpl>();
};

// Before any load the database has no serial and no grid, its box check is on and its calibration
// is default-constructed. SensorDatabase returns the same pointer on every call rather than a new
// object.
TEST_F(SensorDBTest, NewDatabaseIsUnloadedWithBuiltInCalibrationAndTheWidestBox) {
    EXPECT_FALSE(db().Loaded());
    EXPECT_EQ(db().GetSerial(), 0u);
    EXPECT_FALSE(db().GetXCal().HasGrid());
    EXPECT_TRUE(db().GetXCal().BoxEnabled());
    Point3d min, max;
    db().BoudingBox(min, max);
    // The corners are compared by bit pattern, so the exact float bits are checked.
    EXPECT_EQ(std::bit_cast<uint32_t>(min.y), 0xCF000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(max.z), 0x4F000000u);
    ExpectCalibration(db().GetCalibrationData(), CalibrationDataImpl());
    EXPECT_EQ(settings->SensorDatabase(), settings->SensorDatabase());
}

// One row of the load matrix: how the writer lays out the file, and which mode loads it.
struct LoadCase {
    SensorDatabaseForm form;
    Mode mode;
};

class SensorDBLoadTest : public SensorDBTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SensorDBLoadTest, LoadsFactoryValuesCalibrationGridAndBoxAsWritten) {
    SensorDatabaseContent content = MakeContent();
    content.form = GetParam().form;
    if (content.form == SensorDatabaseForm::Bare) {
        // One bare file for all modes: its part at 0 with the settings in its header field, and at 0x20000.
        content.settingsDocument = SettingsDocument({}, "3", false);
        // The plain and settings modes read the part at 0, while the CRC mode reads the copy at
        // kCrcRangeOffset, as BareFileIsVerifiedAndParsedAt0x20000InCrcModeOnly shows with two
        // serials.
        content.barePartOffsets = {0, SensorDatabaseWriter::kCrcRangeOffset};
    }
    const SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(content, "sensor.sdb");
    const Mode mode = GetParam().mode;
    // ASSERT, because everything below reads what the load set. image.crcText is passed in every
    // mode but is checked only in Crc mode.
    ASSERT_EQ(LoadIn(mode, "sensor.sdb", image.crcText), 0);

    EXPECT_TRUE(db().Loaded());
    EXPECT_EQ(db().GetSerial(), 987654u);
    EXPECT_EQ(db().GetSensorModel(), iqs::DeviceModeHelper::ORX_10G_51S5M);
    EXPECT_EQ(db().GetHeader().word, 0xA5A5A5A5u);
    if (content.form == SensorDatabaseForm::Container) {
        // Only the container's header field is checked against the writer's i % 256 pattern, where
        // entry 259 gives 3. A bare file's field carries the settings document instead.
        EXPECT_EQ(db().GetHeader().field[259], 259 % 256);
    }
    // The skip length and the 288-byte calibration length are read back from the header's lengths.
    EXPECT_EQ(db().GetHeader().firstSkipLength, 5u);
    EXPECT_EQ(db().GetHeader().calibrationLength, 288u);
    EXPECT_EQ(db().GetDoubles(), content.doubles);
    EXPECT_EQ(db().GetValues16(), content.values16);
    ExpectCalibration(db().GetCalibrationData(), *content.calibration);
    ExpectGrid(db().GetXCal(), *content.grid);

    // Only the Settings mode applies the settings document, so only there do the box and the user
    // settings show its values.
    if (mode == Mode::Settings) {
        // The file's half widths: the box spans them on both sides, the factory settings hold the full widths.
        ExpectBox(db(), {-200.0f, -150.0f, 300.0f, 0}, {200.0f, 150.0f, 700.0f, 0});
        // The file's half width of 200 is written back as the full width 400 with six decimals; y
        // likewise goes from 150 to 300.
        EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "400.000000");
        EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_y", true), "300.000000");
        // z is not halved: the box runs from workingrange_z_start 300 up to 300 + 400 = 700.
        EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_z", true), "400");
        EXPECT_EQ(settings->GetUserSetting("general", "workingrange_z_start", true), "300");
        EXPECT_EQ(settings->GetUserSetting("settings:gain", "current", true), "3");
        EXPECT_EQ(settings->Get("CameraSettings:Gain"), "3");  // the same document served as the user settings
    } else {
        // Without the settings document the factory values stay. The x width of 10000 gives a box
        // of ±5000, z runs from 0 to 10000, and the gain stays 0.
        ExpectBox(db(), {-5000.0f, -5000.0f, 0.0f, 0}, {5000.0f, 5000.0f, 10000.0f, 0});
        EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "10000.0");
        EXPECT_EQ(settings->Get("CameraSettings:Gain"), "0");
    }
}

// Six cases: each of the two forms loaded in each of the three modes.
INSTANTIATE_TEST_SUITE_P(Files, SensorDBLoadTest,
                         ::testing::Values(LoadCase{SensorDatabaseForm::Container, Mode::Settings},
                                           LoadCase{SensorDatabaseForm::Container, Mode::Crc},
                                           LoadCase{SensorDatabaseForm::Container, Mode::Plain},
                                           LoadCase{SensorDatabaseForm::Bare, Mode::Settings},
                                           LoadCase{SensorDatabaseForm::Bare, Mode::Crc},
                                           LoadCase{SensorDatabaseForm::Bare, Mode::Plain}),
                         [](const auto& info) {
                             // Gives names such as "ContainerSettings" or "BarePlain".
                             return std::string(info.param.form == SensorDatabaseForm::Bare ? "Bare" : "Container") +
                                    ModeName(info.param.mode);
                         });

TEST_F(SensorDBTest, BareFileIsVerifiedAndParsedAt0x20000InCrcModeOnly) {
    SensorDatabaseContent atZero = MakeContent();
    atZero.form = SensorDatabaseForm::Bare;
    // Cleared so that the file carries no settings; the two parts differ only in their serial.
    atZero.settingsDocument.clear();
    atZero.serial = 1;
    SensorDatabaseContent beyond = atZero;
    beyond.serial = 2;
    // Two different parts: the plain mode reads the first, the CRC mode the second.
    std::vector<uint8_t> file = SensorDatabaseWriter::DatabasePart(atZero);
    // Zero padding up to the CRC range, where the second part starts.
    file.resize(SensorDatabaseWriter::kCrcRangeOffset, 0);
    const std::vector<uint8_t> second = SensorDatabaseWriter::DatabasePart(beyond);
    file.insert(file.end(), second.begin(), second.end());
    // Four trailing bytes, which lie outside the CRC range as
    // CrcCoversTheBytesFrom0x20000UpToTheLastFour shows.
    file.resize(file.size() + 4, 0);
    // WithCrc returns the bytes together with their CRC and the text that the CRC mode accepts.
    const SensorDatabaseImage image = SensorDatabaseWriter::WithCrc(file);
    SensorDatabaseWriter::SaveFile(image.bytes, "bare.sdb");
    // The plain mode reads from offset 0 and gives serial 1. The CRC mode verifies the file first
    // and then reads the part at 0x20000, giving serial 2.
    ASSERT_EQ(LoadIn(Mode::Plain, "bare.sdb"), 0);
    EXPECT_EQ(db().GetSerial(), 1u);
    ASSERT_EQ(LoadIn(Mode::Crc, "bare.sdb", image.crcText), 0);
    EXPECT_EQ(db().GetSerial(), 2u);
}

TEST_F(SensorDBTest, ByteReversedCrcTextIsAcceptedAndThePlainOrderRefused) {
    const SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(MakeContent(), "sensor.sdb");
    char plain[9];
    // The CRC printed as eight upper-case hex digits in its natural byte order, which the loader
    // refuses.
    std::snprintf(plain, sizeof(plain), "%08X", image.crc);
    // Guards the test: if the reversed text happened to equal the natural order, the refusal below
    // would prove nothing.
    ASSERT_NE(std::string(plain), image.crcText);
    EXPECT_EQ(LoadIn(Mode::Crc, "sensor.sdb", plain), -106);
    EXPECT_FALSE(db().Loaded());
    // The result is -106 and not -105, because the file opens and only the check fails.
    EXPECT_EQ(LoadIn(Mode::Crc, "sensor.sdb", ""), -106);  // an empty text compares against 0
    EXPECT_FALSE(db().Loaded());

    // Lower-case digits work as well, and one setDbCRC serves every later load.
    std::string lower = image.crcText;
    // Each char is cast to unsigned char first, since std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    db().setCheckCRC(true);
    db().setDbCRC(lower);
    // Load is called twice with no setDbCRC in between, so the text set once still holds.
    EXPECT_EQ(db().Load("sensor.sdb", false), 0);
    EXPECT_EQ(db().Load("sensor.sdb", false), 0);
    EXPECT_TRUE(db().Loaded());
}

TEST_F(SensorDBTest, CrcCoversTheBytesFrom0x20000UpToTheLastFour) {
    const SensorDatabaseImage image = SensorDatabaseWriter::Write(MakeContent());
    struct Flip {
        uint64_t offset;
        int result;
    };
    const uint64_t size = image.bytes.size();
    // Flips before 0x20000 (at 20 and 0x1FFFF) and in the last four bytes leave the CRC unchanged,
    // so the file loads. A flip at 0x20000, inside the grid, or at size − 5, the last covered
    // byte, gives -106.
    for (const Flip flip : {Flip{20, 0}, Flip{0x1FFFF, 0}, Flip{0x20000, -106}, Flip{image.gridOffset + 100, -106},
                            Flip{size - 5, -106}, Flip{size - 4, 0}, Flip{size - 1, 0}}) {
        std::vector<uint8_t> bytes = image.bytes;
        // Toggles the lowest bit of one byte. Each flip starts from a fresh copy, so exactly one
        // byte differs.
        bytes[flip.offset] ^= 0x01;
        SensorDatabaseWriter::SaveFile(bytes, "flipped.sdb");
        // On failure the flipped offset is printed in hex.
        EXPECT_EQ(LoadIn(Mode::Crc, "flipped.sdb", image.crcText), flip.result) << std::hex << flip.offset;
    }
}

TEST_F(SensorDBTest, CrcModeRefusesFilesShorterThanTheirCrcRange) {
    // The range starts at 0x20000 and ends four bytes before the file's end. A 0x20003-byte file
    // therefore ends its range at 0x1FFFF, before the range starts, and the smaller sizes have no
    // range either. Each is refused with -106.
    for (const size_t size : {size_t{0}, size_t{3}, size_t{100}, size_t{0x20003}}) {
        SensorDatabaseWriter::SaveFile(std::vector<uint8_t>(size, 0), "short.sdb");
        EXPECT_EQ(LoadIn(Mode::Crc, "short.sdb", "FFFFFFFF"), -106) << size;
    }
    // A container whose CRC range is too short for the 8 bytes before its part: verified, then refused.
    std::vector<uint8_t> tiny(0x20000 + 3 + 4, 0);
    // The container mark at offset 0 makes the loader treat the file as a container, whose CRC
    // range is only the 3 bytes at 0x20000.
    PutU32(tiny, 0, SensorDatabaseWriter::kContainerMark);
    const SensorDatabaseImage image = SensorDatabaseWriter::WithCrc(tiny);
    SensorDatabaseWriter::SaveFile(image.bytes, "tiny.sdb");
    // The CRC matches, yet the range is too short for the 8 bytes a container places before its
    // part, so the load still gives -106.
    EXPECT_EQ(LoadIn(Mode::Crc, "tiny.sdb", image.crcText), -106);
    EXPECT_FALSE(db().Loaded());
}

TEST_F(SensorDBTest, FilesThatCannotBeOpenedGive105) {
    EXPECT_EQ(LoadIn(Mode::Plain, "missing.sdb"), -105);
    // A directory carrying the file's name fails to open just as a missing file does, in every
    // mode.
    std::filesystem::create_directory("folder.sdb");
    EXPECT_EQ(LoadIn(Mode::Settings, "folder.sdb"), -105);
    EXPECT_EQ(LoadIn(Mode::Crc, "folder.sdb"), -105);
    EXPECT_FALSE(db().Loaded());
}

struct VersionCase {
    uint32_t version;
    uint64_t headerBytes;
    // The model the loader reports, which is not necessarily the one written.
    int32_t sensorModel;  // expected
};

class SensorDBVersionTest : public SensorDBTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SensorDBVersionTest, VersionChoosesTheHeaderForm) {
    // A 0x302 part first, so that the word and the field a version-0 part leaves are known.
    LoadGood();
    SensorDatabaseContent content = MakeContent();
    content.form = SensorDatabaseForm::Bare;
    content.settingsDocument.clear();
    content.version = GetParam().version;
    content.serial = 31337;
    content.sensorModel = 3;
    content.headerWord = 0x01020304;
    // Every field byte is 0x77, so a field read from this file is told apart from LoadGood's,
    // where entry i holds i % 256.
    content.headerField.fill(0x77);
    // A 2×2×2 grid replaces LoadGood's 4×3×5 one, showing that the grid is read at each version.
    content.grid = MakeAffineGrid(2, 2, 2);
    const SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(content, "version.sdb");
    // The six 32-bit lengths close the header, so they start 6 × 4 = 24 bytes before its end. That
    // is offset 12 for version 0, 16 for versions 1 and 0x301, and 276 from 0x302 on.
    EXPECT_EQ(image.lengthsOffset, GetParam().headerBytes - 24);
    ASSERT_EQ(LoadIn(Mode::Plain, "version.sdb"), 0);
    EXPECT_EQ(db().GetSerial(), 31337u);
    // Version 0 reports model 11 whatever the file holds; later versions give the written 3.
    EXPECT_EQ(static_cast<int32_t>(db().GetSensorModel()), GetParam().sensorModel);
    const bool version0 = GetParam().version == 0;
    // A version-0 header has no word of its own, so LoadGood's word stays; later versions read
    // 0x01020304.
    EXPECT_EQ(db().GetHeader().word, version0 ? 0xA5A5A5A5u : 0x01020304u);
    const bool hasField = GetParam().version > 0x301;
    // Versions up to 0x301 have no field, so entry 10 keeps LoadGood's value of 10; from 0x302 on,
    // the file's 0x77 is read.
    EXPECT_EQ(db().GetHeader().field[10], hasField ? 0x77 : 10);
    ExpectCalibration(db().GetCalibrationData(), MakeCalibration());
    ExpectGrid(db().GetXCal(), MakeAffineGrid(2, 2, 2));
}

// Five versions and the header size each one gives: 36 bytes for version 0, 40 up to 0x301, and
// 300 from 0x302 up to 0xFFFFFFFF. The names use decimal, so 0x302 is named "Version770".
INSTANTIATE_TEST_SUITE_P(Versions, SensorDBVersionTest,
                         ::testing::Values(VersionCase{0, 36, 11}, VersionCase{1, 40, 3}, VersionCase{0x301, 40, 3},
                                           VersionCase{0x302, 300, 3}, VersionCase{0xFFFFFFFF, 300, 3}),
                         [](const auto& info) { return "Version" + std::to_string(info.param.version); });

TEST_F(SensorDBTest, PartsOfLengthZeroKeepThePreviousCalibrationAndGrid) {
    LoadGood();
    SensorDatabaseContent content = MakeContent();
    content.serial = 5;
    // Without a calibration and a grid the parts have length zero, and the last load's values
    // stay. The emptied doubles, by contrast, replace the list with an empty one.
    content.calibration.reset();
    content.grid.reset();
    content.doubles.clear();
    SensorDatabaseWriter::WriteFile(content, "empty-parts.sdb");
    ASSERT_EQ(LoadIn(Mode::Plain, "empty-parts.sdb"), 0);
    EXPECT_EQ(db().GetSerial(), 5u);
    EXPECT_TRUE(db().GetDoubles().empty());
    ExpectCalibration(db().GetCalibrationData(), MakeCalibration());
    ExpectGrid(db().GetXCal(), MakeAffineGrid(4, 3, 5));
}

TEST_F(SensorDBTest, ContainerEndingAfterItsSettingsRegionAppliesSettingsAndBoxOnly) {
    LoadGood();
    SensorDatabaseImage image = SensorDatabaseWriter::Write(MakeContent());
    // The file is cut exactly at kContainerPartOffset: the settings region is whole, but no
    // database part follows it.
    image.bytes.resize(SensorDatabaseWriter::kContainerPartOffset);
    SensorDatabaseWriter::SaveFile(image.bytes, "settings-only.sdb");
    // The Settings mode applies the settings box and keeps LoadGood's serial, calibration and
    // grid.
    ASSERT_EQ(LoadIn(Mode::Settings, "settings-only.sdb"), 0);
    ExpectBox(db(), {-200.0f, -150.0f, 300.0f, 0}, {200.0f, 150.0f, 700.0f, 0});
    EXPECT_EQ(db().GetSerial(), 987654u);
    ExpectCalibration(db().GetCalibrationData(), MakeCalibration());
    ExpectGrid(db().GetXCal(), MakeAffineGrid(4, 3, 5));

    // One byte shorter, the settings region itself is cut, and the load is refused with -106.
    image.bytes.resize(SensorDatabaseWriter::kContainerPartOffset - 1);
    SensorDatabaseWriter::SaveFile(image.bytes, "short-settings.sdb");
    EXPECT_EQ(LoadIn(Mode::Settings, "short-settings.sdb"), -106);
}

TEST_F(SensorDBTest, LoadingTheSameContainerTwiceLeavesTheSameFullWidths) {
    SensorDatabaseWriter::WriteFile(MakeContent(), "sensor.sdb");
    ASSERT_EQ(LoadIn(Mode::Settings, "sensor.sdb"), 0);
    // A second load of the same file leaves the full widths at 400 and 300 rather than doubling
    // them again, and the box stays the same.
    ASSERT_EQ(LoadIn(Mode::Settings, "sensor.sdb"), 0);
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "400.000000");
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_y", true), "300.000000");
    ExpectBox(db(), {-200.0f, -150.0f, 300.0f, 0}, {200.0f, 150.0f, 700.0f, 0});
}

TEST_F(SensorDBTest, SettingsDocumentThatDoesNotParseFailsTheLoadAndChangesNothing) {
    LoadGood();
    SensorDatabaseContent content = MakeContent();
    // The closing tag of measuringrange_x is missing, so the document does not parse.
    content.settingsDocument = "<device><general><measuringrange_x>5</general>";
    SensorDatabaseWriter::WriteFile(content, "broken-settings.sdb");
    // Thrown as InvalidFileStructure, with the document's name in its text.
    EXPECT_EQ(ErrorText([&] { LoadIn(Mode::Settings, "broken-settings.sdb"); }, ErrorType::InvalidFileStructure),
              "Invalid file structure (Sensorparameters.xml)");
    ExpectStillGood();
    // The user setting is not touched either and keeps the factory value 10000.0.
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "10000.0");
}

TEST_F(SensorDBTest, RangeThatIsNoNumberPropagatesAndCommitsNothing) {
    LoadGood();
    SensorDatabaseContent content = MakeContent();
    // The text "wide" in a numeric field raises std::invalid_argument, and serial 1 is never
    // committed.
    content.settingsDocument = "<device><general><measuringrange_z>wide</measuringrange_z></general></device>";
    content.serial = 1;
    SensorDatabaseWriter::WriteFile(content, "bad-range.sdb");
    // EXPECT_THROW is used here, since ErrorText catches only ExceptionImpl and the exception
    // passes through Load unwrapped.
    EXPECT_THROW(LoadIn(Mode::Settings, "bad-range.sdb"), std::invalid_argument);
    ExpectStillGood();
}

TEST_F(SensorDBTest, BoxEnableFlagIsNotChangedByALoad) {
    // The check is turned off before the load, and the load leaves it off.
    db().setBoundingBoxEnabled(false);
    LoadGood();
    EXPECT_FALSE(db().GetXCal().BoxEnabled());
    // An explicit box replaces the loaded one.
    db().setBoundingBox({-1.0f, -2.0f, -3.0f, 0}, {1.0f, 2.0f, 3.0f, 0});
    ExpectBox(db(), {-1.0f, -2.0f, -3.0f, 0}, {1.0f, 2.0f, 3.0f, 0});
}

TEST_F(SensorDBTest, VolumeFileReplacesTheBoxFromTheSettings) {
    SensorDatabaseWriter::WriteFile(MakeContent(), "sensor.sdb");
    // Created before volume.xml is written, so the file is removed even when an assertion fails.
    RemoveAtEnd cleanup{"volume.xml"};
    {
        // Scoped so that the stream is flushed and closed before the load reads the file.
        std::ofstream volume("volume.xml");
        volume << "<cube><min_x>-12.5</min_x><max_x>12.5</max_x><min_y>-7</min_y><max_y>8</max_y>"
                  "<max_z>900.25</max_z><max_z>1</max_z></cube>";
    }
    // The Settings mode reads volume.xml from the working directory, and its values replace the
    // box taken from the settings.
    ASSERT_EQ(LoadIn(Mode::Settings, "sensor.sdb"), 0);
    ExpectBox(db(), {-12.5f, -7.0f, 0.0f, 0}, {12.5f, 8.0f, 900.25f, 0});  // no min_z: 0; the first max_z counts

    {
        // A file cut short after its first element.
        std::ofstream volume("volume.xml");
        volume << "<cube><min_x>-12.5</min_x>";
    }
    ASSERT_EQ(LoadIn(Mode::Settings, "sensor.sdb"), 0);
    // The incomplete file is ignored as a whole: the box comes from the settings again, not from a
    // mix with its -12.5.
    ExpectBox(db(), {-200.0f, -150.0f, 300.0f, 0}, {200.0f, 150.0f, 700.0f, 0});
}

TEST_F(SensorDBTest, LoadByNameUsesOrderAndSerialNumberInTheDatabaseFolder) {
    // The name is built from the general ordernumber and serialnumber settings, here QZVR410 and
    // 12345, as SDB_<order>_<serial>.bin.
    const SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(MakeContent(), "SDB_QZVR410_12345.bin");
    db().setDbCRC(image.crcText);
    // With no path argument and no database folder set, the file is looked up in the working
    // directory.
    EXPECT_EQ(db().Load(), 0);
    EXPECT_TRUE(db().Loaded());

    std::filesystem::create_directory("databases");
    SensorDatabaseContent other = MakeContent();
    other.serial = 55;
    const SensorDatabaseImage second = SensorDatabaseWriter::WriteFile(other, "databases/SDB_QZVR410_12345.bin");
    // A folder is a folder with or without its trailing separator.
    for (const char* folder : {"databases", "databases/"}) {
        SCOPED_TRACE(folder);
        // The working-directory file is loaded first, so a serial of 55 afterwards can only come
        // from the folder.
        ASSERT_EQ(db().Load("SDB_QZVR410_12345.bin", false), 0);
        ASSERT_EQ(db().GetSerial(), MakeContent().serial);
        // Once the folder is set, Load() looks there, and both spellings reach the same file.
        settings->SetSensorDatabasePath(folder);
        db().setDbCRC(second.crcText);
        EXPECT_EQ(db().Load(), 0);
        EXPECT_EQ(db().GetSerial(), 55u);
        // Restored for the next round, whose first load is the working-directory file again.
        db().setDbCRC(image.crcText);
    }
}

TEST_F(SensorDBTest, LoadByNameReturnsAFailedResultWithoutASecondAttempt) {
    // Only the file named after the camera's serial number exists: no second attempt after -105.
    const SensorDatabaseImage image = SensorDatabaseWriter::WriteFile(MakeContent(), "SDB_QZVR410_1234566.bin");
    db().setDbCRC(image.crcText);
    // The order-and-serial file is missing, so the result is -105, and the camera-serial file is
    // not tried although it exists.
    EXPECT_EQ(db().Load(), -105);
    SensorDatabaseWriter::WriteFile(MakeContent(), "SDB_QZVR410_12345.bin");
    // A wrong CRC text: the order-and-serial file now exists but is refused with -106, and again
    // no second attempt follows.
    db().setDbCRC("00000000");
    EXPECT_EQ(db().Load(), -106);
    EXPECT_FALSE(db().Loaded());
}

TEST_F(SensorDBTest, LoadByNameTriesTheCameraSerialNumberAfterAnException) {
    SensorDatabaseContent broken = MakeContent();
    // A grid with no x planes makes the part's reader throw, and that exception is what starts the
    // second attempt.
    broken.grid->nx = 0;  // the first file throws
    SensorDatabaseWriter::WriteFile(broken, "SDB_QZVR410_12345.bin");
    // The camera serial "0777" becomes 777 in the file name, with its leading zero dropped.
    settings->Set("CameraSettings:SerialNum", "0777");
    SensorDatabaseContent good = MakeContent();
    good.serial = 777;
    db().setCheckCRC(false);
    SensorDatabaseWriter::WriteFile(good, "SDB_QZVR410_777.bin");
    // The first file throws, and the fallback to the camera serial's file succeeds.
    EXPECT_EQ(db().Load(), 0);
    EXPECT_EQ(db().GetSerial(), 777u);

    // An exception of the second attempt propagates.
    std::filesystem::remove("SDB_QZVR410_777.bin");
    SensorDatabaseWriter::WriteFile(broken, "SDB_QZVR410_777.bin");
    // With both files broken, the second exception reaches the caller carrying the grid part's
    // message.
    EXPECT_EQ(ErrorText([&] { db().Load(); }), "Cannot Load XCalProcessor part!");
}

TEST_F(SensorDBTest, LoadByNameRefusesNamesThatLeaveTheFolder) {
    db().setCheckCRC(false);
    std::filesystem::create_directory("sub");
    SensorDatabaseWriter::WriteFile(MakeContent(), "sub/SDB_x_12345.bin");
    // Each order number would put a separator or ".." into the file name, so each makes Load
    // throw, and the file under sub/ is never reached.
    for (const char* order : {"../sub", "sub/SDB_x", "a\\b", ".."}) {
        settings->SetUserSetting("general", "ordernumber", order, true);
        EXPECT_NE(ErrorText([&] { db().Load(); }), "") << order;
    }
    EXPECT_FALSE(db().Loaded());

    // A factory serial number with a separator is not used: the camera's serial number is.
    settings->SetUserSetting("general", "ordernumber", "QZVR410", true);
    // Because this serial holds a separator, the factory serial is skipped and the camera's
    // 1234566 names the file written next.
    settings->SetUserSetting("general", "serialnumber", "../x", true);
    SensorDatabaseWriter::WriteFile(MakeContent(), "SDB_QZVR410_1234566.bin");
    EXPECT_EQ(db().Load(), 0);
}

TEST_F(SensorDBTest, DatabaseOutlivingItsSettingsRefusesLoads) {
    std::shared_ptr<iqs::ISensorDB> database = settings->SensorDatabase();
    SensorDatabaseWriter::WriteFile(MakeContent(), "sensor.sdb");
    ASSERT_EQ(database->Load("sensor.sdb", true), 0);
    // The database now outlives its settings. Every form of Load then throws, while the data
    // already loaded stays readable.
    settings.reset();
    EXPECT_NE(ErrorText([&] { database->Load("sensor.sdb", true); }), "");
    EXPECT_NE(ErrorText([&] { database->Load("sensor.sdb", false); }), "");
    EXPECT_NE(ErrorText([&] { database->Load(); }), "");
    EXPECT_TRUE(database->Loaded());
    Point3d min, max;
    database->BoudingBox(min, max);
    // The box from the earlier Settings-mode load, with its half width of 200, is still in place.
    EXPECT_EQ(min.x, -200.0f);
}

TEST_F(SensorDBTest, OperationsThatAreNotOfferedThrow) {
    try {
        // Release throws std::logic_error, not ExceptionImpl, which ErrorText would let through;
        // hence the explicit try block.
        db().Release();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "SensorDB::Release is not implemented.");
    }
    EXPECT_EQ(ErrorText([&] { db().Save(); }), "SensorDB::Save is not implemented.");
    // The two Save overloads throw with different texts.
    EXPECT_EQ(ErrorText([&] { db().Save("x.sdb"); }), "SensorDB::Save is not implemented yet");
}

TEST_F(SensorDBTest, DatabasePartReadersFromStreamAndBuffer) {
    SensorDatabaseContent content = MakeContent();
    const std::vector<uint8_t> part = SensorDatabaseWriter::DatabasePart(content);
    // A part held in memory; the buffer reader parses it as it would a part from a file.
    db().readDbDatafromBuffer(part);
    EXPECT_EQ(db().GetSerial(), 987654u);
    ExpectGrid(db().GetXCal(), *content.grid);

    SensorDatabaseWriter::SaveFile(std::vector<uint8_t>(35, 0), "short.bin");
    std::ifstream shortStream("short.bin", std::ios::binary);
    // 35 bytes is one less than the 36-byte version-0 header. The stream reader returns without a
    // change, while the buffer reader throws on the same bytes.
    db().readDbDatafromFile(shortStream);  // shorter than any header: nothing happens
    EXPECT_EQ(db().GetSerial(), 987654u);
    EXPECT_NE(ErrorText([&] { db().readDbDatafromBuffer(std::vector<uint8_t>(35, 0)); }), "");

    std::vector<uint8_t> file(7, 0xEE);
    content.serial = 6;
    const std::vector<uint8_t> second = SensorDatabaseWriter::DatabasePart(content);
    file.insert(file.end(), second.begin(), second.end());
    SensorDatabaseWriter::SaveFile(file, "part.bin");
    std::ifstream stream("part.bin", std::ios::binary);
    // The stream reader starts at the stream's current position, so the 7 filler bytes before the
    // part are skipped.
    stream.seekg(7);
    db().readDbDatafromFile(stream);
    EXPECT_EQ(db().GetSerial(), 6u);
}

// A file changed after writing; each is refused with -106 or the part's error, without touching the database.
struct CorruptCase {
    // Used as the parameterized test's name.
    const char* name;
    // Changes the content before it is written; it may be empty, and it is called only when set.
    std::function<void(SensorDatabaseContent&)> content;
    // Changes the written bytes; it may be empty, and it is called only when set.
    std::function<void(SensorDatabaseImage&)> bytes;
    const char* error;  // nullptr: -106
};

// Overwrites one of the six 32-bit lengths that end the header. The indexes are: 0 first skip, 1
// doubles, 2 16-bit values, 3 calibration, 4 second skip, 5 grid.
void SetLength(SensorDatabaseImage& image, int index, uint32_t value) {
    PutU32(image.bytes, image.lengthsOffset + 4 * index, value);
}

// Cuts the file to size bytes, dropping everything after them.
void Truncate(SensorDatabaseImage& image, uint64_t size) { image.bytes.resize(size); }

// The messages the calibration and grid readers throw; every other case returns -106 instead.
const char kCalibrationError[] = "Cannot load Calibration Data file!";
const char kGridError[] = "Cannot Load XCalProcessor part!";

class SensorDBCorruptFileTest : public SensorDBTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(SensorDBCorruptFileTest, IsRefusedAndTheDatabaseKeepsItsLastLoad) {
    LoadGood();
    SensorDatabaseContent content = MakeContent();
    content.form = SensorDatabaseForm::Bare;
    content.settingsDocument.clear();
    // Serial 1 differs from LoadGood's 987654, so any partial commit would show in
    // ExpectStillGood.
    content.serial = 1;
    if (GetParam().content) GetParam().content(content);
    SensorDatabaseImage image = SensorDatabaseWriter::Write(content);
    if (GetParam().bytes) GetParam().bytes(image);
    SensorDatabaseWriter::SaveFile(image.bytes, "corrupt.sdb");

    if (GetParam().error == nullptr) {
        EXPECT_EQ(LoadIn(Mode::Plain, "corrupt.sdb"), -106);
    } else {
        EXPECT_EQ(ErrorText([&] { LoadIn(Mode::Plain, "corrupt.sdb"); }), GetParam().error);
    }
    ExpectStillGood();

    // The same part in a container, verified by its CRC and parsed from memory, is refused the same way.
    const uint64_t partStart = image.partOffset;
    // A good container's bytes up to its part supply a valid settings region, and the corrupt part
    // is appended after them.
    std::vector<uint8_t> container = SensorDatabaseWriter::Write(MakeContent()).bytes;
    container.resize(SensorDatabaseWriter::kContainerPartOffset);
    // Only the part itself is taken, from partOffset on.
    container.insert(container.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(partStart), image.bytes.end());
    // Four bytes beyond the CRC range, as in the other files this test suite builds.
    container.resize(container.size() + 4, 0);
    // WithCrc computes the CRC over the new bytes, so the check passes and the refusal comes from
    // the part itself.
    const SensorDatabaseImage verified = SensorDatabaseWriter::WithCrc(container);
    SensorDatabaseWriter::SaveFile(verified.bytes, "corrupt-container.sdb");
    if (GetParam().error == nullptr) {
        EXPECT_EQ(LoadIn(Mode::Crc, "corrupt-container.sdb", verified.crcText), -106);
    } else {
        EXPECT_EQ(ErrorText([&] { LoadIn(Mode::Crc, "corrupt-container.sdb", verified.crcText); }),
                  GetParam().error);
    }
    ExpectStillGood();
}

// Cuts at 35, 38 and 100 bytes fall inside the 36-byte version-0, 40-byte version-1 and 300-byte
// headers. Lengths must be whole multiples of their element size, so 23 fails for 8-byte doubles
// and 5 fails for 16-bit values. Lengths running past the end give -106. The calibration accepts
// exactly 288 bytes only, so 287, 289 and a cut after 287 bytes fail.
INSTANTIATE_TEST_SUITE_P(
    Files, SensorDBCorruptFileTest,
    ::testing::Values(
        // No database part at all: nothing to load, so no calibration either.
        CorruptCase{"EmptyFile", {}, [](SensorDatabaseImage& i) { Truncate(i, 0); }, nullptr},
        CorruptCase{"ShorterThanTheSmallestHeader", {}, [](SensorDatabaseImage& i) { Truncate(i, 35); }, nullptr},
        CorruptCase{"TextInsteadOfADatabase", {},
                    [](SensorDatabaseImage& i) {
                        // A settings document as the whole file is no database and is refused with
                        // -106.
                        const std::string text = "<SensorSettings><CameraSettings Gain=\"9\"/></SensorSettings>\n";
                        i.bytes.assign(text.begin(), text.end());
                    },
                    nullptr},
        CorruptCase{"HeaderCutShort", {}, [](SensorDatabaseImage& i) { Truncate(i, 100); }, nullptr},
        CorruptCase{"Version1HeaderCutShort",
                    [](SensorDatabaseContent& c) { c.version = 1; },
                    [](SensorDatabaseImage& i) { Truncate(i, 38); }, nullptr},
        CorruptCase{"FirstSkipRunsPastTheEnd", {}, [](SensorDatabaseImage& i) { SetLength(i, 0, 0xFFFFFFFF); },
                    nullptr},
        CorruptCase{"DoublesLengthNoMultipleOf8", {}, [](SensorDatabaseImage& i) { SetLength(i, 1, 23); }, nullptr},
        CorruptCase{"DoublesRunPastTheEnd", {}, [](SensorDatabaseImage& i) { SetLength(i, 1, 0xFFFFFFF8); },
                    nullptr},
        CorruptCase{"ValuesLengthOdd", {}, [](SensorDatabaseImage& i) { SetLength(i, 2, 5); }, nullptr},
        CorruptCase{"ValuesRunPastTheEnd", {}, [](SensorDatabaseImage& i) { SetLength(i, 2, 0x7FFFFFFE); },
                    nullptr},
        CorruptCase{"CutInsideTheDoubles", {}, [](SensorDatabaseImage& i) { Truncate(i, 310); }, nullptr},
        CorruptCase{"CalibrationLength287", {}, [](SensorDatabaseImage& i) { SetLength(i, 3, 287); },
                    kCalibrationError},
        CorruptCase{"CalibrationLength289", {}, [](SensorDatabaseImage& i) { SetLength(i, 3, 289); },
                    kCalibrationError},
        CorruptCase{"CalibrationLengthHuge", {}, [](SensorDatabaseImage& i) { SetLength(i, 3, 0xFFFFFFFF); },
                    kCalibrationError},
        CorruptCase{"CutInsideTheCalibration", {},
                    [](SensorDatabaseImage& i) { Truncate(i, i.calibrationOffset + 287); }, kCalibrationError},
        CorruptCase{"SecondSkipRunsPastTheEnd", {}, [](SensorDatabaseImage& i) { SetLength(i, 4, 0x80000000); },
                    nullptr},
        CorruptCase{"GridOneByteShort", {},
                    [](SensorDatabaseImage& i) { SetLength(i, 5, 72 + 24 * 60 - 1); }, kGridError},
        CorruptCase{"GridLengthHuge", {}, [](SensorDatabaseImage& i) { SetLength(i, 5, 0xFFFFFFFF); }, kGridError},
        CorruptCase{"GridLengthBelowTheHead", {}, [](SensorDatabaseImage& i) { SetLength(i, 5, 8); }, kGridError},
        CorruptCase{"CutInsideTheGrid", {}, [](SensorDatabaseImage& i) { Truncate(i, i.gridOffset + 500); },
                    kGridError},
        CorruptCase{"ZeroCount", [](SensorDatabaseContent& c) { c.grid->ny = 0; }, {}, kGridError},
        CorruptCase{"NegativeCount", [](SensorDatabaseContent& c) { c.grid->nz = -5; }, {}, kGridError},
        CorruptCase{"FractionalCount", [](SensorDatabaseContent& c) { c.grid->nx = 4.5; }, {}, kGridError},
        CorruptCase{"HugeCounts", [](SensorDatabaseContent& c) { c.grid->nx = c.grid->ny = c.grid->nz = 4e9; }, {},
                    kGridError},
        CorruptCase{"CountsWrappingTo72Bytes",
                    [](SensorDatabaseContent& c) {
                        // The grid head takes 72 bytes and each point 24, so the default 60-point
                        // grid needs 72 + 24 × 60 = 1512 bytes; 1511 is one short, and 8 is below
                        // the head. Here 65536 × 65536 × 1 = 2^32, which is 0 in 32-bit
                        // arithmetic, so a size computed that way would equal the bare 72-byte
                        // head. The load must still refuse it.
                        c.grid->nx = 65536;
                        c.grid->ny = 65536;
                        c.grid->nz = 1;
                        // The arrays are cleared so that the written grid is exactly the 72-byte
                        // head.
                        c.grid->gridX.clear();
                        c.grid->gridY.clear();
                        c.grid->gridZ.clear();
                    },
                    {}, kGridError},
        CorruptCase{"EqualPlanes", [](SensorDatabaseContent& c) { c.grid->yLast = c.grid->yFirst; }, {}, kGridError},
        CorruptCase{"NaNPlane",
                    [](SensorDatabaseContent& c) { c.grid->xFirst = std::numeric_limits<double>::quiet_NaN(); }, {},
                    kGridError}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
