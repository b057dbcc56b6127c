// The floor: the least any converter must do to deliver the same images.
// It encodes the very rasters the converter produced, one PNG file each,
// with the same libpng calls and defaults (8-bit RGBA, png_set_rows,
// png_write_png with no transforms), and nothing else: no container, no
// expansion, no untiling. The rasters come from a dump prepared untimed.
//
// Usage: png_floor RASTERS.bin OUTDIR           encode every raster
//        png_floor --read-only RASTERS.bin      only read them: the floor's
//                                               own cost, to judge it by
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rasters.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "png_floor: %s\n", what);
    std::exit(1);
}

void encode(const std::string& path, const unsigned char* pixels, uint32_t width, uint32_t height,
            png_bytep* rows)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        fail("cannot create an output file");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr)
        fail("libpng set-up failed");
    if (setjmp(png_jmpbuf(png)))
        fail("libpng failed");
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<unsigned char*>(pixels) + size_t(y) * width * 4;
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0)
        fail("cannot write an output file");
}

}  // namespace

int main(int argc, char** argv)
{
    const bool read_only = argc == 3 && std::strcmp(argv[1], "--read-only") == 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RASTERS.bin OUTDIR\n       %s --read-only RASTERS.bin\n", argv[0],
                     argv[0]);
        return 1;
    }
    FILE* in = std::fopen(argv[read_only ? 2 : 1], "rb");
    if (in == nullptr)
        fail("cannot open the raster dump");
    const std::string out_dir = read_only ? "" : std::string(argv[2]) + "/";

    uint32_t name_length = 0;
    while (read_u32(in, name_length)) {
        char name[4096];
        uint32_t width = 0, height = 0;
        if (name_length >= sizeof name || std::fread(name, 1, name_length, in) != name_length ||
            !read_u32(in, width) || !read_u32(in, height))
            fail("raster dump cut short");
        name[name_length] = '\0';
        // Raster and row table per image, as the converter holds them.
        const size_t bytes = size_t(width) * height * 4;
        auto* pixels = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
        auto* rows = static_cast<png_bytep*>(std::malloc(height == 0 ? 1 : height * sizeof(png_bytep)));
        if (pixels == nullptr || rows == nullptr)
            fail("out of memory");
        if (std::fread(pixels, 1, bytes, in) != bytes)
            fail("raster dump cut short");
        if (!read_only)
            encode(out_dir + name, pixels, width, height, rows);
        std::free(rows);
        std::free(pixels);
    }
    std::fclose(in);
    return 0;
}
