#include "seeds.h"

#include <cstdio>

using namespace gfof;

namespace seeds {
namespace {

// 256 colours, both 16-bit forms mixed, so a palette decodes through both.
palette_record palette_256(unsigned shift)
{
    std::vector<uint16_t> entries;
    for (unsigned i = 0; i < 256; ++i) {
        const auto v = uint8_t(i + shift);
        entries.push_back(i % 3 == 0 ? colour_4443(v, uint8_t(255 - v), uint8_t(v / 2), uint8_t(i))
                                     : colour_555(uint8_t(v / 2), v, uint8_t(255 - v)));
    }
    return make_palette(entries);
}

palette_record palette_16()
{
    std::vector<uint16_t> entries;
    for (unsigned i = 0; i < 16; ++i)
        entries.push_back(i % 2 == 0 ? colour_555(uint8_t(i * 16), 0, uint8_t(255 - i * 16))
                                     : colour_4443(0, uint8_t(i * 16), 255, uint8_t(i * 16)));
    return make_palette(entries);
}

// Even rows vary texel by texel, odd rows hold runs: the compressed stream
// then has literal and repeat packets both.
texel_grid pattern(uint32_t width, uint32_t height, unsigned bpp)
{
    const unsigned mask = bpp == 8 ? 0xFF : 0x0F;
    return fill_grid(width, height, [&](uint32_t x, uint32_t y) {
        return (y % 2 == 0 ? x * 37 + y : (x / 4) * 5 + y) & mask;
    });
}

texture_record texture(uint32_t format, uint32_t width, uint32_t height)
{
    return make_texture(format, pattern(width, height, bits_per_texel(format)));
}

// The smallest indexed container of a version: one 256-colour palette, one
// 8 x 4 texture, one set; the base that the near-valid seeds break.
container small_indexed(int version)
{
    container c;
    c.version = version;
    c.palettes = {palette_256(0)};
    c.textures = {texture(format_indexed8, 8, 4)};
    c.sets = {make_set({{0, 0}}, {{0, 0}})};
    return c;
}

void add(std::vector<seed>& out, const std::string& name, const container& c, int status = 0,
         const std::string& err = "")
{
    out.push_back(seed{name, c.version, build(c), status, err});
}

void add_valid(std::vector<seed>& out, int version)
{
    add(out, "indexed8_small", small_indexed(version));

    container wide;
    wide.version = version;
    wide.palettes = {palette_256(0), palette_256(100)};
    wide.textures = {texture(format_indexed8, 16, 8), texture(format_indexed8, 10, 3)};
    // The palette comes first (a frame with no texture yet), then both change
    // together, and a key repeats the value in force.
    wide.sets = {make_set({{0, 0}, {2, 1}}, {{1, 0}, {2, 1}, {4, 1}})};
    add(out, "indexed8_two_palettes", wide);

    container empty;
    empty.version = version;
    empty.palettes = {palette_256(7)};
    empty.textures = {texture(format_indexed8, 8, 4)};
    empty.sets = {make_set({}, {}), make_set({{0, 0}}, {{3, 0}})};
    add(out, "indexed8_empty_set", empty);

    if (version == 2)
        return;  // version 2 textures are all 8-bit indexed

    container indexed4;
    indexed4.palettes = {palette_16()};
    indexed4.textures = {texture(format_indexed4, 16, 16)};
    indexed4.sets = {make_set({{0, 0}}, {{0, 0}})};
    add(out, "indexed4", indexed4);

    container intensity;
    intensity.textures = {texture(format_intensity4, 10, 3), texture(format_intensity4, 8, 8)};
    intensity.sets = {make_set({}, {{0, 0}, {2, 1}})};
    add(out, "intensity4", intensity);

    // Every format in one file, three sets.
    container mixed;
    mixed.palettes = {palette_256(0), palette_16(), palette_256(50)};
    mixed.textures = {texture(format_indexed8, 8, 4), texture(format_indexed4, 8, 8),
                      texture(format_intensity4, 8, 8), texture(format_indexed8, 16, 4)};
    mixed.sets = {make_set({{0, 0}, {2, 2}}, {{0, 0}, {3, 3}}),
                  make_set({{0, 1}}, {{0, 1}, {1, 1}}),
                  make_set({}, {{0, 2}, {5, 2}})};
    add(out, "mixed_formats", mixed);
}

void add_near_valid(std::vector<seed>& out, int version)
{
    const std::string failed = "failed.\n";
    const std::string bad_texture = "failed processing texture\n";
    const std::string bad_expansion = "decompression did not go as expected\n";
    const container base = small_indexed(version);
    const uint32_t tiled = base.textures[0].expanded_size;
    const uint32_t stored = uint32_t(base.textures[0].compressed.size());

    container c = base;
    c.gtex_length = 7;
    add(out, "chunk_length_7", c, 1, failed);

    c = base;
    c.sets[0].tag = "GTPX";
    add(out, "gtpd_tag", c, 1, failed);

    c = base;
    c.sets[0].palette_keys[0].value = 1;  // P
    add(out, "palette_key_is_p", c, 1, failed);

    c = base;
    c.sets[0].texture_keys[0].value = 1;  // T
    add(out, "texture_key_is_t", c, 1, failed);

    c = base;
    c.set_count = 2;  // the second offset is read from the next chunk's tag
    add(out, "set_count_past_table", c, 1, failed);

    // Two billion sets: a walk of the chosen ones must not step through
    // all the others (list, extract and animate with --set).
    c = base;
    c.set_count = 0x7FFFFFFF;
    add(out, "set_count_huge", c, 1, failed);

    c = base;
    c.textures[0].gfcp_word1 = 2;
    add(out, "gfcp_word1", c, 1, bad_texture);

    c = base;
    c.textures[0].gfcp_tag = "GFCQ";
    add(out, "gfcp_tag", c, 1, bad_texture);

    c = base;
    c.textures[0].expanded_size = tiled + 1;
    char mismatch[64];
    std::snprintf(mismatch, sizeof mismatch, "%x != %x\n", unsigned(tiled), unsigned(tiled + 1));
    add(out, "expanded_size_plus_one", c, 1, mismatch + bad_expansion);

    c = base;
    c.textures[0].expanded_size = tiled - 1;  // fewer texels than the tiles hold
    add(out, "expanded_size_minus_one", c, 1, bad_texture);

    c = base;
    c.textures[0].stored_size = stored + 1;
    c.textures[0].payload_length = 20 + stored;
    add(out, "stored_size_plus_one", c, 1, bad_texture);

    c = base;
    c.textures[0].stored_size = stored - 1;
    c.textures[0].payload_length = 20 + stored;
    add(out, "stored_size_minus_one", c, 1, bad_texture);

    // A repeat of 30, then a literal announcing 2 bytes with 1 left: it
    // counts in full and reaches E exactly, but the input ran out inside it.
    c = base;
    c.textures[0].compressed.clear();
    put_rle_repeat(c.textures[0].compressed, 30, 0xAB);
    put_u8(c.textures[0].compressed, 0x01);
    put_u8(c.textures[0].compressed, 0x12);
    add(out, "literal_cut_short", c, 1, "20 != 20\n" + bad_expansion);

    c = base;
    c.palette_offset_override[0] = 0xFFFFFFFF;  // no palette for an indexed texture
    add(out, "palette_offset_none", c, 1, bad_texture);

    c = base;
    c.texture_offset_override[0] = uint32_t(build(base).size() + 100);
    add(out, "texture_offset_past_end", c, 1, bad_texture);

    seed cut{"cut_in_keys", version, build(base), 1, failed};
    cut.data.resize(cut.data.size() - 3);
    out.push_back(cut);

    const layout l = lay_out(base);
    seed cut_directory{"cut_in_directory", version, l.data, 1,
                       "GTPA and GTEX chunks not found\n" + failed};
    cut_directory.data.resize(l.gtex_body + 6);
    out.push_back(cut_directory);

    if (version == 2)
        return;

    c = base;
    c.textures[0].format = 3;
    add(out, "format_code_3", c, 1, bad_texture);

    c = base;
    c.palettes[0].kind = 1;  // 16 entries, with an 8-bit texture
    add(out, "palette_kind", c, 1, bad_texture);
}

}  // namespace

std::vector<seed> make_seeds()
{
    std::vector<seed> out;
    for (int version : {3, 2}) {
        add_valid(out, version);
        add_near_valid(out, version);
    }
    return out;
}

std::string file_name(const seed& s)
{
    return s.name + (s.version == 2 ? ".gfo2" : ".gfo3");
}

}  // namespace seeds
