/* A libaravis client with its register cache on, as a program that keeps what it read: exposure time and gain
 * before and after an auto exposure and a multi-exposure trigger, which the device runs after their writes were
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

/* Opens the camera at address with the register cache on; null with error set on failure. */
CachedExposureClient* cached_exposure_open(const char* address, char* error, size_t error_size);
void cached_exposure_close(CachedExposureClient* client);

/* Sets LightBrightness, ExposureTime and Gain, reads exposure and gain back (kept from now on) into before, writes
 * ExposureAuto = Once, which is answered before the run ends, and reads them once more at once, as a program that
 * shows them while the run goes. Returns 0, else -1 with error set. */
int cached_exposure_start_auto(CachedExposureClient* client, long brightness, double exposure, double gain,
                               ExposureAndGain* before, char* error, size_t error_size);

/* Reads exposure and gain with the cache on (cached), then from the device with the cache off (device); the cache is
 * on again afterwards. Returns 0, else -1 with error set. */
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
