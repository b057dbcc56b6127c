/*
 * Builds one texture as a whole RGBA raster in memory, then passes libpng an array of row pointers
 * and lets it write the file in one call. A failed step ends in fail_png, which does not return;
 * libpng's errors get there by way of on_png_error, which prints the message and jumps back to the
 * setjmp point. The raster must be filled before its rows are handed over.
 */
#include "image/png_writer.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/memory.h"
#include "common/report.h"
#include "image/untile.h"

namespace {

[[noreturn]] void fail_png()
{
    fail_with("failed while trying to generate PNG.\n");
}

}  // namespace

void on_png_warning(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "PNG Warning: %s\n", message);
}

void on_png_error(png_structp png, png_const_charp message)
{
    std::fprintf(stderr, "PNG Error: %s\n", message);
    // Straight back to the error return point: a handler that returns would
    // have libpng print the same error a second time in its own words.
    png_longjmp(png, 1);
}

void write_texture_png(const char* output_name, const unsigned char* texels,
                       const unsigned char* palette_entries, unsigned width, unsigned height,
                       unsigned bits_per_texel, bool indexed)
{
    // Both sides are rounded up to whole tiles: at 8 bits, 13x5 becomes 16x8.
    rgba_raster raster{nullptr, padded_width(width), padded_height(height, bits_per_texel)};
    raster.pixels = static_cast<unsigned char*>(
        allocate_or_null(raster_bytes(width, height, bits_per_texel)));
    auto** rows = static_cast<png_bytep*>(allocate_or_null(uint64_t(height) * sizeof(png_bytep)));

    FILE* file = std::fopen(output_name, "wb");
    if (file == nullptr || texels == nullptr || palette_entries == nullptr ||
        raster.pixels == nullptr || rows == nullptr)
        fail_png();

    std::printf("%s: %ux%u %u bpp %s\n", output_name, width, height, bits_per_texel,
                indexed ? "indexed" : "");

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (png == nullptr)
        fail_png();
    png_infop info = png_create_info_struct(png);
    if (info == nullptr)
        fail_png();
    // Reached a second time, with 1, when on_png_error jumps; the write struct is released before
    // failing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fail_png();
    }

    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

    palette_table table;
    if (indexed)
        decode_palette(palette_entries, bits_per_texel, table);
    untile_texels(texels, width, height, bits_per_texel, indexed, table, raster);

    // Rows step by the padded width, while libpng reads only the width given in IHDR: for width
    // 13, 52 of every 64 bytes.
    const size_t row_bytes = size_t(raster.padded_width) * 4;
    for (unsigned j = 0; j < height; ++j)
        rows[j] = raster.pixels + j * row_bytes;
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);

    // Closing flushes what stdio still buffers, so a full disk may show only here.
    if (std::fclose(file) != 0)
        fail_png();
    std::free(raster.pixels);
    std::free(rows);
}
