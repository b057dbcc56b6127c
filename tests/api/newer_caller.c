/* A caller built against a later header than the library knows: every
 * structure it passes is larger, with fields past the library's own that
 * hold a pattern the library must leave as it is. Each structure lives in
 * memory of exactly its size, so that the sanitizers see any byte read or
 * written past it; a size below 0.1's is refused.
 *
 *   newer_caller INPUTS_DIR SCRATCH_DIR */
#define _XOPEN_SOURCE 700

#include <mirabon.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_checks.h"

#define PATTERN 0xA5
#define TAIL 24

/* What a later version's structures may look like: today's, then more. */
typedef struct newer_info {
    /* First member, so its address is the start of the block and the tail follows what the library
       knows. */
    mirabon_container_info known;
    unsigned char tail[TAIL];
} newer_info;
typedef struct newer_texture_info {
    mirabon_texture_info known;
    unsigned char tail[TAIL];
} newer_texture_info;
typedef struct newer_change {
    mirabon_change known;
    unsigned char tail[TAIL];
} newer_change;
typedef struct newer_options {
    mirabon_convert_options known;
    unsigned char tail[TAIL];
} newer_options;

/* The bytes must be unsigned: 0xA5 compares as 165, which a signed char could not hold. */
static int tail_untouched(const unsigned char* tail)
{
    size_t i;
    for (i = 0; i < TAIL; ++i)
        if (tail[i] != PATTERN)
            return 0;
    return 1;
}

/* Memory of exactly `size` bytes, every byte the pattern. */
static void* patterned(size_t size)
{
    void* memory = malloc(size);
    if (memory == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    memset(memory, PATTERN, size);
    return memory;
}

static void test_reading(mirabon_container* c)
{
    newer_info* info = patterned(sizeof *info);
    newer_texture_info* texture = patterned(sizeof *texture);
    newer_change* changes = patterned(8 * sizeof *changes);
    mirabon_container_info* small = patterned(MIRABON_CONTAINER_INFO_SIZE_0_1 - 1);
    /* An entry stands for a change, not for every frame: at frame 0 palette 0 is in force without
       a texture, at 2 texture 0 joins it, at 5 both change, and at 9 only the texture does. */
    const mirabon_change expected[4] = {{0, 0, -1}, {2, 0, 0}, {5, 2, 3}, {9, 2, 0}};
    size_t count = 0;
    size_t i;

    /* Must precede the call: the library learns the block's length from this field, which still
       holds pattern bytes. */
    info->known.size = sizeof *info;
    CHECK(mirabon_get_info(c, &info->known) == MIRABON_OK);
    /* The caller's larger size must survive, not be replaced by the library's own. */
    CHECK(info->known.size == sizeof *info);
    CHECK(info->known.version == 3 && info->known.palette_count == 3 && info->known.texture_count == 4 &&
          info->known.set_count == 4);
    CHECK(tail_untouched(info->tail));

    texture->known.size = sizeof *texture;
    CHECK(mirabon_get_texture_info(c, 0, &texture->known) == MIRABON_OK);
    CHECK(texture->known.width == 13 && texture->known.height == 7 && texture->known.bits_per_texel == 8 &&
          texture->known.indexed == 1);
    CHECK(tail_untouched(texture->tail));

    /* The element size is the array's stride. With 4-byte ints the known part is 12 bytes and an
       element 36; stepping by 12 would put the second change into the first one's tail. */
    CHECK(mirabon_get_change_list(c, 0, changes, sizeof *changes, 8, &count) == MIRABON_OK && count == 4);
    for (i = 0; i < 8; ++i) {
        if (i < 4)
            CHECK(changes[i].known.frame == expected[i].frame && changes[i].known.palette == expected[i].palette &&
                  changes[i].known.texture == expected[i].texture);
        CHECK(tail_untouched(changes[i].tail));
    }
    /* Beyond the four changes, nothing was written. */
    CHECK(tail_untouched((const unsigned char*)&changes[4].known) && tail_untouched(changes[7].tail));

    /* Below the smallest size any version published: refused, nothing
     * written. (The size is stored as bytes: the block is smaller than the
     * structure.) */
    {
        const size_t size = MIRABON_CONTAINER_INFO_SIZE_0_1 - 1;
        memcpy(small, &size, sizeof size);
    }
    CHECK(mirabon_get_info(c, small) == MIRABON_ERROR_ARGUMENT);
    CHECK(strstr(mirabon_last_message(c), "size") != NULL);
    /* Here the size is an argument, so nothing has to be stored in the block first. */
    CHECK(mirabon_get_change_list(c, 0, changes, MIRABON_CHANGE_SIZE_0_1 - 1, 8, &count) == MIRABON_ERROR_ARGUMENT);
    free(small);
    free(changes);
    free(texture);
    free(info);
}

struct counted {
    int images;
    size_t out_bytes;
};

static void on_text(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    (void)bytes;
    /* Only progress text is counted; messages are dropped. */
    if (stream == MIRABON_STREAM_OUT)
        ((struct counted*)context)->out_bytes += size;
}

/* The counter doubles as the image handle, because null would mean that the image cannot be
   created. */
static void* on_open(void* context, const char* name)
{
    (void)name;
    ++((struct counted*)context)->images;
    return context;
}

static int on_write(void* image, const unsigned char* bytes, size_t size)
{
    (void)image;
    (void)bytes;
    (void)size;
    return 0;
}

/* Nothing to release: the handle is the counter owned by test_converting. */
static int on_close(void* image)
{
    (void)image;
    return 0;
}

static void test_converting(const char* inputs)
{
    /* Patterned rather than zeroed, so the zeros and nulls checked below can only come from the
       init call. */
    newer_options* options = patterned(sizeof *options);
    mirabon_convert_options* small = patterned(MIRABON_CONVERT_OPTIONS_SIZE_0_1 - 1);
    struct counted counted = {0, 0};
    char message[256];

    CHECK(mirabon_convert_options_init_sized(&options->known, sizeof *options) == MIRABON_OK);
    CHECK(options->known.size == sizeof *options && options->known.jobs == 0 && options->known.data == NULL &&
          options->known.image_open == NULL && options->known.budget == 0);
    CHECK(tail_untouched(options->tail));
    /* Points into the shared path buffer, so path_of must not be called again before the
       conversion returns. */
    options->known.input_path = path_of(inputs, "mixed.gfo3");
    options->known.jobs = 2;
    options->known.text = on_text;
    options->known.text_context = &counted;
    options->known.image_open = on_open;
    options->known.image_write = on_write;
    options->known.image_close = on_close;
    options->known.image_context = &counted;
    CHECK(mirabon_convert(&options->known, message, sizeof message) == MIRABON_OK);
    CHECK(strcmp(message, "") == 0);
    /* Counts the images of the whole container, not just set 0, whose first change has texture -1
       and so no image. */
    CHECK(counted.images == 5 && counted.out_bytes > 0);
    CHECK(tail_untouched(options->tail));

    CHECK(mirabon_convert_options_init_sized(small, MIRABON_CONVERT_OPTIONS_SIZE_0_1 - 1) == MIRABON_ERROR_ARGUMENT);
    {
        /* Stored by hand because the refused init call cannot be relied on to set it. */
        const size_t size = MIRABON_CONVERT_OPTIONS_SIZE_0_1 - 1;
        memcpy(small, &size, sizeof size);
    }
    CHECK(mirabon_convert(small, message, sizeof message) == MIRABON_ERROR_ARGUMENT);
    /* A conversion has no handle, so its message arrives in the caller's buffer. */
    CHECK(strstr(message, "size") != NULL);
    free(small);
    free(options);
}

int main(int argc, char** argv)
{
    mirabon_container* c;
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUTS_DIR SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    /* A status this version does not know: words all the same. */
    CHECK(strcmp(mirabon_status_string((mirabon_status)-1), "unknown status") == 0);
    /* Past the last status, 10, as -1 above is below the first. */
    CHECK(strcmp(mirabon_status_string((mirabon_status)99), "unknown status") == 0);
    c = mirabon_create();
    /* The null test comes first, so a failed create is never passed to the open call. */
    CHECK(c != NULL && mirabon_open_path(c, path_of(argv[1], "mixed.gfo3")) == MIRABON_OK);
    test_reading(c);
    mirabon_destroy(c);
    test_converting(argv[1]);
    if (failures != 0) {
        fprintf(stderr, "newer_caller: %d checks failed\n", failures);
        return 1;
    }
    printf("newer_caller: every check passed\n");
    return 0;
}
