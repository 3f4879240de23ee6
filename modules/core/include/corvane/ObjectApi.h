/* Flat C object API of Corvane: the SDK's objects created, used and destroyed through opaque handles. */
#ifndef CORVANE_OBJECT_API_H
#define CORVANE_OBJECT_API_H

#include <stdbool.h>
#include <stdint.h>

#if !defined(CORVANE_API)
#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Saved files (FrameSave, ImageStackSave, PointCloudSave, SettingsSave): a FIFO, a directory or a device at the path
 * is refused at once; the content is written in full aside first, so a refused or failed save leaves an existing file
 * as it was and no temporary file. An existing file with one name, in a folder the process may write in, is replaced
 * by the new file, which keeps its permissions, owner and group. It is rewritten in place instead (owner, group,
 * permissions and every hard link stay) when it has more than one hard link, when its owner or group could not be
 * kept, when its folder may not be written or refuses the replacement. A symbolic link is followed to the file it
 * names (created when missing); the link stays. A new file gets the permissions the umask allows. */

/** \brief Results of the object API's exports (type ObjectApiResult, an int). GetInfo answers the length of its
 *  text on success instead of ObjectApiResult_Success. Values 0 to 17 are the SDK's error kinds (a caught SDK
 *  exception); 2 and 3 are also the kinds "communication error" and "generic error", told apart by the text that
 *  GetLastErrorDesc returns. */
typedef int ObjectApiResult;
enum ObjectApiResultValue {
    ObjectApiResult_Success = -1,             /**< the call succeeded; the last failure's text is kept */
    ObjectApiResult_InfoUnavailable = -4,     /**< GetInfo refused the key or the buffer; no text */
    ObjectApiResult_DeviceNotFound = 2,       /**< no listed device has the serial number or the handle */
    ObjectApiResult_UnhandledException = 3,   /**< an error that is no SDK error ("Unspecified exception") */
    ObjectApiResult_NullPointer = 101,        /**< "Null pointer arg" or "Core returned NULL pointer" */
    ObjectApiResult_ObjectNotFound = 102,     /**< "Object with specified id not found" (also a handle of another
                                                   family) */
    ObjectApiResult_RecordTooSmall = 103      /**< the size given for a parameter record is too small; no text */
};

/** \brief Host callback of a frame listener: receives a frame handle that is valid only during the call. */
typedef void (*FrameCallback)(void* frame);

/** \brief Region of interest of the current stack acquisition mode (16 bytes). */
typedef struct CamSettings {
    int32_t offsetX;
    int32_t offsetY;
    int32_t width;
    int32_t height;
} CamSettings;

/** \brief Size and valid-point count of a point cloud (16 bytes). The count is the cloud's producer's: a processed
 *  cloud's counts the points the triangulation measured, also those a filter took out later (z = -1), unless "MSAL"
 *  or a thinning ("rf" above 1) counted anew; a loaded one's counts the points its file holds as measured. Measured
 *  points are told by z. */
typedef struct PointCloudParams {
    uint32_t width;
    uint32_t height;
    int64_t validPointCount;
} PointCloudParams;

/** \brief Geometry, pixel memory and dynamic range of a frame (32 bytes; bytes 28 to 31 are not written). */
typedef struct FrameParams {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t dataSize;     /**< bytes of pixel memory */
    const void* data;      /**< the frame's own pixel memory, valid while the frame exists and keeps its pixels */
    uint16_t minimum;      /**< darkest level */
    uint16_t maximum;      /**< brightest level */
    uint32_t unused;
} FrameParams;

/** \brief Geometry of an image stack (20 bytes, 24 with the reserved word). */
typedef struct ImageStackParams {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t frameCount;
    uint32_t serial;       /**< sensor serial number stored with the stack */
    uint32_t reserved;     /**< written 0 when the size passed is at least 24 */
} ImageStackParams;

/** \brief Measuring volume of a sensor in millimetres (48 bytes). */
typedef struct MeasuringRange {
    double minX;
    double maxX;
    double minY;
    double maxY;
    double minZ;
    double maxZ;
} MeasuringRange;

/** \brief Statistics of a continuous frame grabber (32 bytes). */
typedef struct FrameGrabberStatistics {
    uint64_t frameCount;
    double byteCountPerFrameRate;
    uint64_t byteCount;
    double frameRate;
} FrameGrabberStatistics;

/** \brief Statistics of an image-stack grabber (16 bytes; bytes 12 to 15 are not written). */
typedef struct StackGrabbingStatistics {
    double grabRate;
    int32_t grabCount;
    int32_t unused;
} StackGrabbingStatistics;

/* Common exports. Every export but ImageStackGrabberGrab takes one process-wide lock for its whole run, so those
 * exports run one after another; frames for frame listeners that arrive while one runs are dropped.
 * ImageStackGrabberGrab takes the lock only to look its grabber up and to register the stack: while it waits for
 * the stack, every other export runs beside it (ImageStackGrabberStop and Terminate end the wait at once, Terminate
 * also that of a grab whose handle was destroyed meanwhile; a destroy alone lets the grab finish first). Grabs on one device take turns: a grab waits until the stack of another
 * grabber's grab on that device is done before it starts its own sequence, so each stack is its own and whole.
 * Thread safety: any host thread. */

/** \brief Releases the library's reference to a handle's object. \return -1, 101 for null, 102 when not registered. */
CORVANE_API int DestroyObject(void* handle);
/** \brief The same as DestroyObject. */
CORVANE_API int ContinuousFrameGrabberDestroy(void* handle);
CORVANE_API int DestroyFrameListener(void* handle);
CORVANE_API int FrameDestroy(void* handle);
CORVANE_API int ImageStackDestroy(void* handle);
CORVANE_API int ImageStackGrabberDestroy(void* handle);
CORVANE_API int PointCloudDestroy(void* handle);
CORVANE_API int PointCloudProcessorDestroy(void* handle);
CORVANE_API int SettingsDestroy(void* handle);
CORVANE_API int SingleFrameGrabberDestroy(void* handle);
/** \brief \param[out] out the text of the last failure, in the library's storage until the next failure. */
CORVANE_API void GetLastErrorDesc(const char** out);
/** \brief Stops and releases grabbers (an image-stack grab running meanwhile ends at once, answering 101; one that
 *  waits for its turn on a device ends without acting on the device), then
 *  frame listeners, then every other object and the device lists, and disposes of the object factory. Returns once
 *  every image-stack grab in flight has returned and let go of its grabber and device, so that nothing of the ended
 *  session acts on a camera connected afterwards; a grab that had its stack but had not yet handed it out answers 101
 *  as well. Not allowed inside a frame callback. */
CORVANE_API int Terminate(void);
/** \brief A new frame listener that calls \p callback on the camera thread. \param[out] out its handle. */
CORVANE_API int CreateFrameListener(void** out, FrameCallback callback);

/* Factory: each export makes a new object and stores its handle in *out. */
CORVANE_API int CreateImageStack(void** out);
CORVANE_API int CreatePointCloud(void** out);
CORVANE_API int CreateContinuousFrameGrabber(void** out);
CORVANE_API int CreateImageStackGrabber(void** out);
/** \brief An image-stack grabber of calibration stacks: 46 frames when \p extended, else 42. */
CORVANE_API int CreateCalibrationStackGrabber(void** out, bool extended);
CORVANE_API int CreateSingleFrameGrabber(void** out);
CORVANE_API int CreateSensorSettings(void** out);
CORVANE_API int CreatePointCloudProcessor(void** out);
CORVANE_API int CreateFrame(void** out);

/* Devices. A device handle stays valid until the next GetDeviceList, GetDevice or Terminate. */

/** \brief Lists the attached sensors. \param[out] handles the library's array of device handles (set only when
 *  there is at least one), valid until the next listing. \param[out] count the number of devices. */
CORVANE_API int GetDeviceList(void*** handles, int* count);
/** \brief Lists the sensors and gives the handle of the one with camera serial number \p serial (2 when none). */
CORVANE_API int GetDevice(unsigned serial, void** out);
CORVANE_API int DeviceConnect(void* device);
CORVANE_API int DeviceDisconnect(void* device);
CORVANE_API int DeviceConnected(void* device, bool* out);
CORVANE_API int DeviceSerial(void* device, unsigned* out);
CORVANE_API int DeviceWriteCameraSettings(void* device);
CORVANE_API int DeviceMaxExposureTime(void* device, double* out);
CORVANE_API int DeviceMinExposureTime(void* device, double* out);
/** \brief The device's own settings object (the same handle on every call). */
CORVANE_API int DeviceGetSettings(void* device, void** out);
CORVANE_API int DeviceSetSettings(void* device, void* settings);
CORVANE_API int DeviceGetCamSettings(void* device, CamSettings* out);
/** \brief Copies the settings document \p key ("XML" or "XMLexpert") with its NUL into \p dst of \p size bytes.
 *  \return the text's length, or -4 for another key or a buffer that is too small. */
CORVANE_API int GetInfo(void* device, char* dst, int size, const char* key);

/* Point clouds. */
CORVANE_API int PointCloudGetParams(void* cloud, PointCloudParams* params, unsigned* size);
/** \brief The point \p index (row * width + column) as x, y, z in \p xyz; z is -1 where it holds no measurement
 *  (x and y are then 0, or as measured for a point a filter took out). */
CORVANE_API int PointCloudGetPoint(void* cloud, int64_t index, double* xyz);
CORVANE_API int PointCloudGetTexture(void* cloud, void** out);
CORVANE_API int PointCloudGetXMap(void* cloud, void** out);
CORVANE_API int PointCloudGetYMap(void* cloud, void** out);
CORVANE_API int PointCloudGetZMap(void* cloud, void** out);
/** \brief Copies width x height 16-byte point records (x, y, z as floats and one unused word) into \p dst. */
CORVANE_API int PointCloudGetDataBufferCopy(void* cloud, void* dst);
/** \brief Reads PCM (0), ASC (2), BIN (7) or BIN with intensity (8); formats 1, 3 to 6 read nothing. */
CORVANE_API int PointCloudLoad(void* cloud, const char* path, int format);
/** \brief Writes PCM (0), TIF (1), ASC (2 to 5), RAW (6), BIN (7) or BIN with intensity (8). */
CORVANE_API int PointCloudSave(void* cloud, const char* path, int format);
/** \brief Every valid point p becomes rotation * p + translation (rotation row by row), in place. */
CORVANE_API int PointCloudAffineTransform(void* cloud, const float rotation[3][3], const float translation[3]);

/* Frames. */
/** \brief \param[in,out] size at least 28 (else 103); set to 32. */
CORVANE_API int FrameGetParams(void* frame, FrameParams* params, uint32_t* size);
CORVANE_API int FrameClone(void* frame, void** out);
CORVANE_API int FrameSetDataBuffer(void* frame, const void* data, uint32_t size);
CORVANE_API int FrameGet8Bit(void* frame, void** out);
/** \brief Copies the frame's dataSize bytes of pixel memory into \p buffer. */
CORVANE_API int FrameGetDataBufferCopy(void* frame, void* buffer);
CORVANE_API int FrameSave(void* frame, const char* path);
CORVANE_API int FrameLoad(void* frame, const char* path);
CORVANE_API int FrameNormalize(void* frame);
CORVANE_API int FrameSubtract(void* frame, void* other, void** out);

/* Image stacks. */
/** \brief \param[in,out] size at least 20 (else 103); set to 20, or 24 when at least 24 was passed. */
CORVANE_API int ImageStackGetParams(void* stack, ImageStackParams* params, uint32_t* size);
/** \brief The stack's own frame at \p index (the same handle for the same index). */
CORVANE_API int ImageStackFrame(void* stack, uint32_t index, void** out);
CORVANE_API int ImageStackLoad(void* stack, const char* path);
CORVANE_API int ImageStackSave(void* stack, const char* path);
CORVANE_API int ImageStackClone(void* stack, void** out);

/* Settings and sensor database. Text results are allocated with malloc; the caller releases them with free. */
CORVANE_API int SettingsGet(void* settings, const char* path, char** value);
/** \brief A value of the user tree only. */
CORVANE_API int SettingsGetUserSetting(void* settings, const char* path, const char* name, char** value);
CORVANE_API int SettingsSet(void* settings, const char* path, const char* value);
/** \brief Loads "SensorSettings.xml" from the working directory. */
CORVANE_API int SettingsLoad(void* settings);
CORVANE_API int SettingsLoadPath(void* settings, const char* path);
CORVANE_API int SettingsSave(void* settings, const char* path);
CORVANE_API int SettingsSetDefaults(void* settings);
CORVANE_API int SettingsCopy(void* settings, void** out);
/** \brief The settings' own sensor database (the same handle on every call; release it with DestroyObject). */
CORVANE_API int SettingsSensorDatabase(void* settings, void** out);
/** \brief Loads the database file named from the owning settings. \return 13 when the file cannot be opened, 3 when
 *  its contents are refused. */
CORVANE_API int SensorDBLoad(void* sensorDb);
/** \brief Loads the database file \p path (the settings are not taken from it; no checksum test). \return as
 *  SensorDBLoad. */
CORVANE_API int SensorDBLoadPath(void* sensorDb, const char* path);
/** \brief The database's bounding box, overridden by "volume.xml" in the working directory when it parses. */
CORVANE_API int SensorDBGetMeasuringRange(void* sensorDb, MeasuringRange* range);

/* Point-cloud processor. */
CORVANE_API int PointCloudProcessorGetGCImage(void* processor, void** out);
CORVANE_API int PointCloudProcessorGetMaskImage(void* processor, void** out);
CORVANE_API int PointCloudProcessorGetPhaseImage(void* processor, void** out);
CORVANE_API int PointCloudProcessorProcess(void* processor, void* stack, void* settings, void** cloud);
/** \brief \p mask is a frame handle (a null one answers 102). */
CORVANE_API int PointCloudProcessorProcessWithMask(void* processor, void* stack, void* settings, void* mask,
                                                   void** cloud);

/* Grabbers. A capture export binds the grabber to a listed device, which the grabber then keeps. Exports that
 * bind, start, grab or stop wait for a frame callback in progress (except from inside a callback). */
CORVANE_API int SingleFrameGrabberCaptureDevice(void* grabber, void* device);
CORVANE_API int SingleFrameGrabberStart(void* grabber);
/** \brief The camera's next frame (101 "Core returned NULL pointer" when none came in time). */
CORVANE_API int SingleFrameGrabberGrab(void* grabber, void** out);
CORVANE_API int SingleFrameGrabberStop(void* grabber);
CORVANE_API int ContinuousFrameGrabberCaptureDevice(void* grabber, void* device);
/** \brief Every later frame goes to the frame listener \p listener, which the grabber keeps alive until it is
 *  released itself (even when the listener's handle is destroyed first). */
CORVANE_API int ContinuousFrameGrabberSetFrameListener(void* grabber, void* listener);
CORVANE_API int ContinuousFrameGrabberStart(void* grabber);
CORVANE_API int ContinuousFrameGrabberGrabbing(void* grabber, bool* out);
CORVANE_API int ContinuousFrameGrabberGetStatistics(void* grabber, FrameGrabberStatistics* out);
/** \brief Stops streaming; may be called from inside a frame callback. */
CORVANE_API int ContinuousFrameGrabberStop(void* grabber);
CORVANE_API int ImageStackGrabberCaptureDevice(void* grabber, void* device);
/** \brief Prepares the grabber for stacks of the current acquisition mode. While a grab runs on the same device,
 *  and inside a frame callback, it returns at once and leaves the camera to the grabber's next grab, which configures
 *  it; it never waits for a capture that a grab is taking over. May be called from inside a frame callback. */
CORVANE_API int ImageStackGrabberStart(void* grabber);
/** \brief Triggers one stack and waits up to 10 s per frame for it, without holding the API lock meanwhile; waits
 *  first for its turn while another grabber grabs on the same device. 101 "Core returned NULL pointer" when the
 *  grabber is not started, the stack did not complete, or ImageStackGrabberStop or Terminate ended the grab: a Stop
 *  that comes while the grab runs ends it, also when an ImageStackGrabberStart follows before it ends. Inside a
 *  frame callback a grab never waits for its turn, for another grab of its grabber or for its grabber's capture work
 *  (which may wait for that callback), nor takes back the device whose frame it is called for: it is refused at once
 *  with 3 "Grab is not allowed inside a frame callback while the device is busy". */
CORVANE_API int ImageStackGrabberGrab(void* grabber, void** out);
/** \brief Writes grabRate and grabCount (12 bytes). */
CORVANE_API int ImageStackGrabberGetGrabbingStatistics(void* grabber, StackGrabbingStatistics* out);
/** \brief Ends the grabber's acquisition and a grab running meanwhile; may be called from inside a frame callback
 *  (there it returns without waiting for a capture that the grab is stopping or starting, which the grab then
 *  releases itself). */
CORVANE_API int ImageStackGrabberStop(void* grabber);

#ifdef __cplusplus
}
#endif

#endif
