// The containers of the tree and watch tests: one 8-bit texture of 16 x 8
// whose palette has distinct colours, and an edit the converter reads back.
#pragma once

#include <cstdint>
#include <vector>

#include "support/gfof_writer.h"

namespace kit {

// Shown from frame 0; `seed` makes containers of the same shape that differ.
inline gfof::container one_texture(uint32_t seed = 0)
{
    gfof::container c;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 0, 224));
    c.palettes.push_back(gfof::make_palette(entries));
    c.textures.push_back(gfof::make_texture(
        gfof::format_indexed8, gfof::fill_grid(16, 8, [seed](uint32_t x, uint32_t y) { return (x + 16 * y + seed) & 255; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    return c;
}

// The pixels of the texture's texels reversed (and shifted): every pixel a
// colour of its palette.
inline gfof::bytes edited_pixels(const gfof::container& c, uint32_t shift = 0)
{
    const gfof::texel_grid edited =
        gfof::fill_grid(16, 8, [shift](uint32_t x, uint32_t y) { return (255 - x - 16 * y + shift) & 255; });
    return gfof::expected_rgba(edited, gfof::format_indexed8, c.palettes[0].entries);
}

}  // namespace kit
