#include "image/untile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/gfof_writer.h"
#include "texture/texture_record.h"

namespace {

using rgba = std::array<unsigned, 4>;

struct colour_case {
    uint16_t word;
    rgba expected;
};

// gtest's failure lines name the case by these words.
void PrintTo(const colour_case& c, std::ostream* os)
{
    char word[8];
    std::snprintf(word, sizeof word, "%04X", unsigned(c.word));
    *os << "word " << word;
}

class palette_colours : public testing::TestWithParam<colour_case> {};

TEST_P(palette_colours, decode_by_the_top_bit_form)
{
    const colour_case& c = GetParam();
    // A 16-entry palette with the word under test at entry 5.
    unsigned char entries[32] = {};
    entries[10] = (unsigned char)(c.word >> 8);
    entries[11] = (unsigned char)(c.word & 0xFF);
    palette_table table{};
    decode_palette(entries, 4, table);
    const rgba got{table.rgba[5][0], table.rgba[5][1], table.rgba[5][2], table.rgba[5][3]};
    EXPECT_EQ(got, c.expected) << std::hex << c.word;
}

INSTANTIATE_TEST_SUITE_P(
    table, palette_colours,
    testing::Values(colour_case{0xFFFF, {248, 248, 248, 255}}, colour_case{0x7FFF, {240, 240, 240, 224}},
                    colour_case{0x0000, {0, 0, 0, 0}}, colour_case{0x0F00, {0, 0, 240, 0}},
                    colour_case{0x000F, {240, 0, 0, 0}}, colour_case{0xFC00, {248, 0, 0, 255}},
                    colour_case{0x83E0, {0, 248, 0, 255}}, colour_case{0x00F0, {0, 240, 0, 0}},
                    colour_case{0x7000, {0, 0, 0, 224}}, colour_case{0x3A5C, {192, 80, 160, 96}},
                    colour_case{0xA94E, {80, 80, 112, 255}}, colour_case{0x8000, {0, 0, 0, 255}}),
    [](const testing::TestParamInfo<colour_case>& info) {
        char name[16];
        std::snprintf(name, sizeof name, "word_%04X", unsigned(info.param.word));
        return std::string(name);
    });

TEST(decode_palette, eight_bit_palette_converts_all_256_entries_in_order)
{
    // Exactly 512 bytes; entry i alternates between the two forms.
    std::vector<uint16_t> words(256);
    std::vector<unsigned char> entries;
    for (unsigned i = 0; i < 256; ++i) {
        words[i] = uint16_t(i % 2 == 0 ? 0x8000 | (i * 129) : (i * 0x3B) & 0x7FFF);
        entries.push_back((unsigned char)(words[i] >> 8));
        entries.push_back((unsigned char)(words[i] & 0xFF));
    }
    auto exact = std::make_unique<unsigned char[]>(entries.size());
    std::copy(entries.begin(), entries.end(), exact.get());
    palette_table table{};
    decode_palette(exact.get(), 8, table);
    for (unsigned i = 0; i < 256; ++i) {
        const gfof::rgba want = gfof::decode_colour(words[i]);
        EXPECT_EQ((rgba{table.rgba[i][0], table.rgba[i][1], table.rgba[i][2], table.rgba[i][3]}),
                  (rgba{want.r, want.g, want.b, want.a}))
            << "entry " << i << " word " << std::hex << words[i];
    }
}

TEST(decode_palette, four_bit_palette_touches_only_sixteen_entries)
{
    std::vector<unsigned char> entries(32, 0xFF);  // exactly 16 entries: ASan sees any further read
    palette_table table;
    for (auto& entry : table.rgba)
        entry[0] = entry[1] = entry[2] = entry[3] = 7;
    decode_palette(entries.data(), 4, table);
    EXPECT_EQ(table.rgba[15][0], 248);
    EXPECT_EQ(table.rgba[16][0], 7);
    EXPECT_EQ(table.rgba[255][3], 7);
}

struct untiled {
    std::vector<unsigned char> pixels;
    uint32_t padded_width;
    uint32_t padded_height;
    rgba at(uint32_t x, uint32_t y) const
    {
        const unsigned char* p = &pixels[(size_t(y) * padded_width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Untiles from a buffer of exactly the bytes the layout needs.
untiled run_untile(const std::vector<unsigned char>& texels, unsigned width, unsigned height,
                   unsigned bpp, bool indexed, const palette_table& table)
{
    untiled out{{}, padded_width(width), padded_height(height, bpp)};
    out.pixels.assign(size_t(out.padded_width) * out.padded_height * 4, 0xAB);
    // Exactly sized on the heap, zero bytes included, so ASan sees any read past the end.
    auto exact = std::make_unique<unsigned char[]>(texels.size());
    std::copy(texels.begin(), texels.end(), exact.get());
    palette_table colours = table;
    if (!indexed)
        texel_colours(texel_format{bpp, false}, nullptr, colours);
    // Band by band, as the encoder does: each reads the next W' * 4 bytes.
    const uint32_t bh = tile_height(bpp);
    for (uint32_t y0 = 0; y0 < height; y0 += bh)
        untile_band(exact.get() + size_t(y0 / bh) * band_texel_bytes(width), out.padded_width, bpp, colours,
                    out.pixels.data() + size_t(y0) * out.padded_width * 4);
    return out;
}

// Entry i is (i, 255 - i, 0, 255), so a pixel names the texel it came from.
palette_table identity_table()
{
    palette_table table{};
    for (unsigned i = 0; i < 256; ++i) {
        table.rgba[i][0] = (unsigned char)i;
        table.rgba[i][1] = (unsigned char)(255 - i);
        table.rgba[i][3] = 255;
    }
    return table;
}

TEST(untile_band, eight_bit_tiles_sit_side_by_side)
{
    // 16 x 4: two tiles of 8 x 4; byte k holds texel value k.
    std::vector<unsigned char> texels(64);
    for (unsigned k = 0; k < 64; ++k)
        texels[k] = (unsigned char)k;
    const untiled out = run_untile(texels, 16, 4, 8, true, identity_table());
    ASSERT_EQ(out.padded_width, 16u);
    ASSERT_EQ(out.padded_height, 4u);
    EXPECT_EQ(out.at(0, 0)[0], 0u);
    EXPECT_EQ(out.at(0, 1)[0], 8u);
    EXPECT_EQ(out.at(8, 0)[0], 32u);
    EXPECT_EQ(out.at(15, 3)[0], 63u);
    EXPECT_EQ(out.at(7, 3)[0], 31u);
}

TEST(untile_band, even_columns_take_the_high_nibble)
{
    const std::vector<unsigned char> texels(32, 0xF0);
    const untiled out = run_untile(texels, 8, 8, 4, false, palette_table{});
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(out.at(x, y), (x % 2 == 0 ? rgba{240, 240, 240, 255} : rgba{0, 0, 0, 255}))
                << x << "," << y;
}

TEST(untile_band, padded_four_bit_texture_reads_exactly_its_tiles)
{
    // 10 x 3 at 4 bits: W' = 16, H' = 8, two tiles of 32 bytes.
    std::vector<unsigned char> texels(64);
    for (unsigned k = 0; k < 64; ++k)
        texels[k] = (unsigned char)(((2 * k) & 0x0F) << 4 | ((2 * k + 1) & 0x0F));
    const untiled out = run_untile(texels, 10, 3, 4, true, identity_table());
    ASSERT_EQ(out.padded_width, 16u);
    ASSERT_EQ(out.padded_height, 8u);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // index y0*W' + x0*bh + ty*8 + tx with y0 = 0, bh = 8
            const unsigned index = (x / 8) * 8 * 8 + y * 8 + x % 8;
            EXPECT_EQ(out.at(x, y)[0], index & 0x0F) << x << "," << y;
            EXPECT_EQ(out.at(x, y)[3], 255u);
        }
}

TEST(untile_band, fills_every_row_of_the_last_tile_row)
{
    // 8-bit 20 x 10: raster 24 x 12, three tile rows; the padding rows are written too.
    std::vector<unsigned char> texels(24 * 12, 3);
    const untiled out = run_untile(texels, 20, 10, 8, true, identity_table());
    ASSERT_EQ(out.padded_height, 12u);
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 24; ++x)
            ASSERT_EQ(out.at(x, y), (rgba{3, 252, 0, 255})) << x << "," << y;
}

struct layout_case {
    uint32_t width;
    uint32_t height;
    unsigned bpp;
};

void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.width << "x" << c.height << " at " << c.bpp << " bpp";
}

class tile_layout : public testing::TestWithParam<layout_case> {};

// Tiles made by the container writer come back as the grid they were made from,
// padding included: tile rows top to bottom, tiles left to right.
TEST_P(tile_layout, undoes_the_writers_tiles)
{
    const layout_case& c = GetParam();
    const unsigned levels = c.bpp == 8 ? 256 : 16;
    const uint32_t wp = padded_width(c.width);
    const uint32_t hp = padded_height(c.height, c.bpp);
    // The grid covers the padded size, so every pixel of the raster is known.
    const gfof::texel_grid grid = gfof::fill_grid(
        wp, hp, [&](uint32_t x, uint32_t y) { return (x * 7 + y * 13 + x / 8 * 5) % levels; });
    const gfof::bytes tiled = gfof::tile_texels(grid, c.bpp);
    ASSERT_EQ(tiled.size(), texel_bytes_needed(c.width, c.height, c.bpp));

    // Only the real size goes in; the tiles are those of the padded grid.
    const untiled out = run_untile(std::vector<unsigned char>(tiled.begin(), tiled.end()), c.width,
                                   c.height, c.bpp, true, identity_table());
    ASSERT_EQ(out.padded_width, wp);
    ASSERT_EQ(out.padded_height, hp);
    for (uint32_t y = 0; y < hp; ++y)
        for (uint32_t x = 0; x < wp; ++x)
            ASSERT_EQ(out.at(x, y)[0], grid.texels[size_t(y) * wp + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    sizes, tile_layout,
    testing::Values(layout_case{16, 8, 8}, layout_case{20, 10, 8}, layout_case{8, 13, 8}, layout_case{1, 1, 8},
                    layout_case{24, 24, 4}, layout_case{13, 9, 4}, layout_case{1, 17, 4}, layout_case{33, 1, 4}),
    [](const testing::TestParamInfo<layout_case>& info) {
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_" +
               std::to_string(info.param.bpp) + "bpp";
    });

TEST(untile_band, intensity_ignores_the_palette_table)
{
    // Texel v is grey v << 4 whatever the table holds.
    std::vector<unsigned char> texels(32);
    for (unsigned k = 0; k < 32; ++k)
        texels[k] = (unsigned char)((k % 16) << 4 | (15 - k % 16));
    const untiled out = run_untile(texels, 8, 8, 4, false, identity_table());
    for (unsigned k = 0; k < 32; ++k) {
        const uint32_t x = 2 * (k % 4), y = k / 4;
        const unsigned high = (k % 16) << 4, low = (15 - k % 16) << 4;
        EXPECT_EQ(out.at(x, y), (rgba{high, high, high, 255})) << x << "," << y;
        EXPECT_EQ(out.at(x + 1, y), (rgba{low, low, low, 255})) << x + 1 << "," << y;
    }
}

TEST(tile_geometry, largest_sizes_do_not_wrap)
{
    // 65535 pads to 65536 either way; 65536 * 65536 texels of 8 bits is 2^32
    // bytes, past what 32 bits hold.
    EXPECT_EQ(padded_width(65535), 65536u);
    EXPECT_EQ(padded_height(65535, 4), 65536u);
    EXPECT_EQ(padded_height(65535, 8), 65536u);
    EXPECT_EQ(texel_bytes_needed(65535, 65535, 4), uint64_t(1) << 31);
    EXPECT_EQ(texel_bytes_needed(65535, 65535, 8), uint64_t(1) << 32);
    EXPECT_EQ(texel_bytes_needed(65535, 1, 8), uint64_t(65536) * 4);
    EXPECT_EQ(texel_bytes_needed(1, 65535, 4), uint64_t(8) * 65536 / 2);
    EXPECT_EQ(band_texel_bytes(65535), uint64_t(65536) * 4);
    EXPECT_EQ(band_pixel_bytes(65535, 4), uint64_t(65536) * 8 * 4);
    EXPECT_EQ(band_pixel_bytes(65535, 8), uint64_t(65536) * 4 * 4);
    EXPECT_EQ(band_pixel_bytes(20, 8), 24u * 4u * 4u);
    EXPECT_EQ(band_pixel_bytes(0, 4), 0u);
}

TEST(tile_geometry, sizes_round_up_to_whole_tiles)
{
    EXPECT_EQ(padded_width(0), 0u);
    EXPECT_EQ(padded_width(1), 8u);
    EXPECT_EQ(padded_width(8), 8u);
    EXPECT_EQ(padded_width(9), 16u);
    EXPECT_EQ(padded_height(3, 4), 8u);
    EXPECT_EQ(padded_height(3, 8), 4u);
    EXPECT_EQ(padded_height(5, 8), 8u);
    EXPECT_EQ(texel_bytes_needed(10, 3, 4), 64u);
    EXPECT_EQ(texel_bytes_needed(20, 10, 8), 24u * 12u);
    EXPECT_EQ(texel_bytes_needed(0, 10, 8), 0u);
}

TEST(untile_band, zero_size_reads_and_writes_nothing)
{
    const untiled wide = run_untile({}, 0, 5, 8, true, identity_table());
    EXPECT_EQ(wide.pixels.size(), 0u);
    const untiled flat = run_untile({}, 9, 0, 4, false, palette_table{});
    EXPECT_EQ(flat.pixels.size(), 0u);
}

}  // namespace
