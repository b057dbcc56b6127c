// The read side of indices and palettes, through the shared library: over
// random containers of both versions and every texel format, a change's
// indices looked up in its palette are its RGBA image, its stored words
// are its palette's colours, and its indexed PNG holds those indices and
// that palette, entry for entry, and decodes to the converter's PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"
#include "mirabon.h"
#include "support/gfof_writer.h"
#include "support/png_builder.h"
#include "support/random_containers.h"

namespace {

using api_support::handle;
using gfof::bytes;
using png_builder::decode_rgba;

using random_containers::random_container;
using random_containers::random_numbers;
using random_containers::random_palette;

// An indexed PNG as it is stored, and as libpng decodes it to RGBA.
struct indexed_png {
    // Stays false when the header cannot be read or is not a palette image; only a pass that reads
    // the pixels through to the end sets it.
    bool ok = false;
    uint32_t width = 0, height = 0;
    // No PNG colour type is -1, so a header that failed cannot pass for a palette image.
    int color_type = -1, bit_depth = 0;
    std::vector<png_color> plte;
    // May be shorter than plte: PNG takes the entries past its end as opaque.
    std::vector<png_byte> trns;
    bool has_trns = false;
    bytes indices;  // one byte per pixel
};

// Borrows the bytes, which must outlive the reading. The position never goes past their size, so
// the subtraction in read_memory cannot wrap.
struct memory_reader {
    const bytes* data;
    size_t at;
};

// libpng's read callback: it has no way to report a short read, so it either delivers exactly size
// bytes or leaves through png_error.
void read_memory(png_structp png, png_bytep out, png_size_t size)
{
    auto& r = *static_cast<memory_reader*>(png_get_io_ptr(png));
    // Compares with what is left rather than adding to the position, so a very large size cannot
    // overflow the sum.
    if (size > r.data->size() - r.at)
        png_error(png, "read past the end");
    std::memcpy(out, r.data->data() + r.at, size);
    r.at += size;
}

// The libpng calls alone, so that nothing with a destructor lives across the setjmp.
bool read_rows(png_structp png, png_infop info, memory_reader& reader, png_bytep* rows)
{
    // A libpng error jumps back here with a nonzero value. The jump is valid only while this
    // function is still running, so each reading function sets its own.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    // Spreads indices of 1, 2 or 4 bits to a byte each, so that a row fills exactly width bytes of
    // the caller's buffer. It has to be asked for before png_read_update_info, which puts the
    // transformations into effect.
    png_set_packing(png);
    png_read_update_info(png, info);
    png_read_image(png, rows);
    // Reads the chunks after the pixels too, so a file cut off behind its image data also fails.
    png_read_end(png, nullptr);
    return true;
}

// The first of two passes: it stops before the pixels, which gives the caller the size it needs to
// allocate them outside any setjmp.
bool read_header(png_structp png, png_infop info, memory_reader& reader, indexed_png& out)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.color_type = png_get_color_type(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    png_colorp plte = nullptr;
    int entries = 0;
    // The array belongs to libpng and goes with the info struct, so the entries are copied before
    // the caller destroys it.
    if (png_get_PLTE(png, info, &plte, &entries) != 0)
        out.plte.assign(plte, plte + entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    // The last argument would receive the single transparent colour of images without a palette,
    // which is of no use here.
    if (png_get_tRNS(png, info, &alpha, &alphas, nullptr) != 0) {
        out.has_trns = true;
        out.trns.assign(alpha, alpha + alphas);
    }
    return true;
}

// Reads the header, then starts over with fresh structs for the pixels. With no error handlers
// given, libpng's default ones print the error and jump to the setjmp of the pass under way.
indexed_png read_indexed(const bytes& data)
{
    indexed_png out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    memory_reader reader{&data, 0};
    const bool header = read_header(png, info, reader, out);
    png_destroy_read_struct(&png, &info, nullptr);
    // Returns with ok false and no indices; the header's figures are kept, so a caller can still
    // see the colour type found.
    if (!header || out.color_type != PNG_COLOR_TYPE_PALETTE)
        return out;
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    info = png_create_info_struct(png);
    // The second pass parses the file from its signature again.
    reader.at = 0;
    out.indices.assign(size_t(out.width) * out.height, 0);
    // Pointers into out.indices, which must not be resized until the rows are read. For 10 by 3
    // pixels the rows start at bytes 0, 10 and 20.
    std::vector<png_bytep> rows(out.height);
    for (uint32_t y = 0; y < out.height; ++y)
        rows[y] = out.indices.data() + size_t(y) * out.width;
    out.ok = read_rows(png, info, reader, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// Takes ownership of a buffer the library allocated: the bytes are copied, then the buffer goes
// back through the library's own mirabon_free and the caller's pointer must not be used again.
bytes take(unsigned char* png, size_t size)
{
    bytes kept(png, png + size);
    mirabon_free(png);
    return kept;
}

// Every change of every set, checked against each other read of it.
void check_container(const gfof::container& con, const std::string& what)
{
    const bytes data = gfof::build(con);
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), con.version), MIRABON_OK)
        << what << ": " << mirabon_last_message(h.c);
    for (int set = 0; set < int(con.sets.size()); ++set) {
        size_t count = 0;
        // Without a buffer the call only counts; the second call fills a vector of that size.
        ASSERT_EQ(mirabon_get_changes(h.c, set, nullptr, 0, &count), MIRABON_OK);
        std::vector<mirabon_change> changes(count);
        ASSERT_EQ(mirabon_get_changes(h.c, set, changes.data(), count, &count), MIRABON_OK);
        for (size_t i = 0; i < count; ++i) {
            const std::string at = what + " set " + std::to_string(set) + " change " + std::to_string(i);
            const gfof::texture_record& t = con.textures[size_t(changes[i].texture)];
            // Only version 3 is asked for its texel format. A texture of any other version counts
            // as 8 bits with a palette of 256 entries.
            const bool intensity = con.version == 3 && t.format == gfof::format_intensity4;
            const unsigned bits = con.version == 3 ? gfof::bits_per_texel(t.format) : 8;
            const size_t pixels = size_t(t.width) * t.height;

            bytes rgba(pixels * 4);
            ASSERT_EQ(mirabon_render_rgba(h.c, set, i, rgba.data(), rgba.size()), MIRABON_OK) << at;
            bytes indices(pixels);
            ASSERT_EQ(mirabon_render_indices(h.c, set, i, indices.data(), indices.size()), MIRABON_OK)
                << at << ": " << mirabon_last_message(h.c);
            bytes palette(256 * 4);
            size_t entries = 0;
            ASSERT_EQ(mirabon_get_palette_rgba(h.c, set, i, palette.data(), palette.size(), &entries), MIRABON_OK);
            std::vector<uint16_t> values(256);
            // No palette here has 99 entries, so a call that leaves the count alone fails the
            // comparison below.
            size_t value_entries = 99;
            ASSERT_EQ(mirabon_get_palette_values(h.c, set, i, values.data(), values.size(), &value_entries),
                      MIRABON_OK)
                << at;
            ASSERT_EQ(value_entries, entries) << at;
            // A 4-bit indexed texture has 16 entries, an 8-bit one 256, an intensity texture none.
            ASSERT_EQ(entries, intensity ? 0u : size_t(1) << bits) << at;

            // The stored words are the palette in force, and decode to its colours.
            const std::vector<uint16_t>& stored = con.palettes[size_t(changes[i].palette)].entries;
            for (size_t e = 0; e < entries; ++e) {
                ASSERT_EQ(values[e], stored[e]) << at << " entry " << e;
                const gfof::rgba colour = gfof::decode_colour(values[e]);
                const gfof::rgba shown{palette[4 * e], palette[4 * e + 1], palette[4 * e + 2], palette[4 * e + 3]};
                ASSERT_EQ(colour, shown) << at << " entry " << e;
            }
            // The indices are the texels, and through the palette the image.
            std::vector<gfof::rgba> greys(16);
            // An intensity texel becomes the high four bits of each channel: 1 shows as 16, and 15
            // as 240 rather than 255.
            for (unsigned v = 0; v < 16; ++v)
                greys[v] = gfof::rgba{uint8_t(v << 4), uint8_t(v << 4), uint8_t(v << 4), 255};
            for (size_t p = 0; p < pixels; ++p) {
                // Fatal on purpose: the index is used on the greys or the palette right after, and
                // one out of range would read past them.
                ASSERT_LT(indices[p], 1u << bits) << at << " pixel " << p;
                const unsigned char* expected =
                    intensity ? &greys[indices[p]].r : palette.data() + 4 * size_t(indices[p]);
                ASSERT_EQ(std::memcmp(rgba.data() + 4 * p, expected, 4), 0) << at << " pixel " << p;
            }

            unsigned char* png = nullptr;
            size_t png_size = 0;
            ASSERT_EQ(mirabon_encode_png(h.c, set, i, &png, &png_size), MIRABON_OK) << at;
            // The same pointer receives the next encoding, so this one has to be copied and freed
            // first.
            const bytes converted = take(png, png_size);
            ASSERT_EQ(mirabon_encode_indexed_png(h.c, set, i, &png, &png_size), MIRABON_OK)
                << at << ": " << mirabon_last_message(h.c);
            const bytes indexed = take(png, png_size);

            const indexed_png read = read_indexed(indexed);
            ASSERT_TRUE(read.ok) << at;
            EXPECT_EQ(read.color_type, PNG_COLOR_TYPE_PALETTE) << at;
            EXPECT_EQ(read.bit_depth, intensity ? 4 : int(bits)) << at;
            EXPECT_EQ(read.width, t.width) << at;
            EXPECT_EQ(read.height, t.height) << at;
            EXPECT_EQ(read.indices, indices) << at;
            // An indexed PNG cannot do without a palette, so for an intensity texture, which has
            // none, the file must carry the 16 greys.
            const size_t plte_entries = intensity ? 16 : entries;
            ASSERT_EQ(read.plte.size(), plte_entries) << at;
            // One past the last entry that is not opaque, which is the exact length the tRNS chunk
            // must have. If entries 0 and 5 are translucent it is 6; if all are opaque it is 0 and
            // the chunk must be absent.
            size_t last_translucent = 0;
            for (size_t e = 0; e < plte_entries; ++e) {
                const unsigned char* c = intensity ? &greys[e].r : palette.data() + 4 * e;
                EXPECT_EQ(read.plte[e].red, c[0]) << at << " entry " << e;
                EXPECT_EQ(read.plte[e].green, c[1]) << at << " entry " << e;
                EXPECT_EQ(read.plte[e].blue, c[2]) << at << " entry " << e;
                if (c[3] != 255)
                    last_translucent = e + 1;
                // Entries past the chunk are not compared here; a chunk that ends too early is
                // caught by the size check after the loop.
                if (e < read.trns.size()) {
                    EXPECT_EQ(read.trns[e], c[3]) << at << " entry " << e;
                }
            }
            EXPECT_EQ(read.has_trns, last_translucent != 0) << at;
            EXPECT_EQ(read.trns.size(), last_translucent) << at;
            const bytes decoded = decode_rgba(indexed);
            // Two failed decodings would both be empty and compare equal, so an empty one is ruled
            // out first.
            ASSERT_FALSE(decoded.empty()) << at;
            EXPECT_EQ(decoded, decode_rgba(converted)) << at;
            EXPECT_EQ(decoded, rgba) << at;
        }
    }
}

TEST(read_side, random_containers_of_both_versions_and_every_format_agree_in_every_read)
{
    // The seed is fixed, so container n is the same on every run and the number in a failure
    // message is enough to find it again.
    random_numbers r{20270101};
    for (int n = 0; n < 60; ++n) {
        check_container(random_container(r), "container " + std::to_string(n));
        // A fatal failure inside check_container only leaves that function; without this the loop
        // would go on to the next container.
        if (testing::Test::HasFatalFailure())
            return;
    }
}

// ---- Buffers and arguments the calls refuse.

gfof::container one_texture(uint32_t format, uint16_t width, uint16_t height)
{
    // One set with one change, at frame 0. Palette 0 has 256 random entries, palette 1 has 16
    // equal ones.
    gfof::container c;
    random_numbers r{7};
    c.palettes.push_back(random_palette(r, 256));
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(16, 0x8000)));
    // Taking the sum modulo 16 keeps every texel within four bits, so the same pattern suits the
    // 4-bit formats as well as the 8-bit one: x 9 and y 8 give 1.
    c.textures.push_back(gfof::make_texture(format, gfof::fill_grid(width, height, [](uint32_t x, uint32_t y) {
                                                return (x + y) % 16;
                                            })));
    // The 4-bit indexed format takes the palette of 16 entries, any other format the one of 256.
    c.sets.push_back(gfof::make_set({{0, uint16_t(format == gfof::format_indexed4 ? 1 : 0)}}, {{0, 0}}));
    return c;
}

TEST(read_side, buffers_too_small_and_missing_pointers_are_refused_with_nothing_handed_over)
{
    const bytes data = gfof::build(one_texture(gfof::format_indexed8, 10, 3));
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK);
    // The fill value shows afterwards that the refused call wrote none of the 30 indices, not even
    // the 29 that had room.
    bytes indices(30, 0xEE);
    EXPECT_EQ(mirabon_render_indices(h.c, 0, 0, indices.data(), 29), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "the image has 30 indices, not 29\n");
    EXPECT_EQ(indices, bytes(30, 0xEE));
    EXPECT_EQ(mirabon_render_indices(h.c, 0, 0, nullptr, 30), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_render_indices(h.c, 0, 1, indices.data(), 30), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_render_indices(h.c, 1, 0, indices.data(), 30), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_render_indices(nullptr, 0, 0, indices.data(), 30), MIRABON_ERROR_ARGUMENT);

    std::vector<uint16_t> values(256, 0xBEEF);
    // Not 0 beforehand, so the check below proves that the refusal itself clears the count.
    size_t entries = 7;
    EXPECT_EQ(mirabon_get_palette_values(h.c, 0, 0, values.data(), 255, &entries), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "the palette has 256 entries, not 255\n");
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(values, std::vector<uint16_t>(256, 0xBEEF));
    EXPECT_EQ(mirabon_get_palette_values(h.c, 0, 0, nullptr, 256, &entries), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_get_palette_values(h.c, 0, 0, values.data(), 256, nullptr), MIRABON_ERROR_ARGUMENT);

    // Any pointer that is not null will do: it is never followed, only expected to be null after
    // the refusal.
    unsigned char* png = reinterpret_cast<unsigned char*>(&entries);
    size_t png_size = 5;
    EXPECT_EQ(mirabon_encode_indexed_png(h.c, 0, 3, &png, &png_size), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(png, nullptr);
    EXPECT_EQ(png_size, 0u);
    EXPECT_EQ(mirabon_encode_indexed_png(h.c, 0, 0, nullptr, &png_size), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_encode_indexed_png(h.c, 0, 0, &png, nullptr), MIRABON_ERROR_ARGUMENT);
    mirabon_close(h.c);
    EXPECT_EQ(mirabon_encode_indexed_png(h.c, 0, 0, &png, &png_size), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "no container is open\n");
}

// An intensity texture has no palette: no entries, and nothing written.
TEST(read_side, an_intensity_texture_has_no_palette_values)
{
    const bytes data = gfof::build(one_texture(gfof::format_intensity4, 9, 9));
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK);
    size_t entries = 7;
    // No buffer and no room are accepted here, since there is no entry to write.
    EXPECT_EQ(mirabon_get_palette_values(h.c, 0, 0, nullptr, 0, &entries), MIRABON_OK);
    EXPECT_EQ(entries, 0u);
}

// A texture of width 0 fails as its RGBA encoding fails.
TEST(read_side, an_empty_texture_fails_as_its_rgba_image_does)
{
    const bytes data = gfof::build(one_texture(gfof::format_indexed8, 0, 4));
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK);
    unsigned char* png = nullptr;
    size_t size = 0;
    // The RGBA encoding sets the standard: whatever status and message it gives, the other two
    // calls must repeat.
    const mirabon_status rgba = mirabon_encode_png(h.c, 0, 0, &png, &size);
    // Copied into a string, because the calls that follow leave their own messages on the handle.
    const std::string rgba_message = mirabon_last_message(h.c);
    EXPECT_EQ(mirabon_encode_indexed_png(h.c, 0, 0, &png, &size), rgba);
    EXPECT_EQ(mirabon_last_message(h.c), rgba_message);
    EXPECT_EQ(png, nullptr);
    // A real buffer with room to spare, so that neither a null pointer nor a short size can be the
    // reason for the failure.
    unsigned char one = 0;
    EXPECT_EQ(mirabon_render_indices(h.c, 0, 0, &one, 1), rgba);
    EXPECT_EQ(mirabon_last_message(h.c), rgba_message);
}

}  // namespace
