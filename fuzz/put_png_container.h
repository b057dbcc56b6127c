// The container put_png_fuzzer puts its PNGs into, and make_seeds writes
// its seeds from: two sets, an 8-bit texture of odd width under palette 0
// and a 4-bit one under palette 1, whose entries repeat colours, hold fully
// transparent and partly transparent ones and both 16-bit forms. `moved`
// gives each texture one texel on another entry of the same colour (8-bit
// (0, 0) entry 1 for 0, 4-bit (4, 0) entry 7 for 4): an image of it is one
// that moved that texel.
#pragma once

#include <cstdint>
#include <vector>

#include "support/gfof_writer.h"

namespace put_png_container {

inline gfof::bytes build(bool moved = false)
{
    gfof::container c;
    c.version = 3;
    std::vector<uint16_t> wide;
    for (int i = 0; i < 256; ++i)
        wide.push_back(i % 3 == 0 ? gfof::colour_4443(uint8_t(i * 16), uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 32))
                                  : gfof::colour_555(uint8_t(i), uint8_t(i * 7), uint8_t(i * 3)));
    wide[1] = wide[0];
    wide[2] = gfof::colour_4443(16, 32, 48, 0);
    wide[5] = gfof::colour_4443(64, 80, 96, 0);
    std::vector<uint16_t> narrow(wide.begin() + 100, wide.begin() + 116);
    narrow[3] = gfof::colour_4443(0, 0, 0, 0);
    narrow[4] = narrow[7];
    c.palettes.push_back(gfof::make_palette(wide));
    c.palettes.push_back(gfof::make_palette(narrow));
    gfof::texel_grid wide_texels = gfof::fill_grid(7, 5, [](uint32_t x, uint32_t y) { return (x * 37 + y * 11) & 0xFF; });
    gfof::texel_grid narrow_texels = gfof::fill_grid(6, 4, [](uint32_t x, uint32_t y) { return (x * 5 + y * 3) & 0x0F; });
    if (moved) {
        wide_texels.texels[0] = 1;
        narrow_texels.texels[4] = 7;
    }
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, wide_texels));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed4, narrow_texels));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    c.sets.push_back(gfof::make_set({{0, 1}}, {{0, 1}}));
    return gfof::build(c);
}

}  // namespace put_png_container
