// Every export family against null pointers, unknown handles and handles of another family.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ObjectApiTestSupport.h"

namespace {

using objapitest::lastError;

/// One registered object of every family.
struct Handles {
    // Filled by SetUp with one object per family; database comes from the settings object and
    // listener from CreateFrameListener rather than from make.
    void* frame = nullptr;
    void* stack = nullptr;
    void* cloud = nullptr;
    void* settings = nullptr;
    void* database = nullptr;
    void* processor = nullptr;
    void* listener = nullptr;
    void* continuous = nullptr;
    void* single = nullptr;
    void* stackGrabber = nullptr;
};

/// An export whose first argument is a handle of one family, called with \p target in that place.
struct HandleCase {
    // Becomes the instance's test name and is what PrintTo shows, so each must be unique within
    // its suite and valid as a gtest name.
    const char* name;
    // Called with target in the slot under test; every other handle comes from h, so only that
    // slot can cause the refusal.
    std::function<int(void* target, const Handles& h)> call;
    // frameFamily true gives a stack as the foreign handle, false gives a frame.
    bool frameFamily;  ///< the foreign handle is then a stack, else a frame
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

// A callback that does nothing; CreateFrameListener refuses a null callback, as a null case below
// checks.
void noFrame(void*) {}

class ObjectApiArgumentsTest : public objapitest::ObjectApiTest {
protected:
    // The base SetUp runs first. -1 is the success result: SettingsSensorDatabase and
    // CreateFrameListener must return it, since they hand their objects out through out parameters
    // rather than through make.
    void SetUp() override {
        ObjectApiTest::SetUp();
        h_.frame = make(CreateFrame);
        h_.stack = make(CreateImageStack);
        h_.cloud = make(CreatePointCloud);
        h_.settings = make(CreateSensorSettings);
        ASSERT_EQ(SettingsSensorDatabase(h_.settings, &h_.database), -1);
        h_.processor = make(CreatePointCloudProcessor);
        ASSERT_EQ(CreateFrameListener(&h_.listener, noFrame), -1);
        h_.continuous = make(CreateContinuousFrameGrabber);
        h_.single = make(CreateSingleFrameGrabber);
        h_.stackGrabber = make(CreateImageStackGrabber);
    }
    Handles h_;
    char text_[64] = {};
};

// Arguments shared by the cases; lambdas without captures can use them because they have static
// storage. Only gOut is checked afterwards.
unsigned gUnsigned = 0;
// Passed as the size argument of the GetParams exports.
uint32_t gSize = 64;
double gDouble = 0.0;
bool gBool = false;
// Out handles go here; each test resets it to null and requires it still null after the refused
// calls.
void* gOut = nullptr;
char* gText = nullptr;
// Three doubles for the point PointCloudGetPoint would write.
double gXyz[3];
PointCloudParams gCloudParams;
FrameParams gFrameParams;
ImageStackParams gStackParams;
MeasuringRange gRange;
FrameGrabberStatistics gFrameStatistics;
StackGrabbingStatistics gStackStatistics;
// Identity rotation and zero translation, so PointCloudAffineTransform gets real matrices and only
// its handle can be refused.
const float gRotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const float gTranslation[3] = {0, 0, 0};
// A 16-byte buffer for the data copies and for FrameSetDataBuffer.
unsigned char gPixels[16];

// Each case puts the target into one handle slot of one export. Names ending in a slot name
// (FrameSubtractOther, PointCloudProcessorProcessStack, PointCloudProcessorProcessSettings,
// ContinuousFrameGrabberSetFrameListenerListener) test a later argument, with valid handles before
// it, so the lookup of that later argument is what must refuse.
const HandleCase kHandleCases[] = {
    {"PointCloudGetParams", [](void* t, const Handles&) { return PointCloudGetParams(t, &gCloudParams, &gUnsigned); }, false},
    {"PointCloudGetPoint", [](void* t, const Handles&) { return PointCloudGetPoint(t, 0, gXyz); }, false},
    {"PointCloudGetTexture", [](void* t, const Handles&) { return PointCloudGetTexture(t, &gOut); }, false},
    {"PointCloudGetXMap", [](void* t, const Handles&) { return PointCloudGetXMap(t, &gOut); }, false},
    {"PointCloudGetYMap", [](void* t, const Handles&) { return PointCloudGetYMap(t, &gOut); }, false},
    {"PointCloudGetZMap", [](void* t, const Handles&) { return PointCloudGetZMap(t, &gOut); }, false},
    {"PointCloudGetDataBufferCopy", [](void* t, const Handles&) { return PointCloudGetDataBufferCopy(t, gPixels); }, false},
    {"PointCloudLoad", [](void* t, const Handles&) { return PointCloudLoad(t, "missing.pcm", 0); }, false},
    {"PointCloudSave", [](void* t, const Handles&) { return PointCloudSave(t, "cloud.pcm", 0); }, false},
    {"PointCloudAffineTransform", [](void* t, const Handles&) { return PointCloudAffineTransform(t, gRotation, gTranslation); }, false},
    {"FrameGetParams", [](void* t, const Handles&) { return FrameGetParams(t, &gFrameParams, &gSize); }, true},
    {"FrameClone", [](void* t, const Handles&) { return FrameClone(t, &gOut); }, true},
    {"FrameSetDataBuffer", [](void* t, const Handles&) { return FrameSetDataBuffer(t, gPixels, 0); }, true},
    {"FrameGet8Bit", [](void* t, const Handles&) { return FrameGet8Bit(t, &gOut); }, true},
    {"FrameGetDataBufferCopy", [](void* t, const Handles&) { return FrameGetDataBufferCopy(t, gPixels); }, true},
    {"FrameSave", [](void* t, const Handles&) { return FrameSave(t, "frame.png"); }, true},
    {"FrameLoad", [](void* t, const Handles&) { return FrameLoad(t, "frame.png"); }, true},
    {"FrameNormalize", [](void* t, const Handles&) { return FrameNormalize(t); }, true},
    {"FrameSubtract", [](void* t, const Handles& h) { return FrameSubtract(t, h.frame, &gOut); }, true},
    {"FrameSubtractOther", [](void* t, const Handles& h) { return FrameSubtract(h.frame, t, &gOut); }, true},
    {"ImageStackGetParams", [](void* t, const Handles&) { return ImageStackGetParams(t, &gStackParams, &gSize); }, false},
    {"ImageStackFrame", [](void* t, const Handles&) { return ImageStackFrame(t, 0, &gOut); }, false},
    {"ImageStackLoad", [](void* t, const Handles&) { return ImageStackLoad(t, "missing.stack"); }, false},
    {"ImageStackSave", [](void* t, const Handles&) { return ImageStackSave(t, "out.stack"); }, false},
    {"ImageStackClone", [](void* t, const Handles&) { return ImageStackClone(t, &gOut); }, false},
    {"SettingsGet", [](void* t, const Handles&) { return SettingsGet(t, "StackAcquisition:Mode", &gText); }, false},
    {"SettingsGetUserSetting", [](void* t, const Handles&) { return SettingsGetUserSetting(t, "settings:gain", "current", &gText); }, false},
    {"SettingsSet", [](void* t, const Handles&) { return SettingsSet(t, "Test:GenParam", "1"); }, false},
    {"SettingsLoad", [](void* t, const Handles&) { return SettingsLoad(t); }, false},
    {"SettingsLoadPath", [](void* t, const Handles&) { return SettingsLoadPath(t, "missing.xml"); }, false},
    {"SettingsSave", [](void* t, const Handles&) { return SettingsSave(t, "settings.xml"); }, false},
    {"SettingsSetDefaults", [](void* t, const Handles&) { return SettingsSetDefaults(t); }, false},
    {"SettingsCopy", [](void* t, const Handles&) { return SettingsCopy(t, &gOut); }, false},
    {"SettingsSensorDatabase", [](void* t, const Handles&) { return SettingsSensorDatabase(t, &gOut); }, false},
    {"SensorDBLoad", [](void* t, const Handles&) { return SensorDBLoad(t); }, false},
    {"SensorDBLoadPath", [](void* t, const Handles&) { return SensorDBLoadPath(t, "missing.sdb"); }, false},
    {"SensorDBGetMeasuringRange", [](void* t, const Handles&) { return SensorDBGetMeasuringRange(t, &gRange); }, false},
    {"PointCloudProcessorGetGCImage", [](void* t, const Handles&) { return PointCloudProcessorGetGCImage(t, &gOut); }, false},
    {"PointCloudProcessorGetMaskImage", [](void* t, const Handles&) { return PointCloudProcessorGetMaskImage(t, &gOut); }, false},
    {"PointCloudProcessorGetPhaseImage", [](void* t, const Handles&) { return PointCloudProcessorGetPhaseImage(t, &gOut); }, false},
    {"PointCloudProcessorProcess", [](void* t, const Handles& h) { return PointCloudProcessorProcess(t, h.stack, h.settings, &gOut); }, false},
    {"PointCloudProcessorProcessStack", [](void* t, const Handles& h) { return PointCloudProcessorProcess(h.processor, t, h.settings, &gOut); }, false},
    {"PointCloudProcessorProcessSettings", [](void* t, const Handles& h) { return PointCloudProcessorProcess(h.processor, h.stack, t, &gOut); }, false},
    {"PointCloudProcessorProcessWithMask", [](void* t, const Handles& h) { return PointCloudProcessorProcessWithMask(t, h.stack, h.settings, h.frame, &gOut); }, false},
    {"SingleFrameGrabberStart", [](void* t, const Handles&) { return SingleFrameGrabberStart(t); }, false},
    {"SingleFrameGrabberGrab", [](void* t, const Handles&) { return SingleFrameGrabberGrab(t, &gOut); }, false},
    {"SingleFrameGrabberStop", [](void* t, const Handles&) { return SingleFrameGrabberStop(t); }, false},
    {"ContinuousFrameGrabberSetFrameListener", [](void* t, const Handles& h) { return ContinuousFrameGrabberSetFrameListener(t, h.listener); }, false},
    {"ContinuousFrameGrabberSetFrameListenerListener", [](void* t, const Handles& h) { return ContinuousFrameGrabberSetFrameListener(h.continuous, t); }, false},
    {"ContinuousFrameGrabberStart", [](void* t, const Handles&) { return ContinuousFrameGrabberStart(t); }, false},
    {"ContinuousFrameGrabberGrabbing", [](void* t, const Handles&) { return ContinuousFrameGrabberGrabbing(t, &gBool); }, false},
    {"ContinuousFrameGrabberGetStatistics", [](void* t, const Handles&) { return ContinuousFrameGrabberGetStatistics(t, &gFrameStatistics); }, false},
    {"ContinuousFrameGrabberStop", [](void* t, const Handles&) { return ContinuousFrameGrabberStop(t); }, false},
    {"ImageStackGrabberStart", [](void* t, const Handles&) { return ImageStackGrabberStart(t); }, false},
    {"ImageStackGrabberGrab", [](void* t, const Handles&) { return ImageStackGrabberGrab(t, &gOut); }, false},
    {"ImageStackGrabberGetGrabbingStatistics", [](void* t, const Handles&) { return ImageStackGrabberGetGrabbingStatistics(t, &gStackStatistics); }, false},
    {"ImageStackGrabberStop", [](void* t, const Handles&) { return ImageStackGrabberStop(t); }, false},
    {"DeviceConnect", [](void* t, const Handles&) { return DeviceConnect(t); }, false},
    {"DeviceDisconnect", [](void* t, const Handles&) { return DeviceDisconnect(t); }, false},
    {"DeviceConnected", [](void* t, const Handles&) { return DeviceConnected(t, &gBool); }, false},
    {"DeviceSerial", [](void* t, const Handles&) { return DeviceSerial(t, &gUnsigned); }, false},
    {"DeviceWriteCameraSettings", [](void* t, const Handles&) { return DeviceWriteCameraSettings(t); }, false},
    {"DeviceMaxExposureTime", [](void* t, const Handles&) { return DeviceMaxExposureTime(t, &gDouble); }, false},
    {"DeviceMinExposureTime", [](void* t, const Handles&) { return DeviceMinExposureTime(t, &gDouble); }, false},
    {"DeviceGetSettings", [](void* t, const Handles&) { return DeviceGetSettings(t, &gOut); }, false},
    {"DeviceSetSettings", [](void* t, const Handles& h) { return DeviceSetSettings(t, h.settings); }, false},
    {"GetInfo", [](void* t, const Handles&) { char b[8]; return GetInfo(t, b, sizeof b, "XML"); }, false},
    {"SingleFrameGrabberCaptureDevice", [](void* t, const Handles&) { return SingleFrameGrabberCaptureDevice(t, nullptr); }, false},
};

// Combines the fixture's handles with one HandleCase per instance.
class ObjectApiHandleArgumentTest : public ObjectApiArgumentsTest,
                                    public ::testing::WithParamInterface<HandleCase> {};

// Per case: a null target must give 101 and "Null pointer arg"; an address never registered and a
// handle of the other family must give 102 and "Object with specified id not found". lastError is
// read right after each call, so each message belongs to that call.
TEST_P(ObjectApiHandleArgumentTest, NullUnknownAndForeignHandlesAreRefused) {
    const HandleCase& c = GetParam();
    // Reset so the final check catches a handle written by any of the calls.
    gOut = nullptr;
    EXPECT_EQ(c.call(nullptr, h_), 101);
    EXPECT_EQ(lastError(), "Null pointer arg");
    int unknown = 0;
    // The capture case also passes a null device, and is checked only with a null target.
    const bool captureCase = std::string(c.name).find("CaptureDevice") != std::string::npos;
    if (!captureCase) {
        EXPECT_EQ(c.call(&unknown, h_), 102);
        EXPECT_EQ(lastError(), "Object with specified id not found");
        // The foreign handle follows frameFamily: a stack for frame exports, a frame for the rest.
        EXPECT_EQ(c.call(c.frameFamily ? h_.stack : h_.frame, h_), 102);
        EXPECT_EQ(lastError(), "Object with specified id not found");
    }
    EXPECT_EQ(gOut, nullptr);  // nothing handed out
}

// Names each instance after its case, as in
// Exports/ObjectApiHandleArgumentTest.NullUnknownAndForeignHandlesAreRefused/FrameClone.
INSTANTIATE_TEST_SUITE_P(Exports, ObjectApiHandleArgumentTest, ::testing::ValuesIn(kHandleCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// An export called with one of its other tested pointers null.
struct NullCase {
    // Unique within this suite; some names repeat those of kHandleCases, which gtest allows
    // because the suites differ.
    const char* name;
    // Supplies valid handles from h for all but the one null pointer, so a 101 can only come from
    // that pointer.
    std::function<int(const Handles& h)> call;
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

// Covers out parameters, paths, data buffers and second handles passed as null, plus create, list
// and destroy exports with null arguments. DeviceSetSettingsSettings also passes a null device, so
// that case cannot tell which of its two pointers was checked.
const NullCase kNullCases[] = {
    {"PointCloudGetParamsParams", [](const Handles& h) { return PointCloudGetParams(h.cloud, nullptr, &gUnsigned); }},
    {"PointCloudGetParamsSize", [](const Handles& h) { return PointCloudGetParams(h.cloud, &gCloudParams, nullptr); }},
    {"PointCloudGetPointXyz", [](const Handles& h) { return PointCloudGetPoint(h.cloud, 0, nullptr); }},
    {"PointCloudGetDataBufferCopyDst", [](const Handles& h) { return PointCloudGetDataBufferCopy(h.cloud, nullptr); }},
    {"PointCloudLoadPath", [](const Handles& h) { return PointCloudLoad(h.cloud, nullptr, 0); }},
    {"PointCloudSavePath", [](const Handles& h) { return PointCloudSave(h.cloud, nullptr, 0); }},
    {"PointCloudAffineTransformRotation", [](const Handles& h) { return PointCloudAffineTransform(h.cloud, nullptr, gTranslation); }},
    {"PointCloudAffineTransformTranslation", [](const Handles& h) { return PointCloudAffineTransform(h.cloud, gRotation, nullptr); }},
    {"PointCloudGetTextureOut", [](const Handles& h) { return PointCloudGetTexture(h.cloud, nullptr); }},
    {"FrameGetParamsParams", [](const Handles& h) { return FrameGetParams(h.frame, nullptr, &gSize); }},
    {"FrameGetParamsSize", [](const Handles& h) { return FrameGetParams(h.frame, &gFrameParams, nullptr); }},
    {"FrameSetDataBufferData", [](const Handles& h) { return FrameSetDataBuffer(h.frame, nullptr, 0); }},
    {"FrameGetDataBufferCopyBuffer", [](const Handles& h) { return FrameGetDataBufferCopy(h.frame, nullptr); }},
    {"FrameSavePath", [](const Handles& h) { return FrameSave(h.frame, nullptr); }},
    {"FrameLoadPath", [](const Handles& h) { return FrameLoad(h.frame, nullptr); }},
    {"FrameSubtractOther", [](const Handles& h) { return FrameSubtract(h.frame, nullptr, &gOut); }},
    {"FrameCloneOut", [](const Handles& h) { return FrameClone(h.frame, nullptr); }},
    {"ImageStackGetParamsParams", [](const Handles& h) { return ImageStackGetParams(h.stack, nullptr, &gSize); }},
    {"ImageStackGetParamsSize", [](const Handles& h) { return ImageStackGetParams(h.stack, &gStackParams, nullptr); }},
    {"ImageStackLoadPath", [](const Handles& h) { return ImageStackLoad(h.stack, nullptr); }},
    {"ImageStackSavePath", [](const Handles& h) { return ImageStackSave(h.stack, nullptr); }},
    {"SettingsGetPath", [](const Handles& h) { return SettingsGet(h.settings, nullptr, &gText); }},
    {"SettingsGetValue", [](const Handles& h) { return SettingsGet(h.settings, "StackAcquisition:Mode", nullptr); }},
    {"SettingsGetUserSettingPath", [](const Handles& h) { return SettingsGetUserSetting(h.settings, nullptr, "current", &gText); }},
    {"SettingsGetUserSettingName", [](const Handles& h) { return SettingsGetUserSetting(h.settings, "settings:gain", nullptr, &gText); }},
    {"SettingsSetPath", [](const Handles& h) { return SettingsSet(h.settings, nullptr, "1"); }},
    {"SettingsSetValue", [](const Handles& h) { return SettingsSet(h.settings, "Test:GenParam", nullptr); }},
    {"SettingsLoadPathPath", [](const Handles& h) { return SettingsLoadPath(h.settings, nullptr); }},
    {"SettingsSavePath", [](const Handles& h) { return SettingsSave(h.settings, nullptr); }},
    {"SettingsCopyOut", [](const Handles& h) { return SettingsCopy(h.settings, nullptr); }},
    {"SensorDBLoadPathPath", [](const Handles& h) { return SensorDBLoadPath(h.database, nullptr); }},
    {"SensorDBGetMeasuringRangeRange", [](const Handles& h) { return SensorDBGetMeasuringRange(h.database, nullptr); }},
    {"PointCloudProcessorProcessStack", [](const Handles& h) { return PointCloudProcessorProcess(h.processor, nullptr, h.settings, &gOut); }},
    {"PointCloudProcessorProcessSettings", [](const Handles& h) { return PointCloudProcessorProcess(h.processor, h.stack, nullptr, &gOut); }},
    {"PointCloudProcessorProcessWithMaskSettings", [](const Handles& h) { return PointCloudProcessorProcessWithMask(h.processor, h.stack, nullptr, h.frame, &gOut); }},
    {"PointCloudProcessorGetGCImageOut", [](const Handles& h) { return PointCloudProcessorGetGCImage(h.processor, nullptr); }},
    {"ContinuousFrameGrabberSetFrameListenerListener", [](const Handles& h) { return ContinuousFrameGrabberSetFrameListener(h.continuous, nullptr); }},
    {"ContinuousFrameGrabberGrabbingOut", [](const Handles& h) { return ContinuousFrameGrabberGrabbing(h.continuous, nullptr); }},
    {"ContinuousFrameGrabberGetStatisticsOut", [](const Handles& h) { return ContinuousFrameGrabberGetStatistics(h.continuous, nullptr); }},
    {"ContinuousFrameGrabberCaptureDeviceDevice", [](const Handles& h) { return ContinuousFrameGrabberCaptureDevice(h.continuous, nullptr); }},
    {"ImageStackGrabberGetGrabbingStatisticsOut", [](const Handles& h) { return ImageStackGrabberGetGrabbingStatistics(h.stackGrabber, nullptr); }},
    {"ImageStackGrabberCaptureDeviceDevice", [](const Handles& h) { return ImageStackGrabberCaptureDevice(h.stackGrabber, nullptr); }},
    {"SingleFrameGrabberCaptureDeviceDevice", [](const Handles& h) { return SingleFrameGrabberCaptureDevice(h.single, nullptr); }},
    {"DeviceSetSettingsSettings", [](const Handles&) { return DeviceSetSettings(nullptr, nullptr); }},
    {"GetDeviceListCount", [](const Handles&) { void** list = nullptr; return GetDeviceList(&list, nullptr); }},
    {"CreateFrameListenerCallback", [](const Handles&) { return CreateFrameListener(&gOut, nullptr); }},
    {"CreateFrameOut", [](const Handles&) { return CreateFrame(nullptr); }},
    {"DestroyObject", [](const Handles&) { return DestroyObject(nullptr); }},
    {"FrameDestroy", [](const Handles&) { return FrameDestroy(nullptr); }},
};

// Same fixture, one NullCase per instance.
class ObjectApiNullArgumentTest : public ObjectApiArgumentsTest, public ::testing::WithParamInterface<NullCase> {};

// Each case must fail with 101 and "Null pointer arg" and leave gOut null, including cases whose
// out pointer is not gOut.
TEST_P(ObjectApiNullArgumentTest, NullPointerArgIsRefused) {
    gOut = nullptr;
    EXPECT_EQ(GetParam().call(h_), 101);
    EXPECT_EQ(lastError(), "Null pointer arg");
    EXPECT_EQ(gOut, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Exports, ObjectApiNullArgumentTest, ::testing::ValuesIn(kNullCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// Grabber capture exports: a registered object that is not a listed device answers 102.
TEST_F(ObjectApiArgumentsTest, CaptureOfARegisteredObjectThatIsNoDeviceIsRefused) {
    // The frame is registered yet not a listed device, so each capture export refuses it with 102,
    // as it would an unknown handle.
    EXPECT_EQ(ContinuousFrameGrabberCaptureDevice(h_.continuous, h_.frame), 102);
    EXPECT_EQ(SingleFrameGrabberCaptureDevice(h_.single, h_.frame), 102);
    EXPECT_EQ(ImageStackGrabberCaptureDevice(h_.stackGrabber, h_.frame), 102);
    // Checks the message of the last of the three calls only.
    EXPECT_EQ(lastError(), "Object with specified id not found");
    // The grabber is looked up first.
    EXPECT_EQ(ImageStackGrabberCaptureDevice(h_.frame, h_.frame), 102);
}

/// Only listeners made by CreateFrameListener are set on a grabber; a grabber is no such listener.
TEST_F(ObjectApiArgumentsTest, GrabberIsRefusedAsAFrameListener) {
    // The grabber is registered but was not made by CreateFrameListener, so 102; the real listener
    // succeeds with -1, and lastError is streamed only to explain a failure.
    EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(h_.continuous, h_.continuous), 102);
    EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(h_.continuous, h_.listener), -1) << lastError();
}

}  // namespace
