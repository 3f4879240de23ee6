// The offline device: its settings documents, the settings it binds and its fixed answers.
#include "devices/DeviceDummyImpl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include "DeviceTestSupport.h"
#include "devices/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using iqs::DeviceDummyImpl;
using iqs::ErrorType;
using iqs::SensorSettingsImpl;
using iqs::test::expectError;

std::vector<std::string> ChildNames(const tinyxml2::XMLElement* element) {
    std::vector<std::string> names;
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        names.push_back(child->Name());
    return names;
}

// GetInfo returns the length of the document it writes. "XML" gives the user descriptor, while
// each other key tested gives a larger factory document.
TEST(DeviceDummyImplTest, AnswersItsDocumentsByKey) {
    auto device = std::make_shared<DeviceDummyImpl>();
    std::string text = "untouched";
    EXPECT_EQ(device->GetInfo(text, "XML"), 0);  // no settings yet
    // Before Connect there are no settings, so GetInfo returns 0 and leaves the output string as
    // it was.
    EXPECT_EQ(text, "untouched");

    device->Connect();
    // The settings are cast to SensorSettingsImpl to reach Set and SetUserSetting. They exist only
    // once Connect has bound them.
    auto settings = std::dynamic_pointer_cast<SensorSettingsImpl>(device->GetSettings());
    settings->Set("CameraSettings:Gain", "7");  // the descriptor is refreshed from the internal settings
    settings->SetUserSetting("general", "ordernumber", "QZ-TEST", true);

    std::string user;
    const int userLength = device->GetInfo(user, "XML");
    // The returned length equals the string size, so it counts the characters written.
    EXPECT_EQ(userLength, static_cast<int>(user.size()));
    tinyxml2::XMLDocument userDocument;
    ASSERT_EQ(userDocument.Parse(user.c_str()), tinyxml2::XML_SUCCESS);
    const auto* root = userDocument.FirstChildElement("device");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ChildNames(root).back(), "general");  // the factory "general" element closes the descriptor
    EXPECT_STREQ(root->LastChildElement("general")->FirstChildElement("ordernumber")->GetText(), "QZ-TEST");
    EXPECT_STREQ(root->FirstChildElement("settings")->FirstChildElement("gain")->FirstChildElement("current")->GetText(),
                 "7");

    // Lower-case "xml", "XMLexpert" and the empty key each give the same four top-level elements.
    // Only the exact key "XML" gives the user descriptor.
    for (const char* key : {"xml", "XMLexpert", ""}) {
        SCOPED_TRACE(key);
        std::string factory;
        const int length = device->GetInfo(factory, key);
        EXPECT_EQ(length, static_cast<int>(factory.size()));
        EXPECT_GT(length, userLength);
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(factory.c_str()), tinyxml2::XML_SUCCESS);
        ASSERT_NE(document.FirstChildElement("device"), nullptr);
        EXPECT_EQ(ChildNames(document.FirstChildElement("device")),
                  (std::vector<std::string>{"factory", "general", "network", "settings"}));
    }
}

TEST(DeviceDummyImplTest, ConnectBindsSettingsOnce) {
    auto device = std::make_shared<DeviceDummyImpl>();
    // No settings are bound before Connect, so the maximum exposure is zero.
    EXPECT_EQ(device->MaxExposureTime(), 0.0);
    // The offline device ignores both arguments. A second Connect keeps the same settings object.
    device->Connect("ignored", "0");
    const auto settings = device->GetSettings();
    device->Connect();
    EXPECT_EQ(device->GetSettings(), settings);
    EXPECT_EQ(device->MaxExposureTime(), 20.0);  // the user maximum of the bound settings

    // Settings supplied by the caller replace the bound ones and survive a later Connect.
    auto own = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(own);  // connected: mode and LED power applied, nothing sent
    device->Connect();
    EXPECT_EQ(device->GetSettings(), own);
    // Fresh settings set on the connected device report Regular_28 as the current mode.
    EXPECT_EQ(device->CurrentMode(), "Regular_28");
    device->Disconnect();
    // Disconnect leaves the offline device reporting connected.
    EXPECT_TRUE(device->Connected());
}

// The offline device has neither camera nor board, so these queries give fixed answers and leave
// their in-out arguments untouched.
TEST(DeviceDummyImplTest, FixedAnswersWithoutCameraOrBoard) {
    auto device = std::make_shared<DeviceDummyImpl>();
    EXPECT_TRUE(device->Connected());
    EXPECT_EQ(device->Serial(), 0u);
    EXPECT_EQ(device->GetModelName(), "Dummy Device");
    EXPECT_EQ(device->Vendor(), iqs::SerialPort::Dummy);
    EXPECT_EQ(device->GetSerialPort(), nullptr);
    int serial = 99;
    // The board check fails and leaves the serial at 99.
    EXPECT_FALSE(device->CheckBoardAddress("127.0.0.1", "1", serial, 0));
    EXPECT_EQ(serial, 99);
    EXPECT_EQ(device->RetrieveFrame(), nullptr);
    EXPECT_FALSE(device->UploadDatabase("no/such/file"));
    EXPECT_EQ(device->GetTemperature(), "-1.0");
    EXPECT_FALSE(device->GetOverheatedStatus());
    const auto region = device->GetCamSettings();
    EXPECT_EQ(region.width, 0);
    EXPECT_EQ(region.height, 0);
    iqs::SpinStreamBufferDiagnostics statistics;
    statistics.FailedPacketCount = 5;
    device->GetStreamBufferStatistics(statistics);
    EXPECT_EQ(statistics.FailedPacketCount, 5);  // left as the caller gave it
    // The software trigger reports Ok with no board present. ReadSerialPort reports Bad and leaves
    // the answer unchanged.
    EXPECT_EQ(device->SendSerialPort(iqs::SerialPort::SetTriggerSoftware, "").status, iqs::SerialPort::Ok);
    std::vector<unsigned char> request{'X'};
    std::string answer = "untouched";
    EXPECT_EQ(device->ReadSerialPort(request, answer).status, iqs::SerialPort::Bad);
    EXPECT_EQ(answer, "untouched");
    device->UpdateCameraSetting("Gain", "4");  // no setters: nothing happens
    device->UpdateCameraSetting("MultiExposureEnabled", "on");
    // No camera record belongs to the offline model.
    expectError(ErrorType::Generic, "Unsupported sensor type Dummy Device",
                [&] { iqs::DeviceModeHelper::GetCamSettings("Regular_28", device->GetModelName()); });
}

}  // namespace
