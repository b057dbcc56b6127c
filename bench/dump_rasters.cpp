// Decodes the PNGs a converter run wrote into one raster dump for png_floor.
// Runs before the timed part, so decoding costs the floor nothing.
//
// Usage: dump_rasters OUT.bin < list of PNG paths, one a line, in the order
//        they were written
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rasters.h"

namespace {

// Appends one record per image path read from standard input: name length, name, width, height,
// then the pixel rows top to bottom without padding. main owns the output stream and lends it to
// dump_one, which decodes a whole image into memory before writing it. Failures there end the
// process with status 1, so dump_one returns nothing and a partial dump can remain.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "dump_rasters: %s\n", what.c_str());
    std::exit(1);
}

void dump_one(FILE* out, const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        fail("cannot open " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Also catches a failed read struct, since info stays null when png is.
    if (info == nullptr)
        fail("libpng set-up failed");
    // libpng's default error handler jumps back here, so this must precede the calls that read the
    // file.
    if (setjmp(png_jmpbuf(png)))
        fail("cannot decode " + path);
    png_init_io(png, in);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    // The identity transform keeps the file's own pixel format; the row loop relies on 4 bytes a
    // pixel.
    if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA)
        fail(path + " is not 8-bit RGBA");
    png_bytepp rows = png_get_rows(png, info);

    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    bool ok = write_u32(out, uint32_t(name.size())) &&
              std::fwrite(name.data(), 1, name.size(), out) == name.size() && write_u32(out, width) &&
              write_u32(out, height);
    for (uint32_t y = 0; ok && y < height; ++y)
        ok = std::fwrite(rows[y], 4, width, out) == width;
    if (!ok)
        fail("cannot write the dump");
    // Frees the rows too, so it must follow the last write.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.bin < png-list\n", argv[0]);
        return 1;
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr)
        fail(std::string("cannot create ") + argv[1]);
    unsigned long count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string path(line);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        if (path.empty())
            continue;
        dump_one(out, path);
        ++count;
    }
    // Closing flushes buffered data, so a full disk may show only here.
    if (std::fclose(out) != 0)
        fail("cannot write the dump");
    std::printf("%lu\n", count);
    return 0;
}
