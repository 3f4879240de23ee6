/* Text-command API of Corvane: one connection per sensor, named by an opaque handle. Every command of
 * Corvane_WriteData and query of Corvane_ReadData, with its value, range and answers: CommandReference.md (docs/ of
 * the sources, share/doc/Corvane/ of an install). */
#ifndef CORVANE_CORVANE_API_H
#define CORVANE_CORVANE_API_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Saved files (the save commands of Corvane_WriteData): a FIFO, a directory or a device at the path is refused at
 * once; the content is written in full aside first, so a refused or failed save leaves an existing file as it was and
 * no temporary file. An existing file with one name, in a folder the process may write in, is replaced by the new
 * file, which keeps its permissions, owner and group. It is rewritten in place instead (owner, group, permissions and
 * every hard link stay) when it has more than one hard link, when its owner or group could not be kept, when its
 * folder may not be written or refuses the replacement. A symbolic link is followed to the file it names (created when
 * missing); the link stays. A new file gets the permissions the umask allows. */

/** \brief Results of the Corvane_* functions: 0 or a negative code (Corvane_WriteBuffer may also pass on a byte
 *  count, Corvane_Connect answers a handle). */
typedef enum CommandApiResult {
    CommandApiResult_Ok = 0,
    CommandApiResult_WrongHandle = -2,
    CommandApiResult_UnknownHandle = -3,
    CommandApiResult_NotConnected = -4,
    CommandApiResult_Overheated = -5,
    CommandApiResult_Timeout = -6,
    CommandApiResult_UnknownCommand = -10,
    CommandApiResult_NullArgument = -11,
    CommandApiResult_InvalidValue = -12,
    CommandApiResult_BufferTooSmall = -13,
    CommandApiResult_AcquisitionRunning = -30,
    CommandApiResult_AcquisitionNotRunning = -31,
    CommandApiResult_WrongCameraMode = -32,
    CommandApiResult_StackQueueFull = -100,
    CommandApiResult_NoImageStack = -101,
    CommandApiResult_NoData = -102,
    CommandApiResult_SensorDatabaseError = -105,
    CommandApiResult_SensorDatabaseInvalid = -106,
    CommandApiResult_InvalidImageCount = -120,
    CommandApiResult_Exception = -1000
} CommandApiResult;

/** \brief Caller-owned output buffers of Corvane_GetPointCloud, one entry per point of the cloud (width x height
 *  points: every pixel of the camera image, measured or not, or of the image resized by the factor
 *  "SetSDKResizeFactorValue" sets, 1 unless set). The \p size given with them counts the bytes of
 *  all the buffers that are written: per point 24 for xyz, 2 more when intensity is not null, and 4 more when the
 *  format is "XYZIC" and confidence is not null. A 640 x 512 cloud with xyz and intensity needs
 *  640 * 512 * 26 bytes; a smaller size answers -13 and no point is copied. confidence is read only with "XYZIC". */
typedef struct PointCloudBuffers {
    double* xyz;          /**< x, y, z in mm per point, row after row. z is -1 where the point holds no
                               *   measurement: x and y are then 0 for a pixel that was not measured and keep their
                               *   values for a point a filter took out, so a host tells measured points by z alone. */
    uint16_t* intensity;  /**< one value per point, may be null */
    float* confidence;    /**< one value per point, may be null; written only with the format "XYZIC" */
} PointCloudBuffers;

/** \brief Progress of Corvane_UploadDatabase in per cent. */
typedef void (*CorvaneProgressFunction)(unsigned short percent);

/** \brief Connects to the sensor whose projector board answers at \p ip : \p port ("OfflineMode" or "0.0.0.0" for
 *  an offline connection). \return the connection's handle, or null. */
CORVANE_API void* Corvane_Connect(const char* ip, const char* port, int timeoutMs);
/** \brief Ends the connection; the last one also disposes of the object factory. */
CORVANE_API int Corvane_Disconnect(void* handle);
/** \brief Reads the connection's status word. */
CORVANE_API int Corvane_GetSensorStatus(void* handle, int* status);
/** \brief Copies the library's version text ("1.6.0") into \p dst of \p size bytes. */
CORVANE_API int Corvane_GetDllVersion(char* dst, int size);
/** \brief Runs one ReadData query and copies its answer into \p dst of \p size bytes. A text outside the vocabulary
 *  goes to the projector board as written and answers -10 unless the board answers it; an empty or blank text, one
 *  with a control byte, and a board command the library drives itself (the file transfers, the flash erase) answer
 *  -10 without anything being sent. */
CORVANE_API int Corvane_ReadData(void* handle, const char* command, char* dst, int size);
/** \brief Runs the CR-separated WriteData commands of \p commands ("Name" or "Name=Value"). A name outside the
 *  vocabulary goes to the projector board as written, with the same refusals as in Corvane_ReadData. */
CORVANE_API int Corvane_WriteData(void* handle, const char* commands);
/** \brief Sends \p size bytes to the projector board; passes on the board link's result (may be a byte count). */
CORVANE_API int Corvane_WriteBuffer(void* handle, unsigned char* buffer, unsigned int size, bool waitOk, int value);
/** \brief Uploads the sensor-database file \p path to the sensor, reporting progress to \p progress (may be null).
 *  \p progress is called on the calling thread, in order, while no lock of the library is held: the transfer runs
 *  on a worker of its own. Calls made from inside \p progress are therefore allowed: a call that needs the
 *  projector board (a board-bound Corvane_WriteData or Corvane_ReadData, Corvane_WriteBuffer) waits until the
 *  transfer has ended, and Corvane_Disconnect of the same handle breaks the transfer off (the upload then answers
 *  -105). Each upload reports its own transfer only: a second upload on the same connection waits for the first
 *  and then reports its own progress. \return 0, -3 for an unknown handle, -2 for a foreign one, -11 for a null
 *  \p path or a file that cannot be read (nothing is sent and nothing reported), -105 when the sensor did not take
 *  the file, -1000 for an internal failure. */
CORVANE_API int Corvane_UploadDatabase(void* handle, const char* path, CorvaneProgressFunction progress);
/** \brief Computes the point cloud of the next image stack into the caller's buffers: online the oldest stack that
 *  "SetTriggerSoftware" queued (each gives one cloud; loads and multi-exposure triggers keep them, the acquisition's
 *  stop drops them), else the single stack a load brought; with multi-exposure on the multi-exposure stack, queued
 *  stacks staying queued; offline the loaded stack. The buffers' bytes together are \p size (the rule at
 *  PointCloudBuffers). Needs 3D camera mode ("SetCameraMode=1", else -32) and a loaded sensor database (-105).
 *  \p format "XYZIC" also writes the confidence; any other text or null writes xyz and intensity. \p timeoutMs 0
 *  waits as long as the computation takes.
 *  \return 0; -11 when buffers or xyz is null, -13 for a \p size below the rule, -102 without a stack, -6 when the
 *  computation took longer than \p timeoutMs; the other codes of the command reference. */
CORVANE_API int Corvane_GetPointCloud(void* handle, PointCloudBuffers* buffers, int size, const char* format,
                                      int timeoutMs);
/** \brief Copies the newest camera image (camera mode 0, "SetCameraMode=0") into \p buffer of \p size bytes: one
 *  byte a pixel, row after row, the camera image's width x height bytes; \p format is not read. Offline each call
 *  gives the next image of the loaded stack in turn. \return 0; -32 in camera mode 1, -105 for an undistorted image
 *  ("SetCameraImageDistortion=undistorted") without a loaded sensor database (no image taken), -13 for a \p size
 *  below width x height (nothing copied), -6 when no image came within 2 s or the call took longer than
 *  \p timeoutMs (0: no limit); the other codes of the command reference. */
CORVANE_API int Corvane_GetCameraImage(void* handle, unsigned char* buffer, int size, const char* format,
                                       int timeoutMs);
/** \brief Grabs \p count (28 or 42) images from the first listed camera and writes them as 16-bit pixels into
 *  \p buffer, image after image: it must hold \p count x width x height values of the camera's images. While it
 *  grabs, a connection to that camera cannot start an acquisition (-30). \return 0; -4 without a handle or a camera,
 *  -120 for another \p count, -11 for a null \p buffer, -30 without grabbing while a connection to that camera
 *  acquires. */
CORVANE_API int Corvane_GetImageStack(void* handle, short* buffer, int count);

#ifdef __cplusplus
}
#endif

#endif
