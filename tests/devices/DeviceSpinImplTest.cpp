// The Spinnaker device against a simulated camera and the simulated LIMA board: board check, connect sequence,
// camera configuration per mode, frames of a software trigger, LED, database transfer and disconnect.
#include "devices/DeviceSpinImpl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "core/Logger.h"
#include "devices/DeviceDummyImpl.h"
#include "devices/SerialPortSpin.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SimBoardCodec.h"

namespace {

using iqs::ErrorType;
using iqs::SensorSettingsImpl;
using iqs::SerialPort;
using iqs::test::expectError;
using iqs::test::FactoryDocument;
using iqs::test::FrameCollector;
using iqs::test::SpinnakerSensorTest;
using iqs::test::UserDocument;

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<SensorSettingsImpl> Impl(const std::shared_ptr<iqs::ISettings>& settings) {
    return std::dynamic_pointer_cast<SensorSettingsImpl>(settings);
}

class DeviceSpinImplTest : public SpinnakerSensorTest {
protected:
    /// The board's factory settings name another camera, so connecting sizes the modes to this camera's sensor.
    void serveAnotherCamerasSettings() {
        // A one-character serial differs from this camera's serial, and that difference is what
        // makes connect rewrite the mode sizes.
        factory_.cameraSerial.assign(1, '1');
        board_->SetFactorySettings(factory_.xml());
    }
};

TEST_F(DeviceSpinImplTest, ConstructionReadsModelSerialAndMakesAnIdleLink) {
    auto device = makeDevice();
    EXPECT_EQ(device->GetModelName(), kModel);
    EXPECT_EQ(device->Serial(), kCameraSerial);
    EXPECT_EQ(device->Vendor(), SerialPort::Spinnaker);
    // The minimum is 0.008 here, against 0.005 for the base test device; the maximum is the fixed
    // 7.0 used before settings are bound.
    EXPECT_EQ(device->MaxExposureTime(), 7.0);
    EXPECT_EQ(device->MinExposureTime(), 0.008);
    ASSERT_NE(std::dynamic_pointer_cast<iqs::SerialPortSpin>(device->GetSerialPort()), nullptr);
    EXPECT_FALSE(device->GetSerialPort()->Running());
    EXPECT_FALSE(device->Connected());
    // Before any board has answered, the temperature text is "-1.0".
    EXPECT_EQ(device->GetTemperature(), "-1.0");
}

struct RefusedCamera {
    const char* model;
    std::map<std::string, int> access;
    ErrorType type;
    const char* message;
};

TEST_F(DeviceSpinImplTest, ConstructionRefusesCamerasItCannotDrive) {
    const RefusedCamera rows[] = {
        {"Grasshopper3 GS3-PGE-23S6M", {}, ErrorType::Generic, "Unsupported device"},
        {"Unknown Camera 1", {}, ErrorType::Generic, "Unsupported sensor type Unknown Camera 1"},
        // Unreadable model: the empty text is not in the table.
        {kModel, {{"DeviceModelName", 1}}, ErrorType::Generic, "Unsupported sensor type "},
    };
    auto system = Spinnaker::System::GetInstance();
    // Rows take serial numbers from 501 on, so no two registered cameras share a serial number.
    uint32_t serial = 500;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, row.model, ++serial, sim::SimInterface::GigE);
        config.nodeAccess = row.access;
        sim::SimCameraRegistry::instance().add(config);
        auto camera = system->GetCameras().GetBySerial(std::to_string(serial));
        try {
            iqs::DeviceSpinImpl device(camera, camera->GetTLDeviceNodeMap());
            // If construction succeeds, the row fails.
            ADD_FAILURE() << "constructed";
        } catch (const iqs::ExceptionImpl& e) {
            EXPECT_EQ(e.type(), row.type);
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // An unreadable serial number leaves the serial at 0.
    auto config = camtest::cameraConfig(sim::SimSdk::Spinnaker, kModel, 600, sim::SimInterface::GigE);
    config.nodeAccess = {{"DeviceSerialNumber", 0}};
    sim::SimCameraRegistry::instance().add(config);
    auto cameras = system->GetCameras();
    // Taken by index because its serial cannot be read for GetBySerial; the camera added last is
    // expected last in the list.
    auto camera = cameras.GetByIndex(cameras.GetSize() - 1);
    auto device = std::make_shared<iqs::DeviceSpinImpl>(camera, camera->GetTLDeviceNodeMap());
    EXPECT_EQ(device->Serial(), 0u);
    // The device and its camera are released before the system instance.
    device.reset();
    system->ReleaseInstance();
}

TEST_F(DeviceSpinImplTest, BoardCheckLoadsTheSensorsSettingsFromTheBoard) {
    auto device = makeDevice();
    int serial = 0;
    // 1000 is the time limit given to the check. The out parameter receives the camera serial
    // named in the board's factory settings.
    ASSERT_TRUE(device->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
    EXPECT_EQ(serial, 17001234);
    EXPECT_TRUE(device->GetSerialPort()->Running());
    EXPECT_FALSE(device->Connected());  // the camera is not initialised yet
    // The check reads user settings before factory settings and sends nothing else.
    EXPECT_EQ(commands(), (std::vector<std::string>{"ReadUserSettings", "ReadFactorySettings"}));
    const auto settings = Impl(device->GetSettings());
    EXPECT_EQ(settings->GetUserSetting("general", "ordernumber", true), "QZVR410");
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "5000");
    EXPECT_EQ(settings->GetUserSetting("settings:ledpower", "current", false), "200");
    EXPECT_EQ(settings->Get("CameraSettings:Gain"), "2");       // the user document applied
    EXPECT_EQ(settings->Get("CameraSettings:LEDPWM"), "200");
    EXPECT_EQ(settings->Get("CameraSettings:ExposureTime"), "4.000000");  // microseconds to milliseconds
    // The loaded settings are bound to the device as well.
    EXPECT_EQ(settings->GetDevice(), device);
    // No copies without a log file.
    EXPECT_FALSE(std::filesystem::exists("userSettings.xml"));
    EXPECT_FALSE(std::filesystem::exists("factorySettings.xml"));
}

TEST_F(DeviceSpinImplTest, BoardCheckKeepsCopiesOfTheDocumentsWhileTheLogIsOpen) {
    auto device = makeDevice();
    // The log is closed right after the check, before any assert can end the test.
    ASSERT_TRUE(Logger::Get().OpenFile("sdk.log"));
    int serial = 0;
    const bool accepted = device->CheckBoardAddress("127.0.0.1", port(), serial, 1000);
    Logger::Get().CloseFile();
    ASSERT_TRUE(accepted);
    const auto user = ReadFile("userSettings.xml");
    const auto factory = ReadFile("factorySettings.xml");
    // The copies hold the documents exactly as the board served them.
    EXPECT_EQ(std::string(user.begin(), user.end()), user_.xml());
    EXPECT_EQ(std::string(factory.begin(), factory.end()), factory_.xml());
}

TEST_F(DeviceSpinImplTest, BoardCheckWithoutBoardChangesNothing) {
    auto device = makeDevice();
    std::string closedPort;
    {
        // The board goes out of scope at once, leaving a port number nothing listens on.
        corvane_sim::SimProjectorBoard gone;
        closedPort = std::to_string(gone.TcpPort());
    }
    int serial = 77;
    // The check fails within its time limit of 150 and leaves serial, link and settings as they
    // were.
    EXPECT_FALSE(device->CheckBoardAddress("127.0.0.1", closedPort, serial, 150));
    EXPECT_EQ(serial, 77);
    EXPECT_FALSE(device->GetSerialPort()->Running());
    std::string text;
    EXPECT_EQ(device->GetInfo(text, "XML"), 0);  // no settings were bound
}

// A board that answers but does not hand over usable settings fails the check: false, never an exception, so a
// caller that tries one device after another goes on with the next.
struct FailedBoardCheckCase {
    const char* name;
    std::function<void(corvane_sim::SimProjectorBoard&)> fault;
};

TEST_F(DeviceSpinImplTest, BoardCheckFailsWhenTheBoardHandsOverNoUsableSettings) {
    const FailedBoardCheckCase rows[] = {
        {"FactorySettingsRefused",
         [](corvane_sim::SimProjectorBoard& b) {
             corvane_sim::FaultPlan plan;
             plan.badCommands = {"ReadFactorySettings"};
             b.SetFaultPlan(plan);
         }},
        {"UserSettingsRefused",
         [](corvane_sim::SimProjectorBoard& b) {
             corvane_sim::FaultPlan plan;
             plan.badCommands = {"ReadUserSettings"};
             b.SetFaultPlan(plan);
         }},
        {"ContainerOfTheOtherKind",
         [](corvane_sim::SimProjectorBoard& b) {
             corvane_sim::FaultPlan plan;
             // Serves a factory-kind container in answer to the request for user settings.
             plan.blockOverride["ReadUserSettings"] = corvane_sim::SimBoardCodec::EncodeSettingsContainer(
                 corvane_sim::SimBoardCodec::kFactorySettingsId, "<device/>");
             b.SetFaultPlan(plan);
         }},
        {"ContainerBrokenOff",
         [](corvane_sim::SimProjectorBoard& b) {
             corvane_sim::FaultPlan plan;
             // The board closes the connection after 10 data bytes, in the middle of the transfer.
             plan.closeAfterDataBytes = 10;
             b.SetFaultPlan(plan);
         }},
        {"UserDocumentWithoutDevice", [](corvane_sim::SimProjectorBoard& b) { b.SetUserSettings("<other/>"); }},
        {"FactoryDocumentThatDoesNotParse",
         [](corvane_sim::SimProjectorBoard& b) { b.SetFactorySettings("<device><factory>"); }},
    };
    auto device = makeDevice();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a board with no faults and both good documents, so only that row's
        // own fault is in play.
        board_->SetFaultPlan({});
        board_->SetFactorySettings(factory_.xml());
        board_->SetUserSettings(user_.xml());
        row.fault(*board_);
        int serial = 77;
        bool accepted = true;
        // If the call throws, the assignment never happens and accepted stays true, so
        // EXPECT_FALSE fails as well.
        EXPECT_NO_THROW(accepted = device->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
        EXPECT_FALSE(accepted);
        EXPECT_EQ(serial, 77);
        // A failed check leaves the link stopped and the serial untouched.
        EXPECT_FALSE(device->GetSerialPort()->Running());
    }
    // A board that hands over its settings passes again.
    board_->SetFaultPlan({});
    board_->SetFactorySettings(factory_.xml());
    board_->SetUserSettings(user_.xml());
    int serial = 0;
    // The same device passes once the board is healthy, so the failed checks left nothing behind
    // that blocks a later one.
    EXPECT_TRUE(device->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
    EXPECT_EQ(serial, 17001234);
}

TEST_F(DeviceSpinImplTest, ConnectRunsTheSequenceInOrder) {
    auto device = makeDevice();
    // Enables frame rate on the camera beforehand, so the later check can see that connect cleared
    // it.
    camera_->Init();
    camera_->AcquisitionFrameRateEnable.SetValue(true);
    camera_->DeInit();
    checkAndConnect();
    // Board: settings, projector exposure (hardware 3.5.3) from the default mode's maximum, mode, LED power.
    EXPECT_EQ(commands(), (std::vector<std::string>{"ReadUserSettings", "ReadFactorySettings",
                                                    "SetDLPCExposureTime=15000", "SetAcquisitionMode=1",
                                                    "SetLEDPower=200"}));
    const auto settings = Impl(device->GetSettings());
    EXPECT_EQ(settings->Get("CommandAddress:Ip"), "127.0.0.1");
    EXPECT_EQ(settings->Get("CommandAddress:Port"), port());
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "10000.000000");  // half widths doubled
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_y", true), "8000.000000");
    // The board's camera serial matches: the factory modes keep their sizes.
    EXPECT_EQ(settings->GetUserSetting("factory:stackacquisitionmode:mode1", "width", true), "2448");
    EXPECT_TRUE(camera_->IsInitialized());
    EXPECT_EQ(camera_->ExposureAuto.GetIntValue(), 0);
    EXPECT_EQ(camera_->GainAuto.GetIntValue(), 0);
    EXPECT_FALSE(camera_->AcquisitionFrameRateEnable.GetValue());
    EXPECT_EQ(device->CurrentMode(), "Regular_28");

    device->Connect("127.0.0.1", port().c_str());  // connected: nothing happens
    device->Connect();
    // Neither repeated Connect sends anything or doubles the measuring range again: there are
    // still five commands, and the range is still 10000.000000.
    EXPECT_EQ(commands().size(), 5u);
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "10000.000000");
}

TEST_F(DeviceSpinImplTest, ConnectTakesTheCameraIntoTheFactorySettingsOfAnotherCamera) {
    // Factory settings that name camera 999: the check reports 999, and connect replaces it with
    // this camera's serial.
    factory_.cameraSerial = "999";
    board_->SetFactorySettings(factory_.xml());
    auto device = makeDevice();
    int serial = 0;
    ASSERT_TRUE(device->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
    EXPECT_EQ(serial, 999);
    device->Connect("127.0.0.1", port().c_str());
    const auto settings = Impl(device->GetSettings());
    EXPECT_EQ(settings->GetUserSetting("factory:camera", "serialnumber", true), "17001234");
    for (int mode = 1; mode <= 4; ++mode) {
        const std::string path = "factory:stackacquisitionmode:mode" + std::to_string(mode);
        // Modes 1 to 4 shrink to this camera's 64 × 48 sensor, while mode 5 keeps its width of
        // 2448.
        EXPECT_EQ(settings->GetUserSetting(path, "width", true), "64") << mode;
        EXPECT_EQ(settings->GetUserSetting(path, "height", true), "48") << mode;
    }
    EXPECT_EQ(settings->GetUserSetting("factory:stackacquisitionmode:mode5", "width", true), "2448");
    // The factory settings reached the camera records of this sensor's settings.
    EXPECT_EQ(settings->GetCamSettings("Regular_28", kModel).width, 64);
    EXPECT_EQ(device->GetCamSettings().height, 48);
}

TEST_F(DeviceSpinImplTest, ProjectorExposureGoesOnlyToNewerBoards) {
    const std::pair<const char*, bool> rows[] = {
        {"3.5.2", false}, {"3.5.3", true}, {"3.10.0", true}, {"4.0", true}, {"1.0.1", false}, {"35.2", true},
    };
    for (const auto& [version, sent] : rows) {
        SCOPED_TRACE(version);
        factory_.hardwareVersion = version;
        board_->SetFactorySettings(factory_.xml());
        board_->ClearRecords();
        auto device = makeDevice();
        checkAndConnect();
        const auto lines = commands();
        // Counts the command rather than finding it, so a duplicate send also fails.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "SetDLPCExposureTime=15000"), sent ? 1 : 0);
        device->Disconnect();
        // Tears down device, camera, system and registry, so the next row's makeDevice starts from
        // nothing.
        device_.reset();
        cameras_.Clear();
        camera_ = nullptr;
        system_->ReleaseInstance();
        system_.reset();
        sim::SimCameraRegistry::instance().clear();
    }
}

TEST_F(DeviceSpinImplTest, ConnectWithoutBoardCheckStartsTheLinkItself) {
    auto device = makeDevice();
    auto settings = std::make_shared<SensorSettingsImpl>();
    // The address comes from settings bound by hand, so Connect starts the link from them without
    // a board check.
    settings->Set("CommandAddress:Ip", "127.0.0.1");
    settings->Set("CommandAddress:Port", port());
    device->SetSettings(settings);
    device->Connect();
    ASSERT_TRUE(device->Connected());
    const auto lines = commands();
    // No settings were read from the board.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ReadUserSettings"), 0);
    EXPECT_EQ(lines.back(), "SetLEDPower=16");  // the default internal "0x10"
    // Settings that did not come from the board are not corrected.
    EXPECT_EQ(settings->GetUserSetting("general", "measuringrange_x", true), "10000.0");
}

TEST_F(DeviceSpinImplTest, DisconnectReleasesLinkCameraAndSettings) {
    auto device = makeDevice();
    checkAndConnect();
    const auto settings = Impl(device->GetSettings());
    // Streaming is on when Disconnect runs, so Disconnect has to send the stop.
    device->SetStreaming(true);
    device->Disconnect();
    EXPECT_FALSE(device->Connected());
    EXPECT_FALSE(camera_->IsInitialized());
    EXPECT_FALSE(device->GetSerialPort()->Running());
    EXPECT_FALSE(device->Streaming());
    EXPECT_EQ(settings->GetDevice(), nullptr);  // unbound as well as released
    std::string text;
    // With the settings released, GetInfo returns 0.
    EXPECT_EQ(device->GetInfo(text, "XML"), 0);
    const auto lines = commands();
    EXPECT_EQ(lines[lines.size() - 2], "SetAcquisitionStart");
    EXPECT_EQ(lines.back(), "SetAcquisitionStop");

    // Released settings can go to another device; a new connect starts with fresh settings.
    auto offline = std::make_shared<iqs::DeviceDummyImpl>();
    // A device with no board accepts the released settings, which shows they are no longer bound
    // elsewhere.
    offline->SetSettings(settings);
    board_->ClearRecords();
    checkAndConnect();
    // Reconnecting binds a new settings object rather than the released one.
    EXPECT_NE(device->GetSettings(), settings);
    // The board behind the new connection is told mode, projector exposure and LED power again.
    EXPECT_EQ(commands(), (std::vector<std::string>{"ReadUserSettings", "ReadFactorySettings",
                                                    "SetDLPCExposureTime=15000", "SetAcquisitionMode=1",
                                                    "SetLEDPower=200"}));
    device->Disconnect();
    device->Disconnect();  // not connected: nothing more to release
}

// A failed connect reports its own error, also when de-initialising the camera afterwards fails too.
struct ConnectFailureCase {
    const char* name;
    std::function<void(FactoryDocument&, UserDocument&)> documents;
    ErrorType type;
    const char* message;
    bool deInitFails;
};

class DeviceSpinConnectFailureTest : public SpinnakerSensorTest,
                                     public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(DeviceSpinConnectFailureTest, LeavesTheCameraUninitialisedAndKeepsTheFirstError) {
    const auto& row = GetParam();
    // Each case alters a document before it is served, so connect fails on a value read from it.
    row.documents(factory_, user_);
    board_->SetFactorySettings(factory_.xml());
    board_->SetUserSettings(user_.xml());
    // With deInitFails_ set, the cleanup after the failed connect fails too, and the reported
    // error still has to be the first one.
    deInitFails_ = row.deInitFails;
    auto device = makeDevice();
    int serial = 0;
    ASSERT_TRUE(device->CheckBoardAddress("127.0.0.1", port(), serial, 1000));
    expectError(row.type, row.message, [&] { device->Connect("127.0.0.1", port().c_str()); });
    EXPECT_FALSE(camera_->IsInitialized());
    EXPECT_FALSE(device->Connected());
    EXPECT_TRUE(device->GetSerialPort()->Running());  // only a time-out stops the link
}

// Prints the case name in gtest output instead of the struct's raw bytes.
void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.name; }

const auto kBadHardwareVersion = [](FactoryDocument& f, UserDocument&) { f.hardwareVersion = "not.a.version"; };
const auto kBadLedPower = [](FactoryDocument&, UserDocument& u) { u.ledPower = "-5"; };

// A bad hardware version is wrapped as CannotConnect with its prefix; a bad LED power passes
// through as its own Generic error.
INSTANTIATE_TEST_SUITE_P(
    Failures, DeviceSpinConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"StandardError", kBadHardwareVersion, ErrorType::CannotConnect,
                           "Cannot connect to device: Invalid hardware version: not.a.version", false},
        ConnectFailureCase{"StandardErrorThenDeInitFails", kBadHardwareVersion, ErrorType::CannotConnect,
                           "Cannot connect to device: Invalid hardware version: not.a.version", true},
        ConnectFailureCase{"SdkError", kBadLedPower, ErrorType::Generic, "Invalid LED power: -5", false},
        ConnectFailureCase{"SdkErrorThenDeInitFails", kBadLedPower, ErrorType::Generic, "Invalid LED power: -5",
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeNodes {
    const char* mode;
    int64_t binning;
    int64_t width;
    int64_t height;
};

// The camera's node values after WriteCameraSettings, per mode of the Oryx 51S5M (sensor model 9).
TEST_F(DeviceSpinImplTest, CameraNodesPerMode) {
    serveAnotherCamerasSettings();  // the modes take the full sensor
    // A 2448 × 2048 sensor, so full-sensor modes and their binned halves can be told apart.
    auto device = makeDevice(2448, 2048);
    checkAndConnect();
    const auto settings = device->GetSettings();
    const ModeNodes rows[] = {
        {"Regular_28", 1, 2448, 2048}, {"HS2_16", 2, 1224, 1024}, {"Regular_16", 1, 2448, 2048}, {"HS2_28", 2, 1224, 1024},
    };
    auto& camera = *camera_;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        settings->Set("StackAcquisition:Mode", row.mode);
        device->WriteCameraSettings();
        // HS2 modes bin by 2 in both directions, so 2448 × 2048 reads as 1224 × 1024.
        EXPECT_EQ(camera.BinningHorizontal.GetValue(), row.binning);
        EXPECT_EQ(camera.BinningVertical.GetValue(), row.binning);
        EXPECT_EQ(camera.Width.GetValue(), row.width);
        EXPECT_EQ(camera.Height.GetValue(), row.height);
        EXPECT_EQ(camera.OffsetX.GetValue(), 0);
        EXPECT_EQ(camera.OffsetY.GetValue(), 0);
        EXPECT_EQ(camera.PixelFormat.GetIntValue(), 11);  // Mono12Packed for RAW12
        EXPECT_EQ(device->BytesPerPixel(), 1.5f);
        EXPECT_EQ(camera.AdcBitDepth.GetIntValue(), 2);  // Bit12
        EXPECT_FALSE(camera.GammaEnable.GetValue());
        EXPECT_FALSE(camera.IspEnable.GetValue());
        EXPECT_FALSE(camera.SharpeningEnable.GetValue());
        EXPECT_EQ(camera.BlackLevelSelector.GetIntValue(), 0);
        EXPECT_EQ(camera.BlackLevel.GetValue(), 0.0);
        EXPECT_EQ(camera.GainAuto.GetIntValue(), 0);
        // Gain 2 and exposure 4000 us come from the user document's gain of 2 and exposure of
        // 4.000000 ms.
        EXPECT_EQ(camera.Gain.GetValue(), 2.0);
        EXPECT_EQ(camera.ExposureAuto.GetIntValue(), 0);
        EXPECT_EQ(camera.ExposureTime.GetValue(), 4000.0);
        // With no bandwidth limit enabled, the link limit is the node's maximum.
        EXPECT_EQ(camera.DeviceLinkThroughputLimit.GetValue(), camera.DeviceLinkThroughputLimit.GetMax());
        EXPECT_EQ(camera.TriggerSelector.GetIntValue(), 1);
        EXPECT_EQ(camera.TriggerActivation.GetIntValue(), 1);
        EXPECT_EQ(camera.TriggerSource.GetIntValue(), 3);
        EXPECT_EQ(camera.TriggerOverlap.GetIntValue(), 1);
        // Expected counter node values, one row each for counter selectors 0 and 1.
        const int64_t counters[2][5] = {{2, 3, 65520, 1, 3}, {16, 3, 65520, 15, 3}};
        for (int64_t counter = 0; counter < 2; ++counter) {
            camera.CounterSelector.SetIntValue(counter);
            EXPECT_EQ(camera.CounterEventSource.GetIntValue(), counters[counter][0]);
            EXPECT_EQ(camera.CounterEventActivation.GetIntValue(), counters[counter][1]);
            EXPECT_EQ(camera.CounterDuration.GetValue(), counters[counter][2]);
            EXPECT_EQ(camera.CounterTriggerSource.GetIntValue(), counters[counter][3]);
            EXPECT_EQ(camera.CounterTriggerActivation.GetIntValue(), counters[counter][4]);
        }
    }

    // A region with offsets, written while the camera reads its whole sensor.
    device->SetCamSettings("Regular_16", {16, 8, 1024, 512});
    settings->Set("StackAcquisition:Mode", "Regular_16");
    device->WriteCameraSettings();
    EXPECT_EQ(camera.OffsetX.GetValue(), 16);
    EXPECT_EQ(camera.OffsetY.GetValue(), 8);
    EXPECT_EQ(camera.Width.GetValue(), 1024);
    EXPECT_EQ(camera.Height.GetValue(), 512);
    const auto region = device->GetCamSettings();
    // GetCamSettings reads the region back, offsets included.
    EXPECT_EQ(region.offsetX, 16);
    EXPECT_EQ(region.width, 1024);
}

struct FormatRow {
    uint32_t pixelformat;
    int64_t cameraFormat;
    float bytesPerPixel;
};

TEST_F(DeviceSpinImplTest, PixelFormatsAndLinkThroughputLimits) {
    auto device = makeDevice();
    checkAndConnect();
    auto& camera = *camera_;
    const auto settings = Impl(device->GetSettings());
    // Shrinks the current record to 64 × 48, so the automatic limit below is computed from that
    // size.
    iqs::CameraSettings record = settings->GetCamSettings("Regular_28", kModel);
    record.width = 64;
    record.height = 48;
    const FormatRow rows[] = {
        {iqs::kPixelFormatRaw8, 0, 1.0f}, {iqs::kPixelFormatRaw16, 1, 2.0f}, {iqs::kPixelFormatMono8, 1, 2.0f},
        {iqs::kPixelFormatRaw12, 11, 1.5f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pixelformat);
        // Rows run in order: Mono8 follows Raw16 and expects the format and bytes per pixel that
        // Raw16 left.
        record.pixelformat = row.pixelformat;
        settings->SetCamSettings("Regular_28", record);
        device->WriteCameraSettings();
        EXPECT_EQ(camera.PixelFormat.GetIntValue(), row.cameraFormat);  // an unknown code keeps the last one
        EXPECT_EQ(device->BytesPerPixel(), row.bytesPerPixel);
    }

    settings->Set("CameraSettings:BW_Limit_Enabled", "1");
    settings->Set("CameraSettings:BW_Limit", "800");  // Mbit/s
    device->WriteCameraSettings();
    // 800 Mbit/s is 800,000,000 / 8 = 100,000,000 bytes/s.
    EXPECT_EQ(camera.DeviceLinkThroughputLimit.GetValue(), 100'000'000);
    // Automatic: 64 x 48 x 1.5 bytes x 1.2 per 22 ms is below the camera's least limit.
    settings->Set("CameraSettings:BW_Limit", "0");
    device->WriteCameraSettings();
    // 64 × 48 × 1.5 × 1.2 = 5529.6 bytes per 0.022 s, about 251,345 bytes/s.
    EXPECT_EQ(camera.DeviceLinkThroughputLimit.GetValue(), camera.DeviceLinkThroughputLimit.GetMin());
    settings->Set("CameraSettings:BW_Limit", "-8");
    // A negative limit is an error, not a switch to automatic.
    expectError(ErrorType::Generic, "Invalid bandwidth limit: -8", [&] { device->WriteCameraSettings(); });
    settings->Set("CameraSettings:BW_Limit_Enabled", "0");
    device->WriteCameraSettings();
    // Disabling the limit puts the node back at its maximum.
    EXPECT_EQ(camera.DeviceLinkThroughputLimit.GetValue(), camera.DeviceLinkThroughputLimit.GetMax());
}

TEST_F(DeviceSpinImplTest, AutomaticLinkLimitFollowsTheModesFrameSize) {
    serveAnotherCamerasSettings();
    // Raises the simulated link maximum to 1,000,000,000 so the automatic value fits below it.
    linkThroughputMax_ = 1'000'000'000;
    auto device = makeDevice(2448, 2048);
    checkAndConnect();
    const auto settings = device->GetSettings();
    settings->Set("CameraSettings:BW_Limit_Enabled", "on");
    settings->Set("CameraSettings:BW_Limit", "0");
    // The user's current mode 1 has a longest exposure of 15000 us: 2448 x 2048 x 1.5 bytes x 1.2 per 17 ms.
    device->WriteCameraSettings();
    // 2448 × 2048 = 5,013,504 pixels; × 1.5 = 7,520,256 bytes; × 1.2 = 9,024,307.2 bytes per 0.017
    // s = 530,841,600 bytes/s.
    EXPECT_NEAR(static_cast<double>(camera_->DeviceLinkThroughputLimit.GetValue()), 530'841'600.0, 1.0);
    // HS2 modes read a binned region, but the limit follows the mode's record.
    settings->Set("StackAcquisition:Mode", "HS2_28");
    device->WriteCameraSettings();
    EXPECT_NEAR(static_cast<double>(camera_->DeviceLinkThroughputLimit.GetValue()), 530'841'600.0, 1.0);
    // Above what the link offers: its maximum.
    settings->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", "1000", true);
    device->WriteCameraSettings();
    // A longest exposure of 1000 us shortens the period enough that the rate passes 1,000,000,000,
    // so the limit is set to the link's maximum.
    EXPECT_EQ(camera_->DeviceLinkThroughputLimit.GetValue(), 1'000'000'000);
}

TEST_F(DeviceSpinImplTest, SoftwareTriggerDeliversTheModesFramesInOrder) {
    serveAnotherCamerasSettings();
    auto device = makeDevice();
    checkAndConnect();
    device->WriteCameraSettings();
    device->SetTrigger();
    EXPECT_EQ(camera_->TriggerMode.GetIntValue(), 1);
    FrameCollector listener;
    device->SetFrameListener(&listener);
    device->StartCapture();
    // A second StartCapture while capturing changes nothing.
    device->StartCapture();  // capturing: nothing
    EXPECT_EQ(device->SendSerialPort(SerialPort::SetTriggerSoftware, "").status, SerialPort::Ok);
    // One software trigger yields the whole stack of the current Regular_28 mode: 28 frames.
    ASSERT_TRUE(listener.waitFor(28));
    EXPECT_EQ(device->SendSerialPort(SerialPort::SetLEDOff, "").status, SerialPort::Ok);
    device->StopCapture();
    device->SetFrameListener(nullptr);

    const auto frames = listener.frames();
    ASSERT_EQ(frames.size(), 28u);
    // The stack the simulated camera renders for this region, compared pixel by pixel after the
    // 12-bit data is unpacked.
    const auto expected = camtest::renderedStack(28, cv::Rect(0, 0, 64, 48), false, 4.0, 2.0);
    uint64_t last = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(frames[k]->GetWidth(), 64u);
        ASSERT_EQ(frames[k]->GetHeight(), 48u);
        EXPECT_EQ(frames[k]->GetBitsPerPixel(), 12u);
        if (k > 0) {
            // Timestamps strictly increase within the stack.
            EXPECT_GT(frames[k]->GetTimeStamp(), last);
        }
        last = frames[k]->GetTimeStamp();
        const cv::Mat pixels = camtest::unpack12(reinterpret_cast<const uint8_t*>(frames[k]->GetData()), 48, 64);
        EXPECT_TRUE(camtest::same(pixels, expected[k]));
    }
    // Frames arrive on threads other than the test's own, so listener code runs concurrently with
    // the caller.
    for (const auto& thread : listener.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    const auto lines = commands();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "SetTriggerSoftware");
    EXPECT_EQ(lines.back(), "SetLED=0");
    // Only one trigger reached the board, sent as SetTriggerSoftware, followed by SetLED=0 for the
    // LED-off command.
    EXPECT_EQ(board_->TriggerCount(), 1u);

    iqs::SpinStreamBufferDiagnostics statistics;
    device->GetStreamBufferStatistics(statistics);
    EXPECT_EQ(statistics.MissingTriggers, 0);
    EXPECT_GE(statistics.TotalPacketCount, 28);
    // A trigger while the camera does not acquire is missed, and the counters say so.
    EXPECT_EQ(device->SendSerialPort(SerialPort::SetTriggerSoftware, "").status, SerialPort::Ok);
    device->SendSerialPort(SerialPort::GetTemperature, "");  // waits for the trigger's status line
    device->GetStreamBufferStatistics(statistics);
    // The whole stack of 28 is counted as missing, and no extra frame reaches the listener.
    EXPECT_EQ(statistics.MissingTriggers, 28);
    EXPECT_EQ(listener.count(), 28u);
    device->Disconnect();
}

TEST_F(DeviceSpinImplTest, LatchedCameraClockSeparatesEarlierFramesFromLaterOnes) {
    serveAnotherCamerasSettings();
    framesPerTrigger_ = 3;
    auto device = makeDevice();
    EXPECT_FALSE(device->LatchTimeStamp().has_value());  // the camera is not initialised yet
    checkAndConnect();
    device->WriteCameraSettings();
    device->SetTrigger();
    FrameCollector listener;
    device->SetFrameListener(&listener);
    device->StartCapture();
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    ASSERT_TRUE(listener.waitFor(3));
    // Latched after the first burst of 3 and before the second trigger, so it falls between the
    // two bursts' timestamps.
    const auto between = device->LatchTimeStamp();
    ASSERT_TRUE(between.has_value());
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    ASSERT_TRUE(listener.waitFor(6));
    device->StopCapture();
    device->SetFrameListener(nullptr);
    const auto frames = listener.frames();
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        if (k < 3) {
            EXPECT_LT(frames[k]->GetTimeStamp(), *between);
        } else {
            EXPECT_GE(frames[k]->GetTimeStamp(), *between);
        }
    }
    const auto later = device->LatchTimeStamp();
    ASSERT_TRUE(later.has_value());
    // A latch taken after capture is later than the last frame, so latched values and frame
    // timestamps share one clock.
    EXPECT_GT(*later, frames.back()->GetTimeStamp());
    device->Disconnect();
}

TEST_F(DeviceSpinImplTest, CaptureWithoutListenerServesRetrieveFrame) {
    serveAnotherCamerasSettings();
    framesPerTrigger_ = 2;
    auto device = makeDevice();
    checkAndConnect();
    device->WriteCameraSettings();
    device->SetTrigger();
    device->StartCapture();
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    // With no listener, frames wait for RetrieveFrame, and two calls return the two frames of one
    // trigger in order.
    const auto first = device->RetrieveFrame();
    const auto second = device->RetrieveFrame();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_LT(first->GetTimeStamp(), second->GetTimeStamp());
    // A listener set while capturing is not called until capture starts again.
    FrameCollector listener;
    device->SetFrameListener(&listener);
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    EXPECT_NE(device->RetrieveFrame(), nullptr);
    EXPECT_EQ(listener.count(), 0u);
    device->StopCapture();
    device->StartCapture();
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    // After the restart, the listener receives the frames.
    ASSERT_TRUE(listener.waitFor(2));
    // Removed while capturing: the handler is still unregistered at stop, so frames reach RetrieveFrame again.
    device->SetFrameListener(nullptr);
    device->StopCapture();
    device->StartCapture();
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    EXPECT_NE(device->RetrieveFrame(), nullptr);
    device->StopCapture();
    device->ResetTrigger();
    // ResetTrigger puts TriggerMode back to 0, from the 1 that SetTrigger set.
    EXPECT_EQ(camera_->TriggerMode.GetIntValue(), 0);
}

TEST_F(DeviceSpinImplTest, ListenerMayStopCaptureFromTheCallback) {
    serveAnotherCamerasSettings();
    auto device = makeDevice();
    checkAndConnect();
    device->WriteCameraSettings();
    device->SetTrigger();
    // A listener that stops capture from inside its callback, given 3 as its count.
    iqs::test::StoppingListener listener(*device, 3);
    device->SetFrameListener(&listener);
    device->StartCapture();
    device->SendSerialPort(SerialPort::SetTriggerSoftware, "");
    ASSERT_TRUE(listener.waitFor(3));
    // Waits for the simulated camera to go idle before asking whether it still streams.
    ASSERT_TRUE(model_->waitIdle(camtest::kWait));
    EXPECT_EQ(listener.count(), 3u);
    // Exactly 3 frames were delivered, and the camera stopped streaming.
    EXPECT_FALSE(camera_->IsStreaming());
    device->StopCapture();  // stopped already: nothing
    device->StartCapture();  // and it starts again
    EXPECT_TRUE(camera_->IsStreaming());
    device->Disconnect();
}

TEST_F(DeviceSpinImplTest, IncompleteImagesNeverReachTheListener) {
    serveAnotherCamerasSettings();
    auto device = makeDevice();
    checkAndConnect();
    device->WriteCameraSettings();
    device->SetTrigger();
    FrameCollector listener;
    device->SetFrameListener(&listener);
    device->StartCapture();
    sim::SimTrigger trigger(4);
    // Of the four frames, indices 1 and 2 are incomplete, leaving 0 and 3 to be delivered.
    trigger.incompleteFrames = {1, 2};
    ASSERT_TRUE(model_->trigger(trigger));
    ASSERT_TRUE(model_->waitIdle(camtest::kWait));
    EXPECT_EQ(listener.count(), 2u);
    device->StopCapture();
}

TEST_F(DeviceSpinImplTest, SensorDatabaseDownloadsToItsFileName) {
    // 100,003 bytes ending in "end", so any truncated file differs from it.
    const std::vector<uint8_t> database = iqs::test::bytesOf(std::string(100000, 'D') + "end");
    board_->SetSensorDatabase(database);
    auto device = makeDevice();
    checkAndConnect();
    std::vector<unsigned short> progress;
    device->SetProgressCallback([&](unsigned short percent) { progress.push_back(percent); });
    // A folder is a folder with or without its trailing separator, through the settings or given: the file lands in
    // it and nothing in its parent.
    for (const char* folder : {"db/", "db", "up/db"}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove_all("db");
        std::filesystem::remove_all("up");
        std::filesystem::create_directories(folder);
        // The file name joins order number QZVR410 and sensor serial 4321, padded to 004321.
        const std::filesystem::path file = std::filesystem::path(folder) / "SDB_QZVR410_004321.bin";
        const std::filesystem::path parent = file.parent_path().parent_path();
        const auto entries = [&] {
            // For "db" the parent is empty and stands for the working directory.
            const std::filesystem::path at = parent.empty() ? "." : parent;
            return std::distance(std::filesystem::directory_iterator(at), std::filesystem::directory_iterator());
        };
        // Counting entries in the parent catches stray files written next to the folder.
        const auto before = entries();
        progress.clear();
        device->GetSettings()->SetSensorDatabasePath(folder);
        device->DownloadSensorDatabase();
        EXPECT_EQ(ReadFile(file.string()), database);
        EXPECT_EQ(progress, (std::vector<unsigned short>{65, 100}));
        EXPECT_EQ(entries(), before);
        // Removes the file so the second download, given the folder as an argument, has to create
        // it again.
        std::filesystem::remove(file);
        device->DownloadSensorDatabase(folder);
        EXPECT_EQ(ReadFile(file.string()), database);
        EXPECT_EQ(entries(), before);
    }
    device->DownloadSensorDatabase("");  // the working directory
    EXPECT_EQ(ReadFile("SDB_QZVR410_004321.bin"), database);
    // Cancelling sends SdbDownloadCancel even though no download is running.
    device->CancelSensorDatabaseDonwload();
    EXPECT_EQ(commands().back(), "SdbDownloadCancel");
}

TEST_F(DeviceSpinImplTest, SensorSerialIsPaddedToSixDigits) {
    // Shorter serials get leading zeros up to six digits; longer ones are kept whole, so 7654321
    // stays seven digits.
    const std::pair<unsigned, const char*> rows[] = {{4321, "004321"}, {0, "000000"}, {123456, "123456"},
                                                     {7654321, "7654321"}};
    for (const auto& [serial, text] : rows) EXPECT_EQ(iqs::DeviceSpinImpl::PaddedSensorSerial(serial), text);
}

TEST_F(DeviceSpinImplTest, OrderNumbersThatLeaveTheFolderAreRefused) {
    auto device = makeDevice();
    checkAndConnect();
    const auto settings = device->GetSettings();
    // Separators of either kind and any "..", even one inside a name as in "x..y", are refused.
    for (const char* order : {"../up", "a/b", "a\\b", "..", "x..y"}) {
        SCOPED_TRACE(order);
        settings->SetUserSetting("general", "ordernumber", order, true);
        board_->ClearRecords();
        expectError(ErrorType::Generic, std::string("Invalid order number for the sensor database file name: ") + order,
                    [&] { device->DownloadSensorDatabase(""); });
        // Refused before any command reaches the board.
        EXPECT_TRUE(board_->ReceivedCommands().empty());
    }
}

// Each failed download is an error and leaves the older database file of that name as it was.
struct FailedDownloadCase {
    const char* name;
    std::function<void(corvane_sim::FaultPlan&)> fault;
};

TEST_F(DeviceSpinImplTest, FailedDownloadIsAnErrorAndKeepsTheOlderFile) {
    const FailedDownloadCase rows[] = {
        {"BrokenOff", [](corvane_sim::FaultPlan& p) { p.closeAfterDataBytes = 1000; }},
        {"StatusBad", [](corvane_sim::FaultPlan& p) { p.badCommands = {"SdbDownload"}; }},
        {"StatusNeverArrives", [](corvane_sim::FaultPlan& p) { p.closeAfterDataBytes = 5000; }},
    };
    // 5000 bytes: closing after 1000 data bytes breaks the transfer, while closing after 5000 lets
    // all the data through but cuts off the status.
    board_->SetSensorDatabase(std::vector<uint8_t>(5000, 7));
    auto device = makeDevice();
    std::filesystem::create_directories("broken");
    const std::string path = "broken/SDB_QZVR410_004321.bin";
    const std::vector<uint8_t> older = iqs::test::bytesOf("older database");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        board_->SetFaultPlan({});
        // Each row disconnects at its end, so the next row reconnects first.
        if (!device->Connected()) checkAndConnect();
        {
            // Writes the older file again before each row.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(older.data()), static_cast<std::streamsize>(older.size()));
        }
        corvane_sim::FaultPlan plan;
        row.fault(plan);
        board_->SetFaultPlan(plan);
        expectError(ErrorType::CommunicationError, "Error in communication part: The sensor database download failed",
                    [&] { device->DownloadSensorDatabase("broken/"); });
        EXPECT_EQ(ReadFile(path), older);
        // The folder still holds only its one file, so no partial file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("broken"), std::filesystem::directory_iterator()),
                  1);
        device->Disconnect();
    }
}

TEST_F(DeviceSpinImplTest, UploadReturnsTheBoardsAnswer) {
    auto device = makeDevice();
    checkAndConnect();
    const std::vector<uint8_t> database(3000, 0x5A);
    {
        std::ofstream out("upload.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(database.data()), static_cast<std::streamsize>(database.size()));
    }
    // UploadDatabase returns the board's answer as a bool: true for Ok, false once the board
    // refuses SdbUpload.
    EXPECT_TRUE(device->UploadDatabase("upload.bin"));
    EXPECT_EQ(board_->SensorDatabase(), database);
    corvane_sim::FaultPlan plan;
    plan.badCommands = {"SdbUpload"};
    board_->SetFaultPlan(plan);
    EXPECT_FALSE(device->UploadDatabase("upload.bin"));
    board_->SetFaultPlan({});
    // UploadSDB returns the response itself.
    EXPECT_EQ(device->UploadSDB("upload.bin").status, SerialPort::Ok);
}

TEST_F(DeviceSpinImplTest, CameraSettingsReachTheCamera) {
    serveAnotherCamerasSettings();
    auto device = makeDevice();
    checkAndConnect();
    device->WriteCameraSettings();
    const auto settings = device->GetSettings();
    settings->Set("CameraSettings:ExposureTime", "5.5");
    // Settings in milliseconds reach the camera in microseconds, so 5.5 becomes 5500.
    EXPECT_EQ(camera_->ExposureTime.GetValue(), 5500.0);
    settings->Set("CameraSettings:ExposureTime", "0.008");  // the minimum: 8 us
    EXPECT_EQ(camera_->ExposureTime.GetValue(), 8.0);
    // Maximum: the user maximum of 20 ms plus 0.1 ms.
    expectError(ErrorType::ExposureAboveMaximum, "The exposure value is above maximum range",
                [&] { settings->Set("CameraSettings:ExposureTime", "20.2"); });
    // A value below the 0.008 minimum is refused with the same error type and text as one above
    // the maximum.
    expectError(ErrorType::ExposureAboveMaximum, "The exposure value is above maximum range",
                [&] { settings->Set("CameraSettings:ExposureTime", "0.007"); });
    settings->Set("CameraSettings:ExposureTime", "20.05");
    // 20.05 lies within the limit of 20.1.
    EXPECT_EQ(camera_->ExposureTime.GetValue(), 20050.0);
    settings->Set("CameraSettings:Gain", "6.5");
    EXPECT_EQ(camera_->Gain.GetValue(), 6.5);
    settings->Set("CameraSettings:Brightness", "2.5");
    // Brightness is written to the BlackLevel node.
    EXPECT_EQ(camera_->BlackLevel.GetValue(), 2.5);
    board_->ClearRecords();
    settings->Set("CameraSettings:LEDPWM", "0x20");
    // The LEDPWM text is read as LED power text, so 0x20 is sent as 32.
    EXPECT_EQ(commands(), std::vector<std::string>{"SetLEDPower=32"});

    // "Autoexposure" is not an internal key; its setter is reached by name.
    device->UpdateCameraSetting("Autoexposure", "on");
    EXPECT_EQ(camera_->ExposureAuto.GetIntValue(), 2);
    settings->Set("CameraSettings:ExposureTime", "100");  // auto exposure on: nothing, no error
    device->UpdateCameraSetting("Autoexposure", "1");
    EXPECT_EQ(camera_->ExposureAuto.GetIntValue(), 0);
    // After "1", ExposureAuto is 0 and the exposure is still 20050, so the 100 set in the meantime
    // was dropped.
    EXPECT_EQ(camera_->ExposureTime.GetValue(), 20050.0);
}

TEST_F(DeviceSpinImplTest, ProjectorExposureIsSentOncePerText) {
    auto device = makeDevice();
    checkAndConnect();
    board_->ClearRecords();
    device->SetDLPCExposureTime("15000");  // sent at connect
    device->SetDLPCExposureTime("9000");
    device->SetDLPCExposureTime("9000");
    corvane_sim::FaultPlan plan;
    plan.badCommands = {"SetDLPCExposureTime"};
    board_->SetFaultPlan(plan);
    device->SetDLPCExposureTime("8000");  // refused: sent again next time
    board_->SetFaultPlan({});
    device->SetDLPCExposureTime("8000");
    device->SetDLPCExposureTime("8000");
    // Each text is sent once while the board accepts it: 9000, then the refused 8000, then 8000
    // again once accepted. The last call sends nothing.
    EXPECT_EQ(commands(), (std::vector<std::string>{"SetDLPCExposureTime=9000", "SetDLPCExposureTime=8000",
                                                    "SetDLPCExposureTime=8000"}));
}

TEST_F(DeviceSpinImplTest, HeartbeatFeaturesAndBoardQueries) {
    auto device = makeDevice();
    checkAndConnect();
    device->SetCameraHeartbeatTimeout(3000);
    // The heartbeat timeout goes straight to the camera's node.
    EXPECT_EQ(camera_->GevHeartbeatTimeout.GetValue(), 3000);
    device->SetCameraHeartbeatTimeoutEnable(false);
    // Passing false to enable sets the disable node true, and passing true clears it.
    EXPECT_TRUE(camera_->GevGVCPHeartbeatDisable.GetValue());
    device->SetCameraHeartbeatTimeoutEnable(true);
    EXPECT_FALSE(camera_->GevGVCPHeartbeatDisable.GetValue());

    EXPECT_EQ(device->SendSerialPort(SerialPort::GetTemperature, "").text, "Temperature=41.5");
    // GetTemperature returns the board's whole answer line.
    EXPECT_EQ(device->GetTemperature(), "Temperature=41.5");
    std::vector<unsigned char> request = iqs::test::bytesOf("GetFirmwareVersion");
    std::string answer;
    const auto response = device->ReadSerialPort(request, answer);
    EXPECT_EQ(response.status, SerialPort::Ok);
    EXPECT_EQ(answer, "FirmwareVersion=2.4.1");
    std::string address;
    std::string boardPort;
    // The address used for the check and connect comes back.
    device->GetBoardAddress(address, boardPort);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(boardPort, port());
    EXPECT_FALSE(device->GetOverheatedStatus());
    std::string text;
    // While connected, GetInfo fills the text and returns more than 0.
    EXPECT_GT(device->GetInfo(text, "XML"), 0);
}

}  // namespace
