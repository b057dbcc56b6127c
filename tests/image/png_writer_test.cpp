// The PNG writer beside libpng at its defaults: for each image of the table,
// the same file byte for byte, palette images included.
#include <gtest/gtest.h>

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/png_writer.h"

namespace {

using bytes = std::vector<unsigned char>;

// The fills work on bytes, not pixels, so one set serves RGBA rows and packed palette rows alike.
enum class content { noise, gradient, flat, stripes };

// The table below fills this by position, so the order of the fields matters. Width and height are
// in pixels.
struct image_case {
    const char* name;
    uint32_t width;
    uint32_t height;
    int colour_type;  // 6 or 3
    int depth;        // 8, or 4 for a palette
    content fill;
    int alpha_entries;  // palette images: tRNS length, 0 for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// rather than a dump of the struct's bytes.
void PrintTo(const image_case& c, std::ostream* out)
{
    *out << c.name;
}

size_t row_bytes(const image_case& c)
{
    // Palette rows are packed and rounded up to whole bytes: 7 pixels at depth 4 are 28 bits, (28
    // + 7) / 8 = 4 bytes, the last one half padding.
    return c.colour_type == 6 ? size_t(c.width) * 4 : (size_t(c.width) * unsigned(c.depth) + 7) / 8;
}

bytes make_rows(const image_case& c)
{
    // Seeding from the size gives a case the same rows on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(c.width * 131 + c.height);
    const size_t stride = row_bytes(c);
    bytes rows(stride * c.height);
    for (uint32_t y = 0; y < c.height; ++y)
        for (size_t i = 0; i < stride; ++i) {
            unsigned char v = 0;
            switch (c.fill) {
            case content::noise: v = (unsigned char)rng(); break;
            // The cast wraps modulo 256: i = 100, y = 10 gives 350 plus a jitter of 0 to 2, stored
            // as 94 to 96.
            case content::gradient: v = (unsigned char)(i * 3 + y * 5 + rng() % 3); break;
            case content::flat: v = 0x5a; break;
            // Bands are 7 bytes wide and 3 rows high, so an edge can fall inside a 4-byte pixel.
            // Byte 7 is 0xff in row 0 (1 + 0 is odd) and 0x10 in row 3 (1 + 1 is even).
            case content::stripes: v = (unsigned char)((i / 7 + y / 3) % 2 ? 0xff : 0x10); break;
            }
            rows[y * stride + i] = v;
        }
    return rows;
}

struct palette_data {
    unsigned char rgb[256 * 3];
    unsigned char alpha[256];
    int entries;
};

palette_data make_palette(const image_case& c)
{
    // Zeroed first, because at depth 4 the loop below sets just the first 48 colour bytes.
    palette_data p{};
    // 16 or 256 entries, one for each index a pixel of that depth can hold, so rows filled with
    // arbitrary bytes stay within the palette.
    p.entries = 1 << c.depth;
    for (int i = 0; i < p.entries * 3; ++i)
        p.rgb[i] = (unsigned char)(i * 37);
    // Filled to the end whatever the depth; how many of these values count is decided by
    // alpha_entries.
    for (int i = 0; i < 256; ++i)
        p.alpha[i] = (unsigned char)(i * 11);
    return p;
}

void to_memory(png_structp png, png_bytep data, png_size_t size)
{
    // The pointer is the one given to png_set_write_fn, the output vector of libpng_file.
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng's own file for the case, at its defaults.
bytes libpng_file(const image_case& c, const bytes& rows)
{
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error jumps back here with a non-zero value. The partial output is dropped, and the
    // empty result is how the caller recognises the failure.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, to_memory, nullptr);
    png_set_IHDR(png, info, c.width, c.height, c.depth, c.colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const palette_data p = make_palette(c);
    if (c.colour_type == 3) {
        png_color plte[256];
        for (int i = 0; i < p.entries; ++i)
            plte[i] = png_color{p.rgb[i * 3], p.rgb[i * 3 + 1], p.rgb[i * 3 + 2]};
        png_set_PLTE(png, info, plte, p.entries);
        // With 0 entries the chunk is left out altogether. A shorter tRNS than the palette leaves
        // the remaining entries opaque.
        if (c.alpha_entries != 0)
            png_set_tRNS(png, info, p.alpha, c.alpha_entries, nullptr);
    }
    // The palette and transparency have to be set by now, since this call writes their chunks
    // ahead of the image data.
    png_write_info(png, info);
    for (uint32_t y = 0; y < c.height; ++y)
        png_write_row(png, rows.data() + y * row_bytes(c));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct capture {
    bytes data;
    std::string messages;
    // With 4, four writes succeed and the fifth fails.
    int writes_left = -1;  // the write that fails, counted down; -1 never
    write_result failure = write_result::failed;
};

write_result keep(void* context, const unsigned char* data, size_t size)
{
    auto& c = *static_cast<capture*>(context);
    // The count stays at 0, so later writes fail too, and a failed write adds nothing to data.
    if (c.writes_left == 0)
        return c.failure;
    if (c.writes_left > 0)
        --c.writes_left;
    // Appended at once, which leaves no_flush nothing to do.
    c.data.insert(c.data.end(), data, data + size);
    return write_result::written;
}

void no_flush(void*) {}

void keep_message(void* context, const char* line, size_t size)
{
    // No newline is added here; those the tests expect are part of the text passed in.
    static_cast<capture*>(context)->messages.append(line, size);
}

// The target points at the capture, which therefore has to outlive the writer.
png_target target_for(capture& c)
{
    return png_target{&c, keep, no_flush, keep_message};
}

// Ours for the case; false when a call said so.
bool our_file(const image_case& c, const bytes& rows, capture& out)
{
    // Same palette as libpng_file builds, so a difference in the bytes comes from the encoding and
    // not from the input.
    const palette_data p = make_palette(c);
    const png_palette plte{p.rgb, p.entries, p.alpha, c.alpha_entries};
    png_writer* writer = nullptr;
    if (png_writer_open(png_image_header{c.width, c.height, c.depth, c.colour_type}, c.colour_type == 3 ? &plte : nullptr,
                        target_for(out), writer) != png_open_result::opened)
        return false;
    bool ok = true;
    // The first refused row stops the loop and, through ok, skips png_writer_end; the writer is
    // still closed. What was captured up to then stays in out for the caller to examine.
    for (uint32_t y = 0; y < c.height && ok; ++y)
        ok = png_writer_row(writer, rows.data() + y * row_bytes(c));
    ok = ok && png_writer_end(writer);
    png_writer_close(writer);
    return ok;
}

class png_writer_case : public testing::TestWithParam<image_case> {};

TEST_P(png_writer_case, writes_libpngs_bytes)
{
    const image_case& c = GetParam();
    const bytes rows = make_rows(c);
    capture ours;
    ASSERT_TRUE(our_file(c, rows, ours));
    // Catches a stray warning even when the bytes agree.
    EXPECT_EQ(ours.messages, "");
    const bytes theirs = libpng_file(c, rows);
    ASSERT_FALSE(theirs.empty());
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of both files.
    EXPECT_TRUE(ours.data == theirs) << ours.data.size() << " bytes, libpng " << theirs.size();
}

// Sizes where libpng narrows the filters (one row, one column), where it
// narrows the window (up to 16 KiB of image data) and where the image data
// runs over many IDATs; palettes at both depths, odd widths at depth 4.
INSTANTIATE_TEST_SUITE_P(
    images, png_writer_case,
    testing::Values(image_case{"rgba_1x1", 1, 1, 6, 8, content::noise, 0},
                    image_case{"rgba_1x9", 1, 9, 6, 8, content::gradient, 0},
                    image_case{"rgba_9x1", 9, 1, 6, 8, content::gradient, 0},
                    image_case{"rgba_2x3", 2, 3, 6, 8, content::noise, 0},
                    image_case{"rgba_3x2", 3, 2, 6, 8, content::gradient, 0},
                    image_case{"rgba_4x4", 4, 4, 6, 8, content::stripes, 0},
                    image_case{"rgba_16x16", 16, 16, 6, 8, content::gradient, 0},
                    image_case{"rgba_40x100", 40, 100, 6, 8, content::gradient, 0},
                    image_case{"rgba_63x65", 63, 65, 6, 8, content::stripes, 0},
                    image_case{"rgba_300x200_noise", 300, 200, 6, 8, content::noise, 0},
                    image_case{"rgba_512x300", 512, 300, 6, 8, content::gradient, 0},
                    image_case{"rgba_256x256_flat", 256, 256, 6, 8, content::flat, 0},
                    image_case{"palette8_1x1", 1, 1, 3, 8, content::noise, 0},
                    image_case{"palette8_33x17_trns", 33, 17, 3, 8, content::noise, 200},
                    image_case{"palette8_640x480", 640, 480, 3, 8, content::stripes, 1},
                    image_case{"palette4_7x5", 7, 5, 3, 4, content::gradient, 16},
                    image_case{"palette4_255x129", 255, 129, 3, 4, content::noise, 3},
                    image_case{"palette4_1024x64_flat", 1024, 64, 3, 4, content::flat, 0}),
    [](const testing::TestParamInfo<image_case>& info) { return std::string(info.param.name); });

TEST(png_writer, a_header_libpng_refuses_gets_its_words_and_nothing_written)
{
    capture out;
    png_writer* writer = nullptr;
    EXPECT_EQ(png_writer_open(png_image_header{0, 5, 8, 6}, nullptr, target_for(out), writer), png_open_result::refused);
    EXPECT_EQ(writer, nullptr);
    // One comparison checks both lines and their order, the warning before the error that ends the
    // attempt.
    EXPECT_EQ(out.messages, "PNG Warning: Image width is zero in IHDR\nPNG Error: Invalid IHDR data\n");
    EXPECT_TRUE(out.data.empty());
}

// A write that fails is libpng's "Write Error"; one that could not be kept
// says nothing. Either ends the image, wherever it falls.
TEST(png_writer, a_failed_write_ends_the_image_with_libpngs_words)
{
    // The image must take more than 30 writes, or the last case would never reach its failure. Its
    // 240000 bytes of noise hardly compress, which keeps the file large.
    const image_case c{"noise", 300, 200, 6, 8, content::noise, 0};
    const bytes rows = make_rows(c);
    for (write_result failure : {write_result::failed, write_result::no_memory})
        for (int at : {0, 1, 4, 7, 30}) {
            // A fresh capture each time, as the countdown, data and messages carry over from use.
            capture out;
            out.writes_left = at;
            out.failure = failure;
            EXPECT_FALSE(our_file(c, rows, out)) << at;
            // The whole text is compared, so a message reported twice would fail as well.
            EXPECT_EQ(out.messages, failure == write_result::failed ? "PNG Error: Write Error\n" : "") << at;
        }
}

}  // namespace
