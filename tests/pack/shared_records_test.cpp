// A record shares its bytes with other structures in containers the
// converter reads: pack rewrites it in place only when nothing else reads
// them, and appends it otherwise. Each case edits one texture to a flat
// colour (its record shrinks, so only sharing keeps it from its place).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pack/pack_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

using gfof::bytes;

std::vector<uint16_t> distinct_colours()
{
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 0, 224));
    return entries;
}

gfof::texture_record small_texture(int base)
{
    return gfof::make_texture(gfof::format_indexed8,
                              gfof::fill_grid(8, 4, [base](uint32_t x, uint32_t y) { return base + x + 8 * y; }));
}

// A 16 x 8 texture stored as one literal of its 128 texel bytes: `inside`
// at `at`, the rest counting up.
gfof::texture_record literal_texture(const bytes& inside, size_t at)
{
    bytes raw(128);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint8_t(i * 3 + 1);
    std::copy(inside.begin(), inside.end(), raw.begin() + long(at));
    gfof::texture_record t = gfof::make_texture_from_texels(16, 8, gfof::format_indexed8, raw);
    t.compressed.clear();
    gfof::put_rle_literal(t.compressed, raw);
    return t;
}

// Texture 0 shown by set 0 and texture 1 by set 1, both under palette 0.
gfof::container two_sets(int version)
{
    gfof::container c;
    c.version = version;
    c.palettes.push_back(gfof::make_palette(distinct_colours()));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 1}}));
    return c;
}

// Where the stored texels of a version 3 record begin: after its header,
// the GFCP header and a literal's count byte.
constexpr uint32_t literal_data = 12 + 20 + 1;

struct shared_case {
    const char* name;
    const char* file;
    std::function<bytes()> build;
    pack_support::image_key edited;  // its texture is the one checked
    bool appended;
};

void PrintTo(const shared_case& c, std::ostream* os)
{
    *os << c.name;
}

bytes nothing_shared()
{
    gfof::container c = two_sets(3);
    c.textures = {small_texture(0), small_texture(40)};
    return gfof::build(c);
}

// Palette 0 starts 256 bytes before texture 0: its entries from 128 on are
// the record (and what follows, up to a closing chunk), and texture 1
// shows them.
bytes palette_runs_into_it()
{
    gfof::container c = two_sets(2);
    c.after.push_back(gfof::encode_chunk(gfof::chunk{"JUNK", bytes(100, 9), std::nullopt}));
    c.textures = {small_texture(0), small_texture(128)};
    c.palette_offset_override[0] = gfof::lay_out(c).textures[0] - 256;
    return gfof::build(c);
}

// Texture 1's record lies inside texture 0's stored literal.
bytes texture_inside_a_literal()
{
    gfof::container c = two_sets(3);
    const gfof::texture_record inner = small_texture(0);
    c.textures = {literal_texture(gfof::encode_texture(inner, 3), 0), inner};
    c.texture_offset_override[1] = gfof::lay_out(c).textures[0] + literal_data;
    return gfof::build(c);
}

// Set 1's record lies inside texture 0's stored literal.
bytes set_inside_a_literal()
{
    gfof::container c = two_sets(3);
    c.textures = {literal_texture(gfof::encode_gtpd(c.sets[1], 3), 10), small_texture(40)};
    c.set_offset_override[1] = gfof::lay_out(c).textures[0] + literal_data + 10;
    return gfof::build(c);
}

// A 16 x 8 literal texture whose stored texels claim `next` more bytes
// than it holds: the ones that follow it, which must be `tail`.
gfof::texture_record running_on(const bytes& tail)
{
    gfof::texture_record t = literal_texture(tail, 128 - tail.size());
    t.stored_size = uint32_t(t.compressed.size());
    t.compressed.resize(t.compressed.size() - tail.size());
    return t;
}

// Texture 0's last 12 stored bytes are texture 1's header, which follows it.
bytes texture_runs_into_a_header()
{
    gfof::container c = two_sets(3);
    const gfof::texture_record next = small_texture(40);
    const bytes record = gfof::encode_texture(next, 3);
    c.textures = {running_on(bytes(record.begin(), record.begin() + 12)), next};
    return gfof::build(c);
}

// Texture 1, the last record of its chunk, runs over the next chunk's header.
bytes texture_runs_over_a_chunk_header()
{
    gfof::container c = two_sets(3);
    bytes header;
    gfof::put_text(header, "GTPA");
    gfof::put_u32be(header, 8 + 12 + 4 * 2);
    c.textures = {small_texture(0), running_on(header)};
    return gfof::build(c);
}

std::vector<shared_case> shared_cases()
{
    return {
        {"nothing_shared_stays_in_place", "a.gfo3", nothing_shared, {0, 0}, false},
        {"palette_record_runs_into_it", "a.gfo2", palette_runs_into_it, {0, 0}, true},
        {"texture_record_inside_another_literal", "a.gfo3", texture_inside_a_literal, {1, 0}, true},
        {"set_record_inside_its_literal", "a.gfo3", set_inside_a_literal, {0, 0}, true},
        {"texture_record_runs_into_its_header", "a.gfo3", texture_runs_into_a_header, {1, 0}, true},
        {"texture_record_runs_over_a_chunk_header", "a.gfo3", texture_runs_over_a_chunk_header, {1, 0}, true},
    };
}

class shared_records : public testing::TestWithParam<shared_case> {};

TEST_P(shared_records, are_appended_and_every_other_image_stays)
{
    const shared_case& s = GetParam();
    const bytes input = s.build();
    const int version = std::string(s.file).ends_with(".gfo2") ? 2 : 3;
    const pack_support::rendering before = pack_support::render(input, version);
    ASSERT_TRUE(before.ok) << "the converter reads it: " << before.message;
    ASSERT_EQ(before.images.size(), 2u);
    cli::temp_dir dir;
    const std::string out = pack_support::check_pack(
        dir.path, s.file, input, {{s.edited, pack_support::flat(before.images.at(s.edited))}});
    const int texture = before.texture_of.at(s.edited);
    const std::map<int, bool> placed = pack_support::placements(out);
    ASSERT_EQ(placed.size(), 1u) << out;
    EXPECT_EQ(placed.begin()->first, texture);
    EXPECT_EQ(placed.begin()->second, s.appended) << out;
}

INSTANTIATE_TEST_SUITE_P(table, shared_records, testing::ValuesIn(shared_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Palette 0 starts at byte 0, so its entries 8 and 9 are texture 0's
// directory slot, and texture 1 shows them. A one-pixel edit grows texture
// 0's flat stream, so its record moves: the slot it would be patched in is
// a palette's, and the directory is written again after the records instead.
TEST(shared_slot, is_not_patched_and_every_other_image_stays)
{
    gfof::container c = two_sets(2);
    c.textures = {gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(8, 4, [](uint32_t, uint32_t) { return 20; })),
                  gfof::make_texture(gfof::format_indexed8,
                                     gfof::fill_grid(8, 4, [](uint32_t x, uint32_t y) { return (x + 8 * y) % 16; }))};
    // Past 4 KiB, an appended record's offset is a colour with some alpha.
    c.after.push_back(gfof::encode_chunk(gfof::chunk{"JUNK", bytes(6000, 0), std::nullopt}));
    c.palette_offset_override[0] = 0;
    const bytes input = gfof::build(c);
    const gfof::layout laid = gfof::lay_out(c);
    ASSERT_EQ(laid.gtex_chunk, 0u);
    const pack_support::rendering before = pack_support::render(input, 2);
    ASSERT_TRUE(before.ok) << before.message;
    // Pixel 0 of texture 0 takes a colour texture 1 shows and texture 0 does not.
    bytes edited = before.images.at({0, 0}).rgba;
    const bytes& other = before.images.at({1, 0}).rgba;
    for (size_t i = 0; i < other.size(); i += 4)
        if (!std::equal(other.begin() + long(i), other.begin() + long(i) + 4, edited.begin())) {
            std::copy_n(other.begin() + long(i), 4, edited.begin());
            break;
        }
    ASSERT_NE(edited, before.images.at({0, 0}).rgba);
    cli::temp_dir dir;
    const std::string out = pack_support::check_pack(dir.path, "a.gfo2", input, {{{0, 0}, edited}});
    const std::map<int, bool> placed = pack_support::placements(out);
    ASSERT_EQ(placed.size(), 1u) << out;
    EXPECT_TRUE(placed.at(0)) << out;
    // The slot's bytes are the input's.
    const auto packed = cli::read_file(dir.path / "packed.gfo2");
    ASSERT_TRUE(packed.has_value());
    const size_t slot = gfof::texture_slot_field(laid, 0);
    EXPECT_TRUE(std::equal(input.begin() + long(slot), input.begin() + long(slot) + 4, packed->begin() + long(slot)));
}

}  // namespace
