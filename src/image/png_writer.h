// Writing one texture as an 8-bit RGBA PNG.
#pragma once

#include <png.h>

// Announces the image on standard output and writes it to output_name; fails
// with "failed while trying to generate PNG.\n".
void write_texture_png(const char* output_name, const unsigned char* texels,
                       const unsigned char* palette_entries, unsigned width, unsigned height,
                       unsigned bits_per_texel, bool indexed);

void on_png_warning(png_structp png, png_const_charp message);
[[noreturn]] void on_png_error(png_structp png, png_const_charp message);
