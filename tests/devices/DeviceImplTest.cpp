// The base device: mode, LED power and streaming commands per vendor, sending once per change, recorded state after
// refused commands, settings binding and the exposure limit.
#include "devices/DeviceImpl.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using iqs::DeviceImpl;
using iqs::ErrorType;
using iqs::SensorSettingsImpl;
using iqs::SerialPort;
using iqs::test::BaseDevice;
using iqs::test::bytesOf;
using iqs::test::expectError;
using Bytes = std::vector<uint8_t>;

// Drives a test device over a recording link to check how the base device turns modes, LED power
// text and streaming flags into vendor commands, and when it sends them. Table rows pair a vendor
// and an input with the bytes expected, and each row builds a fresh device, so no recorded mode or
// streaming state carries over between rows. Parameterised tests run the mode bookkeeping under
// both board vendors, with refusals given as a Bad status or as a thrown timeout. Later tests bind
// settings objects and check which device owns them, how the exposure maximum follows the user
// setting, and which camera settings reach the setter.
struct ModeRow {
    SerialPort::DeviceVendor vendor;
    const char* mode;
    Bytes bytes;
};

// Written from the board protocols: FlyCapture2 boards select mode k with 10 01 0k, LIMA boards take the text.
TEST(DeviceImplTest, ModeCommandBytesPerVendor) {
    // FlyCapture rows expect three raw bytes, while Spinnaker and Dummy rows expect the command
    // text as bytes. Several modes share one command, so the mapping is many to one; for example,
    // "Regular" and "Regular_28" both give 10 01 01.
    const ModeRow rows[] = {
        {SerialPort::FlyCapture, "Regular", {0x10, 0x01, 0x01}},   {SerialPort::FlyCapture, "Regular8", {0x10, 0x01, 0x02}},
        {SerialPort::FlyCapture, "Regular_28", {0x10, 0x01, 0x01}}, {SerialPort::FlyCapture, "Regular_16", {0x10, 0x01, 0x03}},
        {SerialPort::FlyCapture, "HS2_16", {0x10, 0x01, 0x03}},    {SerialPort::FlyCapture, "HS1", {0x10, 0x01, 0x03}},
        {SerialPort::FlyCapture, "HS2", {0x10, 0x01, 0x04}},       {SerialPort::FlyCapture, "ROI", {0x10, 0x01, 0x04}},
        {SerialPort::FlyCapture, "ROI2", {0x10, 0x01, 0x02}},
        {SerialPort::Spinnaker, "Regular_28", bytesOf("SetAcquisitionMode=1")},
        {SerialPort::Spinnaker, "Regular_16", bytesOf("SetAcquisitionMode=3")},
        {SerialPort::Spinnaker, "HS_16", bytesOf("SetAcquisitionMode=3")},
        {SerialPort::Spinnaker, "Mode5", bytesOf("SetAcquisitionMode=1")},
        {SerialPort::Dummy, "Mode6", bytesOf("SetAcquisitionMode=3")},
    };
    for (const auto& row : rows) {
        // Puts the mode name into any failure message, so a failing row can be told apart from the
        // other thirteen.
        SCOPED_TRACE(row.mode);
        auto device = std::make_shared<BaseDevice>(row.vendor);
        EXPECT_EQ(device->GetSpCommandByMode(row.mode), row.bytes);
    }
    // Each vendor's table knows only its own modes.
    for (const auto& [vendor, mode] : {std::pair{SerialPort::FlyCapture, "Mode1"}, std::pair{SerialPort::Spinnaker, "HS2"},
                                       std::pair{SerialPort::Spinnaker, "Regular16"}}) {
        auto device = std::make_shared<BaseDevice>(vendor);
        // The expected message is built from the same string the lambda passes. The init-capture
        // copies mode because a structured binding cannot be captured directly before C++20.
        expectError(ErrorType::Generic, std::string("Cannot find appropriate sensor mode: ") + mode,
                    [&, mode = mode] { device->GetSpCommandByMode(mode); });
    }
}

class SetupModeTest : public ::testing::TestWithParam<SerialPort::DeviceVendor> {};

TEST_P(SetupModeTest, SendsOncePerChangeOfMode) {
    // The false second argument leaves the device unconnected, so binding the settings sends
    // nothing, and this first SetupMode is the first call to send the default mode.
    auto device = std::make_shared<BaseDevice>(GetParam(), false);
    auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    // Two calls with the same mode send once. The device compares the setting with its recorded
    // current mode and skips the command when they agree.
    device->SetupMode();
    device->SetupMode();
    settings->Set("StackAcquisition:Mode", "HS2_16");
    device->SetupMode();
    device->SetupMode();
    settings->Set("StackAcquisition:Mode", "Regular_28");
    device->SetupMode();
    const Bytes first = device->GetSpCommandByMode("Regular_28");
    const Bytes second = device->GetSpCommandByMode("HS2_16");
    // Three sends for five calls: Regular_28, then HS2_16 after the change, then Regular_28 again,
    // because the recorded mode had moved on to HS2_16.
    EXPECT_EQ(device->link().sent(), (std::vector<Bytes>{first, second, first}));
    EXPECT_EQ(device->CurrentMode(), "Regular_28");
}

TEST_P(SetupModeTest, RefusedModeIsSentAgainAndUnknownModeRecordsNothing) {
    auto device = std::make_shared<BaseDevice>(GetParam(), false);
    auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    // Spinnaker refusals arrive as a Bad status with no exception; FlyCapture refusals arrive as
    // the timeout thrown by the link.
    if (GetParam() == SerialPort::Spinnaker)
        device->link().answer(SerialPort::Bad);
    else
        device->link().fail(std::make_exception_ptr(iqs::ExceptionImpl(ErrorType::SerialPortTimeout)));
    if (GetParam() == SerialPort::Spinnaker)
        device->SetupMode();
    else
        EXPECT_THROW(device->SetupMode(), iqs::ExceptionImpl);
    // Either way the refused mode is not recorded, so the next SetupMode sends it again.
    EXPECT_EQ(device->CurrentMode(), "");
    device->link().answer(SerialPort::Ok);
    device->SetupMode();
    // Two sends: the refused attempt still reached the link, then the retry was answered Ok.
    EXPECT_EQ(device->link().sent().size(), 2u);
    EXPECT_EQ(device->CurrentMode(), "Regular_28");

    settings->Set("StackAcquisition:Mode", "NoSuchMode");
    // An unknown mode fails in the lookup before anything is sent, and the recorded mode stays the
    // last one the board took.
    expectError(ErrorType::Generic, "Cannot find appropriate sensor mode: NoSuchMode", [&] { device->SetupMode(); });
    EXPECT_EQ(device->CurrentMode(), "Regular_28");
    EXPECT_EQ(device->link().sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Vendors, SetupModeTest, ::testing::Values(SerialPort::FlyCapture, SerialPort::Spinnaker),
                         [](const ::testing::TestParamInfo<SerialPort::DeviceVendor>& info) {
                             // Names each instance after its vendor instead of a numeric index.
                             return std::string(info.param == SerialPort::Spinnaker ? "Spinnaker" : "FlyCapture");
                         });

TEST(DeviceImplTest, OfflineVendorRecordsTheModeWithoutSending) {
    // The Dummy vendor records any mode, even an unknown one. It accepts any LED text, answers Ok
    // to commands and has no serial port object.
    auto device = std::make_shared<BaseDevice>(SerialPort::Dummy);
    auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);  // connected: mode and LED power applied, nothing to send them to
    EXPECT_EQ(device->CurrentMode(), "Regular_28");
    settings->Set("StackAcquisition:Mode", "NoSuchMode");
    device->SetupMode();
    EXPECT_EQ(device->CurrentMode(), "NoSuchMode");
    device->SetLedPower("not a number");
    device->SetStreaming(true);
    EXPECT_EQ(device->SendSerialPort(SerialPort::SetLEDOn, "").status, SerialPort::Ok);
    EXPECT_EQ(device->GetSerialPort(), nullptr);
}

struct LedRow {
    SerialPort::DeviceVendor vendor;
    const char* text;
    Bytes bytes;  // empty: refused
};

TEST(DeviceImplTest, LedPowerTextIsHexadecimalOnlyWithItsPrefix) {
    // Plain digits are decimal, and only a 0x or 0X prefix makes the text hexadecimal: "10" gives
    // 0x0A, "0x10" gives 0x10, and "007" gives 7, not an octal value. Values must fit a byte, so
    // "256" and "0x100" are refused. Surrounding spaces are accepted; signs, fractions, trailing
    // letters, empty text and a bare prefix are not.
    const LedRow rows[] = {
        {SerialPort::FlyCapture, "10", {0xA0, 0x00, 0x0A}},    {SerialPort::FlyCapture, "0x10", {0xA0, 0x00, 0x10}},
        {SerialPort::FlyCapture, "0X1f", {0xA0, 0x00, 0x1F}},  {SerialPort::FlyCapture, "255", {0xA0, 0x00, 0xFF}},
        {SerialPort::FlyCapture, "0", {0xA0, 0x00, 0x00}},     {SerialPort::FlyCapture, " 16 ", {0xA0, 0x00, 0x10}},
        {SerialPort::FlyCapture, "256", {}},                   {SerialPort::FlyCapture, "0x100", {}},
        {SerialPort::Spinnaker, "10", bytesOf("SetLEDPower=10")}, {SerialPort::Spinnaker, "0x10", bytesOf("SetLEDPower=16")},
        {SerialPort::Spinnaker, "255", bytesOf("SetLEDPower=255")}, {SerialPort::Spinnaker, "007", bytesOf("SetLEDPower=7")},
        {SerialPort::Spinnaker, "", {}},   {SerialPort::Spinnaker, "abc", {}}, {SerialPort::Spinnaker, "0x", {}},
        {SerialPort::Spinnaker, "-1", {}}, {SerialPort::Spinnaker, "1.5", {}}, {SerialPort::Spinnaker, "10abc", {}},
        {SerialPort::FlyCapture, "0xg", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.vendor == SerialPort::FlyCapture ? "FlyCapture " : "Spinnaker ") + "'" + row.text +
                     "'");
        auto device = std::make_shared<BaseDevice>(row.vendor);
        // An empty byte row means refused: the error repeats the text as given, and nothing
        // reaches the link.
        if (row.bytes.empty()) {
            expectError(ErrorType::Generic, std::string("Invalid LED power: ") + row.text,
                        [&] { device->SetLedPower(row.text); });
            EXPECT_TRUE(device->link().sent().empty());
        } else {
            device->SetLedPower(row.text);
            EXPECT_EQ(device->link().sent(), std::vector<Bytes>{row.bytes});
        }
    }
}

TEST(DeviceImplTest, StreamingIsSentOnChangeAndRecordedOnlyWhenTaken) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture);
    device->SetStreaming(false);  // fresh device: not streaming, nothing to send
    EXPECT_TRUE(device->link().sent().empty());
    // The next send throws the timeout, and SetStreaming passes it on.
    device->link().fail(std::make_exception_ptr(iqs::ExceptionImpl(ErrorType::SerialPortTimeout)));
    expectError(ErrorType::SerialPortTimeout, "Serial port timeout", [&] { device->SetStreaming(true); });
    // The refused start is not recorded, so the following SetStreaming(true) sends start again.
    EXPECT_FALSE(device->Streaming());
    device->link().answer(SerialPort::Ok);
    device->SetStreaming(true);
    device->SetStreaming(true);
    device->SetStreaming(false);
    const Bytes start{0x10, 0xFF, 0x03};
    const Bytes stop{0x10, 0xFF, 0x04};
    // The first start is the refused attempt and the second is the accepted one. The repeated true
    // sends nothing, and false sends stop.
    EXPECT_EQ(device->link().sent(), (std::vector<Bytes>{start, start, stop}));
    EXPECT_FALSE(device->Streaming());
}

TEST(DeviceImplTest, FlyCaptureBoardCommandsAnswerOkAndNeedTheirBytes) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture);
    // Every answer from here on is Bad, which shows which calls pass the board's status on.
    device->link().answer(SerialPort::Bad);
    const auto response = device->SendSerialPort(SerialPort::SetLEDOff, "ignored");
    // The command form reports Ok with empty text whatever the link answered, and its text
    // argument is not among the bytes sent.
    EXPECT_EQ(response.status, SerialPort::Ok);
    EXPECT_EQ(response.text, "");
    EXPECT_EQ(device->SendSerialPort(Bytes{1, 2, 3}), SerialPort::Bad);  // the bytes form passes the status on
    // A command with no FlyCapture bytes fails, naming its numeric value, before anything is sent,
    // as the sent list below confirms.
    expectError(ErrorType::Generic, "Cannot find appropriate serial command for FlyCapture device: 13",
                [&] { device->SendSerialPort(SerialPort::SetAcquisitionContStart, ""); });
    EXPECT_EQ(device->link().sent(), (std::vector<Bytes>{{0x10, 0xFF, 0x02}, {1, 2, 3}}));
    Bytes request = bytesOf("GetTemperature");
    std::string answer = "untouched";
    EXPECT_EQ(device->ReadSerialPort(request, answer).status, SerialPort::Bad);
    // A Bad read leaves the caller's answer string as it was.
    EXPECT_EQ(answer, "untouched");
    // Returns 2 for the two bytes given, even though the link answers Bad.
    EXPECT_EQ(device->WriteBufferToSerialPort(Bytes{9, 9}, true, 0), 2);
    EXPECT_FALSE(device->GetOverheatedStatus());
}

TEST(DeviceImplTest, StackFinishedCallbackReachesTheBoardLink) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture);
    std::vector<unsigned> values;
    device->SetOnStackFinished([&](unsigned value) { values.push_back(value); });
    // report tells whether a callback received the value. Each report goes to the callback set at
    // that moment, so the replacement turns 7 into 1007.
    ASSERT_TRUE(device->link().report(28));
    device->SetOnStackFinished([&](unsigned value) { values.push_back(value + 1000); });
    ASSERT_TRUE(device->link().report(7));
    EXPECT_EQ(values, (std::vector<unsigned>{28, 1007}));
}

TEST(DeviceImplTest, SettingsBindingErrorsAndMoves) {
    auto device = std::make_shared<BaseDevice>(SerialPort::Spinnaker, false);
    auto other = std::make_shared<BaseDevice>(SerialPort::Spinnaker, false);
    // Null is refused before any binding changes.
    expectError(ErrorType::Generic, "Settings is null", [&] { device->SetSettings(nullptr); });

    auto first = std::make_shared<SensorSettingsImpl>();
    auto second = std::make_shared<SensorSettingsImpl>();
    other->SetSettings(first);
    // An object bound to another device is refused, and its existing binding survives.
    expectError(ErrorType::Generic, "Settings is busy by another device", [&] { device->SetSettings(first); });
    EXPECT_EQ(first->GetDevice(), other);

    device->SetSettings(second);
    EXPECT_EQ(second->GetDevice(), device);
    // Binding a fresh object to other releases first, which then becomes free for device.
    other->SetSettings(std::make_shared<SensorSettingsImpl>());
    EXPECT_EQ(first->GetDevice(), nullptr);  // the old object is unbound when another one is bound
    // Moving device from second to first unbinds second.
    device->SetSettings(first);
    EXPECT_EQ(device->GetSettings(), first);
    EXPECT_EQ(second->GetDevice(), nullptr);
    EXPECT_TRUE(device->link().sent().empty());  // not connected: no mode, no LED power

    // Bound again while connected: no change of binding, but mode and LED power go out.
    device->setConnected(true);
    device->SetSettings(first);
    EXPECT_EQ(first->GetDevice(), device);
    // A connected Spinnaker device sends the mode text, then LED power. The 16 here is the default
    // LED power 0x10 written in decimal.
    EXPECT_EQ(device->link().sent(),
              (std::vector<Bytes>{bytesOf("SetAcquisitionMode=1"), bytesOf("SetLEDPower=16")}));

    // Destroying the device unbinds its settings, which live on with their other owners.
    device.reset();
    EXPECT_EQ(first->GetDevice(), nullptr);
}

TEST(DeviceImplTest, GetSettingsBindsOneDefaultObject) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture, false);
    // The first call creates and binds a default settings object; later calls return that same
    // object.
    const auto settings = device->GetSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(device->GetSettings(), settings);
    EXPECT_EQ(std::dynamic_pointer_cast<SensorSettingsImpl>(settings)->GetDevice(), device);
}

TEST(DeviceImplTest, MaxExposureTimeComesFromTheUserMaximumOnceSettingsAreBound) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture, false);
    // With no settings bound, the maximum is a fixed 7.0. Once settings are bound, it is the user
    // maximum in microseconds divided by 1000.
    EXPECT_EQ(device->MaxExposureTime(), 7.0);
    EXPECT_EQ(device->MinExposureTime(), 0.005);
    auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    EXPECT_EQ(device->MaxExposureTime(), 20.0);  // default user maximum 20000 us
    // 12500 us becomes 12.5.
    settings->SetUserSetting("settings:exposuretime", "max", "12500", false);
    EXPECT_EQ(device->MaxExposureTime(), 12.5);
    settings->SetUserSetting("settings:exposuretime", "max", "lots", false);
    // A maximum that is not a number lets std::invalid_argument escape from MaxExposureTime
    // instead of falling back to 7.0.
    EXPECT_THROW(device->MaxExposureTime(), std::invalid_argument);
}

TEST(DeviceImplTest, CameraSettingsReachTheSetterOnlyWhileConnected) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture, false);
    auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    settings->Set("CameraSettings:Gain", "3");  // not connected: stored only
    device->setConnected(true);
    settings->Set("CameraSettings:Gain", "4");
    // MultiExposureEnabled has no setter, and "3" was set before connecting, so gains() holds only
    // "4".
    settings->Set("CameraSettings:MultiExposureEnabled", "on");  // no setter
    EXPECT_EQ(device->gains(), std::vector<std::string>{"4"});
    device->setConnected(false);
    // While disconnected, a key with a setter fails, but a key without one still passes silently.
    expectError(ErrorType::DeviceNotConnected, "Device is not connected",
                [&] { device->UpdateCameraSetting("Gain", "5"); });
    device->UpdateCameraSetting("MultiExposureEnabled", "on");
}

TEST(DeviceImplTest, ModelNameAndModeRegions) {
    auto device = std::make_shared<BaseDevice>(SerialPort::FlyCapture, false);
    // An empty name counts as unset, so GetModelName throws.
    device->SetModelName("");
    expectError(ErrorType::Generic, "Camera model is not set", [&] { device->GetModelName(); });
    device->SetModelName("Grasshopper3 GS3-U3-23S6M");
    const auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    // The records of the settings' factory modes.
    const iqs::CamSettings region = device->GetCamSettings();
    // 2448 × 2048 is the region the bound settings' factory records give this model in the current
    // mode.
    EXPECT_EQ(region.width, 2448);
    EXPECT_EQ(region.height, 2048);
    // A new region keeps the mode's frame rate, stack size and pixel format, in the bound settings' records.
    device->SetCamSettings("Regular_28", {8, 4, 640, 480});
    const auto record = settings->GetCamSettings("Regular_28", "Grasshopper3 GS3-U3-23S6M");
    EXPECT_EQ(record.left, 8);
    EXPECT_EQ(record.top, 4);
    EXPECT_EQ(record.width, 640);
    EXPECT_EQ(record.height, 480);
    // 49 and 28 stay from the mode's record; only the region changed.
    EXPECT_EQ(record.framerate, 49);
    EXPECT_EQ(record.stackimages, 28);
    EXPECT_EQ(record.pixelformat, iqs::kPixelFormatRaw12);
    EXPECT_EQ(device->GetCamSettings().width, 640);
    // Another device with settings of its own keeps its records.
    auto other = std::make_shared<BaseDevice>(SerialPort::FlyCapture, false);
    other->SetModelName("Grasshopper3 GS3-U3-23S6M");
    other->SetSettings(std::make_shared<SensorSettingsImpl>());
    // The fresh settings of other still report the factory width of 2448, so SetCamSettings on
    // device changed only its own bound object.
    EXPECT_EQ(other->GetCamSettings().width, 2448);
    EXPECT_EQ(device->GetCamSettings().width, 640);
}

}  // namespace
