// Edits every image the way a user's edit would: mirrors each PNG given left
// to right and writes it back in place, as 8-bit RGBA, or with --indexed as
// an indexed PNG keeping its PLTE and tRNS (its indices mirrored, depth 8).
// Every pixel stays a colour its frame can show, and the images of one
// texture under several palettes stay in agreement, so packing them back
// changes every texture.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

bool mirror_rgba(const char* path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        std::fprintf(stderr, "%s: %s\n", path, image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", path, image.message);
        return false;
    }
    for (png_uint_32 y = 0; y < image.height; ++y) {
        png_byte* row = pixels.data() + size_t(y) * image.width * 4;
        for (png_uint_32 a = 0, b = image.width - 1; a < b; ++a, --b)
            for (int c = 0; c < 4; ++c)
                std::swap(row[a * 4 + c], row[b * 4 + c]);
    }
    const bool ok = png_image_write_to_file(&image, path, 0, pixels.data(), 0, nullptr) != 0;
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", path, image.message);
    png_image_free(&image);
    return ok;
}

bool mirror_indexed(const char* path)
{
    FILE* in = std::fopen(path, "rb");
    png_structp read = in != nullptr ? png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr) : nullptr;
    png_infop info = read != nullptr ? png_create_info_struct(read) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(read))) {
        std::fprintf(stderr, "%s: not an indexed PNG that can be read\n", path);
        return false;
    }
    png_init_io(read, in);
    png_read_png(read, info, PNG_TRANSFORM_PACKING, nullptr);
    std::fclose(in);
    const png_uint_32 width = png_get_image_width(read, info);
    const png_uint_32 height = png_get_image_height(read, info);
    png_colorp plte = nullptr;
    int entries = 0;
    png_get_PLTE(read, info, &plte, &entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    png_get_tRNS(read, info, &alpha, &alphas, nullptr);
    png_bytepp rows = png_get_rows(read, info);
    for (png_uint_32 y = 0; y < height; ++y)
        for (png_uint_32 a = 0, b = width - 1; a < b; ++a, --b)
            std::swap(rows[y][a], rows[y][b]);
    FILE* out = std::fopen(path, "wb");
    png_structp write = out != nullptr ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr) : nullptr;
    png_infop out_info = write != nullptr ? png_create_info_struct(write) : nullptr;
    if (out_info == nullptr || setjmp(png_jmpbuf(write))) {
        std::fprintf(stderr, "%s: cannot be written\n", path);
        return false;
    }
    png_init_io(write, out);
    png_set_IHDR(write, out_info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(write, out_info, plte, entries);
    if (alphas > 0)
        png_set_tRNS(write, out_info, alpha, alphas, nullptr);
    png_set_rows(write, out_info, rows);
    png_write_png(write, out_info, PNG_TRANSFORM_IDENTITY, nullptr);
    std::fclose(out);
    png_destroy_write_struct(&write, &out_info);
    png_destroy_read_struct(&read, &info, nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool indexed = argc > 1 && std::strcmp(argv[1], "--indexed") == 0;
    for (int i = indexed ? 2 : 1; i < argc; ++i)
        if (!(indexed ? mirror_indexed(argv[i]) : mirror_rgba(argv[i])))
            return 1;
    return 0;
}
