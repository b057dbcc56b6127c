#include "image/untile.h"

#include <cstring>

// A palette entry is the big-endian word w = b0 * 256 + b1; bit 15 picks the form:
//
//   form             bit 15  R            G           B            A
//   opaque 5-5-5     1       bits 14-10   bits 9-5    bits 4-0     255
//   alpha 3-4-4-4    0       bits 3-0     bits 7-4    bits 11-8    bits 14-12
//
// Components widen by shifting alone: 5-bit 31 is 248, 4-bit 15 is 240,
// 3-bit 7 is 224.
namespace {

constexpr unsigned char opaque_form = 0x80;  // bit 15, in b0

void decode_colour(unsigned char b0, unsigned char b1, unsigned char* rgba)
{
    if (b0 & opaque_form) {
        rgba[0] = (unsigned char)((b0 & 0x7C) << 1);
        rgba[1] = (unsigned char)(((b0 & 0x03) << 6) | ((b1 & 0xE0) >> 2));
        rgba[2] = (unsigned char)((b1 & 0x1F) << 3);
        rgba[3] = 255;
    } else {
        rgba[0] = (unsigned char)((b1 & 0x0F) << 4);
        rgba[1] = (unsigned char)(b1 & 0xF0);
        rgba[2] = (unsigned char)((b0 & 0x0F) << 4);
        rgba[3] = (unsigned char)((b0 & 0x70) << 1);
    }
}

}  // namespace

void decode_palette(const unsigned char* palette_entries, unsigned bits_per_texel, palette_table& table)
{
    const unsigned count = 1u << bits_per_texel;
    for (unsigned i = 0; i < count; ++i)
        decode_colour(palette_entries[2 * i], palette_entries[2 * i + 1], table.rgba[i]);
}

void texel_colours(texel_format format, const unsigned char* palette_entries, palette_table& table)
{
    if (format.indexed) {
        decode_palette(palette_entries, format.bits_per_texel, table);
        return;
    }
    for (unsigned v = 0; v < 16; ++v) {
        const auto g = (unsigned char)(v << 4);
        table.rgba[v][0] = g;
        table.rgba[v][1] = g;
        table.rgba[v][2] = g;
        table.rgba[v][3] = 255;
    }
}

// Tiles are 8 texels wide and bh = 32 / bpp rows high (32 bytes each), stored
// row by row over the padded image; inside a tile, rows of 8 texels. The texel
// at (x0 + tx, y0 + ty) of the tile at (x0, y0) has index
// y0 * W' + x0 * bh + ty * 8 + tx, and 4-bit texels put even tx in the high
// nibble. So one band's tiles follow each other in the order walked here, and
// its texel bytes are read once, front to back.
void untile_band(const unsigned char* texels, uint32_t padded_width, unsigned bits_per_texel,
                 const palette_table& colours, unsigned char* pixels)
{
    const uint32_t bh = tile_height(bits_per_texel);
    const size_t row_bytes = size_t(padded_width) * 4;
    const unsigned char* texel = texels;
    for (uint32_t x0 = 0; x0 < padded_width; x0 += 8) {
        for (uint32_t ty = 0; ty < bh; ++ty) {
            unsigned char* pixel = pixels + ty * row_bytes + size_t(x0) * 4;
            if (bits_per_texel == 8) {
                for (unsigned tx = 0; tx < 8; ++tx)
                    std::memcpy(pixel + 4 * tx, colours.rgba[texel[tx]], 4);
                texel += 8;
            } else {
                for (unsigned tx = 0; tx < 8; tx += 2) {
                    std::memcpy(pixel + 4 * tx, colours.rgba[texel[tx / 2] >> 4], 4);
                    std::memcpy(pixel + 4 * tx + 4, colours.rgba[texel[tx / 2] & 0x0F], 4);
                }
                texel += 4;
            }
        }
    }
}

namespace {

void take_from_buffer(void* context, unsigned char* texels, size_t count)
{
    auto& at = *static_cast<const unsigned char**>(context);
    std::memcpy(texels, at, count);
    at += count;
}

}  // namespace

texel_source texel_source_over(const unsigned char*& at)
{
    return texel_source{&at, take_from_buffer};
}

texel_place place_of_texel(uint32_t x, uint32_t y, uint32_t padded_width, unsigned bits_per_texel)
{
    const uint32_t bh = tile_height(bits_per_texel);
    const uint64_t index = uint64_t(y - y % bh) * padded_width + uint64_t(x - x % 8) * bh + (y % bh) * 8 + x % 8;
    return texel_place{index * bits_per_texel / 8, bits_per_texel == 4 && x % 2 == 0};
}
