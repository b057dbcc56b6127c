// Random containers from the writer, with records shared and overlapping,
// palettes that repeat colours and every texture under two palettes: edit
// some textures' images, pack, and the output must show exactly the edited
// images, every other image as before, and keep every byte but its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/pack_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

using gfof::bytes;
using pack_support::image_key;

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

// Entries drawn from a few colours, so that many repeat.
gfof::palette_record palette_from(random_numbers& r, const std::vector<uint16_t>& pool, size_t entries)
{
    std::vector<uint16_t> e;
    for (size_t i = 0; i < entries; ++i)
        e.push_back(pool[r.below(unsigned(pool.size()))]);
    return gfof::make_palette(e);
}

// Runs and changes, so that both packet kinds occur.
gfof::texture_record random_texture(random_numbers& r, uint32_t format)
{
    const unsigned top = gfof::bits_per_texel(format) == 8 ? 256 : 16;
    const uint32_t width = 1 + r.below(20);
    const uint32_t height = 1 + r.below(10);
    unsigned value = r.below(top);
    return gfof::make_texture(format, gfof::fill_grid(width, height, [&](uint32_t, uint32_t) {
                                  if (r.below(10) < 4)
                                      value = r.below(top);
                                  return value;
                              }));
}

// A 16 x 8 texture stored as one literal of 128 texel bytes with `inside`
// at its start.
gfof::texture_record literal_around(random_numbers& r, const bytes& inside)
{
    bytes raw(128);
    for (uint8_t& b : raw)
        b = uint8_t(r.below(256));
    std::copy(inside.begin(), inside.end(), raw.begin());
    gfof::texture_record t = gfof::make_texture_from_texels(16, 8, gfof::format_indexed8, raw);
    t.compressed.clear();
    gfof::put_rle_literal(t.compressed, raw);
    return t;
}

// Palettes 0 and 1 hold 256 entries, 2 and 3 (version 3) 16; each texture
// has a set of its own that shows it under two of them.
gfof::container random_container(random_numbers& r)
{
    gfof::container c;
    c.version = r.below(2) == 0 ? 2 : 3;
    std::vector<uint16_t> pool;
    for (int i = 0; i < 12; ++i)
        pool.push_back(uint16_t(r.next()));
    for (int p = 0; p < (c.version == 3 ? 4 : 2); ++p)
        c.palettes.push_back(palette_from(r, pool, p < 2 ? 256 : 16));
    const uint32_t formats[] = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    const unsigned textures = 2 + r.below(3);
    for (unsigned t = 0; t < textures; ++t) {
        const uint32_t format = c.version == 2 ? gfof::format_indexed8 : formats[r.below(3)];
        c.textures.push_back(random_texture(r, format));
        const uint16_t first = gfof::bits_per_texel(format) == 4 && format != gfof::format_intensity4 ? 2 : 0;
        c.sets.push_back(gfof::make_set({{0, first}, {2, uint16_t(first + 1)}}, {{0, uint16_t(t)}}));
    }
    // Room behind everything for a palette that runs past the last record.
    c.after.push_back(gfof::encode_chunk(gfof::chunk{"JUNK", bytes(600, 0x5A), std::nullopt}));
    return c;
}

uint32_t record_start(const gfof::container& c)
{
    return c.version == 3 ? 12 + 20 + 1 : 8 + 20 + 1;
}

// Some of: a record two slots share, a record inside another's stored
// literal, a set record inside one, and a palette that covers records.
void share_bytes(random_numbers& r, gfof::container& c)
{
    const size_t textures = c.textures.size();
    if (r.below(3) == 0) {
        const size_t from = r.below(unsigned(textures));
        const size_t to = (from + 1 + r.below(unsigned(textures - 1))) % textures;
        c.texture_offset_override[to] = gfof::lay_out(c).textures[from];
        c.sets[to].palette_keys = c.sets[from].palette_keys;  // the palettes its format takes
    }
    const size_t inner = r.below(unsigned(textures));
    const bytes record = gfof::encode_texture(c.textures[inner], c.version);
    if (r.below(3) == 0 && record.size() <= 128) {
        c.textures.push_back(literal_around(r, record));
        c.sets.push_back(gfof::make_set({{0, 0}, {2, 1}}, {{0, uint16_t(c.textures.size() - 1)}}));
        c.texture_offset_override[inner] = gfof::lay_out(c).textures.back() + record_start(c);
    }
    if (r.below(3) == 0) {
        const size_t set = r.below(unsigned(c.sets.size()));
        c.textures.push_back(literal_around(r, gfof::encode_gtpd(c.sets[set], c.version)));
        c.sets.push_back(gfof::make_set({{0, 0}, {2, 1}}, {{0, uint16_t(c.textures.size() - 1)}}));
        c.set_offset_override[set] = gfof::lay_out(c).textures.back() + record_start(c);
    }
    if (r.below(3) == 0) {
        // Version 3 reads a palette header first: a record's width below 256 gives kind 0.
        const uint32_t at = gfof::lay_out(c).textures[r.below(unsigned(textures))];
        c.palette_offset_override[1] = c.version == 2 ? at - 200 : at;
    }
}

// An edit that moves texels, never colours: pixel p takes the texel of
// pixel q, which gives every palette's image a consistent edit.
std::vector<size_t> random_moves(random_numbers& r, uint32_t width, uint32_t height)
{
    std::vector<size_t> from(size_t(width) * height);
    for (size_t i = 0; i < from.size(); ++i)
        from[i] = i;
    const size_t source = r.below(unsigned(from.size()));
    switch (r.below(3)) {
    case 0:  // a block takes one texel
        for (uint32_t y = r.below(height), y_end = y + 1 + r.below(height); y < y_end && y < height; ++y)
            for (uint32_t x = r.below(width), x_end = x + 1 + r.below(width); x < x_end && x < width; ++x)
                from[size_t(y) * width + x] = source;
        break;
    case 1:  // mirrored
        for (size_t i = 0; i < from.size(); ++i)
            from[i] = i / width * width + (width - 1 - i % width);
        break;
    default:  // noise
        for (size_t& f : from)
            f = r.below(4) == 0 ? r.below(unsigned(from.size())) : f;
    }
    return from;
}

// Edits of some textures' images: only a texture whose every image the
// moves change, as an image that stays asks for no change.
std::map<image_key, bytes> random_edits(random_numbers& r, const pack_support::rendering& shown)
{
    std::map<int, std::vector<image_key>> images_of;
    for (const auto& [key, texture] : shown.texture_of)
        images_of[texture].push_back(key);
    std::map<image_key, bytes> edits;
    for (const auto& [texture, keys] : images_of) {
        if (r.below(2) == 0)
            continue;
        const pack_support::image& first = shown.images.at(keys[0]);
        const std::vector<size_t> from = random_moves(r, first.width, first.height);
        std::map<image_key, bytes> made;
        for (const image_key& key : keys) {
            const pack_support::image& im = shown.images.at(key);
            bytes rgba(im.rgba.size());
            for (size_t i = 0; i < from.size(); ++i)
                std::copy_n(im.rgba.begin() + long(from[i] * 4), 4, rgba.begin() + long(i * 4));
            if (rgba != im.rgba)
                made[key] = rgba;
        }
        if (made.size() == keys.size())
            edits.insert(made.begin(), made.end());
    }
    return edits;
}

TEST(pack_round_trip, random_containers_show_exactly_the_edited_images_and_keep_every_other_byte)
{
    random_numbers r{20261225};
    int read = 0;
    int edited = 0;
    int appended = 0;
    int in_place = 0;
    for (int n = 0; n < 300 && !testing::Test::HasFailure(); ++n) {
        SCOPED_TRACE("container " + std::to_string(n));
        gfof::container c = random_container(r);
        share_bytes(r, c);
        const bytes input = gfof::build(c);
        const pack_support::rendering shown = pack_support::render(input, c.version);
        if (!shown.ok)
            continue;  // some overlaps make what the converter refuses
        ++read;
        const std::map<image_key, bytes> edits = random_edits(r, shown);
        edited += edits.empty() ? 0 : 1;
        cli::temp_dir dir;
        const std::string out = pack_support::check_pack(dir.path, c.version == 2 ? "r.gfo2" : "r.gfo3", input, edits);
        for (const auto& [texture, moved] : pack_support::placements(out))
            (moved ? appended : in_place) += 1;
    }
    // The draw must reach every case it is there for.
    EXPECT_GE(read, 200);
    EXPECT_GE(edited, 150);
    EXPECT_GE(appended, 50);
    EXPECT_GE(in_place, 50);
    std::printf("%d containers read, %d edited; %d records appended, %d in place\n", read, edited, appended,
                in_place);
}

}  // namespace
