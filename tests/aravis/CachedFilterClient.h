/* A libaravis client with its register cache on, as a program that keeps what it read: the property a filter shows
 * selected before and after the filter is turned off and on again. */
#ifndef CORVANE_TESTS_CACHED_FILTER_CLIENT_H
#define CORVANE_TESTS_CACHED_FILTER_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* PropertySelector as read at each step. */
typedef struct {
    long selected; /* after the property was selected, kept from then on */
    long cached;   /* after the filter was turned off and on again, with the cache on */
    long device;   /* the same, with the cache off */
} FilterSelection;

/* On the camera at address with the register cache on: FilterSelector = filter, FilterMode on, PropertySelector =
 * property, PropertySelector read; FilterMode off, then on; PropertySelector read with the cache on and off. Returns 0
 * when every call succeeded, else -1 with error set. */
int cached_filter_run(const char* address, long filter, long property, FilterSelection* out, char* error,
                      size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
