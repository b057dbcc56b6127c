// What else reads a record's bytes: every structure of a container, each
// found where it lies, and nothing where nothing else reads.
#include "edit/claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/gfof_writer.h"

namespace {

// A junk chunk, then GTEX (a 256-entry palette, a 16-entry one, two
// textures), GTPA, the set records, and three stray bytes.
gfof::container every_structure()
{
    // Order matters: the junk chunk is chunk 0, which pushes GTEX to 1, so the cases below look
    // for a later chunk header at index 3.
    gfof::container c;
    c.before.push_back(gfof::encode_chunk(gfof::chunk{"JUNK", gfof::bytes(12, 7), std::nullopt}));
    // The two sizes give two record ends to check: 256 entries take 512 bytes after the 4-byte
    // header, 16 entries take 32.
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(256, 0x8000)));
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(16, 0x1234)));
    // Adding `t` makes the two textures' texels differ while their dimensions and format stay the
    // same.
    for (int t = 0; t < 2; ++t)
        c.textures.push_back(gfof::make_texture(
            gfof::format_indexed8, gfof::fill_grid(8, 4, [t](uint32_t x, uint32_t y) { return x * 7 + y * 3 + t; })));
    // Two sets give the set table a second entry and the cases a last record that is not the
    // first.
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    c.sets.push_back(gfof::make_set({{0, 0}, {2, 0}}, {{0, 1}, {1, 0}, {2, 1}}));
    // Three bytes, so the probe at `size() - 2` lands on the middle one.
    c.after.push_back(gfof::bytes{1, 2, 3});
    return c;
}

// The place is a function because offsets are known only once the container is laid out; a plain
// function pointer takes only lambdas without captures.
struct claim_case {
    const char* name;
    size_t (*at)(const gfof::layout& l);  // one byte searched, for texture 0's record
    std::optional<structure> kind;         // none: nothing else reads it
    // Counted within its own kind, and not looked at when `kind` is empty.
    uint32_t index;
};

// GoogleTest finds this by argument lookup and prints the name instead of the struct's raw bytes.
void PrintTo(const claim_case& c, std::ostream* os)
{
    *os << c.name;
}

// Encodes the set again at the container's own version, so the result follows that version's
// header length.
size_t record_size(const gfof::container& c, size_t set)
{
    return gfof::encode_gtpd(c.sets[set], c.version).size();
}

std::vector<claim_case> claim_cases()
{
    // Most probes sit on a structure's first or last byte, where a range wrong by one would show:
    // `+ 3` is the last byte of a 4-byte field, and `4 + 31` the last of a 16-entry palette. The
    // last-key case builds the container again because its lambda can capture nothing, so it holds
    // only while the test uses that same container.
    return {
        {"first_chunk_header", [](const gfof::layout&) { return size_t(0); }, structure::chunk_header, 0},
        {"gtex_chunk_length", [](const gfof::layout& l) { return size_t(l.gtex_chunk + 7); }, structure::chunk_header, 1},
        {"set_chunk_tag", [](const gfof::layout& l) { return size_t(l.set_chunk); }, structure::chunk_header, 3},
        {"directory_texture_slot", [](const gfof::layout& l) { return gfof::texture_slot_field(l, 1) + 3; },
         structure::directory, 0},
        {"set_table_reserved", [](const gfof::layout& l) { return size_t(l.gtpa_body); }, structure::set_table, 0},
        {"set_table_last_entry", [](const gfof::layout& l) { return gfof::set_offset_field(l, 1) + 3; },
         structure::set_table, 0},
        {"set_record_tag", [](const gfof::layout& l) { return size_t(l.sets[0]); }, structure::set_record, 0},
        {"set_record_last_key",
         [](const gfof::layout& l) { return size_t(l.sets[1]) + record_size(every_structure(), 1) - 1; },
         structure::set_record, 1},
        {"palette_header", [](const gfof::layout& l) { return size_t(l.palettes[0]); }, structure::palette_record, 0},
        {"palette_last_of_256_entries", [](const gfof::layout& l) { return size_t(l.palettes[0]) + 4 + 511; },
         structure::palette_record, 0},
        {"palette_last_of_16_entries", [](const gfof::layout& l) { return size_t(l.palettes[1]) + 4 + 31; },
         structure::palette_record, 1},
        {"other_texture_header", [](const gfof::layout& l) { return size_t(l.textures[1]) + 9; },
         structure::texture_record, 1},
        {"other_texture_stored_texels", [](const gfof::layout& l) { return size_t(l.gtpa_chunk) - 1; },
         structure::texture_record, 1},
        {"own_record_alone", [](const gfof::layout& l) { return size_t(l.textures[0]) + 20; }, std::nullopt, 0},
        {"stray_bytes_at_the_end", [](const gfof::layout& l) { return l.data.size() - 2; }, std::nullopt, 0},
    };
}

class claims : public testing::TestWithParam<claim_case> {};

TEST_P(claims, each_structure_is_found_on_its_bytes)
{
    const gfof::container c = every_structure();
    const gfof::layout l = gfof::lay_out(c);
    // The records sit back to back: texture 0 ends where texture 1 begins.
    ASSERT_EQ(l.textures[0], l.palettes[1] + 4 + 32);
    // Two palettes and two textures, written by hand: these must follow `every_structure`.
    const texture_directory directory{l.gtex_body, 2, 2};
    const claims_input in{l.data.data(), l.data.size(), 3, directory, l.gtpa_body};
    const size_t at = GetParam().at(l);
    // Asks about the single byte [at, at + 1) on behalf of texture record 0, which must not be
    // reported as a claim on itself.
    claim_query query{structure::texture_record, 0, at, at + 1, false, {}};
    find_other_claims(in, &query, 1);
    // Asserted, not expected: past this line a met query means `kind` holds a value, so reading it
    // below is valid.
    ASSERT_EQ(query.met, GetParam().kind.has_value()) << (query.met ? structure_name(query.found.kind) : "none");
    if (query.met) {
        // Compared as names so that a failure prints words.
        EXPECT_STREQ(structure_name(query.found.kind), structure_name(*GetParam().kind));
        EXPECT_EQ(query.found.index, GetParam().index);
        // The found range is half-open: `begin` may equal the byte, `end` must lie beyond it.
        EXPECT_LE(query.found.begin, at);
        EXPECT_GT(query.found.end, at);
    }
}

INSTANTIATE_TEST_SUITE_P(table, claims, testing::ValuesIn(claim_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Version 2's set records have a shorter header, so the last key ends
// sooner; only stray bytes follow it.
TEST(claims, version_2_set_record_ends_after_its_last_key)
{
    gfof::container c = every_structure();
    // Set before `lay_out` and `record_size`, which both take the version from the container.
    c.version = 2;
    // Version 2 palettes are 256 entries, read whole.
    c.palettes[1] = gfof::make_palette(std::vector<uint16_t>(256, 0x1234));
    const gfof::layout l = gfof::lay_out(c);
    const claims_input in{l.data.data(), l.data.size(), 2, texture_directory{l.gtex_body, 2, 2}, l.gtpa_body};
    const size_t last_key = size_t(l.sets[1]) + record_size(c, 1) - 1;
    // If the last key is at offset n, the stray bytes are n + 1 to n + 3 and the size is n + 4.
    ASSERT_EQ(last_key + 4, l.data.size()) << "three stray bytes after the last record";
    claim_query query{structure::texture_record, 0, last_key, last_key + 1, false, {}};
    find_other_claims(in, &query, 1);
    ASSERT_TRUE(query.met);
    EXPECT_STREQ(structure_name(query.found.kind), structure_name(structure::set_record));
    EXPECT_EQ(query.found.index, 1u);
    EXPECT_EQ(query.found.end, last_key + 1);
    // One byte further on is the first stray byte, so a record end too long by one would be met
    // here.
    claim_query stray{structure::texture_record, 0, last_key + 1, last_key + 2, false, {}};
    find_other_claims(in, &stray, 1);
    EXPECT_FALSE(stray.met) << structure_name(stray.found.kind);
}

// A record as long as its length field says, past the end of the file too.
TEST(claims, texture_record_length_is_its_header_and_payload)
{
    const gfof::container c = every_structure();
    const gfof::layout l = gfof::lay_out(c);
    const claims_input in{l.data.data(), l.data.size(), 3, texture_directory{l.gtex_body, 2, 2}, l.gtpa_body};
    EXPECT_EQ(texture_record_length(in, l.textures[1]), gfof::encode_texture(c.textures[1], 3).size());
    // Only 11 bytes remain from this offset, and the answer is zero, not a partial length.
    EXPECT_EQ(texture_record_length(in, uint32_t(l.data.size() - 11)), 0u) << "no whole header";
    // The same version 3 bytes, now declared version 2: the length follows the version given in
    // the input, not anything in the data.
    const claims_input v2{l.data.data(), l.data.size(), 2, texture_directory{l.gtex_body, 2, 2}, l.gtpa_body};
    EXPECT_EQ(texture_record_length(v2, l.textures[1]), 8u + 1u) << "width and height, then L from the format code";
}

}  // namespace
