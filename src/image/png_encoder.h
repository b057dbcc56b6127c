// Encoding one image as an 8-bit RGBA PNG of its real width and height, one
// band of tiles at a time: the stored texels are expanded and untiled band by
// band and handed row by row to the PNG writer (or, built without it, to
// libpng), so no image is ever held whole.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "common/work_progress.h"
#include "image/untile.h"

// What a write of encoded bytes came to.
enum class write_result {
    written,
    failed,     // the bytes could not be written: libpng's "Write Error"
    no_memory,  // the bytes could not be kept for later
    stopped,    // the run is ending; the encoding is dropped
};

// Where the encoder's bytes and libpng's messages go, in the order libpng
// gives them.
struct png_target {
    void* context;
    write_result (*write)(void* context, const unsigned char* data, size_t size);
    void (*flush)(void* context);
    // One whole line of `size` bytes, made here once for every receiver:
    // the prefix ("PNG Warning: ", "PNG Error: "), libpng's message and a
    // newline.
    void (*message)(void* context, const char* line, size_t size);
};

// Room for one band's texels and pixels, and for the last row of the band
// before when the filters are chosen here (null otherwise).
struct band_buffers {
    unsigned char* texels;
    unsigned char* pixels;
    unsigned char* prior;
};

// False when the memory cannot be had; nothing is then left to release.
bool allocate_bands(const image_request& request, band_buffers& bands);
void release_bands(band_buffers& bands);

// About what one encoding holds at a time: its bands, libpng's rows and the
// deflate state.
uint64_t encoding_bytes(const image_request& request);

// Untiles the texels band by band as they come and encodes the image into
// the target. True when the whole PNG went out; after a libpng error its
// message has gone to the target first. The progress, when given, is asked
// once per band (in rows); a stop ends the encoding with false and no
// message, the asker knowing why.
bool encode_png(const image_request& request, band_buffers& bands, texel_source texels, const png_target& target,
                const work_progress* progress = nullptr);

// libpng's writer and flusher over a png_target given as its io pointer,
// for every encoder of this folder.
void write_data(png_structp png, png_bytep data, png_size_t size);
void flush_data(png_structp png);

void on_png_warning(png_structp png, png_const_charp message);
[[noreturn]] void on_png_error(png_structp png, png_const_charp message);
