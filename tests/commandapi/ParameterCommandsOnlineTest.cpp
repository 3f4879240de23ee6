// Parameter commands of an online connection: whole-number parameters refuse a fraction before anything is stored.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commandapi/OnlineSensor.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/SettingsDocumentEdit.h"
#include "commandapi/ReadCommandTable.h"
#include "corvane/ISettings.h"
#include "spinnaker/Spinnaker.h"

namespace {

using iqs::commandapi::ParameterRow;
using iqs::commandapi::ParameterTable;
using iqs::commandapi::ReadCommandTable;
using iqs::commandapi::ReadEntryKind;
using iqs::test::readData;
using iqs::test::writeData;

/// The first group name of the ReadData table on \p base.
std::string groupOn(int base) {
    for (const auto& entry : ReadCommandTable())
        if (entry.kind == ReadEntryKind::ParameterGroup && entry.id == base) return entry.name;
    return {};
}

class ParameterCommandsOnlineTest : public iqs::test::OnlineSensorTest {
protected:
    std::string read(const std::string& query) {
        const auto answer = readData(handle_, query);
        EXPECT_EQ(answer.result, CommandApiResult_Ok) << query;
        return answer.answer;
    }
    std::string stored(const ParameterRow& row) {
        return connection_->Settings()->GetUserSetting(row.key, "current", false);
    }
};

// For every whole-number parameter (the LED power, switches, counts, sizes, the stack acquisition mode): its minimum
// with a fraction ("min.5") is refused with -12 and changes neither the record nor the user settings; the minimum
// with a bare dot or with zeros (the "%f" form a GenICam float feature sends) is the minimum itself.
TEST_F(ParameterCommandsOnlineTest, IntegerParametersTakeWholeNumbersOnly) {
    int checked = 0;
    for (const ParameterRow& row : ParameterTable()) {
        if (!row.integer) continue;
        const std::string group = groupOn(row.readBase);
        ASSERT_FALSE(group.empty()) << row.key;
        SCOPED_TRACE(group);
        const std::string command = read(group + "Command");
        const std::string min = read(group + "Min");
        const std::string before = read(group);
        const std::string beforeStored = stored(row);

        EXPECT_EQ(writeData(handle_, command + "=" + min + ".5"), CommandApiResult_InvalidValue);
        EXPECT_EQ(read(group), before);
        EXPECT_EQ(stored(row), beforeStored);

        for (const std::string& whole : {min + ".", min + ".000000"}) {
            EXPECT_EQ(writeData(handle_, command + "=" + whole), CommandApiResult_Ok) << whole;
            EXPECT_EQ(read(group), min) << whole;
            EXPECT_EQ(stored(row), min) << whole;
        }
        ++checked;
    }
    EXPECT_GT(checked, 30);
    EXPECT_EQ(iqs::test::status(handle_) & 0x01, 0x01);  // nothing took the failure path
}

// Real-valued parameters keep their fraction.
TEST_F(ParameterCommandsOnlineTest, RealParametersKeepTheirFraction) {
    EXPECT_EQ(writeData(handle_, "SetGain=1.5"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetGain"), "1.5");
}

// The camera and the saved files take the exposure time in whole microseconds: a value with a fraction is stored,
// read back, applied and saved as its whole part, so that what reads back is what a saved file carries.
TEST_F(ParameterCommandsOnlineTest, ExposureTimeIsStoredInTheWholeMicrosecondsTheFilesCarry) {
    const struct {
        const char* value;
        const char* stored;
        double cameraMs;
    } rows[] = {{"5000.5", "5000", 5.0}, {"5000.999", "5000", 5.0}, {"5000.000000", "5000", 5.0},
                {"6000.", "6000", 6.0}, {"07000.25", "7000", 7.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        ASSERT_EQ(writeData(handle_, std::string("SetExposureTime=") + row.value), CommandApiResult_Ok);
        EXPECT_EQ(read("GetExposureTime"), row.stored);
        EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:exposuretime", "current", false), row.stored);
        EXPECT_DOUBLE_EQ(sensor_->Camera().settings().exposureMs, row.cameraMs);
        ASSERT_EQ(writeData(handle_, "SetSaveSettings=saved"), CommandApiResult_Ok);
        EXPECT_EQ(iqs::test::leafOf(iqs::test::fileText("saved.set"), "settings:exposuretime", "current"),
                  row.stored);
        EXPECT_EQ(read("GetExposureTime"), row.stored);  // the save changed nothing the connection reads
    }
    EXPECT_EQ(writeData(handle_, "SetExposureTime=999.5"), CommandApiResult_InvalidValue);
    EXPECT_EQ(read("GetExposureTime"), "7000");
}

// Leading zeros spell the same number for a parameter: the number is stored and sent, never the spelling. A stack
// acquisition mode is named by its number as written, so "01" names none and is refused; a heartbeat time-out the
// cameras cannot take is refused too. Nothing reaches the failure path.
TEST_F(ParameterCommandsOnlineTest, LeadingZerosStoreTheNumberOrAreRefused) {
    const std::string zeros(400, '0');
    EXPECT_EQ(writeData(handle_, "SetLEDPower=" + zeros + "7"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPower"), "7");
    EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:ledpower", "current", false), "7");
    EXPECT_EQ(connection_->Settings()->Get("CameraSettings:LEDPWM"), "7");
    EXPECT_EQ(sensor_->Board().LedPower(), 7);
    EXPECT_EQ(writeData(handle_, "SetLEDPower=000"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetLEDPower"), "0");

    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=2"), CommandApiResult_Ok);
    for (const std::string& mode : std::vector<std::string>{"01", "001", zeros + "1", "01.0"}) {
        SCOPED_TRACE(mode.size() > 8 ? "400 zeros" : mode);
        EXPECT_EQ(writeData(handle_, "SetStackAcquisitionMode=" + mode), CommandApiResult_InvalidValue);
        EXPECT_EQ(read("GetStackAcquisitionMode"), "2");
        EXPECT_EQ(connection_->Settings()->GetUserSetting("settings:stackacquisitionmode", "current", false), "2");
    }
    EXPECT_EQ(writeData(handle_, "SetStackAcquisitionMode=1.000"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetStackAcquisitionMode"), "1");

    for (const std::string& timeout : std::vector<std::string>{zeros, zeros + "499", "0", "600001"}) {
        SCOPED_TRACE(timeout.size() > 8 ? "400 zeros and " + timeout.substr(400) : timeout);
        EXPECT_EQ(writeData(handle_, "SetCameraHeartbeatTimeout=" + timeout), CommandApiResult_InvalidValue);
    }
    EXPECT_EQ(writeData(handle_, "SetCameraHeartbeatTimeout=" + zeros + "3000"), CommandApiResult_Ok);
    auto system = Spinnaker::System::GetInstance();
    {
        auto cameras = system->GetCameras();
        auto camera = cameras.GetBySerial(std::to_string(sensor_->Options().cameraSerial));
        ASSERT_TRUE(camera.IsValid());
        EXPECT_EQ(camera->GevHeartbeatTimeout.GetValue(), 3000);
        // The camera's own range decides; a value outside it leaves the camera's as it was.
        EXPECT_EQ(writeData(handle_, "SetCameraHeartbeatTimeout=600001"), CommandApiResult_InvalidValue);
        EXPECT_EQ(writeData(handle_, "SetCameraHeartbeatTimeout=499"), CommandApiResult_InvalidValue);
        EXPECT_EQ(camera->GevHeartbeatTimeout.GetValue(), 3000);
        EXPECT_EQ(writeData(handle_, "SetCameraHeartbeatTimeout=600000"), CommandApiResult_Ok);
        EXPECT_EQ(camera->GevHeartbeatTimeout.GetValue(), 600000);
        cameras.Clear();
    }
    system->ReleaseInstance();
    EXPECT_EQ(iqs::test::status(handle_) & 0x01, 0x01);
}

}  // namespace
