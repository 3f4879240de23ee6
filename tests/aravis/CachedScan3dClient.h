/* A libaravis client with its register cache on, as a program that keeps what it read: the coordinate conversion of
 * the range part's third axis before and after a switch of its pixel format. */
#ifndef CORVANE_TESTS_CACHED_SCAN3D_CLIENT_H
#define CORVANE_TESTS_CACHED_SCAN3D_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scan3dCoordinateScale, Scan3dCoordinateOffset and Scan3dInvalidDataValue of the selected coordinate. */
typedef struct {
    double scale;
    double offset;
    double invalid;
} Scan3dConversion;

/* On the camera at address, with the range component and coordinate C selected and the register cache on: reads
 * the conversion with the format Coord3D_ABC32f (first), switches to RGB16 and reads it again (cached), then reads it
 * once more with the cache off (device). Returns 0 when every call succeeded, else -1 with error set. */
int cached_scan3d_run(const char* address, Scan3dConversion* first, Scan3dConversion* cached,
                      Scan3dConversion* device, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
