/* Host program of the install test, in C: built with the flags of `pkg-config corvane`. */
#include <stdio.h>
#include <string.h>

#include "corvane/CorvaneApi.h"

int main(void) {
#ifdef CORVANE_HOST_COMMAND_API
    char version[16];
    char small[5];
    int result;
    /* Filled with 'x' so small[0] shows a too-small buffer is left unwritten. */
    memset(small, 'x', sizeof small);
    result = Corvane_GetDllVersion(small, (int)sizeof small);
    if (result != CommandApiResult_BufferTooSmall || small[0] != 'x') {
        fprintf(stderr, "CHost: a 5-byte buffer gave %d\n", result);
        return 1;
    }
    result = Corvane_GetDllVersion(version, (int)sizeof version);
    if (result != CommandApiResult_Ok) {
        fprintf(stderr, "CHost: Corvane_GetDllVersion gave %d\n", result);
        return 1;
    }
    /* The reported version must equal the package version the build flags define. */
    if (strcmp(version, CORVANE_PACKAGE_VERSION) != 0) {
        fprintf(stderr, "CHost: the library reports %s, its package %s\n", version, CORVANE_PACKAGE_VERSION);
        return 1;
    }
    printf("CHost: Corvane %s\n", version);
#else
    /* Without the command API the program only reports this and succeeds. */
    printf("CHost: the installed library has no command API yet\n");
#endif
    return 0;
}
