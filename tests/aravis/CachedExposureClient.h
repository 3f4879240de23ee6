/* A libaravis client, with its register cache on as a program that keeps what it read, or off: exposure time and
 * gain before and after an auto exposure and a multi-exposure trigger, which the device runs after their writes were
 * answered. */
#ifndef CORVANE_TESTS_CACHED_EXPOSURE_CLIENT_H
#define CORVANE_TESTS_CACHED_EXPOSURE_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CachedExposureClient CachedExposureClient;

/* ExposureTime and Gain, and ExposureAuto as its value (Off 0, Once 1). */
typedef struct {
    double exposure;
    double gain;
    long exposure_auto;
} ExposureAndGain;

/* Opens the camera at address with the register cache on (cache not 0) or off; null with error set on failure. */
CachedExposureClient* cached_exposure_open(const char* address, int cache, char* error, size_t error_size);
void cached_exposure_close(CachedExposureClient* client);

/* Sets LightBrightness, ExposureTime and Gain, reads exposure and gain back (kept from now on) into before, writes
 * ExposureAuto = Once, which is answered before the run ends, and reads them once more at once, as a program that
 * shows them while the run goes. Returns 0, else -1 with error set. */
int cached_exposure_start_auto(CachedExposureClient* client, long brightness, double exposure, double gain,
                               ExposureAndGain* before, char* error, size_t error_size);

/* The wait a GenICam program does for a one-time auto exposure: sets the starting values and reads them into before
 * (as cached_exposure_start_auto), writes ExposureAuto = Once, reads ExposureAuto until it reads Off (once_reads
 * counts the reads of Once; at most timeout_ms), then reads exposure and gain into after. Returns 0, else -1 with
 * error set. */
int cached_exposure_wait_auto(CachedExposureClient* client, long brightness, double exposure, double gain,
                              int timeout_ms, ExposureAndGain* before, ExposureAndGain* after, int* once_reads,
                              char* error, size_t error_size);

/* Reads exposure and gain with the client's cache policy (cached), then from the device with the cache off (device);
 * the client's policy is back afterwards. Returns 0, else -1 with error set. */
int cached_exposure_read(CachedExposureClient* client, ExposureAndGain* cached, ExposureAndGain* device, char* error,
                         size_t error_size);

/* Enables the range component alone, switches multi-exposure on and the software trigger on, starts an acquisition,
 * triggers once and waits up to timeout_ms for the block, then stops. Returns 0 when the block came, else -1 with
 * error set. */
int cached_exposure_trigger(CachedExposureClient* client, int timeout_ms, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
