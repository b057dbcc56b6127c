// Containers for the library's tests, made with the project's writer: the
// gtests build them in memory, make_api_inputs writes them for the C test.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/gfof_writer.h"

namespace api_inputs {

// Both colour forms, every entry distinct.
inline std::vector<uint16_t> colours(size_t count, unsigned shift)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < count; ++i) {
        const auto v = uint8_t(i + shift);
        out.push_back(i % 2 == 0 ? gfof::colour_555(v, uint8_t(255 - v), uint8_t(v * 5))
                                 : gfof::colour_4443(uint8_t(v * 3), v, uint8_t(255 - v), uint8_t(v * 7)));
    }
    return out;
}

inline gfof::texture_record texture(uint32_t format, uint32_t width, uint32_t height, unsigned seed)
{
    const unsigned mask = gfof::bits_per_texel(format) == 8 ? 0xFF : 0x0F;
    return gfof::make_texture(format, gfof::fill_grid(width, height, [&](uint32_t x, uint32_t y) {
                                  return (seed + x * 7 + y * 31 + (x * y) % 5) & mask;
                              }));
}

// Every texel format at sizes that are no whole number of tiles, three
// sets: a palette in force before any texture, a set of intensity textures
// without a palette, and an empty one.
inline gfof::container mixed_formats()
{
    gfof::container c;
    c.version = 3;
    c.palettes = {gfof::make_palette(colours(256, 0)), gfof::make_palette(colours(16, 3)),
                  gfof::make_palette(colours(256, 90))};
    c.textures = {texture(gfof::format_indexed8, 13, 7, 1), texture(gfof::format_indexed4, 9, 9, 2),
                  texture(gfof::format_intensity4, 20, 3, 3), texture(gfof::format_indexed8, 1, 1, 4)};
    c.sets = {gfof::make_set({{0, 0}, {5, 2}}, {{2, 0}, {5, 3}, {9, 0}}),
              gfof::make_set({}, {{0, 2}, {3, 2}}),
              gfof::make_set({{1, 1}}, {{1, 1}, {4, 1}}),
              gfof::make_set({}, {})};
    return c;
}

inline gfof::container version_2()
{
    gfof::container c;
    c.version = 2;
    c.palettes = {gfof::make_palette(colours(256, 10)), gfof::make_palette(colours(256, 20))};
    c.textures = {texture(gfof::format_indexed8, 16, 8, 5), texture(gfof::format_indexed8, 10, 3, 6)};
    c.sets = {gfof::make_set({{0, 0}, {2, 1}}, {{1, 0}, {2, 1}})};
    return c;
}

// A width of 0: libpng refuses the image ("failed while trying to generate PNG.").
inline gfof::container zero_width()
{
    gfof::container c;
    c.palettes = {gfof::make_palette(colours(256, 0))};
    c.textures = {gfof::make_texture_from_texels(0, 4, gfof::format_indexed8, {})};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    return c;
}

// A texture whose directory entry lies past the end of the file
// ("failed rendering set 0 frame 0").
inline gfof::container entry_past_end()
{
    gfof::container c;
    c.palettes = {gfof::make_palette(colours(256, 0))};
    c.textures = {texture(gfof::format_indexed8, 8, 4, 1)};
    c.texture_count = 60000;
    c.sets = {gfof::make_set({{0, 0}}, {{0, 59999}})};
    return c;
}

// 4096 x 4096 texels of noise: 16 MiB stored, a PNG larger still, for runs
// whose memory is capped between the two.
inline gfof::container large_noise()
{
    std::mt19937 random(7);
    gfof::container c;
    c.palettes = {gfof::make_palette(colours(256, 0))};
    c.textures = {gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(4096, 4096, [&](uint32_t, uint32_t) {
                                         return random() & 0xFF;
                                     }))};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    return c;
}

inline gfof::container without_set_table()
{
    gfof::container c = mixed_formats();
    c.with_gtpa = false;
    return c;
}

inline gfof::container set_tag_broken()
{
    gfof::container c = mixed_formats();
    c.sets[0].tag = "GTPX";
    return c;
}

inline gfof::container format_code_3()
{
    gfof::container c = mixed_formats();
    c.textures[0].format = 3;
    return c;
}

inline gfof::container expanded_size_plus_one()
{
    gfof::container c = mixed_formats();
    c.textures[0].expanded_size += 1;
    return c;
}

// Named as the C test opens them; the extension gives the version. Made
// when asked for: the large one takes a while.
struct named_input {
    const char* name;
    gfof::container (*make)();
};

inline const std::vector<named_input>& c_test_inputs()
{
    static const std::vector<named_input> inputs{
        {"mixed.gfo3", mixed_formats},         {"two.gfo2", version_2},
        {"no_chunks.gfo3", without_set_table}, {"bad_set.gfo3", set_tag_broken},
        {"entry.gfo3", entry_past_end},        {"bad_format.gfo3", format_code_3},
        {"bad_stream.gfo3", expanded_size_plus_one}, {"zero_width.gfo3", zero_width},
        {"large.gfo3", large_noise}};
    return inputs;
}

}  // namespace api_inputs
