/* C host: lists the simulated sensors, reads a settings document, connects a device and reads its settings. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/ObjectApi.h"

/* These serials are defined in ListSensorsSetup.cpp, whose static object registers both cameras
   before main runs. */
unsigned SimulatedSpinnakerSerial(void);
unsigned SimulatedFlyCaptureSerial(void);

static int failures = 0;

/* Failures are counted rather than aborting, so one run reports every failed check and main's exit
   code reflects the count. */
static void check(bool condition, const char* what) {
    if (!condition) {
        const char* text = NULL;
        GetLastErrorDesc(&text);
        fprintf(stderr, "FAILED: %s (last error: %s)\n", what, text ? text : "");
        ++failures;
    }
}

int main(void) {
    void** devices = NULL;
    int count = 0;
    check(GetDeviceList(&devices, &count) == ObjectApiResult_Success, "GetDeviceList");
    check(count == 2, "two sensors listed");
    /* The code below indexes devices[0] and devices[1], so it stops here unless both are present. */
    if (count != 2) return 1;

    void* spinnaker = NULL;
    void* flyCapture = NULL;
    for (int i = 0; i < count; ++i) {
        unsigned serial = 0;
        check(DeviceSerial(devices[i], &serial) == ObjectApiResult_Success, "DeviceSerial");
        printf("sensor %d: serial %u\n", i, serial);
        /* Devices are matched by serial first, so the two order checks that follow can name which
           camera sits in which slot. */
        if (serial == SimulatedSpinnakerSerial()) spinnaker = devices[i];
        if (serial == SimulatedFlyCaptureSerial()) flyCapture = devices[i];
    }
    check(spinnaker == devices[0], "Spinnaker cameras are listed first");
    check(flyCapture == devices[1], "then FlyCapture2 cameras");

    /* The sensor's settings document (of the settings it is bound to): too small a buffer is refused, then read
     * whole. */
    void* spinnakerSettings = NULL;
    check(DeviceGetSettings(spinnaker, &spinnakerSettings) == ObjectApiResult_Success, "settings bound");
    char tiny[8];
    check(GetInfo(spinnaker, tiny, (int)sizeof tiny, "XML") == ObjectApiResult_InfoUnavailable, "GetInfo small");
    /* The lower-case key is refused as well; this call also uses the eight-byte buffer. */
    check(GetInfo(spinnaker, tiny, (int)sizeof tiny, "xml") == ObjectApiResult_InfoUnavailable, "GetInfo key case");
    /* A static 1 MiB buffer keeps the document off the stack. */
    static char document[1 << 20];
    const int length = GetInfo(spinnaker, document, (int)sizeof document, "XML");
    check(length > 0 && (size_t)length == strlen(document), "GetInfo XML length");
    check(strstr(document, "<device") != NULL, "GetInfo XML holds the device document");
    /* The buffer must hold the text plus its NUL: for a document of N characters, a size of N is
       refused and N + 1 returns N. */
    check(GetInfo(spinnaker, document, length, "XML") == ObjectApiResult_InfoUnavailable, "no room for the NUL");
    check(GetInfo(spinnaker, document, length + 1, "XML") == length, "exactly room for the NUL");
    /* A FlyCapture2 device answers 0 with an empty string rather than an error code. */
    check(GetInfo(flyCapture, document, (int)sizeof document, "XML") == 0 && document[0] == '\0',
          "FlyCapture2 devices have no document");

    /* Lookup by serial number. */
    void* found = NULL;
    check(GetDevice(SimulatedFlyCaptureSerial(), &found) == ObjectApiResult_Success, "GetDevice");
    check(found == flyCapture, "GetDevice gives the listed device");
    /* 4242 matches neither simulated serial (31001, 31002). */
    check(GetDevice(4242, &found) == ObjectApiResult_DeviceNotFound, "GetDevice unknown serial");

    /* Connect the FlyCapture2 sensor (its board is on the camera's serial line) and read its settings. */
    bool connected = true;
    /* connected starts as true, so a call that succeeded without writing it would fail this check. */
    check(DeviceConnected(flyCapture, &connected) == ObjectApiResult_Success && !connected, "not connected yet");
    check(DeviceConnect(flyCapture) == ObjectApiResult_Success, "DeviceConnect");
    check(DeviceConnected(flyCapture, &connected) == ObjectApiResult_Success && connected, "connected");
    void* settings = NULL;
    void* again = NULL;
    check(DeviceGetSettings(flyCapture, &settings) == ObjectApiResult_Success, "DeviceGetSettings");
    check(DeviceGetSettings(flyCapture, &again) == ObjectApiResult_Success && again == settings, "same settings");
    char* mode = NULL;
    check(SettingsGet(settings, "StackAcquisition:Mode", &mode) == ObjectApiResult_Success && mode != NULL,
          "SettingsGet");
    if (mode != NULL) {
        printf("acquisition mode: %s\n", mode);
        /* The mode text is a caller-owned copy and is released with free. */
        free(mode);
    }
    CamSettings region;
    /* Zeroing the struct means a field the call does not write stays 0 and fails the size check. */
    memset(&region, 0, sizeof region);
    check(DeviceGetCamSettings(flyCapture, &region) == ObjectApiResult_Success, "DeviceGetCamSettings");
    check(region.width == 2448 && region.height == 2048, "region of the mode");
    double maxExposure = 0.0;
    check(DeviceMaxExposureTime(flyCapture, &maxExposure) == ObjectApiResult_Success && maxExposure > 0.0,
          "DeviceMaxExposureTime");
    check(DestroyObject(settings) == ObjectApiResult_Success, "settings handle destroyed");
    /* Destroying the settings handle does not detach the settings from the device, which still
       returns them. */
    check(DeviceGetSettings(flyCapture, &again) == ObjectApiResult_Success, "the device keeps its settings");
    check(DestroyObject(flyCapture) == ObjectApiResult_ObjectNotFound, "devices are not destroyed by handle");
    check(DeviceDisconnect(flyCapture) == ObjectApiResult_Success, "DeviceDisconnect");
    check(DeviceConnected(flyCapture, &connected) == ObjectApiResult_Success && !connected, "disconnected");

    check(Terminate() == ObjectApiResult_Success, "Terminate");
    /* Terminate ends every handle, so the old device pointer is no longer found. */
    check(DeviceConnect(flyCapture) == ObjectApiResult_ObjectNotFound, "handles end with Terminate");
    printf("%s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
