/* A libaravis client with its register cache on (or off) around an auto exposure and a multi-exposure trigger. */
#include "CachedExposureClient.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arv.h>

/* Buffers of one payload each pushed onto the stream before the trigger; only one block is
   awaited, and a popped buffer is pushed back before the stream is released. */
#define TRIGGER_BUFFERS 2

/* The camera, which cached_exposure_close releases, and the cache policy chosen at open, which
   cached_exposure_read puts back after its cache-off reads. */
struct CachedExposureClient {
    ArvCamera* camera;
    ArvRegisterCachePolicy policy;
};

/* Writes "<step>: <message>", or "<step>: failed" when e is null, frees e and returns -1, so
   callers can return its result directly. */
static int exposure_fail(char* error, size_t size, const char* step, GError* e) {
    snprintf(error, size, "%s: %s", step, e != NULL ? e->message : "failed");
    if (e != NULL) g_error_free(e);
    return -1;
}

/* Reads ExposureTime, Gain and ExposureAuto in that order and stops at the first error, leaving
   the later fields of out untouched; callers pass *e null. */
static void read_pair(ArvCamera* camera, ExposureAndGain* out, GError** e) {
    out->exposure = arv_camera_get_float(camera, "ExposureTime", e);
    if (*e == NULL) out->gain = arv_camera_get_float(camera, "Gain", e);
    if (*e == NULL) out->exposure_auto = (long)arv_camera_get_integer(camera, "ExposureAuto", e);
}

CachedExposureClient* cached_exposure_open(const char* address, int cache, char* error, size_t error_size) {
    GError* e = NULL;
    /* On failure the camera is null with e set; exposure_fail also copes with a null e. */
    ArvCamera* camera = arv_camera_new(address, &e);
    if (camera == NULL) {
        exposure_fail(error, error_size, "open", e);
        return NULL;
    }
    /* Any nonzero cache enables the cache; the policy is kept so that cached_exposure_read can
       restore it. */
    const ArvRegisterCachePolicy policy = cache ? ARV_REGISTER_CACHE_POLICY_ENABLE : ARV_REGISTER_CACHE_POLICY_DISABLE;
    arv_camera_set_register_cache_policy(camera, policy);
    CachedExposureClient* client = malloc(sizeof *client);
    if (client == NULL) {
        /* The camera is released here since no client will own it. */
        g_object_unref(camera);
        snprintf(error, error_size, "open: out of memory");
        return NULL;
    }
    client->camera = camera;
    client->policy = policy;
    return client;
}

void cached_exposure_close(CachedExposureClient* client) {
    /* A null client is accepted and does nothing. */
    if (client == NULL) return;
    g_object_unref(client->camera);
    free(client);
}

/* Sets the starting values, reads them back into before and writes ExposureAuto = Once. */
static int start_run(ArvCamera* camera, long brightness, double exposure, double gain, ExposureAndGain* before,
                     char* error, size_t error_size) {
    GError* e = NULL;
    /* Each write runs only if the one before succeeded, so one message covers all three. */
    arv_camera_set_integer(camera, "LightBrightness", brightness, &e);
    if (e == NULL) arv_camera_set_float(camera, "ExposureTime", exposure, &e);
    if (e == NULL) arv_camera_set_float(camera, "Gain", gain, &e);
    if (e != NULL) return exposure_fail(error, error_size, "set the starting values", e);
    /* before is read after the starting values were written and before Once is written. */
    read_pair(camera, before, &e);
    if (e != NULL) return exposure_fail(error, error_size, "read before the auto exposure", e);
    arv_camera_set_string(camera, "ExposureAuto", "Once", &e);
    if (e != NULL) return exposure_fail(error, error_size, "ExposureAuto = Once", e);
    return 0;
}

int cached_exposure_start_auto(CachedExposureClient* client, long brightness, double exposure, double gain,
                               ExposureAndGain* before, char* error, size_t error_size) {
    GError* e = NULL;
    ArvCamera* camera = client->camera;
    if (start_run(camera, brightness, exposure, gain, before, error, error_size) != 0) return -1;
    /* As a program that shows the values while the run goes: what it reads now is kept. */
    ExposureAndGain during;
    /* during is local and dropped: only the read itself matters, not its values. */
    read_pair(camera, &during, &e);
    if (e != NULL) return exposure_fail(error, error_size, "read while the auto exposure runs", e);
    return 0;
}

int cached_exposure_wait_auto(CachedExposureClient* client, long brightness, double exposure, double gain,
                              int timeout_ms, ExposureAndGain* before, ExposureAndGain* after, int* once_reads,
                              char* error, size_t error_size) {
    GError* e = NULL;
    ArvCamera* camera = client->camera;
    *once_reads = 0;
    if (start_run(camera, brightness, exposure, gain, before, error, error_size) != 0) return -1;
    /* g_get_monotonic_time counts microseconds: timeout_ms 200 puts the deadline 200000 after now. */
    const gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    while (1) {
        const char* value = arv_camera_get_string(camera, "ExposureAuto", &e);
        if (e != NULL) return exposure_fail(error, error_size, "read ExposureAuto", e);
        /* Off ends the wait; no deadline check is needed on that path. */
        if (strcmp(value, "Off") == 0) break;
        /* Any value besides Off and Once fails at once, and Once fails once the deadline passed;
           with 200 ms and 5 ms pauses that is at most about 40 reads of Once. */
        if (strcmp(value, "Once") != 0 || g_get_monotonic_time() > deadline) {
            snprintf(error, error_size, "ExposureAuto reads %s after %d reads of Once within %d ms of the write",
                     value, *once_reads, timeout_ms);
            return -1;
        }
        ++*once_reads;
        g_usleep(5000);
    }
    /* after is read only once ExposureAuto reads Off. */
    read_pair(camera, after, &e);
    if (e != NULL) return exposure_fail(error, error_size, "read once ExposureAuto reads Off", e);
    return 0;
}

int cached_exposure_read(CachedExposureClient* client, ExposureAndGain* cached, ExposureAndGain* device, char* error,
                         size_t error_size) {
    GError* e = NULL;
    ArvCamera* camera = client->camera;
    /* With the cache on, these reads may be answered from the cache rather than the device. */
    read_pair(camera, cached, &e);
    if (e != NULL) return exposure_fail(error, error_size, "read with the client's cache policy", e);
    arv_camera_set_register_cache_policy(camera, ARV_REGISTER_CACHE_POLICY_DISABLE);
    read_pair(camera, device, &e);
    /* The client's policy is restored before e is checked, so a failed device read still leaves it
       in place. */
    arv_camera_set_register_cache_policy(camera, client->policy);
    if (e != NULL) return exposure_fail(error, error_size, "read with the cache off", e);
    return 0;
}

int cached_exposure_trigger(CachedExposureClient* client, int timeout_ms, char* error, size_t error_size) {
    GError* e = NULL;
    ArvCamera* camera = client->camera;
    ArvStream* stream = NULL;
    ArvBuffer* buffer = NULL;
    int i;
    arv_camera_gv_set_multipart(camera, TRUE, &e);
    if (e == NULL) arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &e);
    /* The component is selected before ComponentEnable and PixelFormat, which apply to the
       selected component. */
    if (e == NULL) arv_camera_set_string(camera, "ComponentSelector", "Range", &e);
    if (e == NULL) arv_camera_set_boolean(camera, "ComponentEnable", TRUE, &e);
    if (e == NULL) arv_camera_set_string(camera, "PixelFormat", "Coord3D_ABC32f", &e);
    if (e == NULL) arv_camera_set_boolean(camera, "MultiExposure", TRUE, &e);
    if (e == NULL) arv_camera_set_string(camera, "TriggerMode", "On", &e);
    if (e == NULL) arv_camera_set_string(camera, "TriggerSource", "Software", &e);
    if (e != NULL) return exposure_fail(error, error_size, "configure the triggered range acquisition", e);
    /* The payload is read after the configuration, so the buffers fit the range format. */
    const guint payload = arv_camera_get_payload(camera, &e);
    if (e == NULL) stream = arv_camera_create_stream(camera, NULL, NULL, &e);
    if (e != NULL) return exposure_fail(error, error_size, "create the stream", e);
    for (i = 0; i < TRIGGER_BUFFERS; ++i) arv_stream_push_buffer(stream, arv_buffer_new(payload, NULL));
    arv_camera_start_acquisition(camera, &e);
    /* The trigger is sent only when the acquisition started. */
    if (e == NULL) arv_camera_execute_command(camera, "TriggerSoftware", &e);
    if (e == NULL) {
        /* The pop waits in microseconds: timeout_ms 500 waits 500000. */
        buffer = arv_stream_timeout_pop_buffer(stream, (guint64)timeout_ms * 1000);
        /* The buffer goes back to the stream, which releases it; afterwards buffer serves only as
           a test for whether a block came. */
        if (buffer != NULL) arv_stream_push_buffer(stream, buffer);
        arv_camera_stop_acquisition(camera, &e);
    }
    /* The stream is released on every path past its creation, before any error is reported. */
    g_object_unref(stream);
    /* An error is reported ahead of a missing block. */
    if (e != NULL) return exposure_fail(error, error_size, "acquire one triggered block", e);
    if (buffer == NULL) {
        snprintf(error, error_size, "no block within %d ms of the trigger", timeout_ms);
        return -1;
    }
    return 0;
}
