// A PNG written here, byte for byte what libpng 1.6 writes for the same
// image at its defaults: signature, IHDR, PLTE and tRNS when given, the
// image data in IDAT chunks of 8,192 bytes (the stream's header telling the
// least window the data needs), IEND. Rows are filtered as libpng's adaptive
// choice filters them, palette images not at all, and deflated by the
// project's own deflate with libpng's settings for the image's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/png_encoder.h"

struct png_image_header {
    uint32_t width;
    uint32_t height;
    int bit_depth;    // 8 for RGBA; 4 or 8 for a palette
    int colour_type;  // 6 (RGBA) or 3 (palette)
};

struct png_palette {
    const unsigned char* rgb;  // entries * 3 bytes
    int entries;
    const unsigned char* alpha;  // alpha_entries bytes; none when 0
    int alpha_entries;
};

struct png_writer;

enum class png_open_result { opened, refused, no_memory };

// Checks the header as libpng does, its warnings and its error going to the
// target's messages (refused: nothing written), then writes everything
// before the image data. `palette` for colour type 3 only.
png_open_result png_writer_open(const png_image_header& header, const png_palette* palette, const png_target& target,
                                png_writer*& writer);

// One row, unfiltered, as many bytes as the header gives a row. False once
// a write failed (libpng's "Write Error" went to the target when it was a
// failure, nothing when the bytes could not be kept or the run stops).
bool png_writer_row(png_writer* writer, const unsigned char* row);

// The rest of the image data and IEND; false as png_writer_row.
bool png_writer_end(png_writer* writer);

void png_writer_close(png_writer* writer);

// About what a writer holds for an image this wide: its rows and the
// deflate's state.
uint64_t png_writer_bytes(uint32_t width, uint32_t height, int bits_per_pixel);
