/* A libaravis client that switches the stream between camera images and range clouds from one acquisition to the
 * next, as fast as a program does it: stop, select and enable the other component, set its format, start. */
#ifndef CORVANE_TESTS_COMPONENT_CYCLE_CLIENT_H
#define CORVANE_TESTS_COMPONENT_CYCLE_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one acquisition delivered. */
typedef struct {
    int range;        /* 0: camera images (Mono8) were asked for; 1: range clouds (Coord3D_ABC32f) */
    int own;          /* complete blocks of the kind asked for */
    int foreign;      /* complete blocks of another kind, and blocks larger than the buffers of the cycle */
    int incomplete;   /* buffers the stop or a lost packet left unfinished */
    int late;         /* blocks of this acquisition that the stream handed over only during a later one */
    char first_foreign[192];
} ComponentCycle;

/* Runs count acquisitions on the camera at address, camera images first, then range, and so on; each is stopped
 * once min_blocks blocks of its kind have arrived or no buffer came within timeout_ms. With new_stream each
 * acquisition gets a stream of its own, with buffers of the PayloadSize then announced; otherwise one stream is kept
 * with buffers for the larger of the two payloads. A buffer counts with the acquisition whose stop was answered
 * after the device stamped it. In acquisition hold_cycle (-1: none) the stream thread is held at the start of the first
 * block until the stop has been answered and the stream emptied, so that the block arrives during the next
 * acquisition (one stream only; the first acquisition, so that the block held is its own). Returns 0 when every call succeeded, else -1 with error set. */
int component_cycles_run(const char* address, int count, int min_blocks, int timeout_ms, int new_stream,
                         int hold_cycle, ComponentCycle* cycles, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
