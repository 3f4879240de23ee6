/* A libaravis client with its register cache on that turns a filter off and on and reads the selected property. */
#include "CachedFilterClient.h"

#include <arv.h>

#include "CachedClientSteps.h"

int cached_filter_run(const char* address, long filter, long property, FilterSelection* out, char* error,
                      size_t error_size) {
    GError* e = NULL;
    /* On failure the camera is null and e set; step stays "open" and cached_client_finish skips
       the unref. */
    ArvCamera* camera = arv_camera_new(address, &e);
    const char* step = "open";
    if (e == NULL) {
        /* The cache is on before any write, so the reads below may come from it. */
        arv_camera_set_register_cache_policy(camera, ARV_REGISTER_CACHE_POLICY_ENABLE);
        step = "select the filter's property";
        arv_camera_set_integer(camera, "FilterSelector", filter, &e);
        if (e == NULL) arv_camera_set_boolean(camera, "FilterMode", TRUE, &e);
        if (e == NULL) arv_camera_set_integer(camera, "PropertySelector", property, &e);
        if (e == NULL) out->selected = (long)arv_camera_get_integer(camera, "PropertySelector", &e);
    }
    if (e == NULL) {
        step = "turn the filter off and on";
        arv_camera_set_boolean(camera, "FilterMode", FALSE, &e);
        /* Off then on; the second write runs only if the first succeeded. */
        if (e == NULL) arv_camera_set_boolean(camera, "FilterMode", TRUE, &e);
    }
    if (e == NULL) {
        step = "read PropertySelector, cache on";
        out->cached = (long)arv_camera_get_integer(camera, "PropertySelector", &e);
    }
    if (e == NULL) {
        step = "read PropertySelector, cache off";
        /* The cache goes off only for this last read; the camera is released next, so the policy
           is not restored. */
        arv_camera_set_register_cache_policy(camera, ARV_REGISTER_CACHE_POLICY_DISABLE);
        out->device = (long)arv_camera_get_integer(camera, "PropertySelector", &e);
    }
    /* step names the last group begun, which is the one that failed when e is set. */
    return cached_client_finish(camera, step, e, error, error_size);
}
