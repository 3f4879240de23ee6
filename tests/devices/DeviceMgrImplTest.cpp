// Device discovery over the simulated cameras: order, kinds, stable device objects, lookup by serial number.
#include "devices/DeviceMgrImpl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "devices/DeviceFlyCapImpl.h"
#include "devices/DeviceSpinImpl.h"

namespace {

using iqs::DeviceMgrImpl;
using iqs::ErrorType;
using iqs::IDevice;
using iqs::test::expectError;
using Devices = std::vector<std::shared_ptr<IDevice>>;

// Checks how the device manager builds device objects from the simulated camera registry and keeps
// them between listings. attach adds a camera with a given SDK, model, serial number and
// interface, and serials reduces a device list to serial numbers so order can be compared.
// Listings put Spinnaker cameras before FlyCapture2 ones and hand back the same objects while a
// camera stays attached. They release devices whose camera left, and print and skip cameras no
// device class can drive. The last test connects a device through a simulated board, then lists
// again to see the connection survive.
class DeviceMgrImplTest : public ::testing::Test {
protected:
    static std::shared_ptr<sim::SimCameraModel> attach(sim::SimSdk sdk, const std::string& model, uint32_t serial,
                                                       sim::SimInterface interface = sim::SimInterface::GigE) {
        return sim::SimCameraRegistry::instance().add(camtest::cameraConfig(sdk, model, serial, interface));
    }
    static std::vector<unsigned> serials(const Devices& devices) {
        std::vector<unsigned> result;
        for (const auto& device : devices) result.push_back(device->Serial());
        return result;
    }

    sim::SimCameraRegistryScope scope_;
};

TEST_F(DeviceMgrImplTest, ListsSpinnakerCamerasAndKeepsTheirDevices) {
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 11);
    attach(sim::SimSdk::Spinnaker, "Blackfly S BFS-PGE-50S5M", 12);
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-123S6M", 13, sim::SimInterface::Usb3);
    DeviceMgrImpl manager;
    Devices first{nullptr};  // replaced, not appended to
    manager.GetDeviceList(first);
    ASSERT_EQ(serials(first), (std::vector<unsigned>{11, 12, 13}));
    // Every camera here is on Spinnaker, the USB3 one included, so every device is the Spinnaker
    // class.
    for (const auto& device : first) EXPECT_NE(std::dynamic_pointer_cast<iqs::DeviceSpinImpl>(device), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<iqs::DeviceImpl>(first[1])->GetModelName(), "Blackfly S BFS-PGE-50S5M");

    Devices second;
    manager.GetDeviceList(second);
    EXPECT_EQ(second, first);  // the same objects
    EXPECT_EQ(manager.GetDevice(12), first[1]);
    // A serial number that no listing produced raises an error rather than returning null.
    expectError(ErrorType::Generic, "No device found", [&] { manager.GetDevice(99); });

    // A copy shares the kept devices.
    DeviceMgrImpl copy(manager);
    Devices third;
    copy.GetDeviceList(third);
    EXPECT_EQ(third, first);
}

TEST_F(DeviceMgrImplTest, ListsSpinnakerThenFlyCaptureCamerasAndKeepsBoth) {
    attach(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 41, sim::SimInterface::Usb3);
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 42);
    attach(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-PGE-23S6M", 43);
    attach(sim::SimSdk::Spinnaker, "Blackfly S BFS-PGE-50S5M", 44);
    DeviceMgrImpl manager;
    Devices first;
    manager.GetDeviceList(first);
    // Spinnaker cameras come first in their attach order, then FlyCapture2 ones in theirs: 42, 44,
    // 41, 43.
    ASSERT_EQ(serials(first), (std::vector<unsigned>{42, 44, 41, 43}));
    EXPECT_NE(std::dynamic_pointer_cast<iqs::DeviceSpinImpl>(first[1]), nullptr);
    const auto usb = std::dynamic_pointer_cast<iqs::DeviceFlyCapImpl>(first[2]);
    const auto gige = std::dynamic_pointer_cast<iqs::DeviceFlyCapImpl>(first[3]);
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(gige, nullptr);
    // Each FlyCapture2 device reports the interface its simulated camera was attached with.
    EXPECT_EQ(usb->GetInterfaceType(), FlyCapture2::InterfaceType::Usb3);
    EXPECT_EQ(gige->GetInterfaceType(), FlyCapture2::InterfaceType::GigE);
    EXPECT_EQ(gige->GetModelName(), "Grasshopper3 GS3-PGE-23S6M");

    Devices second;
    manager.GetDeviceList(second);
    EXPECT_EQ(second, first);
    EXPECT_EQ(manager.GetDevice(43), first[3]);  // also a FlyCapture2 camera
}

TEST_F(DeviceMgrImplTest, CameraOnBothSdksIsOneDevice) {
    auto config = camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-50S5M", 51,
                                        sim::SimInterface::Usb3);
    // Makes the same camera appear on the Spinnaker system as well, to check it still yields one
    // device.
    config.alsoOnSpinnaker = true;
    sim::SimCameraRegistry::instance().add(config);
    attach(sim::SimSdk::FlyCapture2, "Oryx ORX-10G-51S5M", 52);  // a Spinnaker model on the FlyCapture2 bus
    DeviceMgrImpl manager;
    Devices devices;
    testing::internal::CaptureStdout();
    manager.GetDeviceList(devices);
    // The Spinnaker system lists the FlyCapture2 model and cannot drive it; the bus then makes it a device.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating camera: Unsupported device\n");
    // Serial 52 gets no device and prints nothing, so the single printed line belongs to camera
    // 51.
    ASSERT_EQ(serials(devices), std::vector<unsigned>{51});
    EXPECT_NE(std::dynamic_pointer_cast<iqs::DeviceFlyCapImpl>(devices[0]), nullptr);
    Devices again;
    // Listing again keeps the one device rather than adding a second for the other SDK.
    manager.GetDeviceList(again);
    EXPECT_EQ(again, devices);
}

TEST_F(DeviceMgrImplTest, CamerasThatComeAndGo) {
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 21);
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 22);
    DeviceMgrImpl manager;
    Devices devices;
    manager.GetDeviceList(devices);
    const auto kept = devices[0];
    // A weak pointer watches the second device without keeping it alive.
    const std::weak_ptr<IDevice> gone = devices[1];
    // Clearing the caller's list leaves the manager as the only owner of both devices.
    devices.clear();

    ASSERT_TRUE(sim::SimCameraRegistry::instance().remove(22));
    attach(sim::SimSdk::Spinnaker, "Blackfly S BFS-PGE-50S5M", 23);
    manager.GetDeviceList(devices);
    EXPECT_EQ(serials(devices), (std::vector<unsigned>{21, 23}));
    // The device of the camera that stayed is the same object as before.
    EXPECT_EQ(devices[0], kept);
    EXPECT_TRUE(gone.expired());  // released by the manager at the listing that no longer had its camera

    // Attached again behind the same serial number: a new camera, so a new device.
    const auto held = devices[1];
    ASSERT_TRUE(sim::SimCameraRegistry::instance().remove(23));
    attach(sim::SimSdk::Spinnaker, "Blackfly S BFS-PGE-50S5M", 23);
    manager.GetDeviceList(devices);
    ASSERT_EQ(serials(devices), (std::vector<unsigned>{21, 23}));
    EXPECT_NE(devices[1], held);
    EXPECT_EQ(held->Serial(), 23u);  // the caller's object lives on
}

TEST_F(DeviceMgrImplTest, CamerasItCannotDriveAreReportedAndSkipped) {
    attach(sim::SimSdk::Spinnaker, "Grasshopper3 GS3-PGE-23S6M", 31);
    attach(sim::SimSdk::Spinnaker, "Unknown Camera 2", 32);
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 33);
    DeviceMgrImpl manager;
    Devices devices;
    testing::internal::CaptureStdout();
    manager.GetDeviceList(devices);
    const std::string printed = testing::internal::GetCapturedStdout();
    // One line per refused camera, in listing order: the FlyCapture2 model, then the unknown
    // model. Only 33 gets a device.
    EXPECT_EQ(printed,
              "Error creating camera: Unsupported device\n"
              "Error creating camera: Unsupported sensor type Unknown Camera 2\n");
    EXPECT_EQ(serials(devices), std::vector<unsigned>{33});
}

TEST_F(DeviceMgrImplTest, ConnectedDeviceStaysConnectedForTheNextCaller) {
    attach(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M", 17001234);
    corvane_sim::SimProjectorBoard board;
    // The board serves the default factory and user documents, which the board check reads.
    board.SetFactorySettings(iqs::test::FactoryDocument{}.xml());
    board.SetUserSettings(iqs::test::UserDocument{}.xml());
    // The manager is built with link options aimed at this board, so its devices reach it over
    // loopback.
    DeviceMgrImpl manager(iqs::test::loopbackLinkOptions(board));
    const auto device = manager.GetDevice(17001234);
    int serial = 0;
    const std::string port = std::to_string(board.TcpPort());
    // Runs the board check on the board's port before Connect, as the other connect tests do.
    ASSERT_TRUE(device->CheckBoardAddress("127.0.0.1", port, serial, 1000));
    device->Connect("127.0.0.1", port.c_str());
    Devices devices;
    manager.GetDeviceList(devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], device);
    // The listing returns the connected object itself, not a new unconnected one.
    EXPECT_TRUE(devices[0]->Connected());
    device->Disconnect();
}

}  // namespace
