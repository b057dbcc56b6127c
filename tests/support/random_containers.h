// Random containers of both versions and every texel format, made by the
// writer from a seed: palettes of random words (both forms, every alpha,
// now and then all opaque), textures of odd sizes past one tile and one
// band, each shown under two palettes its format takes.
#pragma once

#include <cstdint>
#include <vector>

#include "support/gfof_writer.h"

namespace random_containers {

// The same numbers on every platform, unlike the standard distributions.
struct random_numbers {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return unsigned(next() % n); }
};

// Random words: both forms, every alpha; now and then all opaque, so that
// a PNG without tRNS is tried too.
inline gfof::palette_record random_palette(random_numbers& r, size_t entries)
{
    const bool opaque = r.below(3) == 0;
    std::vector<uint16_t> e;
    for (size_t i = 0; i < entries; ++i)
        e.push_back(uint16_t(r.next() | (opaque ? 0x8000u : 0u)));
    return gfof::make_palette(e);
}

inline gfof::texture_record random_texture(random_numbers& r, uint32_t format)
{
    const unsigned top = gfof::bits_per_texel(format) == 8 ? 256 : 16;
    // Odd widths, widths past one tile and heights past one band.
    const bool large = r.below(8) == 0;
    const uint32_t width = 1 + r.below(large ? 300 : 25);
    const uint32_t height = 1 + r.below(large ? 70 : 12);
    unsigned value = r.below(top);
    return gfof::make_texture(format, gfof::fill_grid(width, height, [&](uint32_t, uint32_t) {
                                  if (r.below(10) < 5)
                                      value = r.below(top);
                                  return value;
                              }));
}

// Palettes 0 and 1 hold 256 entries, 2 and 3 (version 3) 16; each texture
// is shown under two palettes its format takes.
inline gfof::container random_container(random_numbers& r)
{
    gfof::container c;
    c.version = r.below(2) == 0 ? 2 : 3;
    for (int p = 0; p < (c.version == 3 ? 4 : 2); ++p)
        c.palettes.push_back(random_palette(r, p < 2 ? 256 : 16));
    const uint32_t formats[] = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    const unsigned textures = 2 + r.below(4);
    for (unsigned t = 0; t < textures; ++t) {
        const uint32_t format = c.version == 2 ? gfof::format_indexed8 : formats[r.below(3)];
        c.textures.push_back(random_texture(r, format));
        const uint16_t first = format == gfof::format_indexed4 ? 2 : 0;
        c.sets.push_back(gfof::make_set({{0, first}, {2, uint16_t(first + 1)}}, {{0, uint16_t(t)}}));
    }
    return c;
}

}  // namespace random_containers
