/* The end of a libaravis client's steps: the error of the step that failed, and the camera released. */
#ifndef CORVANE_TESTS_CACHED_CLIENT_STEPS_H
#define CORVANE_TESTS_CACHED_CLIENT_STEPS_H

#include <stdio.h>

#include <arv.h>

/* Releases camera (may be null); with e set, writes "<step>: <message>" into error and frees e. Returns 0 without an
 * error, else -1. */
static inline int cached_client_finish(ArvCamera* camera, const char* step, GError* e, char* error,
                                       size_t error_size) {
    int result = 0;
    if (e != NULL) {
        snprintf(error, error_size, "%s: %s", step, e->message);
        g_error_free(e);
        result = -1;
    }
    if (camera != NULL) g_object_unref(camera);
    return result;
}

#endif
