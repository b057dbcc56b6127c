/* What every C test program of the library shares: a check that counts its
 * failures and goes on, and paths below a folder. */
#ifndef MIRABON_C_CHECKS_H
#define MIRABON_C_CHECKS_H

#include <stdio.h>

static int failures;

#define CHECK(condition)                                                           \
    do {                                                                           \
        if (!(condition)) {                                                        \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

/* DIR/NAME, in one buffer that the next call overwrites. */
static inline const char* path_of(const char* dir, const char* name)
{
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return path;
}

#endif
