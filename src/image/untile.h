// Tile layout and 16-bit palette colours, turned into RGBA pixels one band
// of tiles at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"

// Colours as R, G, B, A; only the first 2^bpp entries are filled.
struct palette_table {
    unsigned char rgba[256][4];
};

// Tiles are 8 texels wide and hold 32 bytes; a band is one row of tiles
// across the padded width W'.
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

// Texel bytes of one band: W' * bh * bpp / 8, which is W' * 4 for either width.
inline uint64_t band_texel_bytes(unsigned width)
{
    return uint64_t(padded_width(width)) * 4;
}
// Pixel bytes of one band, W' x bh pixels: at most 65536 * 8 * 4 = 2 MiB.
inline uint64_t band_pixel_bytes(unsigned width, unsigned bits_per_texel)
{
    return uint64_t(padded_width(width)) * tile_height(bits_per_texel) * 4;
}

void decode_palette(const unsigned char* palette_entries, unsigned bits_per_texel, palette_table& table);

// What each texel value stands for: the decoded palette, or for intensity
// textures the grey v << 4 (the palette entries are then not read).
void texel_colours(texel_format format, const unsigned char* palette_entries, palette_table& table);

// Untiles one band: W' * 4 texel bytes, read front to back, into W' x bh
// pixels; row r of the band starts at byte r * W' * 4.
void untile_band(const unsigned char* texels, uint32_t padded_width, unsigned bits_per_texel,
                 const palette_table& colours, unsigned char* pixels);

// Where the expanded texels come from, one band at a time, front to back.
// Their code is the decoding side's business (texture/rle.h gives a source
// over the stored texels); this side only untiles what it is given.
struct texel_source {
    void* context;
    void (*take)(void* context, unsigned char* texels, size_t count);
};

// A source over texels already expanded whole; `at` moves on as they are
// taken.
texel_source texel_source_over(const unsigned char*& at);

// Where the texel of pixel (x, y) lies in the expanded texels: its byte, and
// for 4-bit texels whether it is the high nibble.
struct texel_place {
    uint64_t byte;
    bool high_nibble;
};
texel_place place_of_texel(uint32_t x, uint32_t y, uint32_t padded_width, unsigned bits_per_texel);
