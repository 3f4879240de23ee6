/* A libaravis client with its register cache on that switches the range part's pixel format and reads the coordinate
 * conversion again. */
#include "CachedScan3dClient.h"

#include <arv.h>

#include "CachedClientSteps.h"

/* Reads scale, offset and invalid value in that order, stopping at the first error. */
static void cached_read(ArvCamera* camera, Scan3dConversion* out, GError** e) {
    out->scale = arv_camera_get_float(camera, "Scan3dCoordinateScale", e);
    if (*e == NULL) out->offset = arv_camera_get_float(camera, "Scan3dCoordinateOffset", e);
    if (*e == NULL) out->invalid = arv_camera_get_float(camera, "Scan3dInvalidDataValue", e);
}

int cached_scan3d_run(const char* address, Scan3dConversion* first, Scan3dConversion* cached,
                      Scan3dConversion* device, char* error, size_t error_size) {
    GError* e = NULL;
    /* A null camera leaves step "open"; cached_client_finish then skips the unref. */
    ArvCamera* camera = arv_camera_new(address, &e);
    const char* step = "open";
    if (e == NULL) {
        /* The cache is on before the selections, so the reads after them may come from it. */
        arv_camera_set_register_cache_policy(camera, ARV_REGISTER_CACHE_POLICY_ENABLE);
        step = "select";
        /* Range component, then coordinate C, then the format, so every read below refers to
           coordinate C of the range component. */
        arv_camera_set_string(camera, "ComponentSelector", "Range", &e);
        if (e == NULL) arv_camera_set_boolean(camera, "ComponentEnable", TRUE, &e);
        if (e == NULL) arv_camera_set_string(camera, "Scan3dCoordinateSelector", "CoordinateC", &e);
        if (e == NULL) arv_camera_set_string(camera, "PixelFormat", "Coord3D_ABC32f", &e);
    }
    if (e == NULL) {
        step = "read with Coord3D_ABC32f";
        cached_read(camera, first, &e);
    }
    if (e == NULL) {
        step = "switch to RGB16";
        /* Only the format changes; the component and coordinate selections stay as set. */
        arv_camera_set_string(camera, "PixelFormat", "RGB16", &e);
    }
    if (e == NULL) {
        step = "read with RGB16, cache on";
        /* Same reads as first, with the cache still on, after the format switch. */
        cached_read(camera, cached, &e);
    }
    if (e == NULL) {
        step = "read with RGB16, cache off";
        /* The cache goes off only for this read; the camera is released next, so the policy is not
           restored. */
        arv_camera_set_register_cache_policy(camera, ARV_REGISTER_CACHE_POLICY_DISABLE);
        cached_read(camera, device, &e);
    }
    return cached_client_finish(camera, step, e, error, error_size);
}
