/* The C library's own loop over a container: every change with an image
 * rendered as RGBA, in the converter's order, into one buffer grown as
 * needed; with --each, every image into memory of its own, the one before
 * freed once the next is rendered, as a caller who keeps each image while
 * it makes the next (as Python's `for image in container.images()` does).
 * The yardstick of the Python package (bench/python_loop.py). Prints
 * "wall_ns cpu_ns images bytes" of the open and the loop.
 *   library_loop [--each] CONTAINER */
#define _POSIX_C_SOURCE 200809L /* clock_gettime in strict C11 */
#include <mirabon.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct loop {
    mirabon_container* c;
    int each;
    unsigned char* rgba;
    size_t capacity;
    long long images;
    long long bytes;
};

static int render_set(struct loop* l, int set)
{
    size_t count = 0;
    if (mirabon_get_changes(l->c, set, NULL, 0, &count) != MIRABON_OK)
        return 0;
    mirabon_change* changes = malloc((count != 0 ? count : 1) * sizeof *changes);
    int ok = changes != NULL && mirabon_get_changes(l->c, set, changes, count, &count) == MIRABON_OK;
    for (size_t i = 0; ok && i < count; ++i) {
        if (changes[i].texture == -1)
            continue;
        mirabon_texture_info t = {.size = sizeof t};
        ok = mirabon_get_texture_info(l->c, changes[i].texture, &t) == MIRABON_OK;
        const size_t size = (size_t)t.width * t.height * 4;
        unsigned char* previous = NULL;
        if (ok && (l->each || size > l->capacity)) {
            previous = l->rgba;
            l->rgba = malloc(size != 0 ? size : 1);
            l->capacity = l->rgba != NULL ? size : 0;
            ok = l->rgba != NULL;
        }
        ok = ok && mirabon_render_rgba(l->c, set, i, l->rgba, size) == MIRABON_OK;
        free(previous);
        l->images += 1;
        l->bytes += (long long)size;
    }
    free(changes);
    return ok;
}

int main(int argc, char** argv)
{
    const int each = argc == 3 && strcmp(argv[1], "--each") == 0;
    if (argc != 2 + each) {
        fprintf(stderr, "usage: %s [--each] CONTAINER\n", argv[0]);
        return 2;
    }
    const char* path = argv[1 + each];
    const long long wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    struct loop l = {mirabon_create(), each, NULL, 0, 0, 0};
    mirabon_container_info info = {.size = sizeof info};
    int ok = l.c != NULL && mirabon_open_path(l.c, path) == MIRABON_OK &&
             mirabon_get_info(l.c, &info) == MIRABON_OK;
    for (int set = 0; ok && set < info.set_count; ++set)
        ok = render_set(&l, set);
    const long long cpu_end = now_ns(CLOCK_PROCESS_CPUTIME_ID), wall_end = now_ns(CLOCK_MONOTONIC);
    if (!ok)
        fprintf(stderr, "%s", mirabon_last_message(l.c));
    mirabon_destroy(l.c);
    free(l.rgba);
    if (!ok)
        return 1;
    printf("%lld %lld %lld %lld\n", wall_end - wall, cpu_end - cpu, l.images, l.bytes);
    return 0;
}
