/* The public API from C: every function and every status, against the
 * containers make_api_inputs writes, through the installed header and
 * library as a caller builds against them.
 *
 *   api_test INPUTS_DIR SCRATCH_DIR VERSION */
#define _XOPEN_SOURCE 700

#include <mirabon.h>

/* The build for 0.1's callers must have found 0.1's header. */
#if defined(MIRABON_TEST_HEADER_0_1) && defined(MIRABON_VERSION_MINOR)
#error "built against a header newer than 0.1's"
#endif
/* And the build for 0.2's callers 0.2's. */
#if defined(MIRABON_TEST_HEADER_0_2) && (!defined(MIRABON_VERSION_MINOR) || MIRABON_VERSION_MINOR != 2)
#error "built against a header other than 0.2's"
#endif
/* And the build for 0.3's callers 0.3's. */
#if defined(MIRABON_TEST_HEADER_0_3) && (!defined(MIRABON_VERSION_MINOR) || MIRABON_VERSION_MINOR != 3)
#error "built against a header other than 0.3's"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_checks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif
#ifndef SANITIZED
/* Read once, where test_every_failure skips its capped encoding: the sanitizers map memory of
   their own, which a cap on the data segment would hit as well. */
#define SANITIZED 0
#endif

/* Compares the whole message, newlines included, so a message of several lines has to match to the
   end; "" stands for no message. */
#define CHECK_MESSAGE(container, text) CHECK(strcmp(mirabon_last_message(container), (text)) == 0)

/* Both point into argv and are set by main before the first test runs. */
static const char* inputs;
static const char* scratch;

/* The whole file, malloc'd; null when it cannot be read. */
static unsigned char* read_all(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    unsigned char* data = NULL;
    long length;
    *size = 0;
    if (file == NULL)
        return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        /* The extra byte keeps an empty file apart from a failure: malloc(0) may return null,
           while here a file of 0 bytes gives a non-null pointer and a size of 0. */
        data = malloc((size_t)length + 1);
        if (data != NULL && fread(data, 1, (size_t)length, file) == (size_t)length) {
            *size = (size_t)length;
        } else {
            /* Reached on a short read as well as on a failed malloc, where freeing null does
               nothing. The null set next is what tells the caller, since *size is still 0 in both
               cases. */
            free(data);
            data = NULL;
        }
    }
    fclose(file);
    return data;
}

static int copy_file(const char* from, const char* to)
{
    size_t size;
    unsigned char* data = read_all(from, &size);
    FILE* out = fopen(to, "wb");
    int ok = data != NULL && out != NULL && fwrite(data, 1, size, out) == size;
    /* Buffered bytes may reach the disk only at the close, so a failed fclose makes the copy a
       failure even after a full fwrite. */
    if (out != NULL && fclose(out) != 0)
        ok = 0;
    free(data);
    return ok;
}

static mirabon_container* open_input(const char* name)
{
    mirabon_container* c = mirabon_create();
    CHECK(c != NULL);
    /* For inputs that must open without complaint; the handle returned is the caller's to destroy. */
    CHECK(mirabon_open_path(c, path_of(inputs, name)) == MIRABON_OK);
    CHECK_MESSAGE(c, "");
    return c;
}

static void test_reading(void)
{
    mirabon_container* c = open_input("mixed.gfo3");
    mirabon_container_info info;
    mirabon_texture_info texture;
    mirabon_change changes[8];
    /* Set 0 of mixed_formats, its two lists merged by frame. Palettes come at frames 0 and 5,
       textures at 2, 5 and 9: frame 0 has a palette and no texture yet (-1), frame 5 changes both
       and is one entry, and frame 9 keeps palette 2. That makes 4 entries from 5. */
    const mirabon_change expected[4] = {{0, 0, -1}, {2, 0, 0}, {5, 2, 3}, {9, 2, 0}};
    size_t count = 0;
    /* Exactly the image drawn below: texture 0 is 13 x 7 texels, at 4 bytes each, 364 bytes. */
    unsigned char rgba[13 * 7 * 4];
    unsigned char* png = NULL;
    size_t png_size = 0;
    size_t i;

    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK(mirabon_get_info(c, &info) == MIRABON_OK);
    CHECK(info.version == 3 && info.palette_count == 3 && info.texture_count == 4 && info.set_count == 4);

    memset(&texture, 0, sizeof texture);
    texture.size = sizeof texture;
    CHECK(mirabon_get_texture_info(c, 0, &texture) == MIRABON_OK);
    CHECK(texture.width == 13 && texture.height == 7 && texture.bits_per_texel == 8 && texture.indexed == 1);
    /* Texture 2 is the intensity one, so it has to come back with 4 bits and as not indexed. */
    CHECK(mirabon_get_texture_info(c, 2, &texture) == MIRABON_OK);
    CHECK(texture.width == 20 && texture.height == 3 && texture.bits_per_texel == 4 && texture.indexed == 0);

    /* With no array and a capacity of 0 the call still gives the count, so a caller can ask first
       and allocate after. */
    CHECK(mirabon_get_changes(c, 0, NULL, 0, &count) == MIRABON_OK && count == 4);
    CHECK(mirabon_get_changes(c, 0, changes, 8, &count) == MIRABON_OK && count == 4);
    for (i = 0; i < 4; ++i)
        CHECK(changes[i].frame == expected[i].frame && changes[i].palette == expected[i].palette &&
              changes[i].texture == expected[i].texture);
    /* The last set is empty: that is a success with a count of 0, which also has to replace the 4
       left in count by the call before. */
    CHECK(mirabon_get_changes(c, 3, changes, 8, &count) == MIRABON_OK && count == 0);

#ifdef MIRABON_VERSION_MINOR
    /* Into arrays exactly as large as the caller says, of every capacity up
     * to the count and of 0.1's element and a larger one: under ASan a
     * write one element past the capacity ends the test here. */
    {
        /* The element size is the caller's stride through the array. The second one is larger than
           the library's own struct, as a caller with a longer struct would pass. */
        const size_t sizes[2] = {MIRABON_CHANGE_SIZE_0_1, sizeof(mirabon_change) + 8};
        size_t s;
        size_t capacity;
        for (s = 0; s < 2; ++s)
            for (capacity = 0; capacity <= 4; ++capacity) {
                unsigned char* list = capacity > 0 ? malloc(capacity * sizes[s]) : NULL;
                CHECK(capacity == 0 || list != NULL);
                count = 0;
                /* The count is that of the whole set, not of what was written: with a capacity of
                   2, entries 0 and 1 are filled and count is still 4. */
                CHECK(mirabon_get_change_list(c, 0, list, sizes[s], capacity, &count) == MIRABON_OK && count == 4);
                for (i = 0; i < capacity; ++i) {
                    mirabon_change got;
                    /* Entries lie sizes[s] bytes apart, so the array cannot be indexed as
                       mirabon_change. Only the part known to 0.1 is copied, and the three members
                       compared are read from it. */
                    memcpy(&got, list + i * sizes[s], MIRABON_CHANGE_SIZE_0_1);
                    CHECK(got.frame == expected[i].frame && got.palette == expected[i].palette &&
                          got.texture == expected[i].texture);
                }
                free(list);
            }
    }
#endif

    /* The third argument is an index into the set's changes, not a frame number: 1 is the change
       at frame 2, the first with a texture. */
    CHECK(mirabon_render_rgba(c, 0, 1, rgba, sizeof rgba) == MIRABON_OK);
    CHECK(mirabon_encode_png(c, 0, 1, &png, &png_size) == MIRABON_OK);
    CHECK(png != NULL && png_size > 8 && memcmp(png, "\x89PNG\r\n\x1a\n", 8) == 0);
    mirabon_free(png);
    mirabon_free(NULL);

    /* The same handle opens another container, from memory. */
    {
        size_t size;
        unsigned char* data = read_all(path_of(inputs, "two.gfo2"), &size);
        CHECK(data != NULL);
        /* Opened over the container still held, without a close between. Memory has no file
           extension to tell the version by, so it is passed as 2. */
        CHECK(mirabon_open_memory(c, data, size, 2) == MIRABON_OK);
        CHECK(mirabon_get_info(c, &info) == MIRABON_OK);
        CHECK(info.version == 2 && info.palette_count == 2 && info.texture_count == 2 && info.set_count == 1);
        mirabon_close(c);
        /* A close leaves the handle itself alive but with nothing open, which is an argument error
           for the getters and not a crash. The buffer is freed only after this, so the test does
           not depend on whether the library reads from it while open. */
        CHECK(mirabon_get_info(c, &info) == MIRABON_ERROR_ARGUMENT);
        free(data);
    }
    mirabon_destroy(c);
}

/* What one caller's callbacks saw. */
struct seen {
    /* The byte counts take in everything received, also what did not fit in out. open_images goes
       up on open and down on close, so 0 at the end means that they were paired. */
    size_t out_bytes;
    size_t err_bytes;
    int images;
    int open_images;
    char out[4096]; /* the progress lines, as far as they fit */
};

static void on_text(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    struct seen* s = context;
    if (stream == MIRABON_STREAM_OUT) {
        /* Strictly less, to leave a place for the terminator: at most 4095 bytes are kept. A piece
           that does not fit is dropped whole but still counted, so a final out_bytes below 4096
           proves that out holds all the text. */
        if (s->out_bytes + size < sizeof s->out) {
            memcpy(s->out + s->out_bytes, bytes, size);
            s->out[s->out_bytes + size] = '\0';
        }
        s->out_bytes += size;
    } else {
        s->err_bytes += size;
    }
}

static void* on_open(void* context, const char* name)
{
    struct seen* s = context;
    (void)name;
    ++s->images;
    ++s->open_images;
    /* The context doubles as the image handle, since write and close are given only the handle;
       on_close gets back to the counters through it. */
    return s;
}

static int on_write(void* image, const unsigned char* bytes, size_t size)
{
    (void)image;
    (void)bytes;
    /* An empty piece is answered with -1 instead of the 0 that means success. */
    return size > 0 ? 0 : -1;
}

static int on_close(void* image)
{
    struct seen* s = image;
    --s->open_images;
    return 0;
}

static void test_converting(void)
{
    mirabon_convert_options options;
    char message[256];
    char input[4096];
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    struct seen seen;
    mirabon_container* c;
    unsigned char* png = NULL;
    size_t png_size = 0;
    size_t file_size = 0;
    unsigned char* file;
    char last[256] = "";
    char line[256];

    /* Files beside a copy of the input, lines to two streams. */
    snprintf(input, sizeof input, "%s", path_of(scratch, "mixed.gfo3"));
    CHECK(copy_file(path_of(inputs, "mixed.gfo3"), input));
    mirabon_convert_options_init(&options);
    CHECK(options.size == sizeof options && options.jobs == 0 && options.image_open == NULL);
    options.input_path = input;
    options.jobs = 2;
    options.out = out;
    options.err = err;
    CHECK(mirabon_convert(&options, message, sizeof message) == MIRABON_OK);
    CHECK(strcmp(message, "") == 0);
    CHECK(out != NULL && err != NULL);
    rewind(out);
    /* Each line overwrites the one before, so last ends as the final line of the output. */
    while (fgets(line, sizeof line, out) != NULL)
        snprintf(last, sizeof last, "%s", line);
    CHECK(strcmp(last, "Done!\n") == 0);
    /* A position of 0 in the fresh temporary file means that nothing was written to the error
       stream. */
    CHECK(ftell(err) == 0);
    fclose(out);
    fclose(err);

    /* The file written for set 0 frame 2 is the PNG the library encodes. */
    c = open_input("mixed.gfo3");
    /* Index 1 in the change list is frame 2, hence the 00_002 in the file name read next. */
    CHECK(mirabon_encode_png(c, 0, 1, &png, &png_size) == MIRABON_OK);
    file = read_all(path_of(scratch, "mixed.gfo3_00_002.png"), &file_size);
    CHECK(file != NULL && file_size == png_size && memcmp(file, png, png_size) == 0);
    free(file);
    mirabon_free(png);
    mirabon_destroy(c);

    /* From memory, everything through callbacks. */
    {
        size_t size;
        unsigned char* data = read_all(path_of(inputs, "mixed.gfo3"), &size);
        memset(&seen, 0, sizeof seen);
        /* Set up afresh, since the options still hold the two streams closed above. */
        mirabon_convert_options_init(&options);
        options.input_path = "mixed.gfo3";
        options.data = data;
        options.data_size = size;
        options.jobs = 1;
        options.text = on_text;
        options.text_context = &seen;
        options.image_open = on_open;
        options.image_write = on_write;
        options.image_close = on_close;
        options.image_context = &seen;
        CHECK(mirabon_convert(&options, message, sizeof message) == MIRABON_OK);
        /* One image for each change that has a texture: 3 in set 0 (frames 2, 5 and 9), 1 in set 1
           and 1 in set 2, whose later entries name the same texture again, and none in the empty
           set. */
        CHECK(seen.images == 5 && seen.open_images == 0 && seen.err_bytes == 0);
        CHECK(seen.out_bytes < sizeof seen.out && strncmp(seen.out, "3 palettes, 4 textures\n", 23) == 0);
        /* The length is tested first, so that stepping back 6 bytes stays inside the array. */
        CHECK(seen.out_bytes > 6 && strcmp(seen.out + seen.out_bytes - 6, "Done!\n") == 0);
        free(data);
    }
}

/* Opens `name` and returns the handle; the caller checks the status it expects. */
static mirabon_container* open_status(const char* name, mirabon_status expected)
{
    mirabon_container* c = mirabon_create();
    /* The handle is returned after a failed open too, because the message is read from it; the
       caller destroys it either way. */
    CHECK(mirabon_open_path(c, path_of(inputs, name)) == expected);
    return c;
}

static void test_every_failure(void)
{
    mirabon_container* c;
    mirabon_texture_info texture;
    size_t count = 0;
    unsigned char* png = NULL;
    size_t png_size = 0;
    char expected[4200];
    char message[256];
    mirabon_convert_options options;
    FILE* full;

    memset(&texture, 0, sizeof texture);
    texture.size = sizeof texture;

    c = open_status("absent.gfo3", MIRABON_ERROR_OPEN);
    snprintf(expected, sizeof expected, "error opening %s\nfailed.\n", path_of(inputs, "absent.gfo3"));
    CHECK_MESSAGE(c, expected);
    mirabon_destroy(c);

    c = open_status("no_chunks.gfo3", MIRABON_ERROR_NO_CHUNKS);
    CHECK_MESSAGE(c, "GTPA and GTEX chunks not found\nfailed.\n");
    mirabon_destroy(c);

    /* The broken tag belongs to set 0 alone, so the open succeeds, the error comes when that set
       is read, and set 1 can still be read afterwards. */
    c = open_status("bad_set.gfo3", MIRABON_OK);
    CHECK(mirabon_get_changes(c, 0, NULL, 0, &count) == MIRABON_ERROR_CONTAINER);
    CHECK_MESSAGE(c, "failed.\n");
    CHECK(mirabon_get_changes(c, 1, NULL, 0, &count) == MIRABON_OK && count == 1);
    mirabon_destroy(c);

    c = open_status("entry.gfo3", MIRABON_OK);
    /* The container claims 60000 textures and holds one. Number 59999 is within the claimed count,
       so what fails is the reading of its entry past the end of the file. */
    CHECK(mirabon_encode_png(c, 0, 0, &png, &png_size) == MIRABON_ERROR_RENDER && png == NULL);
    CHECK_MESSAGE(c, "failed rendering set 0 frame 0\n");
    CHECK(mirabon_get_texture_info(c, 59999, &texture) == MIRABON_ERROR_RENDER);
    mirabon_destroy(c);

    c = open_status("bad_format.gfo3", MIRABON_OK);
    CHECK(mirabon_get_texture_info(c, 0, &texture) == MIRABON_ERROR_TEXTURE);
    CHECK_MESSAGE(c, "failed processing texture\n");
    mirabon_destroy(c);

    c = open_status("bad_stream.gfo3", MIRABON_OK);
    /* The null buffer of size 0 is deliberate: the status must be that of the failed expansion,
       not one about the buffer. */
    CHECK(mirabon_render_rgba(c, 0, 1, NULL, 0) == MIRABON_ERROR_EXPANSION);
    CHECK(strstr(mirabon_last_message(c), "decompression did not go as expected\n") != NULL);
    mirabon_destroy(c);

    c = open_status("zero_width.gfo3", MIRABON_OK);
    CHECK(mirabon_encode_png(c, 0, 0, &png, &png_size) == MIRABON_ERROR_IMAGE);
    CHECK_MESSAGE(c, "PNG Warning: Image width is zero in IHDR\nPNG Error: Invalid IHDR data\n"
                     "failed while trying to generate PNG.\n");
    mirabon_destroy(c);

    /* This device opens normally and fails writes with "no space left", so the conversion gets as
       far as its text output. The images go to callbacks and leave no files beside the inputs. */
    full = fopen("/dev/full", "w");
    CHECK(full != NULL);
    mirabon_convert_options_init(&options);
    options.input_path = path_of(inputs, "two.gfo2");
    options.out = full;
    options.image_open = on_open;
    options.image_write = on_write;
    options.image_close = on_close;
    {
        struct seen seen;
        memset(&seen, 0, sizeof seen);
        options.image_context = &seen;
        CHECK(mirabon_convert(&options, message, sizeof message) == MIRABON_ERROR_OUTPUT);
    }
    /* Only the fixed 38 characters are compared; what follows them is left open. */
    CHECK(strncmp(message, "standard output could not be written: ", 38) == 0);
    fclose(full);

    c = mirabon_create();
    /* The same empty buffer is used twice: with version 4 the version is refused, with version 3
       the contents are. */
    CHECK(mirabon_open_memory(c, "", 0, 4) == MIRABON_ERROR_ARGUMENT);
    CHECK_MESSAGE(c, "version 4 is neither 2 nor 3\n");
    /* An empty buffer is an empty file: no chunks. */
    CHECK(mirabon_open_memory(c, "", 0, 3) == MIRABON_ERROR_NO_CHUNKS);
    mirabon_destroy(c);
    mirabon_destroy(NULL);
    CHECK(strcmp(mirabon_last_message(NULL), "") == 0);

    /* The PNG of 16 MiB of noise cannot be built under a cap on the data
     * segment that leaves room for its texels alone. The cap counts what
     * any malloc arena of the process maps, so no arena has room to spare. */
    if (!SANITIZED) {
        /* The limit would hold for the rest of the process, so it is set in a child. Checks
           counted there would be lost to the parent, which is why the result travels in the exit
           status. */
        pid_t child = fork();
        int status = 0;
        CHECK(child != -1);
        if (child == 0) {
            /* 100 means that the encoding was never reached, 101 that it ended with another
               message than expected; otherwise the exit status is the encoding's own. */
            int result = 100;
            c = mirabon_create();
            if (c != NULL && mirabon_open_path(c, path_of(inputs, "large.gfo3")) == MIRABON_OK) {
                long pages = 0;
                FILE* statm = fopen("/proc/self/statm", "r");
                struct rlimit limit;
                if (statm != NULL && /* The sixth figure: data and stack, in pages. */
                    fscanf(statm, "%ld %ld %ld %ld %ld %ld", &pages, &pages, &pages, &pages, &pages, &pages) == 6) {
                    /* The container is already open when the usage is read, so the cap is that
                       usage plus 18 MiB: the 16 MiB of texels (4096 x 4096) fit with 2 MiB over,
                       and the PNG, larger than 16 MiB, does not. */
                    limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (18u << 20);
                    setrlimit(RLIMIT_DATA, &limit);
                    result = mirabon_encode_png(c, 0, 0, &png, &png_size);
                    if (strcmp(mirabon_last_message(c), "out of memory\n") != 0)
                        result = 101;
                }
            }
            /* Not exit, which would flush the child's copies of the parent's stdio buffers and
               print their contents twice. */
            _exit(result);
        }
        CHECK(waitpid(child, &status, 0) == child);
        CHECK(WIFEXITED(status));
        CHECK(WEXITSTATUS(status) == MIRABON_ERROR_NO_MEMORY);
        if (WEXITSTATUS(status) != MIRABON_ERROR_NO_MEMORY)
            fprintf(stderr, "the capped encoding ended with %d\n", WEXITSTATUS(status));
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s INPUTS_DIR SCRATCH_DIR VERSION\n", argv[0]);
        return 2;
    }
    inputs = argv[1];
    scratch = argv[2];
    /* The version expected comes from the command line, so the library found at run time is
       checked against what the caller of the test meant to use. */
    CHECK(strcmp(mirabon_version(), argv[3]) == 0);
    CHECK(mirabon_default_jobs() >= 1 && mirabon_default_jobs() <= MIRABON_MAX_JOBS);
    test_reading();
    test_converting();
    test_every_failure();
    if (failures != 0) {
        fprintf(stderr, "api_test: %d checks failed\n", failures);
        return 1;
    }
    printf("api_test: every check passed\n");
    return 0;
}
