/* A program built against 0.3's header as it was released (mirabon_0_3.h,
 * found first as <mirabon.h>): 0.3's own calls (indices, palette words,
 * indexed PNGs, progress and cancellation, the edit builder), with 0.3's
 * structures in memory of exactly their size, so that the sanitizers see
 * any byte this library reads or writes past them (0.4 appended fields to
 * the edit's put result, its images and its record summaries).
 *
 *   caller_0_3 INPUTS_DIR SCRATCH_DIR */
#define _XOPEN_SOURCE 700

#include <mirabon.h>

#if !defined(MIRABON_VERSION_MINOR) || MIRABON_VERSION_MINOR != 3
#error "built against a header other than 0.3's"
#endif

#include "caller_support.h"

/* mixed.gfo3's set 0, change 1: texture 0, 13 x 7 at 8 bits, under
 * palette 0's 256 entries. */
enum { change = 1, width = 13, height = 7, texels = width * height };

static void test_reading(const char* inputs)
{
    mirabon_container* c = mirabon_create();
    unsigned char* indices = exactly(texels);
    unsigned char* rgba = exactly(texels * 4);
    unsigned char* palette = exactly(256 * 4);
    uint16_t* values = exactly(256 * sizeof *values);
    unsigned char* png = NULL;
    size_t png_size = 0;
    size_t entries = 0;

    CHECK(c != NULL && mirabon_open_path(c, path_of(inputs, "mixed.gfo3")) == MIRABON_OK);
    CHECK(mirabon_render_indices(c, 0, change, indices, texels) == MIRABON_OK);
    CHECK(mirabon_render_rgba(c, 0, change, rgba, texels * 4) == MIRABON_OK);
    CHECK(mirabon_get_palette_rgba(c, 0, change, palette, 256 * 4, &entries) == MIRABON_OK && entries == 256);
    /* The indices looked up in the palette are the RGBA image. */
    for (size_t i = 0; i < texels; ++i)
        CHECK(memcmp(rgba + 4 * i, palette + 4 * indices[i], 4) == 0);
    CHECK(mirabon_render_indices(c, 0, change, indices, texels - 1) == MIRABON_ERROR_ARGUMENT);

    entries = 0;
    CHECK(mirabon_get_palette_values(c, 0, change, values, 256, &entries) == MIRABON_OK && entries == 256);
    /* Entry 1 is in the 3-bit alpha form: its top bit is clear. */
    CHECK((values[0] & 0x8000u) != 0 && (values[1] & 0x8000u) == 0);
    CHECK(mirabon_get_palette_values(c, 0, change, values, 255, &entries) == MIRABON_ERROR_ARGUMENT);

    CHECK(mirabon_encode_indexed_png(c, 0, change, &png, &png_size) == MIRABON_OK && png != NULL);
    /* The signature, then IHDR: 13 x 7, bit depth 8, colour type 3. */
    CHECK(png_size > 33 && memcmp(png, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(png + 12, "IHDR", 4) == 0);
    CHECK(png_size > 33 && png[19] == width && png[23] == height && png[24] == 8 && png[25] == 3);
    mirabon_free(png);

    free(values);
    free(palette);
    free(rgba);
    free(indices);
    mirabon_destroy(c);
}

typedef struct asked {
    unsigned calls;
    unsigned stop_at; /* the call that asks to stop, from 1; 0: never */
    uint64_t last_done, last_total;
} asked;

static int on_progress(void* context, uint64_t done, uint64_t total)
{
    asked* a = context;
    ++a->calls;
    a->last_done = done;
    a->last_total = total;
    return a->stop_at != 0 && a->calls >= a->stop_at;
}

static void test_cancelling(const char* inputs)
{
    mirabon_container* c = mirabon_create();
    unsigned char* rgba = exactly(texels * 4);
    unsigned char* png = (unsigned char*)"stale";
    size_t png_size = 99;
    asked a = {0, 2, 0, 0};

    CHECK(c != NULL && mirabon_open_path(c, path_of(inputs, "mixed.gfo3")) == MIRABON_OK);
    mirabon_set_progress(c, on_progress, &a);
    CHECK(mirabon_render_rgba(c, 0, change, rgba, texels * 4) == MIRABON_ERROR_CANCELLED);
    CHECK(a.calls == 2 && a.last_total == height && a.last_done < height);
    CHECK(strcmp(mirabon_last_message(c), "stopped by the caller\n") == 0);
    CHECK(mirabon_encode_indexed_png(c, 0, change, &png, &png_size) == MIRABON_ERROR_CANCELLED);
    CHECK(png == NULL && png_size == 0);

    /* Going on: every band asked, the image whole. */
    a.calls = 0;
    a.stop_at = 0;
    CHECK(mirabon_encode_png(c, 0, change, &png, &png_size) == MIRABON_OK && png != NULL);
    CHECK(a.calls >= 2 && a.last_total == height);
    mirabon_free(png);

    /* Removed: never asked again. */
    mirabon_set_progress(c, NULL, NULL);
    a.calls = 0;
    CHECK(mirabon_render_rgba(c, 0, change, rgba, texels * 4) == MIRABON_OK && a.calls == 0);
    free(rgba);
    mirabon_destroy(c);
}

/* 0.3's options, in memory of 0.3's size, with 0.3's progress callback:
 * asked to stop at the first image written, the conversion ends there. */
static void test_converting(const char* inputs)
{
    mirabon_convert_options* options = exactly(sizeof *options);
    asked a = {0, 1, 0, 0};
    char message[256];

    CHECK(mirabon_convert_options_init_sized(options, sizeof *options) == MIRABON_OK);
    CHECK(options->size == sizeof *options && options->progress == NULL && options->progress_context == NULL);
    options->input_path = path_of(inputs, "mixed.gfo3");
    options->jobs = 1;
    options->image_open = on_open;
    options->image_write = on_write;
    options->image_close = on_close;
    options->image_context = &images;
    options->progress = on_progress;
    options->progress_context = &a;
    images = 0;
    CHECK(mirabon_convert(options, message, sizeof message) == MIRABON_ERROR_CANCELLED);
    CHECK(strcmp(message, "stopped by the caller\n") == 0);
    CHECK(a.calls >= 1 && images >= 1 && images < 5);

    options->progress = NULL;
    images = 0;
    CHECK(mirabon_convert(options, message, sizeof message) == MIRABON_OK && images == 5);
    free(options);
}

/* The edit builder with 0.3's put result, images and summaries, each of
 * 0.3's size. */
static void test_editing(const char* inputs, const char* scratch)
{
    mirabon_container* c = mirabon_create();
    mirabon_edit* edit = NULL;
    unsigned char* indices = exactly(texels);
    unsigned char* after = exactly(texels);
    mirabon_edit_put_result* result = exactly(sizeof *result);
    mirabon_edit_record_summary* summary = exactly(sizeof *summary);
    mirabon_edit_image* batch = exactly(2 * sizeof *batch);
    unsigned char* png = NULL;
    size_t png_size = 0;
    unsigned char* data = NULL;
    size_t data_size = 0;
    char written[4096];

    CHECK(c != NULL && mirabon_open_path(c, path_of(inputs, "mixed.gfo3")) == MIRABON_OK);
    CHECK(mirabon_render_indices(c, 0, change, indices, texels) == MIRABON_OK);
    CHECK(mirabon_encode_indexed_png(c, 0, change, &png, &png_size) == MIRABON_OK);
    CHECK(mirabon_edit_begin(c, &edit) == MIRABON_OK && edit != NULL);

    /* The frame's own indexed PNG, given twice, asks for no change. */
    memset(batch, 0, 2 * sizeof *batch);
    for (int i = 0; i < 2; ++i) {
        batch[i].size = sizeof *batch;
        batch[i].set = 0;
        batch[i].change = change;
        batch[i].png = png;
        batch[i].png_size = png_size;
        batch[i].name = i == 0 ? "first.png" : NULL;
        batch[i].status = MIRABON_ERROR_ARGUMENT;
        batch[i].changed = -1;
    }
    CHECK(mirabon_edit_put_pngs(edit, batch, 2, 2) == MIRABON_OK);
    CHECK(batch[0].status == MIRABON_OK && batch[0].changed == 0 && batch[0].message == NULL);
    CHECK(batch[1].status == MIRABON_OK && batch[1].changed == 0 && batch[1].message == NULL);

    indices[0] = (unsigned char)(indices[0] + 1);
    CHECK(mirabon_edit_set_image_name(edit, "mine") == MIRABON_OK);
    CHECK(mirabon_edit_put_indices(edit, 0, change, indices, texels) == MIRABON_OK);
    result->size = sizeof *result;
    CHECK(mirabon_edit_get_put_result(edit, result) == MIRABON_OK);
    CHECK(result->size == sizeof *result && result->changed == 1 && result->misses == 0);
    CHECK(strcmp(mirabon_edit_message(edit), "") == 0);

    CHECK(mirabon_edit_write_memory(edit, &data, &data_size) == MIRABON_OK && data != NULL);
    summary->size = sizeof *summary;
    CHECK(mirabon_edit_get_texture_summary(edit, 0, summary) == MIRABON_OK);
    CHECK(summary->size == sizeof *summary && summary->changed == 1 && summary->changed_images == 1);
    summary->size = sizeof *summary;
    CHECK(mirabon_edit_get_palette_summary(edit, 0, summary) == MIRABON_OK && summary->changed == 0);

    snprintf(written, sizeof written, "%s/edited.gfo3", scratch);
    CHECK(mirabon_edit_write_path(edit, written, MIRABON_WRITE_NO_CLOBBER) == MIRABON_OK);
    CHECK(mirabon_edit_write_path(edit, written, MIRABON_WRITE_NO_CLOBBER) == MIRABON_ERROR_ARGUMENT);
    mirabon_edit_free(edit);

    /* What was written holds the new texel, on disk and in memory. */
    CHECK(mirabon_open_path(c, written) == MIRABON_OK);
    CHECK(mirabon_render_indices(c, 0, change, after, texels) == MIRABON_OK && memcmp(after, indices, texels) == 0);
    CHECK(mirabon_open_memory(c, data, data_size, 3) == MIRABON_OK);
    CHECK(mirabon_render_indices(c, 0, change, after, texels) == MIRABON_OK && memcmp(after, indices, texels) == 0);

    mirabon_close(c);
    mirabon_free(data);
    mirabon_free(png);
    free(batch);
    free(summary);
    free(result);
    free(after);
    free(indices);
    mirabon_destroy(c);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUTS_DIR SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    CHECK(strcmp(mirabon_status_string(MIRABON_ERROR_CANCELLED), "unknown status") != 0);
    test_reading(argv[1]);
    test_cancelling(argv[1]);
    test_converting(argv[1]);
    test_editing(argv[1], argv[2]);
    if (failures != 0) {
        fprintf(stderr, "caller_0_3: %d checks failed\n", failures);
        return 1;
    }
    printf("caller_0_3: every check passed\n");
    return 0;
}
