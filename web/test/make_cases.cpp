// Writes the viewer tests' containers into DIR, all made by the test writer:
//   cases.gfo2, cases.gfo3  every texel format each version has, at sizes
//                           from 1 x 1 to 2048 x 2048, with palette changes
//   damaged.gfo3            two good sets, then one whose texels are malformed
//   damaged-early.gfo3      a good set, a damaged one, then another good one
//   big.gfo3                a container of about 10 MB, for the page's timing
//   large.gfo3              a small texture, then one just over the page's
//                           limit of 8192 x 8192 pixels (flat, so the file
//                           stays small)
//   edge.gfo3               one set of one texture of exactly the page's
//                           limit, 8192 x 8192
//   changes.gfo3            one set of 65,535 changes, each frame showing
//                           the other of two tiny textures
//   paint.gfo3              one 8192 x 8192 8-bit indexed texture in blocks
//                           of 64 of one entry each, for editing at the
//                           page's limit
//
// Usage: web_make_cases DIR
#include <cstdio>
#include <string>
#include <vector>

#include "support/gfof_writer.h"

using namespace gfof;

namespace {

struct size_case {
    uint32_t width, height;
};

const size_case sizes[] = {{1, 1}, {3, 1}, {37, 5}, {64, 64}, {129, 77}, {300, 200}, {2048, 2048}};

// Noise with runs in it, so the run-length code and the PNG filters both
// have work; 4-bit formats keep the low nibble.
uint32_t texel(uint32_t x, uint32_t y, uint32_t seed, unsigned bpp)
{
    uint32_t h = (x / 3) * 0x8DA6B343u ^ (y / 2) * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return bpp == 4 ? h & 15 : h & 255;
}

// Opaque colours and the 3-bit alpha form in turn, so transparency is shown.
palette_record palette(unsigned entries, unsigned shift)
{
    std::vector<uint16_t> words;
    for (unsigned i = 0; i < entries; ++i) {
        const uint8_t r = uint8_t(i * 7 + shift), g = uint8_t(i * 13 + 2 * shift), b = uint8_t(255 - i);
        words.push_back(i % 3 == 0 ? colour_4443(r, g, b, uint8_t(i * 37)) : colour_555(r, g, b));
    }
    return make_palette(words);
}

texture_record texture_of(uint32_t format, size_case s, uint32_t seed)
{
    const unsigned bpp = bits_per_texel(format);
    return make_texture(format, fill_grid(s.width, s.height,
                                          [&](uint32_t x, uint32_t y) { return texel(x, y, seed, bpp); }));
}

// One set per format and size: the texture at frame 0, a second palette
// from frame 3 (for indexed ones), a second texture of the size at frame 7.
container cases(int version)
{
    container c;
    c.version = version;
    // 0, 1: 256 entries; 2, 3: 16 entries, which only version 3 has.
    c.palettes = {palette(256, 0), palette(256, 90)};
    if (version == 3)
        c.palettes.insert(c.palettes.end(), {palette(16, 0), palette(16, 40)});
    std::vector<uint32_t> formats = {format_indexed8};
    if (version == 3)
        formats = {format_indexed8, format_indexed4, format_intensity4};
    uint32_t seed = 1;
    for (const uint32_t format : formats) {
        const uint16_t first_palette = format == format_indexed4 ? 2 : 0;
        for (const size_case s : sizes) {
            const uint16_t texture = uint16_t(c.textures.size());
            c.textures.push_back(texture_of(format, s, seed++));
            c.textures.push_back(texture_of(format, s, seed++));
            c.sets.push_back(make_set({{0, first_palette}, {3, uint16_t(first_palette + 1)}},
                                      {{0, texture}, {7, uint16_t(texture + 1)}}));
        }
    }
    return c;
}

container damaged()
{
    container c;
    c.palettes = {palette(256, 0)};
    for (uint32_t t = 0; t < 3; ++t)
        c.textures.push_back(texture_of(format_indexed8, {40, 30}, t + 1));
    // A wrapper word the converter refuses.
    c.textures[2].gfcp_word1 = 7;
    for (uint16_t t = 0; t < 3; ++t)
        c.sets.push_back(make_set({{0, 0}}, {{0, t}}));
    return c;
}

// About 10 MB: forty 512 x 512 8-bit textures of noise the run-length code
// cannot shrink, eight sets of five.
container big()
{
    container c;
    c.palettes = {palette(256, 0), palette(256, 60)};
    for (uint32_t t = 0; t < 40; ++t)
        c.textures.push_back(make_texture(format_indexed8, fill_grid(512, 512, [&](uint32_t x, uint32_t y) {
            return texel(x * 3, y * 2, t + 100, 8);
        })));
    for (uint16_t s = 0; s < 8; ++s) {
        std::vector<key> textures;
        for (uint16_t k = 0; k < 5; ++k)
            textures.push_back({uint16_t(k * 4), uint16_t(s * 5 + k)});
        c.sets.push_back(make_set({{0, 0}, {10, 1}}, textures));
    }
    return c;
}

container damaged_early()
{
    container c = damaged();
    std::swap(c.sets[1], c.sets[2]);
    return c;
}

container large()
{
    container c;
    c.textures.push_back(texture_of(format_intensity4, {16, 16}, 1));
    c.textures.push_back(make_texture(format_intensity4, fill_grid(8193, 8192, [](uint32_t, uint32_t) { return 7; })));
    c.sets.push_back(make_set({}, {{0, 0}}));
    c.sets.push_back(make_set({}, {{0, 1}}));
    return c;
}

container edge()
{
    container c;
    c.textures.push_back(make_texture(format_intensity4, fill_grid(8192, 8192, [](uint32_t x, uint32_t y) {
        return (x / 512 + y / 512) & 15;
    })));
    c.sets.push_back(make_set({}, {{0, 0}}));
    return c;
}

container many_changes()
{
    container c;
    c.palettes = {palette(16, 0)};
    for (uint32_t t = 0; t < 2; ++t)
        c.textures.push_back(texture_of(format_indexed4, {8, 8}, t + 1));
    std::vector<key> textures;
    for (uint32_t frame = 0; frame < 65535; ++frame)
        textures.push_back({uint16_t(frame), uint16_t(frame & 1)});
    c.sets.push_back(make_set({{0, 0}}, textures));
    return c;
}

container paint()
{
    container c;
    c.palettes = {palette(256, 0)};
    c.textures.push_back(make_texture(format_indexed8, fill_grid(8192, 8192, [](uint32_t x, uint32_t y) {
        return (x / 64 + y / 64 * 7) & 255;
    })));
    c.sets.push_back(make_set({{0, 0}}, {{0, 0}}));
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "web_make_cases");
        return 1;
    }
    const std::string dir = argv[1];
    const bool ok = write_file(dir + "/cases.gfo2", build(cases(2))) &&
                    write_file(dir + "/cases.gfo3", build(cases(3))) &&
                    write_file(dir + "/damaged.gfo3", build(damaged())) &&
                    write_file(dir + "/damaged-early.gfo3", build(damaged_early())) &&
                    write_file(dir + "/big.gfo3", build(big())) &&
                    write_file(dir + "/large.gfo3", build(large())) &&
                    write_file(dir + "/edge.gfo3", build(edge())) &&
                    write_file(dir + "/changes.gfo3", build(many_changes())) &&
                    write_file(dir + "/paint.gfo3", build(paint()));
    if (!ok) {
        std::fprintf(stderr, "web_make_cases: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
