/* C host, end to end: lists the simulated sensor, connects it, streams frames to a callback and stops the stream
 * from inside the callback, grabs a measurement stack through the simulated board, processes it with the sensor's
 * database, checks the cloud against the simulated scene (a noise-free plane at z = 450 mm) and saves it. */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane/ObjectApi.h"

static const double kPlaneZ = 450.0;      /* the scene of MeasureEndToEndSetup.cpp */
static const double kDepthTolerance = 0.02; /* mm: noise-free rendering of a plane */

static int failures = 0;
/* The stream grabber is global so that the callback, running on the camera thread, can stop it. */
static void* streamGrabber = NULL;
static int framesSeen = 0; /* the camera thread's only (callbacks run one at a time) */
static int stopResult = 0; /* set by the callback, read by main: atomic loads and stores */

/* Returning the condition lets main stop early when a step that later ones depend on fails. */
static bool check(bool condition, const char* what) {
    if (!condition) {
        const char* text = NULL;
        GetLastErrorDesc(&text);
        fprintf(stderr, "FAILED: %s (last error: %s)\n", what, text ? text : "");
        ++failures;
    }
    return condition;
}

static void sleepMs(long ms) {
    /* The milliseconds are split into seconds and nanoseconds: 1500 ms gives {1, 500000000}. */
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* Runs on the camera thread: keeps a copy of the third frame's size and stops the stream there. */
static void onFrame(void* frame) {
    FrameParams params;
    uint32_t size = sizeof params;
    /* size is passed in as the struct size for the call to use; a frame whose parameters cannot be
       read is skipped without being counted. */
    if (FrameGetParams(frame, &params, &size) != ObjectApiResult_Success) return;
    /* The release store publishes Stop's result to main's acquire loads; main treats 0 as not yet
       stopped. */
    if (++framesSeen == 3) __atomic_store_n(&stopResult, ContinuousFrameGrabberStop(streamGrabber), __ATOMIC_RELEASE);
}

int main(void) {
    void** devices = NULL;
    int count = 0;
    /* Exactly one device is expected, since everything below uses devices[0]. */
    if (!check(GetDeviceList(&devices, &count) == ObjectApiResult_Success && count == 1, "one sensor listed")) return 1;
    void* device = devices[0];
    check(DeviceConnect(device) == ObjectApiResult_Success, "DeviceConnect");

    /* Live frames to a callback, stopped from inside it. */
    void* listener = NULL;
    check(CreateContinuousFrameGrabber(&streamGrabber) == ObjectApiResult_Success, "CreateContinuousFrameGrabber");
    check(ContinuousFrameGrabberCaptureDevice(streamGrabber, device) == ObjectApiResult_Success, "capture (stream)");
    check(CreateFrameListener(&listener, onFrame) == ObjectApiResult_Success, "CreateFrameListener");
    check(ContinuousFrameGrabberSetFrameListener(streamGrabber, listener) == ObjectApiResult_Success, "listener set");
    check(ContinuousFrameGrabberStart(streamGrabber) == ObjectApiResult_Success, "ContinuousFrameGrabberStart");
    /* The loop polls every 10 ms and gives up after 20000 ms, that is, 2000 polls. */
    for (int waited = 0; __atomic_load_n(&stopResult, __ATOMIC_ACQUIRE) == 0 && waited < 20000; waited += 10)
        sleepMs(10);
    check(__atomic_load_n(&stopResult, __ATOMIC_ACQUIRE) == ObjectApiResult_Success,
          "stopped from inside the callback");
    bool grabbing = true;
    /* grabbing starts as true, so the check passes only if the call actually reports false. */
    check(ContinuousFrameGrabberGrabbing(streamGrabber, &grabbing) == ObjectApiResult_Success && !grabbing,
          "no longer grabbing");
    check(ContinuousFrameGrabberDestroy(streamGrabber) == ObjectApiResult_Success, "stream grabber destroyed");
    check(DestroyFrameListener(listener) == ObjectApiResult_Success, "listener destroyed");

    /* One measurement stack through the board. */
    void* stackGrabber = NULL;
    void* stack = NULL;
    check(CreateImageStackGrabber(&stackGrabber) == ObjectApiResult_Success, "CreateImageStackGrabber");
    check(ImageStackGrabberCaptureDevice(stackGrabber, device) == ObjectApiResult_Success, "capture (stack)");
    /* Grabbing before Start is refused with NullPointer and no stack. */
    check(ImageStackGrabberGrab(stackGrabber, &stack) == ObjectApiResult_NullPointer, "no stack before Start");
    check(ImageStackGrabberStart(stackGrabber) == ObjectApiResult_Success, "ImageStackGrabberStart");
    if (!check(ImageStackGrabberGrab(stackGrabber, &stack) == ObjectApiResult_Success, "ImageStackGrabberGrab"))
        return 1;
    StackGrabbingStatistics statistics;
    check(ImageStackGrabberGetGrabbingStatistics(stackGrabber, &statistics) == ObjectApiResult_Success &&
              statistics.grabCount == 1,
          "one grab counted");
    check(ImageStackGrabberStop(stackGrabber) == ObjectApiResult_Success, "ImageStackGrabberStop");
    ImageStackParams stackParams;
    uint32_t stackSize = sizeof stackParams;
    check(ImageStackGetParams(stack, &stackParams, &stackSize) == ObjectApiResult_Success, "ImageStackGetParams");
    printf("stack: %u frames of %u x %u\n", stackParams.frameCount, stackParams.width, stackParams.height);
    check(stackParams.frameCount == 28, "28 frames");

    /* Processing with the device's settings and the sensor's database. */
    void* settings = NULL;
    void* database = NULL;
    void* processor = NULL;
    void* cloud = NULL;
    check(DeviceGetSettings(device, &settings) == ObjectApiResult_Success, "DeviceGetSettings");
    /* The database returned here belongs to the device's settings, so loading sensor.sdb into it
       gives the processor, which receives those settings, the sensor's database. */
    check(SettingsSensorDatabase(settings, &database) == ObjectApiResult_Success, "SettingsSensorDatabase");
    check(SensorDBLoadPath(database, "sensor.sdb") == ObjectApiResult_Success, "SensorDBLoadPath");
    check(CreatePointCloudProcessor(&processor) == ObjectApiResult_Success, "CreatePointCloudProcessor");
    if (!check(PointCloudProcessorProcess(processor, stack, settings, &cloud) == ObjectApiResult_Success, "Process"))
        return 1;
    PointCloudParams params;
    unsigned size = sizeof params;
    check(PointCloudGetParams(cloud, &params, &size) == ObjectApiResult_Success, "PointCloudGetParams");
    printf("cloud: %u x %u, %lld valid points\n", params.width, params.height, (long long)params.validPointCount);
    /* More than half of the grid must be valid: a 64 x 48 cloud, for example, needs over 1536
       valid points. */
    check(params.validPointCount > (int64_t)params.width * params.height / 2, "most points valid");
    /* Every measured point lies on the scene's plane. */
    const int64_t pointCount = (int64_t)params.width * params.height;
    int64_t measured = 0;
    int64_t offPlane = 0;
    double worst = 0.0;
    for (int64_t index = 0; index < pointCount; ++index) {
        double xyz[3] = {0, 0, 0};
        if (PointCloudGetPoint(cloud, index, xyz) != ObjectApiResult_Success) {
            check(false, "PointCloudGetPoint");
            break;
        }
        /* (0, 0, -1) marks a point without a measurement and is left out of the depth checks. */
        if (xyz[2] == -1.0 && xyz[0] == 0.0 && xyz[1] == 0.0) continue; /* the invalid point */
        ++measured;
        const double error = fabs(xyz[2] - kPlaneZ);
        if (error > worst) worst = error;
        /* Written as a negated comparison, so a NaN depth also counts as off the plane. */
        if (!(error <= kDepthTolerance)) ++offPlane;
    }
    double middle[3] = {0, 0, 0};
    /* The index selects row height / 2, column width / 2; in a 64 x 48 cloud that is 64 × 24 + 32
       = 1568. The result is not checked, and if the read fails, middle keeps z = 0 and the plane
       check below fails. */
    PointCloudGetPoint(cloud, (int64_t)params.width * (params.height / 2) + params.width / 2, middle);
    printf("middle point z = %.3f mm; %lld measured points, largest depth error %.4f mm\n", middle[2],
           (long long)measured, worst);
    /* Each point that is not the invalid marker is counted, so the count must equal the reported
       number of valid points. */
    check(measured == params.validPointCount, "every valid point has a depth");
    check(offPlane == 0, "every measured point within 0.02 mm of the plane at 450 mm");
    check(fabs(middle[2] - kPlaneZ) <= kDepthTolerance, "the middle point is on the plane");
    check(PointCloudSave(cloud, "measurement.pcm", 0) == ObjectApiResult_Success, "PointCloudSave");
    void* saved = NULL;
    PointCloudParams savedParams;
    unsigned savedSize = sizeof savedParams;
    check(CreatePointCloud(&saved) == ObjectApiResult_Success, "CreatePointCloud");
    check(PointCloudLoad(saved, "measurement.pcm", 0) == ObjectApiResult_Success, "PointCloudLoad");
    /* Reloading into a new cloud and comparing its dimensions shows that the saved file can be
       read back. */
    check(PointCloudGetParams(saved, &savedParams, &savedSize) == ObjectApiResult_Success &&
              savedParams.width == params.width && savedParams.height == params.height,
          "the saved cloud reads back");

    /* The device is disconnected before Terminate ends every handle. */
    check(DeviceDisconnect(device) == ObjectApiResult_Success, "DeviceDisconnect");
    check(Terminate() == ObjectApiResult_Success, "Terminate");
    printf("%s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
