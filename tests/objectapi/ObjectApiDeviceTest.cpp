// Device listing and device exports over simulated cameras; destroy exports, Terminate and frame listeners.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"
#include "sim/SimCameraRegistry.h"

namespace {

using objapitest::lastError;

// Builds a simulated Spinnaker camera with the given serial, whose scene source uses a single
// render thread.
sim::SimCameraConfig spinnakerCamera(unsigned serial) {
    sim::SimCameraConfig camera;
    camera.sdk = sim::SimSdk::Spinnaker;
    camera.model = "Oryx ORX-10G-51S5M";
    camera.serial = serial;
    sim::SimSceneSource source;
    source.renderThreads = 1;
    camera.source = source;
    return camera;
}

class ObjectApiDeviceTest : public objapitest::ObjectApiTest {
protected:
    // Expects GetDeviceList to succeed, printing the last error otherwise, and copies the returned
    // array into a vector. A count of zero or less returns an empty vector without reading
    // handles, which may still be null.
    std::vector<void*> list() {
        void** handles = nullptr;
        int count = -1;
        EXPECT_EQ(GetDeviceList(&handles, &count), -1) << lastError();
        if (count <= 0) return {};
        return std::vector<void*>(handles, handles + count);
    }
    sim::SimCameraRegistryScope scope_;
};

// Pointing handles at a local int makes any write by the export visible: with no cameras the count
// must be 0 and the pointer must stay untouched.
TEST_F(ObjectApiDeviceTest, ListingWithoutCamerasLeavesTheArrayUnchanged) {
    int marker = 0;
    void** handles = reinterpret_cast<void**>(&marker);
    int count = -1;
    ASSERT_EQ(GetDeviceList(&handles, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(handles, reinterpret_cast<void**>(&marker));
}

TEST_F(ObjectApiDeviceTest, ListingKeepsDeviceAddressesAndLooksUpSerials) {
    sim::SimCameraRegistry::instance().add(spinnakerCamera(701));
    sim::SimCameraRegistry::instance().add(spinnakerCamera(702));
    const auto first = list();
    ASSERT_EQ(first.size(), 2u);
    // A second listing must give the same handles in the same order, so a device keeps its address
    // between listings.
    EXPECT_EQ(list(), first);
    unsigned serial = 0;
    ASSERT_EQ(DeviceSerial(first[1], &serial), -1);
    EXPECT_EQ(serial, 702u);
    void* found = nullptr;
    ASSERT_EQ(GetDevice(702, &found), -1);
    EXPECT_EQ(found, first[1]);
    // An unknown serial gives 2 with the serial-specific text, unlike the id lookup, which shares
    // result 2 but has its own text.
    EXPECT_EQ(GetDevice(703, &found), 2);
    EXPECT_EQ(lastError(), "Device with specified serial number not found");
    // A listed device handle cannot be released through DestroyObject and is answered as an
    // unknown object (102).
    EXPECT_EQ(DestroyObject(first[0]), 102);
}

TEST_F(ObjectApiDeviceTest, HandleOfADeviceNoLongerListedIsRefused) {
    sim::SimCameraRegistry::instance().add(spinnakerCamera(711));
    sim::SimCameraRegistry::instance().add(spinnakerCamera(712));
    const auto before = list();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(sim::SimCameraRegistry::instance().remove(711));
    const auto after = list();
    ASSERT_EQ(after.size(), 1u);
    // Works out which earlier handle vanished without assuming any listing order: if after[0]
    // matches before[0], the removed one was before[1].
    void* gone = before[0] == after[0] ? before[1] : before[0];
    bool connected = true;
    // Both the query and the connect on the stale handle give 102, and neither writes connected.
    EXPECT_EQ(DeviceConnected(gone, &connected), 102);
    EXPECT_EQ(DeviceConnect(gone), 102);
    EXPECT_EQ(lastError(), "Object with specified id not found");
}

TEST_F(ObjectApiDeviceTest, DeviceSettingsHaveOneHandleAndStayBound) {
    sim::SimCameraRegistry::instance().add(spinnakerCamera(721));
    void* device = list().at(0);
    void* settings = nullptr;
    void* again = nullptr;
    ASSERT_EQ(DeviceGetSettings(device, &settings), -1) << lastError();
    ASSERT_EQ(DeviceGetSettings(device, &again), -1);
    // Asking twice gives the very same settings handle rather than a new object each time.
    EXPECT_EQ(settings, again);
    ASSERT_EQ(DestroyObject(settings), -1);
    // Only the handle is ended. The second destroy finds nothing, yet the device still returns the
    // same address below.
    EXPECT_EQ(DestroyObject(settings), 102);
    ASSERT_EQ(DeviceGetSettings(device, &again), -1);
    EXPECT_EQ(again, settings);  // the device kept them

    // A freshly made settings object replaces the bound one, and the next DeviceGetSettings
    // returns exactly that handle.
    void* other = make(CreateSensorSettings);
    ASSERT_EQ(DeviceSetSettings(device, other), -1) << lastError();
    ASSERT_EQ(DeviceGetSettings(device, &again), -1);
    EXPECT_EQ(again, other);
    void* frame = make(CreateFrame);
    EXPECT_EQ(DeviceSetSettings(device, frame), 102);  // not a settings object
    bool connected = true;
    ASSERT_EQ(DeviceConnected(device, &connected), -1);
    // The device was never connected in this test, so the query succeeds and reports false.
    EXPECT_FALSE(connected);
}

TEST_F(ObjectApiDeviceTest, GetInfoNeedsRoomForTheTextAndItsNul) {
    sim::SimCameraRegistry::instance().add(spinnakerCamera(731));
    void* device = list().at(0);
    std::vector<char> buffer(1 << 20, 'x');
    // Without bound settings the device has no document.
    EXPECT_EQ(GetInfo(device, buffer.data(), int(buffer.size()), "XML"), 0);
    // On result 0 the buffer is still written with an empty string.
    EXPECT_EQ(buffer[0], '\0');
    void* settings = nullptr;
    ASSERT_EQ(DeviceGetSettings(device, &settings), -1);
    const int length = GetInfo(device, buffer.data(), int(buffer.size()), "XML");
    ASSERT_GT(length, 0) << lastError();
    // The returned length counts the characters without the NUL, as strlen shows.
    EXPECT_EQ(std::strlen(buffer.data()), size_t(length));
    EXPECT_NE(std::string(buffer.data()).find("<device"), std::string::npos);
    // Stores "Null pointer arg" as the last error, so the check below can prove that the -4 answer
    // leaves the text alone.
    DestroyObject(nullptr);
    // Exactly length bytes leaves no room for the NUL. The call is refused with -4 and the first
    // byte keeps its 'y'.
    std::vector<char> exact(length, 'y');
    EXPECT_EQ(GetInfo(device, exact.data(), length, "XML"), -4);
    EXPECT_EQ(exact[0], 'y');  // nothing written
    EXPECT_EQ(lastError(), "Null pointer arg");  // -4 stores no text
    std::vector<char> fits(length + 1);
    EXPECT_EQ(GetInfo(device, fits.data(), length + 1, "XML"), length);
    // The format name is matched case-sensitively: "xml" is refused even though the buffer fits.
    EXPECT_EQ(GetInfo(device, fits.data(), length + 1, "xml"), -4);
    // A negative buffer size is refused with -4 as well.
    EXPECT_EQ(GetInfo(device, fits.data(), -1, "XML"), -4);
    // The "XMLexpert" format gives a different document, one that contains "factory".
    const int expert = GetInfo(device, buffer.data(), int(buffer.size()), "XMLexpert");
    ASSERT_GT(expert, 0);
    EXPECT_NE(std::string(buffer.data()).find("factory"), std::string::npos);
}

TEST_F(ObjectApiDeviceTest, CalibrationGrabbersAreMadeInBothSizes) {
    void* grabber = nullptr;
    EXPECT_EQ(CreateCalibrationStackGrabber(&grabber, true), -1) << lastError();
    // The second call overwrites grabber, so only the grabber made with false is queried below.
    EXPECT_EQ(CreateCalibrationStackGrabber(&grabber, false), -1) << lastError();
    StackGrabbingStatistics statistics;
    // Filling the record with 0x5A first makes any field the export leaves alone show up as
    // 0x5A5A5A5A.
    std::memset(&statistics, 0x5A, sizeof statistics);
    ASSERT_EQ(ImageStackGrabberGetGrabbingStatistics(grabber, &statistics), -1) << lastError();
    EXPECT_EQ(statistics.grabCount, 0);
    EXPECT_EQ(statistics.unused, 0x5A5A5A5A);  // bytes 12 to 15 stay as they were
}

class ObjectApiCommonTest : public objapitest::ObjectApiTest {};

TEST_F(ObjectApiCommonTest, DestroyReleasesOnceAndAnyKind) {
    void* stack = make(CreateImageStack);
    // Destroy exports do not check the object's kind: FrameDestroy releases an image stack, after
    // which ImageStackDestroy finds nothing.
    EXPECT_EQ(FrameDestroy(stack), -1);
    EXPECT_EQ(ImageStackDestroy(stack), 102);
    EXPECT_EQ(lastError(), "Object with specified id not found");
    EXPECT_EQ(DestroyObject(nullptr), 101);
    EXPECT_EQ(lastError(), "Null pointer arg");
    int never = 0;
    // An address never handed out by the API gives 102, not 101.
    EXPECT_EQ(PointCloudDestroy(&never), 102);
    // Each destroy export, DestroyObject included, releases a fresh frame exactly once and answers
    // 102 on the second try.
    for (auto destroy : {ContinuousFrameGrabberDestroy, DestroyFrameListener, FrameDestroy, ImageStackDestroy,
                         ImageStackGrabberDestroy, PointCloudDestroy, PointCloudProcessorDestroy, SettingsDestroy,
                         SingleFrameGrabberDestroy, DestroyObject}) {
        void* frame = make(CreateFrame);
        EXPECT_EQ(destroy(frame), -1);
        EXPECT_EQ(destroy(frame), 102);
    }
}

TEST_F(ObjectApiCommonTest, TerminateEndsEveryHandleAndTheText) {
    void* frame = make(CreateFrame);
    void* grabber = make(CreateContinuousFrameGrabber);
    void* listener = nullptr;
    ASSERT_EQ(CreateFrameListener(&listener, [](void*) {}), -1);
    ASSERT_EQ(ContinuousFrameGrabberSetFrameListener(grabber, listener), -1) << lastError();
    // Stores a failure text so that clearing it by Terminate can be seen.
    DestroyObject(nullptr);
    ASSERT_EQ(Terminate(), -1);
    EXPECT_EQ(lastError(), "");
    // Every handle made before Terminate, whether frame, grabber or listener, is unknown
    // afterwards, and each is answered with 102.
    EXPECT_EQ(FrameDestroy(frame), 102);
    EXPECT_EQ(ContinuousFrameGrabberStart(grabber), 102);
    EXPECT_EQ(DestroyFrameListener(listener), 102);
}

}  // namespace
