#include "image/png_decoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace {

// Every chunk but those the pixels need (IHDR, PLTE, tRNS, IDAT, IEND) is
// skipped unread. A chunk's length is a claim, and libpng would allocate a
// text, profile or other chunk it keeps whole before reading a byte of it
// (its limit on such chunks is only a warning), then inflate it.
void skip_unused_chunks(png_structp png)
{
    static const png_byte unused[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                     "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused, int(sizeof unused / 5));
}

struct reading {
    decoded_rgba* image;
    png_bytep* rows;
    unsigned char* wide;  // 16-bit samples, before they are narrowed
};

void on_read_error(png_structp png, png_const_charp message)
{
    auto* r = static_cast<reading*>(png_get_error_ptr(png));
    std::snprintf(r->image->message, sizeof r->image->message, "%s", message);
    // libpng does not allow an error handler to return.
    png_longjmp(png, 1);
}

void on_read_warning(png_structp, png_const_charp)
{
}

// Turns every colour type into RGBA of the stored bit depth (8 or 16).
void set_transforms(png_structp png, png_infop info)
{
    const int colour = png_get_color_type(png, info);
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // 0xFFFF is opaque at both depths, since 8-bit rows use only its low byte.
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Brings `info` up to date with the transforms, so the bit depth read_rows asks for is the one
    // it will receive.
    png_read_update_info(png, info);
}

// 16-bit big-endian samples into 8 bits; false when one is no v * 257.
bool narrow(const unsigned char* wide, size_t samples, unsigned char* out)
{
    for (size_t i = 0; i < samples; ++i) {
        // v * 257 repeats one byte: 0xABAB becomes 0xAB, while 0xAB00 is refused.
        if (wide[2 * i] != wide[2 * i + 1])
            return false;
        out[i] = wide[2 * i];
    }
    return true;
}

png_read_status read_rows(png_structp png, png_infop info, uint64_t most_pixels, reading& r)
{
    decoded_rgba& image = *r.image;
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    const uint64_t pixels = uint64_t(image.width) * image.height;
    if (pixels > most_pixels)
        return png_read_status::too_large;
    const bool sixteen = png_get_bit_depth(png, info) == 16;
    // At 100 pixels wide a row takes 400 bytes, or 800 with 16-bit samples.
    const uint64_t row_bytes = uint64_t(image.width) * 4 * (sixteen ? 2 : 1);
    image.pixels = static_cast<unsigned char*>(allocate_or_null(pixels * 4));
    r.rows = static_cast<png_bytep*>(allocate_or_null(uint64_t(image.height) * sizeof(png_bytep)));
    r.wide = sixteen ? static_cast<unsigned char*>(allocate_or_null(row_bytes * image.height)) : nullptr;
    if (image.pixels == nullptr || r.rows == nullptr || (sixteen && r.wide == nullptr))
        return png_read_status::no_memory;
    // 8-bit rows are decoded straight into the result; 16-bit ones wait in `wide` until narrow has
    // checked them.
    unsigned char* base = sixteen ? r.wide : image.pixels;
    for (uint32_t y = 0; y < image.height; ++y)
        r.rows[y] = base + y * row_bytes;
    png_read_image(png, r.rows);
    // Reads the chunks behind the pixels too, so an error there still makes the file damaged.
    png_read_end(png, nullptr);
    if (sixteen && !narrow(r.wide, size_t(pixels) * 4, image.pixels))
        return png_read_status::inexact;
    return png_read_status::read;
}

}  // namespace

png_read_status read_png_rgba(FILE* file, uint64_t most_pixels, decoded_rgba& image)
{
    image = decoded_rgba{};
    unsigned char signature[8];
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature || png_sig_cmp(signature, 0, 8) != 0) {
        std::snprintf(image.message, sizeof image.message, "not a PNG file");
        return png_read_status::damaged;
    }
    reading r{&image, nullptr, nullptr};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_read_error, on_read_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    png_read_status status = png_read_status::no_memory;
    if (info != nullptr) {
        if (setjmp(png_jmpbuf(png))) {
            status = png_read_status::damaged;
        } else {
            png_init_io(png, file);
            png_set_sig_bytes(png, 8);
            skip_unused_chunks(png);
            // Every chunk's CRC counts, as the indexed reader counts it: a
            // damaged tRNS dropped with a warning would make its clear
            // pixels opaque, and a skipped chunk's damage is no less.
            png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
            png_read_info(png, info);
            set_transforms(png, info);
            status = read_rows(png, info, most_pixels, r);
        }
    }
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::free(r.rows);
    std::free(r.wide);
    if (status != png_read_status::read) {
        std::free(image.pixels);
        image.pixels = nullptr;
    }
    return status;
}
