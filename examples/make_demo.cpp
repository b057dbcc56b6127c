// Generates the sample container examples/demo.gfo3 from procedural art, so
// the sample is reproducible from source: same code, same bytes.
//
// Usage: make_demo OUTPUT.gfo3
#include "support/gfof_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace gfof;

namespace {

// 256 opaque colours around a hue circle; `shift` rotates it, so a few
// shifted copies make a palette cycle.
palette_record rainbow_palette(unsigned shift)
{
    palette_record p;
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned h = (i + shift) % 256;
        // Triangle waves a third of the circle apart: integer maths only, so
        // the bytes do not depend on the host's maths library.
        auto channel = [&](unsigned phase) {
            const unsigned t = (h + phase) % 256;
            return uint8_t(t < 128 ? 255 - 2 * t : 2 * t - 256);
        };
        p.entries.push_back(colour_555(channel(0), channel(85), channel(171)));
    }
    return p;
}

// A warm ramp in the 3-bit alpha form: transparent at index 0, growing more
// opaque along the ramp, with a few fully opaque 5-5-5 highlights mixed in.
palette_record glass_palette()
{
    palette_record p;
    for (unsigned i = 0; i < 256; ++i) {
        if (i % 64 == 63)
            p.entries.push_back(colour_555(255, 255, 255));
        else
            p.entries.push_back(colour_4443(uint8_t(i), uint8_t(i / 2), uint8_t(255 - i), uint8_t(i)));
    }
    return p;
}

// 16 entries for the glyphs: 0 clear, 1 a half-transparent shadow, then a
// gradient of opaque inks and a few translucent tints.
palette_record glyph_palette(bool night)
{
    palette_record p;
    p.entries.push_back(colour_4443(0, 0, 0, 0));
    p.entries.push_back(colour_4443(0, 0, 0, 128));
    for (unsigned i = 2; i < 12; ++i) {
        const uint8_t v = uint8_t(80 + i * 15);
        p.entries.push_back(night ? colour_555(v / 3, v / 2, v) : colour_555(v, v / 2, v / 4));
    }
    p.entries.push_back(colour_4443(255, 255, 0, 96));
    p.entries.push_back(colour_4443(0, 255, 255, 160));
    p.entries.push_back(colour_4443(255, 0, 255, 224));
    p.entries.push_back(colour_555(255, 255, 255));
    return p;
}

// Concentric rings around the centre, 8-bit indices.
texel_grid rings(uint32_t size)
{
    return fill_grid(size, size, [&](uint32_t x, uint32_t y) {
        // Square root is exactly rounded everywhere, so this stays reproducible.
        const double dx = double(x) - size / 2.0 + 0.5, dy = double(y) - size / 2.0 + 0.5;
        return unsigned(std::sqrt(dx * dx + dy * dy) * 8.0) % 256;
    });
}

// Diagonal gradient with a soft wave, 8-bit; the size is off the tile grid.
texel_grid wave_gradient(uint32_t w, uint32_t h)
{
    return fill_grid(w, h, [&](uint32_t x, uint32_t y) {
        const unsigned wave = x % 24 < 12 ? x % 12 : 12 - x % 12;  // a zigzag ripple
        return std::min(255u, (x + 2 * y + wave) * 255 / (w + 2 * h));
    });
}

// Checker with an intensity ramp inside every square, 4-bit grey.
texel_grid checker(uint32_t w, uint32_t h, uint32_t square, unsigned phase)
{
    return fill_grid(w, h, [&](uint32_t x, uint32_t y) {
        const bool dark = ((x / square) + (y / square) + phase) % 2 == 0;
        const unsigned ramp = (x % square + y % square) * 7 / (2 * square);
        return dark ? ramp : 15 - ramp;
    });
}

// 5 x 7 letter shapes, drawn 3x with a one-texel drop shadow.
const char* const letters[][7] = {
    {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"},
    {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "},
    {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"},
    {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"},
};

texel_grid glyph(unsigned letter, uint32_t w, uint32_t h)
{
    auto ink = [&](int x, int y) {
        const int gx = (x - 2) / 3, gy = (y - 2) / 3;
        if (x < 2 || y < 2 || gx >= 5 || gy >= 7)
            return false;
        return letters[letter][gy][gx] == '#';
    };
    return fill_grid(w, h, [&](uint32_t x, uint32_t y) -> unsigned {
        if (ink(int(x), int(y)))
            return 2 + (y * 10) / h;  // top-to-bottom ink gradient
        if (ink(int(x) - 1, int(y) - 1))
            return 1;  // shadow
        if ((x + y + letter) % 9 == 0)
            return 12 + letter % 3;  // translucent sparkles in the background
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.gfo3\n", argv[0]);
        return 1;
    }

    container c;
    c.version = 3;

    // Palettes 0-3: the rainbow in four rotations; 4: glass; 5-6: glyph inks.
    for (unsigned shift : {0u, 64u, 128u, 192u})
        c.palettes.push_back(rainbow_palette(shift));
    c.palettes.push_back(glass_palette());
    c.palettes.push_back(glyph_palette(false));
    c.palettes.push_back(glyph_palette(true));

    // Texture 0: rings; 1: wave gradient (100 x 50, off the tile grid);
    // 2-5: glyph flip-book (20 x 28, off the tile grid); 6-7: grey checkers.
    c.textures.push_back(make_texture(format_indexed8, rings(64)));
    c.textures.push_back(make_texture(format_indexed8, wave_gradient(100, 50)));
    for (unsigned letter = 0; letter < 4; ++letter)
        c.textures.push_back(make_texture(format_indexed4, glyph(letter, 20, 28)));
    c.textures.push_back(make_texture(format_intensity4, checker(48, 36, 12, 0)));
    c.textures.push_back(make_texture(format_intensity4, checker(48, 36, 12, 1)));

    // Set 0: palette cycling over the rings.
    c.sets.push_back(make_set({{0, 0}, {4, 1}, {8, 2}, {12, 3}, {16, 0}}, {{0, 0}}));
    // Set 1: a flip-book of glyphs, switching to the night inks half-way.
    c.sets.push_back(make_set({{0, 5}, {12, 6}}, {{0, 2}, {6, 3}, {12, 4}, {18, 5}}));
    // Set 2: the gradient through glass, then the checkers blinking (grey
    // textures take no palette).
    c.sets.push_back(make_set({{0, 4}}, {{0, 1}, {10, 6}, {14, 7}, {18, 6}}));

    const bytes data = build(c);
    if (!write_file(argv[1], data)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("wrote %s (%zu bytes)\n", argv[1], data.size());
    return 0;
}
