/* A program built against 0.2's header as it was released (mirabon_0_2.h,
 * found first as <mirabon.h>): 0.2's calls, with 0.2's structures in memory
 * of exactly their size, so that the sanitizers see any byte this library
 * reads or writes past them (0.3 appended fields to the options).
 *
 *   caller_0_2 INPUTS_DIR SCRATCH_DIR */
#define _XOPEN_SOURCE 700

#include <mirabon.h>

#if !defined(MIRABON_VERSION_MINOR) || MIRABON_VERSION_MINOR != 2
#error "built against a header other than 0.2's"
#endif

#include "caller_support.h"

static void test_reading(const char* inputs)
{
    mirabon_container* c = mirabon_create();
    mirabon_change* changes = exactly(4 * sizeof *changes);
    unsigned char* palette = exactly(256 * 4);
    size_t count = 0;
    size_t entries = 0;
    char name[64];

    CHECK(c != NULL && mirabon_open_path(c, path_of(inputs, "mixed.gfo3")) == MIRABON_OK);
    CHECK(mirabon_get_change_list(c, 0, changes, sizeof *changes, 4, &count) == MIRABON_OK && count == 4);
    CHECK(changes[1].frame == 2 && changes[1].palette == 0 && changes[1].texture == 0);
    CHECK(mirabon_get_palette_rgba(c, 0, 1, palette, 256 * 4, &entries) == MIRABON_OK && entries == 256);
    CHECK(mirabon_image_name("in.gfo3", 1, 2, name, sizeof name) == 18 && strcmp(name, "in.gfo3_01_002.png") == 0);
    CHECK(strcmp(mirabon_status_string(MIRABON_ERROR_NO_MEMORY), "the library's own memory cannot be had") == 0);
    /* A status 0.2 did not know has words of its own now. */
    CHECK(strcmp(mirabon_status_string((mirabon_status)11), "unknown status") != 0);
    free(palette);
    free(changes);
    mirabon_destroy(c);
}

/* 0.2's options, in memory of 0.2's size: the fields 0.3 appended are never
 * read, and take their defaults (no progress callback). */
static void test_converting(const char* inputs)
{
    mirabon_convert_options* options = exactly(sizeof *options);
    char message[256];

    CHECK(mirabon_convert_options_init_sized(options, sizeof *options) == MIRABON_OK);
    CHECK(options->size == sizeof *options && options->image_open == NULL);
    options->input_path = path_of(inputs, "mixed.gfo3");
    options->jobs = 3;
    options->image_open = on_open;
    options->image_write = on_write;
    options->image_close = on_close;
    options->image_context = &images;
    CHECK(mirabon_convert(options, message, sizeof message) == MIRABON_OK);
    if (message[0] != 0)
        fprintf(stderr, "%s", message);
    CHECK(strcmp(message, "") == 0);
    CHECK(images == 5);
    free(options);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUTS_DIR SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    test_reading(argv[1]);
    test_converting(argv[1]);
    if (failures != 0) {
        fprintf(stderr, "caller_0_2: %d checks failed\n", failures);
        return 1;
    }
    printf("caller_0_2: every check passed\n");
    return 0;
}
