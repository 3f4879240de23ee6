/* Host program of the install test, in C: built with the flags of `pkg-config corvane`. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/CorvaneApi.h"
#include "corvane/ObjectApi.h"

static int fail(const char* what, int result) {
    fprintf(stderr, "CHost: %s gave %d\n", what, result);
    return 1;
}

int main(void) {
    char version[16];
    char small[5];
    void* settings = NULL;
    void* processor = NULL;
    char* value = NULL;
    int result;

    memset(small, 'x', sizeof small);
    result = Corvane_GetDllVersion(small, (int)sizeof small);
    if (result != CommandApiResult_BufferTooSmall || small[0] != 'x') return fail("a 5-byte version buffer", result);
    result = Corvane_GetDllVersion(version, (int)sizeof version);
    if (result != CommandApiResult_Ok) return fail("Corvane_GetDllVersion", result);
    if (strcmp(version, CORVANE_PACKAGE_VERSION) != 0) {
        fprintf(stderr, "CHost: the library reports %s, its package %s\n", version, CORVANE_PACKAGE_VERSION);
        return 1;
    }

    /* The object API answers -1 for success. */
    if ((result = CreateSensorSettings(&settings)) != -1) return fail("CreateSensorSettings", result);
    if ((result = CreatePointCloudProcessor(&processor)) != -1) return fail("CreatePointCloudProcessor", result);
    if ((result = SettingsGet(settings, "Processing:ResizeFactor", &value)) != -1) return fail("SettingsGet", result);
    if (strcmp(value, "1") != 0) {
        fprintf(stderr, "CHost: Processing:ResizeFactor is %s\n", value);
        return 1;
    }
    free(value);
    if ((result = DestroyObject(processor)) != -1) return fail("DestroyObject", result);
    if ((result = DestroyObject(settings)) != -1) return fail("DestroyObject", result);
    if ((result = Terminate()) != -1) return fail("Terminate", result);
    printf("CHost: Corvane %s, settings and processor created through the object API\n", version);
    return 0;
}
