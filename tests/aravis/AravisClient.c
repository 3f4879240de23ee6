/* A libaravis client in C: opens a GigE Vision camera by address, enables multi-part and receives buffers. */
#include "AravisClient.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arv.h>

static int fail(AravisClientResult* result, const char* what, GError* error) {
    snprintf(result->error, sizeof result->error, "%s: %s", what, error != NULL ? error->message : "failed");
    if (error != NULL) g_error_free(error);
    return -1;
}

static void copy_buffer(ArvBuffer* buffer, unsigned chunk_id, AravisClientBuffer* out) {
    int i;
    memset(out, 0, sizeof *out);
    out->status = arv_buffer_get_status(buffer);
    out->payload_type = arv_buffer_get_payload_type(buffer);
    out->n_parts = (int)arv_buffer_get_n_parts(buffer);
    for (i = 0; i < out->n_parts && i < ARAVIS_CLIENT_MAX_PARTS; ++i) {
        size_t size = 0;
        const void* data = arv_buffer_get_part_data(buffer, (guint)i, &size);
        gint x, y, width, height;
        out->data_type[i] = arv_buffer_get_part_data_type(buffer, (guint)i);
        /* Format and region belong to image parts (2D and 3D data types) only. */
        if (out->status == ARV_BUFFER_STATUS_SUCCESS && out->data_type[i] >= ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE &&
            out->data_type[i] <= ARV_BUFFER_PART_DATA_TYPE_3D_PLANE_QUADPLANAR) {
            out->pixel_format[i] = arv_buffer_get_part_pixel_format(buffer, (guint)i);
            arv_buffer_get_part_region(buffer, (guint)i, &x, &y, &width, &height);
            out->width[i] = width;
            out->height[i] = height;
        }
        out->component_id[i] = (int)arv_buffer_get_part_component_id(buffer, (guint)i);
        out->size[i] = size;
        /* Aravis hands out part pointers of failed buffers too; only a complete buffer is copied. */
        if (out->status == ARV_BUFFER_STATUS_SUCCESS && data != NULL && size > 0) {
            out->data[i] = malloc(size);
            memcpy(out->data[i], data, size);
        }
    }
    out->has_chunks = arv_buffer_has_chunks(buffer);
    if (out->has_chunks && out->status == ARV_BUFFER_STATUS_SUCCESS) {
        size_t size = 0;
        const void* chunk = arv_buffer_get_chunk_data(buffer, chunk_id, &size);
        if (chunk != NULL && size <= sizeof out->chunk) {
            memcpy(out->chunk, chunk, size);
            out->chunk_size = size;
        }
    }
}

int aravis_client_receive(const char* address, unsigned chunk_id, int count, int timeout_ms,
                          AravisClientBuffer* buffers, AravisClientResult* result) {
    GError* error = NULL;
    ArvCamera* camera;
    ArvStream* stream;
    guint payload;
    int i;
    guint64 resent = 0, missing = 0;

    memset(result, 0, sizeof *result);
    camera = arv_camera_new(address, &error);
    if (camera == NULL) return fail(result, "arv_camera_new", error);
    arv_camera_gv_set_multipart(camera, TRUE, &error);
    if (error != NULL) {
        g_object_unref(camera);
        return fail(result, "arv_camera_gv_set_multipart", error);
    }
    stream = arv_camera_create_stream(camera, NULL, NULL, &error);
    if (stream == NULL) {
        g_object_unref(camera);
        return fail(result, "arv_camera_create_stream", error);
    }
    /* About 1 MB every 10 ms: the socket holds a whole block (Aravis's AUTO policy sizes it to the buffer), as a
     * client streaming at this rate is set up; with the system's default of about 200 KB a receiver thread held up
     * for a few ms on a busy machine loses hundreds of packets and gives the block up. */
    /* Packets lost all the same are asked for again, every one of them: the device keeps its blocks for that. */
    if (ARV_IS_GV_STREAM(stream))
        g_object_set(stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_AUTO, "packet-request-ratio", 2.0, NULL);
    payload = arv_camera_get_payload(camera, &error);
    if (error != NULL) {
        g_object_unref(stream);
        g_object_unref(camera);
        return fail(result, "arv_camera_get_payload", error);
    }
    result->payload = payload;
    for (i = 0; i < count + 2; ++i) arv_stream_push_buffer(stream, arv_buffer_new(payload, NULL));
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
    if (error == NULL) arv_camera_start_acquisition(camera, &error);
    if (error != NULL) {
        g_object_unref(stream);
        g_object_unref(camera);
        return fail(result, "start", error);
    }
    while (result->received < count) {
        ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream, (guint64)timeout_ms * 1000);
        if (buffer == NULL) break;
        copy_buffer(buffer, chunk_id, &buffers[result->received]);
        result->received++;
        arv_stream_push_buffer(stream, buffer);
    }
    arv_camera_stop_acquisition(camera, NULL);
    arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
    result->missing_packets = missing;
    result->resend_requests = arv_stream_get_info_uint64_by_name(stream, "n_resend_requests");
    result->failures = arv_stream_get_info_uint64_by_name(stream, "n_failures");
    result->error_packets = arv_stream_get_info_uint64_by_name(stream, "n_error_packets");
    result->resend_disabled = arv_stream_get_info_uint64_by_name(stream, "n_resend_disabled");
    result->ratio_reached = arv_stream_get_info_uint64_by_name(stream, "n_resend_ratio_reached");
    g_object_unref(stream);
    g_object_unref(camera);
    if (result->received < count) {
        snprintf(result->error, sizeof result->error, "received %d of %d buffers", result->received, count);
        return -1;
    }
    return 0;
}

void aravis_client_free(AravisClientBuffer* buffers, int count) {
    int i, p;
    for (i = 0; i < count; ++i)
        for (p = 0; p < ARAVIS_CLIENT_MAX_PARTS; ++p) {
            free(buffers[i].data[p]);
            buffers[i].data[p] = NULL;
        }
}
