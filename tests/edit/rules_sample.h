// One small container for the matching rules, shared by the library's
// tests and pack's: texture 0, 4x2, shown by set 0 at frame 0 under
// palette 0 and at frame 1 under palette 1. The two palettes agree but
// where a rule needs them apart.
//
//   entry  palette 0           palette 1
//   0      (200, 8, 8)         the same
//   1      green (0, 248, 0)   the same
//   2      (16, 32, 48, 0)     the same
//   3      (64, 80, 96, 0)     (96, 96, 96, 0)
//   4      blue (0, 0, 248)    the same
//   5      blue, as 4          yellow (248, 248, 0)
//   6      (128, 64, 32, 96)   the same
//   7      (240, 0, 0)         the same
//   8      (32, 96, 160, 160)  the same
//   9      (248, 0, 0)         the same
//   10     (0, 0, 200)         grey (88, 88, 88)
//   11     green, as 1         grey, as 10
//   255    (8, 248, 8)         the same
//   others distinct opaque colours, blue 128
//
// Texels, row by row: 1 3 0 4 / 9 6 8 2.
#pragma once


#include <algorithm>
#include <string>
#include <vector>

#include "support/gfof_writer.h"
#include "support/png_builder.h"

namespace rules_sample {

using gfof::bytes;

inline std::vector<uint16_t> palette(int which)
{
    std::vector<uint16_t> e(256);
    for (unsigned i = 12; i < 255; ++i)
        e[i] = gfof::colour_555(uint8_t(8 * (i % 31)), uint8_t(8 * (i / 31)), 128);
    e[0] = gfof::colour_555(200, 8, 8);
    e[1] = gfof::colour_555(0, 248, 0);
    e[2] = gfof::colour_4443(16, 32, 48, 0);
    e[3] = which == 0 ? gfof::colour_4443(64, 80, 96, 0) : gfof::colour_4443(96, 96, 96, 0);
    e[4] = gfof::colour_555(0, 0, 248);
    e[5] = which == 0 ? e[4] : gfof::colour_555(248, 248, 0);
    e[6] = gfof::colour_4443(128, 64, 32, 96);
    e[7] = gfof::colour_555(240, 0, 0);
    e[8] = gfof::colour_4443(32, 96, 160, 160);
    e[9] = gfof::colour_555(248, 0, 0);
    e[10] = which == 0 ? gfof::colour_555(0, 0, 200) : gfof::colour_555(88, 88, 88);
    e[11] = which == 0 ? e[1] : e[10];
    e[255] = gfof::colour_555(8, 248, 8);
    return e;
}

inline gfof::texel_grid texels()
{
    gfof::texel_grid g{4, 2, {1, 3, 0, 4, 9, 6, 8, 2}};
    return g;
}

inline gfof::container container(const gfof::texel_grid& g = texels())
{
    gfof::container c;
    c.version = 3;
    c.palettes.push_back(gfof::make_palette(palette(0)));
    c.palettes.push_back(gfof::make_palette(palette(1)));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, g));
    c.sets.push_back(gfof::make_set({{0, 0}, {1, 1}}, {{0, 0}}));
    return c;
}

// What frame `frame` shows for these texels.
inline bytes shown(const gfof::texel_grid& g, int frame)
{
    return gfof::expected_rgba(g, gfof::format_indexed8, palette(frame));
}

inline bytes colour(uint16_t word)
{
    const gfof::rgba c = gfof::decode_colour(word);
    return {c.r, c.g, c.b, c.a};
}

inline void set_pixel(bytes& rgba, size_t pixel, const bytes& c)
{
    std::copy(c.begin(), c.end(), rgba.begin() + long(4 * pixel));
}

// An indexed PNG over palette `frame` entry for entry, with tRNS, as the
// library writes one; `alpha` replaces the alpha of each entry when given
// (an editor's thresholds).
inline png_builder::indexed_png over_palette(const gfof::texel_grid& g, int frame)
{
    png_builder::indexed_png png;
    png.width = g.width;
    png.height = g.height;
    png.indices = g.texels;
    for (uint16_t w : palette(frame)) {
        const gfof::rgba c = gfof::decode_colour(w);
        png.palette.push_back({c.r, c.g, c.b, c.a});
    }
    return png;
}

// The RGBA pixels as an editor's indexed re-save: a palette of the colours
// used, in the order met, so entry for entry it is no palette of the
// container's.
inline png_builder::indexed_png resaved(const bytes& rgba, uint32_t width, uint32_t height)
{
    png_builder::indexed_png png;
    png.width = width;
    png.height = height;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const png_builder::colour c{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
        size_t e = 0;
        while (e < png.palette.size() && !(png.palette[e].r == c.r && png.palette[e].g == c.g &&
                                           png.palette[e].b == c.b && png.palette[e].a == c.a))
            ++e;
        if (e == png.palette.size())
            png.palette.push_back(c);
        png.indices.push_back(uint8_t(e));
    }
    return png;
}

// GIMP's indexed export of frame `frame`'s image: the palette's RGB entry
// for entry, one fully transparent entry (entry 2) for every pixel whose
// alpha is below 128, and every other alpha made 255.
inline png_builder::indexed_png thresholded(const gfof::texel_grid& g, int frame)
{
    png_builder::indexed_png png = over_palette(g, frame);
    for (size_t i = 0; i < png.indices.size(); ++i)
        if (png.palette[png.indices[i]].a < 128)
            png.indices[i] = 2;
    for (size_t e = 0; e < png.palette.size(); ++e)
        png.palette[e].a = e == 2 ? 0 : 255;
    return png;
}

}  // namespace rules_sample
