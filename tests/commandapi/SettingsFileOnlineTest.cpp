// Settings and acquisition-state files of an online connection: a load, taken or refused, leaves the sensor
// measuring; the checked values reach the device as a whole; the sensor's own limits stay.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commandapi/OnlineSensor.h"
#include "commandapi/SettingsDocumentEdit.h"
#include "commandapi/SensorStatus.h"
#include "corvane/ISettings.h"
#include "spinnaker/Spinnaker.h"
#include "support/FileBytes.h"

namespace {

using iqs::test::Bytes;
using iqs::test::fileText;
using iqs::test::readData;
using iqs::test::readFile;
using iqs::test::writeData;
using iqs::test::stateSettings;
using iqs::test::withLeaf;
using iqs::test::withStateSettings;
using iqs::test::writeFile;

class SettingsFileOnlineTest : public iqs::test::OnlineSensorTest {
protected:
    /// Starts a 3D acquisition, triggers one stack and fetches its cloud, which must lie on the scene's plane;
    /// then stops. Every step must answer 0.
    void measure() {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
        std::vector<double> xyz(3 * static_cast<size_t>(points()));
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * points(), nullptr, 20000), CommandApiResult_Ok);
        int measured = 0;
        for (int i = 0; i < points(); ++i)
            if (xyz[3 * i + 2] != -1.0) ++measured;
        EXPECT_GT(measured, points() * 9 / 10);
        ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    }
    /// The settings text the connection saves.
    std::string savedSettings() {
        EXPECT_EQ(writeData(handle_, "SetSaveSettings=current"), CommandApiResult_Ok);
        return fileText("current.set");
    }
    std::string read(const std::string& query) {
        const auto answer = readData(handle_, query);
        EXPECT_EQ(answer.result, CommandApiResult_Ok) << query;
        return answer.answer;
    }
    /// Switches the camera's automatic gain through a handle of its own, as another program on the camera may: while
    /// it is on, the camera refuses every gain.
    void setCameraGainAuto(const char* mode) {
        auto system = Spinnaker::System::GetInstance();
        {
            auto cameras = system->GetCameras();
            auto camera = cameras.GetBySerial(std::to_string(sensor_->Options().cameraSerial));
            ASSERT_TRUE(camera.IsValid());
            camera->GainAuto.SetIntValue(camera->GainAuto.GetEntryByName(mode)->GetValue());
            cameras.Clear();
        }
        system->ReleaseInstance();
    }
    /// How often the board received exactly \p command since the last ClearRecords.
    size_t received(const std::string& command) {
        const std::vector<std::string> lines = sensor_->Board().ReceivedCommands();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), command));
    }
};

// A load, taken or refused, of a settings file or of a state file changes nothing the next measurement relies on:
// the camera keeps the sensor's own modes (64 x 48 here, not the built-in 2448 x 2048 of a fresh settings object).
TEST_F(SettingsFileOnlineTest, EveryLoadLeavesTheSensorMeasuring) {
    measure();
    const std::string own = savedSettings();
    writeFile("own.set", Bytes(own.begin(), own.end()));
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=own"), CommandApiResult_Ok);
    const Bytes state = readFile("own.sta");
    const std::string refusedText = withLeaf(own, "settings:ledpower", "current", "256");
    writeFile("refused.set", Bytes(refusedText.begin(), refusedText.end()));
    writeFile("refused.sta", withStateSettings(state, refusedText));
    const std::string blank = "\xEF\xBB\xBF\r\n";
    writeFile("blank.set", Bytes(blank.begin(), blank.end()));
    writeFile("blank.sta", withStateSettings(state, " \n"));

    const struct {
        const char* command;
        int expected;
    } loads[] = {
        {"SetLoadSettings=own.set", CommandApiResult_Ok},
        {"SetLoadSettings=refused.set", CommandApiResult_InvalidValue},
        {"SetLoadAcquisitionState=own.sta", CommandApiResult_Ok},
        {"SetLoadAcquisitionState=refused.sta", CommandApiResult_InvalidValue},
        {"SetLoadSettings=blank.set", CommandApiResult_Ok},
        {"SetLoadAcquisitionState=blank.sta", CommandApiResult_Ok},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.command);
        EXPECT_EQ(writeData(handle_, load.command), load.expected);
        measure();
        EXPECT_EQ(sensor_->Camera().settings().region.width, sensor_->Options().width);
    }
    EXPECT_EQ(iqs::test::status(handle_) & iqs::commandapi::SensorStatus::Connected,
              iqs::commandapi::SensorStatus::Connected);
}

// An offline connection beside an online one has camera modes of its own: the online connection keeps measuring
// with the sensor's, while the offline one is open and after it is gone.
TEST_F(SettingsFileOnlineTest, OfflineConnectionBesideLeavesTheOnlineOneMeasuring) {
    void* offline = Corvane_Connect("OfflineMode", "", 0);
    ASSERT_NE(offline, nullptr);
    measure();
    EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);
    measure();
}

// A whole number written with zeros after the point is taken online as the command takes it, and the device gets
// the normalised value: the board's LED power, the user tree and the next saved file all say 7.
TEST_F(SettingsFileOnlineTest, WholeNumberWithZerosLoadsOnlineAsItsCommandStoresIt) {
    const std::string own = savedSettings();
    const std::string text = withLeaf(own, "settings:ledpower", "current", "7.000");
    writeFile("whole.set", Bytes(text.begin(), text.end()));
    const Bytes state = [&] {
        measure();
        EXPECT_EQ(writeData(handle_, "SetSaveAcquisitionState=whole"), CommandApiResult_Ok);
        return readFile("whole.sta");
    }();
    writeFile("whole.sta", withStateSettings(state, withLeaf(stateSettings(state), "settings:ledpower", "current",
                                                              "9.00")));

    ASSERT_EQ(writeData(handle_, "SetLEDPower=20"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=whole.set"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPower"), "7");
    EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:ledpower", "current", false), "7");
    EXPECT_EQ(connection_->Settings()->Get("CameraSettings:LEDPWM"), "7");
    EXPECT_EQ(sensor_->Board().LedPower(), 7);
    const std::string saved = savedSettings();
    EXPECT_NE(saved.find("<current>7</current>"), std::string::npos);
    EXPECT_EQ(saved.find("7.000"), std::string::npos);

    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=whole.sta"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPower"), "9");
    EXPECT_EQ(sensor_->Board().LedPower(), 9);
    EXPECT_EQ(iqs::test::status(handle_) & iqs::commandapi::SensorStatus::Connected,
              iqs::commandapi::SensorStatus::Connected);
    measure();
}

// Limits written in a file are not the sensor's: the sensor's stay, and the file's values are checked against them.
TEST_F(SettingsFileOnlineTest, LimitsInAFileLeaveTheSensorsOwn) {
    const std::string own = savedSettings();
    const std::string powerMax = read("GetLEDPowerMax");
    const std::string gainMax = read("GetGainMax");
    const std::string exposureMin = read("GetExposureTimeMin");
    ASSERT_EQ(powerMax, "255");

    std::string widened = withLeaf(own, "settings:ledpower", "max", "1000");
    widened = withLeaf(widened, "settings:gain", "max", "100");
    widened = withLeaf(widened, "settings:exposuretime", "min", "1");
    writeFile("widened.set", Bytes(widened.begin(), widened.end()));
    ASSERT_EQ(writeData(handle_, "SetLoadSettings=widened.set"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPowerMax"), powerMax);
    EXPECT_EQ(read("GetGainMax"), gainMax);
    EXPECT_EQ(read("GetExposureTimeMin"), exposureMin);
    EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:ledpower", "max", false), powerMax);

    sensor_->Board().ClearRecords();
    EXPECT_EQ(writeData(handle_, "SetLEDPower=500"), CommandApiResult_InvalidValue);
    EXPECT_EQ(received("SetLEDPower=500"), 0u);
    EXPECT_EQ(writeData(handle_, "SetGain=50"), CommandApiResult_InvalidValue);
    EXPECT_NE(read("GetGain"), "50");
    EXPECT_EQ(writeData(handle_, "SetExposureTime=" + std::to_string(std::stoi(exposureMin) - 1)),
              CommandApiResult_InvalidValue);

    // A value inside the file's limits but outside the sensor's refuses the file, a state file's as well.
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=own"), CommandApiResult_Ok);
    const Bytes state = readFile("own.sta");
    const std::string lowered = withLeaf(withLeaf(stateSettings(state), "settings:exposuretime", "min", "1"),
                                         "settings:exposuretime", "current", "1");
    writeFile("lowered.sta", withStateSettings(state, lowered));
    const std::string brighter = withLeaf(widened, "settings:ledpower", "current", "500");
    writeFile("brighter.set", Bytes(brighter.begin(), brighter.end()));
    const std::string power = read("GetLEDPower");
    const std::string exposure = read("GetExposureTime");
    EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=lowered.sta"), CommandApiResult_InvalidValue);
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=brighter.set"), CommandApiResult_InvalidValue);
    EXPECT_EQ(read("GetLEDPower"), power);
    EXPECT_EQ(read("GetExposureTime"), exposure);
    EXPECT_EQ(read("GetExposureTimeMin"), exposureMin);
    EXPECT_EQ(received("SetLEDPower=500"), 0u);
}

// A device that refuses a loaded value part way puts every value back: the board's LED power and the camera's
// exposure, which it took before the refusal, and the trees and records. Once the camera takes gains again the same
// file loads whole.
TEST_F(SettingsFileOnlineTest, DeviceRefusalPutsTheBoardTheCameraAndTheTreesBack) {
    measure();
    const std::string own = savedSettings();
    ASSERT_EQ(read("GetLEDPower"), "16");
    ASSERT_EQ(read("GetExposureTime"), "5000");
    ASSERT_EQ(read("GetGain"), "0");
    ASSERT_EQ(sensor_->Board().LedPower(), 16);
    ASSERT_NEAR(sensor_->Camera().settings().exposureMs, 5.0, 1e-6);
    std::string text = withLeaf(own, "settings:ledpower", "current", "30");
    text = withLeaf(text, "settings:exposuretime", "current", "7000");
    text = withLeaf(text, "settings:gain", "current", "3");
    writeFile("other.set", Bytes(text.begin(), text.end()));

    setCameraGainAuto("Continuous");
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=other.set"), CommandApiResult_Exception);
    setCameraGainAuto("Off");
    EXPECT_EQ(sensor_->Board().LedPower(), 16);
    EXPECT_NEAR(sensor_->Camera().settings().exposureMs, 5.0, 1e-6);
    EXPECT_EQ(read("GetLEDPower"), "16");
    EXPECT_EQ(read("GetExposureTime"), "5000");
    EXPECT_EQ(read("GetGain"), "0");
    EXPECT_EQ(connection_->Settings()->Get("CameraSettings:LEDPWM"), "16");
    EXPECT_EQ(savedSettings(), own);
    measure();

    EXPECT_EQ(writeData(handle_, "SetLoadSettings=other.set"), CommandApiResult_Ok);
    EXPECT_EQ(sensor_->Board().LedPower(), 30);
    EXPECT_NEAR(sensor_->Camera().settings().exposureMs, 7.0, 1e-6);
    EXPECT_NEAR(sensor_->Camera().settings().gainDb, 3.0, 1e-6);
    EXPECT_EQ(read("GetLEDPower"), "30");
    measure();
}

// A file saved in a mode with a higher exposure maximum loads after a save in a mode with a lower one: the device
// checks the loaded exposure time against the maximum of the mode the file names, takes it, and measures with it.
TEST_F(SettingsFileOnlineTest, FileOfAModeWithAHigherExposureMaximumLoadsAfterASaveInALowerOne) {
    connection_->Settings()->SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", "12000", true);
    connection_->fillMaps();
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetExposureTime=20000"), CommandApiResult_Ok);
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=mode1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=mode1"), CommandApiResult_Ok);

    for (const char* load : {"SetLoadSettings=mode1.set", "SetLoadAcquisitionState=mode1.sta"}) {
        SCOPED_TRACE(load);
        ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
        ASSERT_EQ(read("GetExposureTime"), "12000");
        ASSERT_EQ(writeData(handle_, "SetSaveSettings=mode2"), CommandApiResult_Ok);  // the maximum is now 12000
        EXPECT_EQ(writeData(handle_, load), CommandApiResult_Ok);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
        EXPECT_EQ(read("GetExposureTime"), "20000");
        EXPECT_EQ(read("GetExposureTimeMax"), "20000");
        EXPECT_EQ(sensor_->Camera().settings().exposureMs, 20.0);
        measure();
        EXPECT_EQ(sensor_->Camera().settings().exposureMs, 20.0);
    }
    // The commands take the same road: back to mode 1 after a save in mode 2, the mode's maximum is taken.
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=mode2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetExposureTime=20000"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetExposureTime"), "20000");
    EXPECT_EQ(sensor_->Camera().settings().exposureMs, 20.0);
    measure();
}

// A load that would change the stack acquisition mode under a running 3D acquisition is refused as the mode's own
// command is (-30), with nothing changed, and the acquisition goes on measuring; a load that keeps the mode is
// taken, and once the acquisition has stopped the other mode's files load.
TEST_F(SettingsFileOnlineTest, LoadThatChangesTheStackModeDuringA3DAcquisitionIsRefused) {
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=30"), CommandApiResult_Ok);
    // A state of mode 2 holds a measurement of mode 2.
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=mode2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=mode2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLEDPower=20"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=mode1"), CommandApiResult_Ok);
    const std::string internalMode = connection_->Settings()->Get("StackAcquisition:Mode");

    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_AcquisitionRunning);
    for (const char* load : {"SetLoadSettings=mode2.set", "SetLoadAcquisitionState=mode2.sta"}) {
        SCOPED_TRACE(load);
        EXPECT_EQ(writeData(handle_, load), CommandApiResult_AcquisitionRunning);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "1");
        EXPECT_EQ(read("GetLEDPower"), "20");
        EXPECT_EQ(connection_->Settings()->Get("StackAcquisition:Mode"), internalMode);
        EXPECT_EQ(sensor_->Board().LedPower(), 20);
        ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
        std::vector<double> xyz(3 * static_cast<size_t>(points()));
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * points(), nullptr, 20000), CommandApiResult_Ok);
    }
    EXPECT_EQ(writeData(handle_, "SetLoadSettings=mode1.set"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);

    EXPECT_EQ(writeData(handle_, "SetLoadSettings=mode2.set"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetStackAcquisitionMode"), "2");
    EXPECT_EQ(read("GetLEDPower"), "30");
    measure();
}

// A state is reprocessed only with its own sensor's database, each side compared with its like where both name a
// value: the stack's image size with the sizes the database's document names for its camera (its own, the 2 x 2
// binned half, the other camera mode's, a stack mode's window), the camera serial number the stack records with the
// database header's, the order and sensor serial number the state names with those the document names. A mismatch
// is refused with -106 and no cloud; the sensor's own database, and one that names no order number, give the
// scene's plane.
TEST_F(SettingsFileOnlineTest, StateReprocessedWithAnotherSensorsDatabaseIsRefused) {
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=own"), CommandApiResult_Ok);
    const sim::SimSensor& own = sensor_->Sensor();
    const int width = sensor_->Options().width;
    const int height = sensor_->Options().height;
    const uint32_t cameraSerial = sensor_->Options().cameraSerial;
    const std::string document = corvane_sim::SettingsDocument(own);
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    auto size = [](int w, int h) {
        return "<width>" + std::to_string(w) + "</width><height>" + std::to_string(h) + "</height>";
    };
    const std::string cameraMode = "<mode1>" + size(width, height) + "</mode1>";
    const std::string otherCamera = "<mode1>" + size(width + 16, height + 16) + "</mode1>";
    sim::SensorIdentity otherIdentity = own.identity();
    otherIdentity.serialNumber += 1;
    const std::string orderNumber = "<ordernumber>" + sensor_->OrderNumber() + "</ordernumber>";

    const struct {
        const char* name;
        uint32_t headerSerial;
        std::string document;
        int expected;
    } rows[] = {
        {"own", cameraSerial, document, CommandApiResult_Ok},
        {"no order number", cameraSerial, replaced(document, orderNumber, ""), CommandApiResult_Ok},
        {"binned half", cameraSerial, replaced(document, cameraMode, "<mode1>" + size(2 * width, 2 * height) + "</mode1>"),
         CommandApiResult_Ok},
        {"camera mode 2", cameraSerial,
         replaced(document, cameraMode, otherCamera + "<mode2>" + size(width, height) + "</mode2>"), CommandApiResult_Ok},
        {"stack mode window", cameraSerial,
         replaced(replaced(document, cameraMode, otherCamera), "</camera>",
                  "</camera><stackacquisitionmode><mode2>" + size(width, height) + "</mode2></stackacquisitionmode>"),
         CommandApiResult_Ok},
        {"another camera size", cameraSerial, replaced(document, cameraMode, otherCamera),
         CommandApiResult_SensorDatabaseInvalid},
        {"header of another camera", cameraSerial + 1, document, CommandApiResult_SensorDatabaseInvalid},
        {"header of the sensor, not its camera", own.identity().serialNumber, document,
         CommandApiResult_SensorDatabaseInvalid},
        {"another sensor serial number", cameraSerial,
         corvane_sim::SettingsDocument(own.withIdentity(otherIdentity)), CommandApiResult_SensorDatabaseInvalid},
        {"another order number", cameraSerial, replaced(document, orderNumber, "<ordernumber>SIMX</ordernumber>"),
         CommandApiResult_SensorDatabaseInvalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        corvane_sim::SensorDatabaseContent content = sensor_->DatabaseContent();
        content.serial = row.headerSerial;
        content.settingsDocument = row.document;
        corvane_sim::SensorDatabaseWriter::WriteFile(content, "row.sdb");
        void* offline = Corvane_Connect("OfflineMode", "", 0);
        ASSERT_NE(offline, nullptr);
        EXPECT_EQ(writeData(offline, "SetLoadSdb=row.sdb"), CommandApiResult_Ok);
        EXPECT_EQ(writeData(offline, "SetLoadAcquisitionState=own.sta"), CommandApiResult_Ok);
        EXPECT_EQ(writeData(offline, "SetCameraMode=1"), CommandApiResult_Ok);
        std::vector<double> xyz(3 * static_cast<size_t>(points()), 7.0);
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        EXPECT_EQ(Corvane_GetPointCloud(offline, &buffers, 24 * points(), nullptr, 20000), row.expected);
        if (row.expected == CommandApiResult_Ok) {
            int onPlane = 0;
            for (int i = 0; i < points(); ++i)
                if (xyz[3 * i + 2] != -1.0 && std::abs(xyz[3 * i + 2] - 450.0) < 0.05) ++onPlane;
            EXPECT_GT(onPlane, points() * 9 / 10);
        }
        EXPECT_EQ(Corvane_Disconnect(offline), CommandApiResult_Ok);
    }
}

// A state whose settings say otherwise than the stacks it carries about multi-exposure (more exposures than its
// pairs, the switch on for one stack or off for several) is refused with -12: nothing changes and the sensor
// measures on as before.
TEST_F(SettingsFileOnlineTest, StateWhoseSettingsContradictItsStacksIsRefused) {
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=single"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    measure();
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=three"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=2"), CommandApiResult_Ok);
    const Bytes single = readFile("single.sta");
    const Bytes three = readFile("three.sta");
    const struct {
        const char* name;
        Bytes state;
    } rows[] = {
        {"four exposures named, three carried",
         withStateSettings(three, withLeaf(stateSettings(three), "settings:MultiExposureNumber", "current", "4"))},
        {"switch off, three exposures carried",
         withStateSettings(three, withLeaf(stateSettings(three), "settings:MultiExposureEnabled", "current", "0"))},
        {"switch on, one stack carried",
         withStateSettings(single, withLeaf(stateSettings(single), "settings:MultiExposureEnabled", "current", "1"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = savedSettings();
        writeFile("row.sta", row.state);
        EXPECT_EQ(writeData(handle_, "SetLoadAcquisitionState=row.sta"), CommandApiResult_InvalidValue);
        EXPECT_EQ(savedSettings(), before);
        EXPECT_EQ(read("GetMultiExposureNumber"), "2");
        measure();
    }
}

}  // namespace
