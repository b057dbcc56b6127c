/* What the programs built against a released header share: the checks,
 * paths below the inputs, memory of exactly a structure's size (so that
 * the sanitizers see a byte read or written past it), and image callbacks
 * that only count. Needs <mirabon.h>, of whichever release, first. */
#ifndef MIRABON_CALLER_SUPPORT_H
#define MIRABON_CALLER_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_checks.h"

static inline void* exactly(size_t size)
{
    void* memory = malloc(size);
    if (memory == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    memset(memory, 0xA5, size);
    return memory;
}

static int images;

static inline void* on_open(void* context, const char* name)
{
    (void)name;
    ++images;
    return context;
}

static inline int on_write(void* image, const unsigned char* bytes, size_t size)
{
    (void)image;
    (void)bytes;
    (void)size;
    return 0;
}

static inline int on_close(void* image)
{
    (void)image;
    return 0;
}

#endif
