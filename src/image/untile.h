// Tile layout and 16-bit palette colours, turned into an RGBA raster.
#pragma once

#include <cstdint>

// Palette colours as R, G, B, A; only the first 2^bpp entries are filled.
struct palette_table {
    unsigned char rgba[256][4];
};

// Padded W' x H' pixels of 4 bytes (R, G, B, A); row r starts at r * W' * 4.
struct rgba_raster {
    unsigned char* pixels;
    uint32_t padded_width;
    uint32_t padded_height;
};

// Tiles are 8 texels wide and hold 32 bytes.
inline uint32_t tile_height(unsigned bits_per_texel)
{
    return 32 / bits_per_texel;
}
inline uint32_t padded_width(unsigned width)
{
    return (width + 7u) / 8u * 8u;
}
inline uint32_t padded_height(unsigned height, unsigned bits_per_texel)
{
    const uint32_t bh = tile_height(bits_per_texel);
    return (height + bh - 1) / bh * bh;
}

// Bytes of the padded raster; at most 65536 x 65536 x 4 = 2^34, so 64 bits.
inline uint64_t raster_bytes(unsigned width, unsigned height, unsigned bits_per_texel)
{
    return uint64_t(padded_width(width)) * padded_height(height, bits_per_texel) * 4;
}

void decode_palette(const unsigned char* palette_entries, unsigned bits_per_texel, palette_table& table);

// Fills every pixel of the padded raster; reads W' * H' * bpp / 8 texel bytes.
void untile_texels(const unsigned char* texels, unsigned width, unsigned height,
                   unsigned bits_per_texel, bool indexed, const palette_table& table,
                   rgba_raster& raster);
