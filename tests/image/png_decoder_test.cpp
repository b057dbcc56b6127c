// Reading edited images back: every colour type and depth an editor may
// save holds the same pixels, and each must come back as exactly those.
#include "image/png_decoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Four pixels in a row, samples as stored (16-bit ones big-endian), and
// the transparent colour of a tRNS chunk when there is one.
struct stored_png {
    const char* name;
    int colour_type;
    int depth;
    // The raw scanline, packed as PNG stores it, so its length follows from depth and channels:
    // the 4-bit grey case needs 2 bytes, and {0x13, 0xF3} holds the samples 1, 3, 15 and 3.
    bytes row;
    std::optional<png_color_16> transparent;
    bytes expected;  // 4 pixels of 8-bit R, G, B, A
};

// gtest finds this overload by argument type and uses it to print the parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const stored_png& p, std::ostream* os)
{
    *os << p.name;
}

// Writes the PNG into a temporary file, rewound for reading.
FILE* write_png(const stored_png& p)
{
    FILE* file = std::tmpfile();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, which turns it into a null return. Both
    // pointers are set before the setjmp and left alone until the final destroy, so they still
    // hold their values after a jump.
    if (file == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return nullptr;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, 4, 1, p.depth, p.colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color_16 transparent = p.transparent.value_or(png_color_16{});
    // Grey and RGB images carry a single key colour, so the alpha array and its count, which serve
    // palette images, stay null and 0. Without a key no tRNS chunk is written at all.
    if (p.transparent)
        png_set_tRNS(png, info, nullptr, 0, &transparent);
    png_write_info(png, info);
    bytes row = p.row;
    png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Writing leaves the position at the end of the file; the decoder is handed this same stream
    // and has to start at the signature.
    std::rewind(file);
    return file;
}

// The key is in the image's own sample units, not 8-bit ones: 3 for a 4-bit image, 0x2020 for a
// 16-bit one.
png_color_16 grey_key(uint16_t v)
{
    png_color_16 c{};
    c.gray = v;
    return c;
}

png_color_16 rgb_key(uint16_t r, uint16_t g, uint16_t b)
{
    png_color_16 c{};
    c.red = r;
    c.green = g;
    c.blue = b;
    return c;
}

std::vector<stored_png> forms()
{
    // Each 16-bit sample repeats one byte, so 0x2020 becomes 0x20 whether the low byte is dropped
    // or the value is divided by 257. Grey of 4 bits widens by 17, so 3 becomes 0x33. A pixel
    // matching the key keeps its colour and only its alpha turns 0.
    return {
        {"grey8_with_trns", PNG_COLOR_TYPE_GRAY, 8, {0x10, 0x20, 0x30, 0x20}, grey_key(0x20),
         {0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 0, 0x30, 0x30, 0x30, 255, 0x20, 0x20, 0x20, 0}},
        {"grey4_with_trns", PNG_COLOR_TYPE_GRAY, 4, {0x13, 0xF3}, grey_key(3),
         {0x11, 0x11, 0x11, 255, 0x33, 0x33, 0x33, 0, 0xFF, 0xFF, 0xFF, 255, 0x33, 0x33, 0x33, 0}},
        {"grey16_with_trns", PNG_COLOR_TYPE_GRAY, 16, {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x20, 0x20}, grey_key(0x2020),
         {0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 0, 0x30, 0x30, 0x30, 255, 0x20, 0x20, 0x20, 0}},
        {"rgb8_with_trns", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6, 1, 2, 3, 7, 8, 9}, rgb_key(1, 2, 3),
         {1, 2, 3, 0, 4, 5, 6, 255, 1, 2, 3, 0, 7, 8, 9, 255}},
        {"rgb16_with_trns", PNG_COLOR_TYPE_RGB, 16, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 1, 1, 2, 2, 3, 3, 7, 7, 8, 8, 9, 9},
         rgb_key(0x0101, 0x0202, 0x0303), {1, 2, 3, 0, 4, 5, 6, 255, 1, 2, 3, 0, 7, 8, 9, 255}},
        {"rgb16_opaque", PNG_COLOR_TYPE_RGB, 16, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 1, 1, 2, 2, 3, 3, 7, 7, 8, 8, 9, 9},
         std::nullopt, {1, 2, 3, 255, 4, 5, 6, 255, 1, 2, 3, 255, 7, 8, 9, 255}},
        {"grey16_opaque", PNG_COLOR_TYPE_GRAY, 16, {0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0xFF, 0xFF}, std::nullopt,
         {0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 255, 0x30, 0x30, 0x30, 255, 0xFF, 0xFF, 0xFF, 255}},
        {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x10, 0, 0x20, 0x80, 0x30, 255, 0x40, 7}, std::nullopt,
         {0x10, 0x10, 0x10, 0, 0x20, 0x20, 0x20, 0x80, 0x30, 0x30, 0x30, 255, 0x40, 0x40, 0x40, 7}},
        {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x10, 0x10, 0, 0, 0x20, 0x20, 0x80, 0x80, 0x30, 0x30, 255, 255, 0x40, 0x40, 7, 7},
         std::nullopt, {0x10, 0x10, 0x10, 0, 0x20, 0x20, 0x20, 0x80, 0x30, 0x30, 0x30, 255, 0x40, 0x40, 0x40, 7}},
    };
}

class png_forms : public testing::TestWithParam<stored_png> {};

TEST_P(png_forms, read_as_exactly_the_pixels_they_hold)
{
    FILE* file = write_png(GetParam());
    ASSERT_NE(file, nullptr);
    // Zeroed first, so that pixels is null, which free accepts, if the read fails without setting
    // it.
    decoded_rgba image{};
    const png_read_status status = read_png_rgba(file, 100, image);
    std::fclose(file);
    EXPECT_EQ(status, png_read_status::read) << image.message;
    EXPECT_EQ(image.width, 4u);
    EXPECT_EQ(image.height, 1u);
    // The pixels are compared only after a successful read; 16 is 4 pixels of 4 bytes.
    if (status == png_read_status::read) {
        EXPECT_EQ(bytes(image.pixels, image.pixels + 16), GetParam().expected);
    }
    // The caller owns the pixel buffer. The checks above are EXPECT, not ASSERT, so a failed one
    // still reaches this line.
    std::free(image.pixels);
}

INSTANTIATE_TEST_SUITE_P(table, png_forms, testing::ValuesIn(forms()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
