// The object factory: creation, disposal and re-creation, the objects it makes and the device manager's options.
#include "acquisition/KernelImpl.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "acquisition/SingleFrameGrabberImpl.h"
#include "acquisition/Singleton.h"
#include "devices/DeviceTestSupport.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "core/PointCloudImpl.h"
#include "corvane/IDeviceMgr.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using iqs::Kernel;
using iqs::Terminate;

class KernelImplTest : public ::testing::Test {
protected:
    // Each test starts without a kernel left over from an earlier test, so the first Kernel() call
    // in a test builds a fresh one.
    void SetUp() override { Terminate(); }
    void TearDown() override {
        Terminate();
        iqs::KernelImpl::ResetDeviceMgrOptions();
    }
};

// Terminating when no kernel exists must not throw, even twice in a row, and Kernel() still builds
// a working one afterwards.
TEST_F(KernelImplTest, TerminateWithoutKernelDoesNothing) {
    Terminate();
    Terminate();
    iqs::IKernel& kernel = Kernel();
    EXPECT_NE(kernel.GetDeviceMgr(), nullptr);
}

// Kernel() hands out the same object and manager on every call until Terminate; after it, the next
// call yields a different manager.
TEST_F(KernelImplTest, OneDeviceManagerUntilTerminateThenANewOne) {
    const auto first = Kernel().GetDeviceMgr();
    EXPECT_EQ(Kernel().GetDeviceMgr(), first);
    EXPECT_EQ(&Kernel(), &Kernel());
    Terminate();
    const auto second = Kernel().GetDeviceMgr();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The manager handed out before lives on with its holder.
    std::vector<std::shared_ptr<iqs::IDevice>> devices;
    // The old shared_ptr keeps the first manager usable. No simulated cameras are registered in
    // this test, so its list comes back empty.
    first->GetDeviceList(devices);
    EXPECT_TRUE(devices.empty());
}

// The dynamic_pointer_cast checks fail with nullptr if a factory returns an object of any other
// class. Repeated calls must give distinct objects, which start out empty.
TEST_F(KernelImplTest, EveryCreationMakesANewObjectOfItsClass) {
    iqs::IKernel& kernel = Kernel();
    const auto stack = kernel.CreateImageStack();
    EXPECT_NE(std::dynamic_pointer_cast<iqs::ImageStackImpl>(stack), nullptr);
    EXPECT_EQ(stack->Size(), 0u);
    EXPECT_NE(kernel.CreateImageStack(), stack);
    EXPECT_NE(std::dynamic_pointer_cast<iqs::ImageStackAverageImpl>(kernel.CreateImageStackAverage()), nullptr);
    const auto cloud = kernel.CreatePointCloud();
    EXPECT_NE(std::dynamic_pointer_cast<iqs::PointCloudImpl>(cloud), nullptr);
    EXPECT_EQ(cloud->GetWidth(), 0u);
    EXPECT_EQ(cloud->GetHeight(), 0u);
    EXPECT_EQ(cloud->GetNumberOfValidPoints(), 0);
    EXPECT_EQ(cloud->GetTexture(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<iqs::ContinuousFrameGrabberImpl>(kernel.CreateContinuousFrameGrabber()),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<iqs::SingleFrameGrabberImpl>(kernel.CreateSingleFrameGrabber()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<iqs::SensorSettingsImpl>(kernel.CreateSensorSettings()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<iqs::PointCloudProcessor>(kernel.CreatePointCloudProcessor()), nullptr);
    const auto frame = kernel.CreateFrame();
    EXPECT_NE(std::dynamic_pointer_cast<iqs::FrameCVImpl>(frame), nullptr);
    EXPECT_EQ(frame->GetWidth(), 0u);
    EXPECT_NE(kernel.CreateFrame(), frame);
}

TEST_F(KernelImplTest, StackGrabbersOfEachKind) {
    // Each row pairs a factory result with the mode and trigger command it must be built with.
    struct Row {
        std::shared_ptr<iqs::IImageStackGrabber> grabber;
        iqs::StackGrabberMode mode;
        iqs::SerialPort::Command trigger;
    };
    // The flag picks the calibration kind. false gives Calibration and true gives
    // CalibrationExtended, and both start with SetCalibrationStart.
    const Row rows[] = {
        {Kernel().CreateImageStackGrabber(), iqs::StackGrabberMode::Measurement, iqs::SerialPort::SetTriggerSoftware},
        {Kernel().CreateCalibrationStackGrabber(false), iqs::StackGrabberMode::Calibration,
         iqs::SerialPort::SetCalibrationStart},
        {Kernel().CreateCalibrationStackGrabber(true), iqs::StackGrabberMode::CalibrationExtended,
         iqs::SerialPort::SetCalibrationStart},
    };
    for (const Row& row : rows) {
        const auto impl = std::dynamic_pointer_cast<iqs::ImageStackGrabberImpl>(row.grabber);
        ASSERT_NE(impl, nullptr);
        // Mode() reports an int, so the enum is cast before comparing.
        EXPECT_EQ(impl->Mode(), static_cast<int>(row.mode));
        EXPECT_EQ(impl->TriggerCommand(), row.trigger);
    }
}

// The created objects are held only by these shared_ptrs. They must keep answering, and settings
// keep storing values, after the kernel that made them is gone.
TEST_F(KernelImplTest, ObjectsMadeBeforeTerminateKeepWorking) {
    const auto stack = Kernel().CreateImageStack();
    const auto grabber = Kernel().CreateImageStackGrabber();
    const auto settings = Kernel().CreateSensorSettings();
    Terminate();
    EXPECT_EQ(stack->Size(), 0u);
    EXPECT_EQ(grabber->GetGrabbingStatistics().grabCount, 0);
    settings->Set("StackAcquisition:Mode", "Regular_16");
    EXPECT_EQ(settings->Get("StackAcquisition:Mode"), "Regular_16");
}

// A reference taken before Terminate can still create objects. Asking it for the device manager
// throws until Kernel() has built a new kernel, and then it answers again.
TEST_F(KernelImplTest, ReferenceKeptAcrossTerminateMakesObjectsButHasNoDeviceManager) {
    iqs::IKernel& kept = Kernel();
    Terminate();
    EXPECT_NE(kept.CreateImageStack(), nullptr);
    try {
        kept.GetDeviceMgr();
        ADD_FAILURE() << "no exception";
    } catch (const iqs::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "The kernel is terminated");
    }
    EXPECT_NE(Kernel().GetDeviceMgr(), nullptr);
    EXPECT_NE(kept.GetDeviceMgr(), nullptr);
}

TEST_F(KernelImplTest, DeviceManagerOptionsReachTheBoardLinksOfItsDevices) {
    // The options are set before this test's first Kernel() call, because SetUp terminated any
    // earlier kernel. The manager built here is the one expected to carry them.
    sim::SimCameraRegistryScope scope;
    corvane_sim::SimProjectorBoard board;
    board.SetFactorySettings(iqs::test::FactoryDocument{}.xml());
    board.SetUserSettings(iqs::test::UserDocument{}.xml());
    sim::SimCameraRegistry::instance().add(camtest::cameraConfig(sim::SimSdk::Spinnaker, "Oryx ORX-10G-51S5M",
                                                                 17001234, sim::SimInterface::GigE));
    // The loopback board becomes the links' default address: a connect without address reaches it.
    iqs::KernelImpl::SetDeviceMgrOptions(iqs::test::loopbackLinkOptions(board), {});
    // The serial matches the simulated camera added above.
    const auto device = Kernel().GetDeviceMgr()->GetDevice(17001234);
    device->Connect(nullptr, nullptr);
    EXPECT_TRUE(device->Connected());
    // At least one connection reaching the board shows that the link used the loopback options.
    EXPECT_GE(board.ConnectionCount(), 1u);
    // The device is disconnected while the board is still in scope.
    device->Disconnect();
}

// The disposal list on records of its own.

struct Disposals {
    // The dispose callback gets only the record, so the calls are collected in a static list.
    static inline std::vector<int> order;
    static void dispose(iqs::SingletonRecord& record) { order.push_back(*static_cast<int*>(record.instance)); }
};

// Terminate first so no kernel record sits in the list. Slots {1,0,1,0} hold ids 1 to 4. Slot 0
// (ids 2 and 4) goes first, newer first, giving 4 then 2. Slot 1 (ids 1 and 3) follows, giving 3
// then 1, so the order is {4,2,3,1}.
TEST(SingletonTest, DisposesInSlotOrderNewerFirstWithinASlot) {
    Terminate();
    Disposals::order.clear();
    int ids[] = {1, 2, 3, 4};
    iqs::SingletonRecord records[4];
    const int slots[] = {1, 0, 1, 0};
    for (int i = 0; i < 4; ++i) {
        records[i].instance = &ids[i];
        records[i].dispose = &Disposals::dispose;
        records[i].slot = slots[i];
        iqs::RegisterSingleton(records[i]);
    }
    iqs::DisposeSingletons();
    EXPECT_EQ(Disposals::order, (std::vector<int>{4, 2, 3, 1}));
    // The first call emptied the list, so a second call disposes nothing more.
    iqs::DisposeSingletons();  // empty now
    EXPECT_EQ(Disposals::order.size(), 4u);
}

}  // namespace
