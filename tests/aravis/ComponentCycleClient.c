/* A libaravis client that switches the stream between camera images and range clouds from one acquisition to the
 * next without a pause, and sorts every buffer it receives by kind and by the acquisition that sent it. */
#include "ComponentCycleClient.h"

#include <stdio.h>
#include <string.h>

#include <arv.h>

#define CYCLE_BUFFERS 4
#define PIXEL_MONO8 0x01080001u
#define PIXEL_COORD3D_ABC32F 0x026000C0u
/* Device time stamp registers: writing 2 to the control latches the time, the value reads it. */
#define TIMESTAMP_CONTROL 0x0944u
#define TIMESTAMP_VALUE_HIGH 0x0948u
#define TIMESTAMP_VALUE_LOW 0x094Cu

/* Holds the stream thread at the start of a block, its packets waiting in the socket, until the client lets it go. */
typedef struct {
    GMutex mutex;
    GCond changed;
    int armed; /* the next block is held */
    int held;  /* a block waits in the stream thread */
} CycleHold;

static void cycle_stream_callback(void* data, ArvStreamCallbackType type, ArvBuffer* buffer) {
    CycleHold* hold = data;
    (void)buffer;
    if (type != ARV_STREAM_CALLBACK_TYPE_START_BUFFER) return;
    g_mutex_lock(&hold->mutex);
    if (hold->armed) {
        hold->armed = 0;
        hold->held = 1;
        g_cond_broadcast(&hold->changed);
        while (hold->held) g_cond_wait(&hold->changed, &hold->mutex);
    }
    g_mutex_unlock(&hold->mutex);
}

/* Waits until a block is held, at most timeout_ms; a block that did not come is no longer awaited. */
static void cycle_wait_held(CycleHold* hold, int timeout_ms) {
    const gint64 end = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    g_mutex_lock(&hold->mutex);
    while (!hold->held && g_cond_wait_until(&hold->changed, &hold->mutex, end)) {
    }
    hold->armed = 0;
    g_mutex_unlock(&hold->mutex);
}

static void cycle_release(CycleHold* hold) {
    g_mutex_lock(&hold->mutex);
    hold->armed = 0;
    hold->held = 0;
    g_cond_broadcast(&hold->changed);
    g_mutex_unlock(&hold->mutex);
}

/* The device's time now, in nanoseconds as the buffers' time stamps count it. */
static guint64 cycle_device_time(ArvCamera* camera, guint64 frequency, GError** e) {
    ArvDevice* device = arv_camera_get_device(camera);
    guint32 high = 0, low = 0;
    if (!arv_device_write_register(device, TIMESTAMP_CONTROL, 2, e)) return 0;
    if (!arv_device_read_register(device, TIMESTAMP_VALUE_HIGH, &high, e)) return 0;
    if (!arv_device_read_register(device, TIMESTAMP_VALUE_LOW, &low, e)) return 0;
    const guint64 ticks = ((guint64)high << 32) | low;
    return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

static int cycle_fail(char* error, size_t size, const char* what, int cycle, GError* e) {
    snprintf(error, size, "%s (acquisition %d): %s", what, cycle, e != NULL ? e->message : "failed");
    if (e != NULL) g_error_free(e);
    return -1;
}

/* Selects and enables the component of the kind, with its pixel format. */
static void cycle_configure(ArvCamera* camera, int range, GError** e) {
    arv_camera_set_string(camera, "ComponentSelector", range ? "Range" : "CameraImage", e);
    if (*e == NULL) arv_camera_set_boolean(camera, "ComponentEnable", TRUE, e);
    if (*e == NULL) arv_camera_set_string(camera, "PixelFormat", range ? "Coord3D_ABC32f" : "Mono8", e);
}

/* Counts the buffer in the cycle: of its own kind, of another, or unfinished. */
static void cycle_classify(ArvBuffer* buffer, ComponentCycle* cycle, gint64 width, gint64 height) {
    const ArvBufferStatus status = arv_buffer_get_status(buffer);
    char text[192];
    if (status == ARV_BUFFER_STATUS_SUCCESS) {
        const guint parts = arv_buffer_get_n_parts(buffer);
        size_t size = 0;
        gint x = 0, y = 0, w = 0, h = 0;
        int type = -1, id = -1;
        unsigned format = 0;
        if (parts >= 1) {
            arv_buffer_get_part_data(buffer, 0, &size);
            type = arv_buffer_get_part_data_type(buffer, 0);
            format = arv_buffer_get_part_pixel_format(buffer, 0);
            id = (int)arv_buffer_get_part_component_id(buffer, 0);
            arv_buffer_get_part_region(buffer, 0, &x, &y, &w, &h);
        }
        const size_t points = (size_t)width * (size_t)height;
        const int own = cycle->range ? (parts == 1 && type == ARV_BUFFER_PART_DATA_TYPE_3D_IMAGE &&
                                        format == PIXEL_COORD3D_ABC32F && id == 2 && size == 12 * points)
                                     : (parts == 1 && type == ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE &&
                                        format == PIXEL_MONO8 && id == 0 && size == points);
        if (own && w == width && h == height) {
            cycle->own++;
            return;
        }
        snprintf(text, sizeof text, "%u parts, part 0: type %d format 0x%08x id %d %dx%d %zu bytes", parts, type,
                 format, id, w, h, size);
    } else if (status == ARV_BUFFER_STATUS_SIZE_MISMATCH) {
        snprintf(text, sizeof text, "a block larger than the cycle's buffers");
    } else {
        cycle->incomplete++;
        return;
    }
    if (cycle->foreign++ == 0) snprintf(cycle->first_foreign, sizeof cycle->first_foreign, "%s", text);
}

/* The acquisition that sent the buffer: a block the device stamped before an earlier acquisition's stop was
 * answered belongs to that one, though the stream thread handed it over only later. */
static ComponentCycle* cycle_owner(ArvBuffer* buffer, ComponentCycle* cycles, const guint64* stops, int current) {
    const guint64 stamp = arv_buffer_get_timestamp(buffer);
    int i;
    if (stamp == 0) return &cycles[current];
    for (i = 0; i < current; ++i) {
        if (stamp <= stops[i]) {
            cycles[i].late++;
            return &cycles[i];
        }
    }
    return &cycles[current];
}

static void cycle_take(ArvBuffer* buffer, ComponentCycle* cycles, const guint64* stops, int current, gint64 width,
                       gint64 height) {
    cycle_classify(buffer, cycle_owner(buffer, cycles, stops, current), width, height);
}

static void cycle_push_buffers(ArvStream* stream, guint payload) {
    int i;
    for (i = 0; i < CYCLE_BUFFERS; ++i) arv_stream_push_buffer(stream, arv_buffer_new(payload, NULL));
}

/* One acquisition: start, receive until min_blocks of the kind (or a time-out), stop, then take what is left. With
 * held, the stream thread is held at the start of the first block until the stop has been answered and what was
 * there taken. */
static int cycle_acquire(ArvCamera* camera, ArvStream* stream, int min_blocks, int timeout_ms, ComponentCycle* cycles,
                         guint64* stops, int current, CycleHold* hold, int held, guint64 frequency, gint64 width,
                         gint64 height, GError** e) {
    ComponentCycle* cycle = &cycles[current];
    ArvBuffer* buffer;
    if (held) {
        g_mutex_lock(&hold->mutex);
        hold->armed = 1;
        g_mutex_unlock(&hold->mutex);
    }
    arv_camera_start_acquisition(camera, e);
    if (*e == NULL && held) cycle_wait_held(hold, timeout_ms);
    while (*e == NULL && !held && cycle->own < min_blocks) {
        buffer = arv_stream_timeout_pop_buffer(stream, (guint64)timeout_ms * 1000);
        if (buffer == NULL) break;
        cycle_take(buffer, cycles, stops, current, width, height);
        arv_stream_push_buffer(stream, buffer);
    }
    if (*e == NULL) arv_camera_stop_acquisition(camera, e);
    /* The stop is answered once the device has ended the acquisition: what it sent is here or on its way, stamped
     * before the time read now. */
    if (*e == NULL) stops[current] = cycle_device_time(camera, frequency, e);
    while (*e == NULL && (buffer = arv_stream_try_pop_buffer(stream)) != NULL) {
        cycle_take(buffer, cycles, stops, current, width, height);
        arv_stream_push_buffer(stream, buffer);
    }
    if (held) cycle_release(hold);
    return *e == NULL ? 0 : -1;
}

int component_cycles_run(const char* address, int count, int min_blocks, int timeout_ms, int new_stream,
                         int hold_cycle, ComponentCycle* cycles, char* error, size_t error_size) {
    GError* e = NULL;
    ArvCamera* camera;
    ArvStream* stream = NULL;
    CycleHold hold;
    guint64* stops;
    guint64 frequency = 0;
    gint64 width = 0, height = 0;
    guint payload = 0;
    int i, code = 0;

    memset(cycles, 0, sizeof *cycles * (size_t)count);
    camera = arv_camera_new(address, &e);
    if (camera == NULL) return cycle_fail(error, error_size, "arv_camera_new", -1, e);
    memset(&hold, 0, sizeof hold);
    g_mutex_init(&hold.mutex);
    g_cond_init(&hold.changed);
    stops = g_new0(guint64, (gsize)count);
    frequency = arv_gv_device_get_timestamp_tick_frequency(ARV_GV_DEVICE(arv_camera_get_device(camera)), &e);
    if (e == NULL && frequency == 0) g_set_error(&e, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_UNKNOWN, "no tick frequency");
    if (e == NULL) arv_camera_gv_set_multipart(camera, TRUE, &e);
    if (e == NULL) arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &e);
    if (e == NULL) width = arv_camera_get_integer(camera, "Width", &e);
    if (e == NULL) height = arv_camera_get_integer(camera, "Height", &e);
    if (e == NULL && !new_stream) {
        /* One stream for both kinds: its buffers take the larger payload, the range cloud's. */
        cycle_configure(camera, 1, &e);
        if (e == NULL) payload = arv_camera_get_payload(camera, &e);
        if (e == NULL) stream = arv_camera_create_stream(camera, cycle_stream_callback, &hold, &e);
        if (e == NULL) cycle_push_buffers(stream, payload);
    }
    if (e != NULL) code = cycle_fail(error, error_size, "setting up", -1, e);
    for (i = 0; i < count && code == 0; ++i) {
        ComponentCycle* cycle = &cycles[i];
        cycle->range = i % 2;
        cycle_configure(camera, cycle->range, &e);
        if (e == NULL && new_stream) {
            stream = arv_camera_create_stream(camera, cycle_stream_callback, &hold, &e);
            if (e == NULL) payload = arv_camera_get_payload(camera, &e);
            if (e == NULL) cycle_push_buffers(stream, payload);
        }
        if (e == NULL)
            cycle_acquire(camera, stream, min_blocks, timeout_ms, cycles, stops, i, &hold, i == hold_cycle, frequency,
                          width, height, &e);
        if (new_stream && stream != NULL) {
            g_object_unref(stream);
            stream = NULL;
        }
        if (e != NULL) code = cycle_fail(error, error_size, "switching and acquiring", i, e);
    }
    if (stream != NULL) g_object_unref(stream);
    g_object_unref(camera);
    g_free(stops);
    g_cond_clear(&hold.changed);
    g_mutex_clear(&hold.mutex);
    return code;
}
