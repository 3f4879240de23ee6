/* A libaravis client in C: opens a GigE Vision camera by address, enables multi-part and receives buffers. */
#ifndef CORVANE_TESTS_ARAVIS_CLIENT_H
#define CORVANE_TESTS_ARAVIS_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARAVIS_CLIENT_MAX_PARTS 4

/* One buffer as Aravis delivered it, with copies of its parts and of the temperature chunk. */
typedef struct {
    int status;
    int payload_type;
    int n_parts;
    int data_type[ARAVIS_CLIENT_MAX_PARTS];
    unsigned pixel_format[ARAVIS_CLIENT_MAX_PARTS];
    int width[ARAVIS_CLIENT_MAX_PARTS];
    int height[ARAVIS_CLIENT_MAX_PARTS];
    int component_id[ARAVIS_CLIENT_MAX_PARTS];
    size_t size[ARAVIS_CLIENT_MAX_PARTS];
    unsigned char* data[ARAVIS_CLIENT_MAX_PARTS];
    int has_chunks;
    unsigned char chunk[8];
    size_t chunk_size;
} AravisClientBuffer;

typedef struct {
    int received;
    unsigned payload;
    unsigned long long resend_requests;
    unsigned long long missing_packets;
    unsigned long long failures;
    unsigned long long error_packets;   /* answers such as "packet unavailable" */
    unsigned long long resend_disabled; /* frames whose resend was given up on such an answer */
    unsigned long long ratio_reached;   /* frames that reached the most requests Aravis makes */
    char error[256];
} AravisClientResult;

/* Receives up to count buffers (each waited for at most timeout_ms) from the camera at address with multi-part on;
 * chunk_id names the chunk to copy. Returns 0 when count buffers arrived, else -1 with result->error set. */
int aravis_client_receive(const char* address, unsigned chunk_id, int count, int timeout_ms,
                          AravisClientBuffer* buffers, AravisClientResult* result);
/* Frees the part copies of count buffers. */
void aravis_client_free(AravisClientBuffer* buffers, int count);

#ifdef __cplusplus
}
#endif

#endif
