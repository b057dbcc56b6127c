// The library's edit calls: index, image and palette edits of containers of
// both versions and every texel format change exactly what they say, PNGs
// as editors save them come back exactly, hostile ones are refused with
// nothing taken, and a write to memory is a write to a path.
#include <gtest/gtest.h>
#include <mirabon.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/png_builder.h"
#include "texture/rle.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/random_containers.h"

namespace {

namespace fs = std::filesystem;
using gfof::bytes;

using random_containers::random_numbers;

// A container and the texel values of its textures. Set t shows texture t
// from frame 0 under one palette and from frame 2 under another; palettes
// 0 and 1 hold 256 entries, 2 and 3 (version 3) 16. Entry 1 repeats entry
// 0's colour and entries 2 and 3 are fully transparent in another colour.
struct sample {
    // What gfof::build turns into the input. Tests that edit texels change only grids and leave
    // the textures in here as they were, so the input has to be built before the edit and the
    // expectation taken from grids.
    gfof::container c;
    // One value per texel, in reading order. This is the reference the output is compared with, so
    // a test that edits a texture edits its grid to match.
    std::vector<gfof::texel_grid> grids;
    // Counts only for version 3; format_of gives 8-bit indices for version 2 whatever stands here.
    std::vector<uint32_t> formats;
};

// In version 2 textures 1 and 2 are 8-bit as well, although make_sample lists a 4-bit format for
// them in both versions.
uint32_t format_of(const sample& s, size_t texture)
{
    return s.c.version == 3 ? s.formats[texture] : gfof::format_indexed8;
}

// One past the highest value a texel can hold, so it serves directly as the bound for r.below: 0
// to 255 at 8 bits, 0 to 15 at 4.
unsigned values_of(const sample& s, size_t texture)
{
    return gfof::bits_per_texel(format_of(s, texture)) == 8 ? 256 : 16;
}

// Draws words until enough distinct colours are found, then overwrites entries 1 to 3, so entries
// must be at least 4. From entry 4 on, each colour stands once in the palette and is not fully
// transparent, which is why the tests pick values from 4 up when a pixel's colour has to lead back
// to one index.
std::vector<uint16_t> distinct_palette(random_numbers& r, size_t entries)
{
    std::vector<uint16_t> e;
    while (e.size() < entries) {
        // Colours are compared as decoded, not as words, because two different words may show the
        // same colour and a PNG carries only the colour.
        const uint16_t w = uint16_t(r.next());
        const gfof::rgba c = gfof::decode_colour(w);
        // Fully transparent draws are turned away, so that entries 2 and 3, set below, are the
        // only ones with alpha 0.
        bool taken = c.a == 0;
        for (uint16_t x : e)
            taken = taken || gfof::decode_colour(x) == c;
        if (!taken)
            e.push_back(w);
    }
    e[1] = e[0];
    e[2] = gfof::colour_4443(16, 32, 48, 0);
    e[3] = gfof::colour_4443(64, 80, 96, 0);
    return e;
}

// Draws palettes first, then a grid, texture and set for each format. The sequence of draws
// depends on the version, so a seed names one sample only together with its version.
sample make_sample(random_numbers& r, int version)
{
    sample s;
    s.c.version = version;
    for (int p = 0; p < (version == 3 ? 4 : 2); ++p)
        s.c.palettes.push_back(gfof::make_palette(distinct_palette(r, p < 2 ? 256 : 16)));
    s.formats = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    for (size_t t = 0; t < s.formats.size(); ++t) {
        // The bound depends on version and format together: texture 1 draws from 256 values in
        // version 2 and from 16 in version 3.
        const unsigned top = values_of(s, t);
        s.grids.push_back(gfof::fill_grid(5 + r.below(20), 3 + r.below(12), [&](uint32_t, uint32_t) { return r.below(top); }));
        s.c.textures.push_back(gfof::make_texture(format_of(s, t), s.grids.back()));
        // The first of a pair of palettes. Texture 1 in version 3 gets 2, so its set shows palette
        // 2 from frame 0 and palette 3 from frame 2. All others get 0 and so palettes 0 and 1, the
        // intensity texture too, though its texels do not look into them.
        const uint16_t first = version == 3 && s.formats[t] == gfof::format_indexed4 ? 2 : 0;
        s.c.sets.push_back(gfof::make_set({{0, first}, {2, uint16_t(first + 1)}}, {{0, uint16_t(t)}}));
    }
    return s;
}

// The palette each image of set t shows, by change.
int palette_at(const sample& s, size_t set, size_t change)
{
    // change counts the set's palette keys and is no frame number: change 1 is the key at frame 2.
    return s.c.sets[set].palette_keys[change].value;
}

// The grid is a parameter of its own, so a test can ask what other texels would look like under
// the sample's format and palette.
bytes expected(const sample& s, size_t texture, const gfof::texel_grid& grid, int palette)
{
    return gfof::expected_rgba(grid, format_of(s, texture), s.c.palettes[palette].entries);
}

// Holds a container handle for one scope. The tests declare the input bytes before it, so the
// bytes outlive the handle.
struct opened {
    mirabon_container* handle = nullptr;
    explicit opened(const bytes& data, int version)
    {
        handle = mirabon_create();
        EXPECT_EQ(mirabon_open_memory(handle, data.data(), data.size(), version), MIRABON_OK);
    }
    ~opened() { mirabon_destroy(handle); }
    // A copy would have the destructor destroy one handle twice.
    opened(const opened&) = delete;
    opened& operator=(const opened&) = delete;
};

// The grid gives only the size of the buffer, four bytes a texel; its values are not looked at.
// The caller compares the result with expected().
bytes render(mirabon_container* handle, size_t set, size_t change, const gfof::texel_grid& grid)
{
    bytes rgba(grid.texels.size() * 4);
    EXPECT_EQ(mirabon_render_rgba(handle, int(set), change, rgba.data(), rgba.size()), MIRABON_OK)
        << mirabon_last_message(handle);
    return rgba;
}

// A texture's expanded texels as the container stores them, through the
// directory of its last GTEX chunk, as the reader finds it.
bytes stored_texels(const bytes& container, int version, size_t texture)
{
    // Walks the chunks by their big-endian size, which counts the 8 header bytes. A size below 8
    // ends the walk, as it would otherwise stand still or step into a header. Each GTEX found
    // replaces the one before, so the last one stays.
    size_t body = 0;
    for (size_t at = 0; at + 8 <= container.size() && gfof::get_u32be(container, at + 4) >= 8;
         at += gfof::get_u32be(container, at + 4))
        if (std::equal(container.begin() + long(at), container.begin() + long(at) + 4, "GTEX"))
            body = at + 8;
    // The body opens with a 16-bit count, and that many 4-byte slots stand before those of the
    // textures. With a count of 3, texture 1 has its slot at body + 4 + 4 * (3 + 1), which is body
    // + 20.
    const size_t slot = body + 4 + 4 * (gfof::get_u16be(container, body) + texture);
    // The slot's value is used as an offset from the start of the container, not of the chunk. The
    // header ahead of the coded data is 4 bytes longer in version 3.
    const size_t gfcp = gfof::get_u32be(container, slot) + (version == 3 ? 12 : 8);
    // The two sizes are little-endian, unlike the chunk sizes and the slots read above. The coded
    // bytes start right behind them, at 20.
    const uint32_t expanded = gfof::get_u32le(container, gfcp + 12);
    const uint32_t stored = gfof::get_u32le(container, gfcp + 16);
    bytes out(expanded);
    // A false result is the good one here: the coded bytes fill exactly the expanded size.
    EXPECT_FALSE(rle_expand(container.data() + gfcp + 20, stored, out.data(), expanded));
    return out;
}

// Every image of the packed container, and every texel: what the grids and
// palettes say.
void expect_shows(const bytes& packed, const sample& s)
{
    // The stored texels are compared besides the rendered images because entries 0 and 1 show the
    // same colour: an index moved from one to the other would not be seen in any image. The grid
    // is tiled first, since the container does not keep texels row by row.
    for (size_t t = 0; t < s.grids.size(); ++t)
        EXPECT_EQ(stored_texels(packed, s.c.version, t),
                  gfof::tile_texels(s.grids[t], gfof::bits_per_texel(format_of(s, t))))
            << "texture " << t;
    // A new handle on the packed bytes, so that what is rendered comes from the output and not
    // from the edit that made it. Set and texture share a number in a sample, so grids[set] is the
    // right grid.
    opened o(packed, s.c.version);
    for (size_t set = 0; set < s.c.sets.size(); ++set)
        for (size_t change = 0; change < 2; ++change)
            EXPECT_EQ(render(o.handle, set, change, s.grids[set]), expected(s, set, s.grids[set], palette_at(s, set, change)))
                << "set " << set << " change " << change;
}

// One write's result, held in C++ values so that it outlives the library's buffer and the edit.
struct written {
    mirabon_status status = MIRABON_ERROR_ARGUMENT;
    bytes data;
    std::string message;
};

// Copies the library's buffer and releases it with mirabon_free. When a write gives no buffer,
// data stays empty, so a test that compares only data with its input still fails.
written write_memory(mirabon_edit* edit)
{
    written w;
    unsigned char* data = nullptr;
    size_t size = 0;
    w.status = mirabon_edit_write_memory(edit, &data, &size);
    w.message = mirabon_edit_message(edit);
    if (data != nullptr)
        w.data.assign(data, data + size);
    mirabon_free(data);
    return w;
}

// Holds an edit for one scope. It is declared after the opened it belongs to, so it is destroyed
// first and the edit is freed while the container handle is still there. Several may be held on
// one handle at once.
struct edit_holder {
    mirabon_edit* edit = nullptr;
    explicit edit_holder(mirabon_container* handle) { EXPECT_EQ(mirabon_edit_begin(handle, &edit), MIRABON_OK); }
    ~edit_holder() { mirabon_edit_free(edit); }
    edit_holder(const edit_holder&) = delete;
    edit_holder& operator=(const edit_holder&) = delete;
};

struct format_case {
    const char* name;
    int version;
    size_t texture;  // also its set
};

// Version 2 needs a single row because its textures all have the same format. The intensity row
// has to stay last: palette_format_cases drops it by position.
std::vector<format_case> format_cases()
{
    return {{"v2_indexed8", 2, 0}, {"v3_indexed8", 3, 0}, {"v3_indexed4", 3, 1}, {"v3_intensity4", 3, 2}};
}

// Removes the last row of format_cases, the intensity texture, because a palette edit could not be
// seen in it.
std::vector<format_case> palette_format_cases()
{
    std::vector<format_case> cases = format_cases();
    cases.pop_back();
    return cases;
}

class each_format : public testing::TestWithParam<format_case> {};

// Random index edits, written to memory and to a path: exactly those
// texels change, under both palettes, and the two writes are one file.
TEST_P(each_format, index_edits_change_exactly_those_texels)
{
    const format_case& f = GetParam();
    // A seed for each row, 20, 30, 31 and 32, so a failing round comes back the same on the next
    // run.
    random_numbers r{uint64_t(f.version * 10 + f.texture)};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sample s = make_sample(r, f.version);
        // Built before the grid changes, so the edit has something to change.
        const bytes input = gfof::build(s.c);
        opened o(input, f.version);
        edit_holder e(o.handle);
        // A reference into the sample: the edits below also update what expect_shows will ask for.
        gfof::texel_grid& grid = s.grids[f.texture];
        const unsigned top = values_of(s, f.texture);
        for (int n = 1 + int(r.below(8)); n > 0; --n)
            grid.texels[r.below(unsigned(grid.texels.size()))] = uint8_t(r.below(top));
        // The whole grid is handed over, not just the edited texels. The change is picked at
        // random, since indices belong to the texture and both changes must then show the edit.
        ASSERT_EQ(mirabon_edit_put_indices(e.edit, int(f.texture), r.below(2), grid.texels.data(), grid.texels.size()),
                  MIRABON_OK)
            << mirabon_edit_message(e.edit);
        const written w = write_memory(e.edit);
        ASSERT_EQ(w.status, MIRABON_OK) << w.message;
        // Goes through all textures and sets, so a texel changed in a texture that was not edited
        // fails as well.
        expect_shows(w.data, s);
        cli::temp_dir dir;
        const fs::path path = dir.path / "out.gfo";
        ASSERT_EQ(mirabon_edit_write_path(e.edit, path.c_str(), 0), MIRABON_OK) << mirabon_edit_message(e.edit);
        EXPECT_EQ(cli::read_file(path), w.data);
    }
}

// Random palette edits as 16-bit values and as the colours they show:
// exactly those words change in the output, and every image shown with
// the palette changes accordingly.
class each_palette_format : public testing::TestWithParam<format_case> {};

// Compares the output with the input byte by byte and leaves no byte unaccounted for: inside the
// palette's entries the new words count, outside them the input.
TEST_P(each_palette_format, palette_edits_change_exactly_those_words)
{
    const format_case& f = GetParam();
    random_numbers r{uint64_t(f.version * 100 + f.texture)};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sample s = make_sample(r, f.version);
        const bytes input = gfof::build(s.c);
        // Taken together with the input, before the entries change; it tells where each palette
        // lies in the file.
        const gfof::layout laid = gfof::lay_out(s.c);
        const int palette = palette_at(s, f.texture, r.below(2));
        // A reference again, so expected() uses the new colours. The new words are drawn freely
        // and may be transparent or repeat a colour, which does no harm as no pixel is mapped back
        // to an index here.
        std::vector<uint16_t>& entries = s.c.palettes[palette].entries;
        for (int n = 1 + int(r.below(10)); n > 0; --n)
            entries[r.below(unsigned(entries.size()))] = uint16_t(r.next());
        opened o(input, f.version);
        edit_holder e(o.handle);
        // Odd rounds hand over colours, even rounds the words themselves.
        const bool as_rgba = round % 2 == 1;
        // The colours are decoded from 16-bit words, so each is one that an entry can hold and the
        // call must take them without MIRABON_EDIT_NEAREST.
        if (as_rgba) {
            bytes rgba;
            for (uint16_t w : entries) {
                const gfof::rgba c = gfof::decode_colour(w);
                rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
            }
            ASSERT_EQ(mirabon_edit_set_palette_rgba(e.edit, palette, rgba.data(), entries.size(), 0), MIRABON_OK)
                << mirabon_edit_message(e.edit);
        } else {
            ASSERT_EQ(mirabon_edit_set_palette_values(e.edit, palette, entries.data(), entries.size()), MIRABON_OK)
                << mirabon_edit_message(e.edit);
        }
        const written w = write_memory(e.edit);
        ASSERT_EQ(w.status, MIRABON_OK) << w.message;
        // A precondition of the loop below as much as a check: it indexes the output by the
        // input's positions.
        ASSERT_EQ(w.data.size(), input.size()) << "a palette in its place";
        // In version 3 the entries begin 4 bytes into the palette's record, in version 2 at its
        // start.
        const size_t first = laid.palettes[palette] + (f.version == 3 ? 4 : 0);
        for (size_t i = 0; i < input.size(); ++i) {
            // Words are stored high byte first. An entry 0x8123 at first gives 0x81 at offset 0
            // and 0x23 at offset 1; the cast to 8 bits cuts the low byte out.
            const bool word = i >= first && i < first + 2 * entries.size();
            const uint8_t want = word ? uint8_t((i - first) % 2 == 0 ? entries[(i - first) / 2] >> 8
                                                                  : entries[(i - first) / 2])
                                      : input[i];
            ASSERT_EQ(w.data[i], want) << "byte " << i;
        }
        expect_shows(w.data, s);
    }
}

// The row's name ends the test's name, as in
// table/each_format.index_edits_change_exactly_those_texels/v3_indexed4. gtest wants these names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, each_format, testing::ValuesIn(format_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
// An intensity texture shows no palette.
INSTANTIATE_TEST_SUITE_P(table, each_palette_format,
                         testing::ValuesIn(palette_format_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The colour rules: a colour neither form holds is refused with the entry
// and the colour named, and taken to the nearest on request; an entry
// given its own colour keeps its word.
TEST(palette_colours, unheld_colours_are_refused_or_taken_to_the_nearest)
{
    random_numbers r{7};
    sample s = make_sample(r, 3);
    const bytes input = gfof::build(s.c);
    opened o(input, 3);
    edit_holder e(o.handle);
    bytes rgba;
    for (uint16_t w : s.c.palettes[0].entries) {
        const gfof::rgba c = gfof::decode_colour(w);
        rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
    }
    // Kept before entry 9 is spoilt, for the copy at the end.
    const bytes own = rgba;
    rgba[4 * 9 + 0] = 1;  // R 1 is no 5-bit or 4-bit level
    // With alpha set, the expected message and the nearest entry's alpha do not hang on what was
    // drawn for entry 9.
    rgba[4 * 9 + 3] = 255;
    EXPECT_EQ(mirabon_edit_set_palette_rgba(e.edit, 0, rgba.data(), 256, 0), MIRABON_ERROR_EDIT);
    // Bytes 37 and 38 are the G and B of entry 9: 4 * 9 + 1 and 4 * 9 + 2.
    EXPECT_EQ(std::string(mirabon_edit_message(e.edit)),
              "entry 9 of palette 0, (1, " + std::to_string(rgba[37]) + ", " + std::to_string(rgba[38]) +
                  ", 255), is a colour no 16-bit entry holds\n");
    // Refused, it changed nothing.
    EXPECT_EQ(write_memory(e.edit).data, input);
    // The same colours on the same edit: a refusal leaves the edit usable, and only the flag makes
    // the difference.
    ASSERT_EQ(mirabon_edit_set_palette_rgba(e.edit, 0, rgba.data(), 256, MIRABON_EDIT_NEAREST), MIRABON_OK);
    const written near = write_memory(e.edit);
    const gfof::layout laid = gfof::lay_out(s.c);
    // 4 bytes of the version 3 record before the entries, then nine entries of 2 bytes.
    const size_t word9 = laid.palettes[0] + 4 + 18;
    const uint16_t nearest = uint16_t(near.data[word9] << 8 | near.data[word9 + 1]);
    // Red 0 exists in both forms of an entry and is closer to 1 than any other level.
    EXPECT_EQ(gfof::decode_colour(nearest).r, 0);
    EXPECT_EQ(gfof::decode_colour(nearest).a, 255);
    // Each entry given the colour it shows: a copy.
    ASSERT_EQ(mirabon_edit_set_palette_rgba(e.edit, 0, own.data(), 256, 0), MIRABON_OK);
    // The edit still held the nearest colours from before, so this also shows that a later palette
    // replaces the earlier one as a whole.
    EXPECT_EQ(write_memory(e.edit).data, input);
    // The entry count is the record's.
    EXPECT_EQ(mirabon_edit_set_palette_rgba(e.edit, 0, own.data(), 16, 0), MIRABON_ERROR_ARGUMENT);
    // The other way round: palette 2 holds 16 entries and is given 256.
    EXPECT_EQ(mirabon_edit_set_palette_rgba(e.edit, 2, own.data(), 256, 0), MIRABON_ERROR_ARGUMENT);
}

// An indexed PNG over the palette in force: its indices as they stand, so
// entry 1 stays entry 1 though it shows entry 0's colour.
png_builder::indexed_png indexed_over(const sample& s, size_t texture, int palette, const gfof::texel_grid& grid)
{
    // The palette written is complete, with 256 or 16 entries even if the grid uses few of them.
    // An edit can thus recognise it as the palette in force and take the indices directly, without
    // going by colour.
    png_builder::indexed_png png;
    png.width = grid.width;
    png.height = grid.height;
    png.depth = gfof::bits_per_texel(format_of(s, texture));
    png.indices = grid.texels;
    const unsigned entries = values_of(s, texture);
    for (unsigned v = 0; v < entries; ++v) {
        // An intensity texture has no entries to decode, so its palette is a ramp of opaque greys:
        // value 9 becomes 9 << 4, or 144, in R, G and B.
        const gfof::rgba c = format_of(s, texture) == gfof::format_intensity4
                                 ? gfof::rgba{uint8_t(v << 4), uint8_t(v << 4), uint8_t(v << 4), 255}
                                 : gfof::decode_colour(s.c.palettes[palette].entries[v]);
        png.palette.push_back({c.r, c.g, c.b, c.a});
    }
    return png;
}

// An editor's re-save of it: the entries it uses reordered behind a new
// fully transparent entry 0, depth 8, chunks it does not know.
png_builder::indexed_png resaved(const png_builder::indexed_png& png, random_numbers& r)
{
    // The values in use, in order of first appearance. Unused entries are dropped from the new
    // palette.
    std::vector<unsigned> used;
    for (uint8_t v : png.indices)
        if (std::find(used.begin(), used.end(), v) == used.end())
            used.push_back(v);
    // A Fisher-Yates shuffle driven by the seeded generator, so the new order is random but
    // repeatable.
    for (size_t i = used.size(); i > 1; --i)
        std::swap(used[i - 1], used[r.below(unsigned(i))]);
    png_builder::indexed_png again = png;
    again.depth = 8;
    // Takes index 0 without any pixel using it, so each used entry is moved by at least its new
    // place in the list.
    again.palette = {{0, 0, 0, 0}};
    std::map<unsigned, uint8_t> moved;
    // Numbers the used entries from 1. If 5 and 9 are in use and shuffled to 9, 5, then 9 becomes
    // 1 and 5 becomes 2. The new index is a byte, so at most 255 values may be in use; the callers
    // keep to that, as an intensity grid has 16 values and the others have had every 0 changed to
    // 1.
    for (unsigned v : used) {
        moved[v] = uint8_t(again.palette.size());
        again.palette.push_back(png.palette[v]);
    }
    // Runs after the new palette is complete. Each index was collected in used, so the lookup
    // finds an entry and does not insert a 0.
    for (uint8_t& v : again.indices)
        v = moved[v];
    again.ancillary = {"teSt", "prIv"};
    return again;
}

// Puts up to four PNGs of one image into four separate edits of the same input: the exact file,
// its re-save, and then both again without repeated colours.
TEST_P(each_format, indexed_pngs_exact_and_resaved_give_one_container)
{
    const format_case& f = GetParam();
    random_numbers r{uint64_t(f.version * 1000 + f.texture)};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sample s = make_sample(r, f.version);
        const bytes input = gfof::build(s.c);
        const size_t change = r.below(2);
        // The PNG has to carry the palette of the very change it is put at, as the other change of
        // the set shows different colours.
        const int palette = palette_at(s, f.texture, change);
        gfof::texel_grid& grid = s.grids[f.texture];
        const unsigned top = values_of(s, f.texture);
        const bool intensity = format_of(s, f.texture) == gfof::format_intensity4;
        // Values whose colour no other entry shows (4 on: past the repeats
        // and the transparent ones), and entry 1 where entry 0 was.
        for (int n = 1 + int(r.below(8)); n > 0; --n)
            grid.texels[r.below(unsigned(grid.texels.size()))] = uint8_t(4 + r.below(top - 4));
        // Intensity texels stay as they are: their 16 greys all differ, so no value repeats
        // another's colour.
        if (!intensity)
            for (uint8_t& v : grid.texels)
                v = v == 0 ? 1 : v;
        const png_builder::indexed_png exact = indexed_over(s, f.texture, palette, grid);
        opened o(input, f.version);
        edit_holder e(o.handle);
        const bytes exact_png = png_builder::encode(exact);
        ASSERT_EQ(mirabon_edit_put_png(e.edit, int(f.texture), change, exact_png.data(), exact_png.size(), 0), MIRABON_OK)
            << mirabon_edit_message(e.edit);
        const written w = write_memory(e.edit);
        ASSERT_EQ(w.status, MIRABON_OK) << w.message;
        expect_shows(w.data, s);

        // The re-save maps each entry by colour: entry 1 shows entry 0's
        // colour, so where 0 was it goes back to 0, and the rest is as the
        // exact file says.
        opened o2(input, f.version);
        edit_holder e2(o2.handle);
        const bytes again_png = png_builder::encode(resaved(exact, r));
        ASSERT_EQ(mirabon_edit_put_png(e2.edit, int(f.texture), change, again_png.data(), again_png.size(), 0),
                  MIRABON_OK)
            << mirabon_edit_message(e2.edit);
        // For an indexed format only success is asked for here. Entries 0 and 1 share a colour, so
        // the bytes may rightly differ from w.
        const written w2 = write_memory(e2.edit);
        ASSERT_EQ(w2.status, MIRABON_OK) << w2.message;
        // Mapping greys by colour is exact, so the re-save must give the same bytes at once and
        // the round is done.
        if (intensity) {
            EXPECT_EQ(w2.data, w.data);
            continue;
        }
        // Without repeated colours used, the two are one container.
        for (uint8_t& v : grid.texels)
            v = v == 1 ? 4 : v;
        // Made anew, as exact still holds the indices from before the last change. With 0 turned
        // into 1 earlier and 1 into 4 now, no pixel uses either of the two entries that share a
        // colour.
        const bytes exact_png3 = png_builder::encode(indexed_over(s, f.texture, palette, grid));
        opened o3(input, f.version);
        edit_holder e3(o3.handle);
        ASSERT_EQ(mirabon_edit_put_png(e3.edit, int(f.texture), change, exact_png3.data(), exact_png3.size(), 0),
                  MIRABON_OK);
        const bytes resaved3 = png_builder::encode(resaved(indexed_over(s, f.texture, palette, grid), r));
        opened o4(input, f.version);
        edit_holder e4(o4.handle);
        ASSERT_EQ(mirabon_edit_put_png(e4.edit, int(f.texture), change, resaved3.data(), resaved3.size(), 0),
                  MIRABON_OK)
            << mirabon_edit_message(e4.edit);
        EXPECT_EQ(write_memory(e4.edit).data, write_memory(e3.edit).data);
    }
}

// An unedited image saved with every fully transparent pixel's colour
// zeroed, as GIMP's export does: a copy.
TEST(transparent_pixels, zeroed_by_an_editor_pack_as_unchanged)
{
    random_numbers r{11};
    sample s = make_sample(r, 3);
    for (size_t i = 0; i < s.grids[0].texels.size(); i += 3)
        s.grids[0].texels[i] = uint8_t(2 + i % 2);  // the transparent entries
    // The grid was changed after make_sample, so the texture is made again; otherwise the input
    // would not hold the image that is put back.
    s.c.textures[0] = gfof::make_texture(gfof::format_indexed8, s.grids[0]);
    const bytes input = gfof::build(s.c);
    bytes rgba = expected(s, 0, s.grids[0], palette_at(s, 0, 0));
    // Entries 2 and 3 both become (0, 0, 0, 0) here and no colour can tell them apart any more.
    // The output can equal the input only if such a pixel keeps the index its texel already has.
    for (size_t i = 0; i < rgba.size(); i += 4)
        if (rgba[i + 3] == 0)
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    opened o(input, 3);
    edit_holder e(o.handle);
    ASSERT_EQ(mirabon_edit_put_rgba(e.edit, 0, 0, rgba.data(), rgba.size(), 0), MIRABON_OK) << mirabon_edit_message(e.edit);
    // The struct's own size is filled in before the call; the batch images in put_pngs are treated
    // the same way.
    mirabon_edit_put_result result{};
    result.size = sizeof result;
    ASSERT_EQ(mirabon_edit_get_put_result(e.edit, &result), MIRABON_OK);
    EXPECT_EQ(result.changed, 0);
    EXPECT_EQ(write_memory(e.edit).data, input);
    // A transparent pixel where an opaque entry was takes the lowest
    // transparent entry, 2.
    const size_t opaque = 4 * 1;
    // Pixel 1 is not among those set above, which are 0, 3, 6 and so on, but it keeps a random
    // value that might be transparent. The case needs an opaque one.
    ASSERT_NE(rgba[opaque + 3], 0);
    rgba[opaque + 3] = 0;
    // A second edit on the same handle starts from the container as opened, not from the first
    // edit.
    edit_holder again(o.handle);
    ASSERT_EQ(mirabon_edit_put_rgba(again.edit, 0, 0, rgba.data(), rgba.size(), 0), MIRABON_OK)
        << mirabon_edit_message(again.edit);
    // The texel had an opaque entry, so there is no transparent index to keep and the lowest one
    // is due.
    s.grids[0].texels[1] = 2;
    expect_shows(write_memory(again.edit).data, s);
    // Without a transparent entry, it is refused.
    for (uint16_t& w : s.c.palettes[0].entries)
        w = gfof::decode_colour(w).a == 0 ? uint16_t(0x8000 | (w & 0x7FFF)) : w;
    // Entry 9 everywhere, so no texel offers a transparent index of its own to fall back on. Only
    // the texels are replaced; width and height stay.
    s.grids[0].texels = gfof::fill_grid(s.grids[0].width, s.grids[0].height, [](uint32_t, uint32_t) { return 9; }).texels;
    s.c.textures[0] = gfof::make_texture(gfof::format_indexed8, s.grids[0]);
    const bytes opaque_input = gfof::build(s.c);
    opened o2(opaque_input, 3);
    edit_holder none(o2.handle);
    bytes clear = expected(s, 0, s.grids[0], palette_at(s, 0, 0));
    // The alpha of pixel 3. A sample is at least 5 texels wide, so this lies in the first row, at
    // the x 3, y 0 the message names.
    clear[4 * 3 + 3] = 0;
    EXPECT_EQ(mirabon_edit_put_rgba(none.edit, 0, 0, clear.data(), clear.size(), 0), MIRABON_ERROR_EDIT);
    EXPECT_EQ(std::string(mirabon_edit_message(none.edit)),
              "1 pixel is no colour of palette 0, the first at x 3, y 0: the image's alpha differs from palette 0's (an "
              "entry holds its R, G and B)\n");
}

// Each PNG that is not what it claims: refused with one line, nothing taken.
struct hostile_case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // intact image as an argument.
    bytes (*make)(const png_builder::indexed_png& good);
    const char* says;  // the start of the message
};

// Swaps the body of one chunk for another. The new chunk is made whole by png_builder::chunk, so a
// reader has to object to the body itself and not to a CRC. The tag must already occur in the
// encoded image.
bytes with_chunk_body(const png_builder::indexed_png& good, const std::string& tag, const png_builder::bytes& body)
{
    bytes png = png_builder::encode(good);
    const size_t at = png_builder::find_chunk(png, tag);
    // find_chunk points at the length field, which is big-endian and counts the body alone.
    // Erasing needs 12 bytes more, for length, tag and CRC: a PLTE body of 768 bytes takes 780
    // out.
    const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    const bytes replaced = png_builder::chunk(tag, body);
    png.erase(png.begin() + long(at), png.begin() + long(at + 12 + length));
    png.insert(png.begin() + long(at), replaced.begin(), replaced.end());
    return png;
}

std::vector<hostile_case> hostile_cases()
{
    return {
        {"plte_over_256_entries", [](const png_builder::indexed_png& g) { return with_chunk_body(g, "PLTE", bytes(3 * 257, 7)); },
         "its PLTE chunk holds 257 entries, more than 256"},
        {"plte_not_a_multiple_of_3", [](const png_builder::indexed_png& g) { return with_chunk_body(g, "PLTE", bytes(100, 7)); },
         "its PLTE chunk is 100 bytes, not a multiple of 3"},
        {"trns_longer_than_plte",
         [](const png_builder::indexed_png& g) {
             // Four entries with the last one transparent give a tRNS chunk to replace. The
             // indices are brought below 4 so that none of them is beyond the palette and becomes
             // the reason for the refusal.
             png_builder::indexed_png h = g;
             h.palette.resize(4);
             h.palette[3].a = 0;
             for (uint8_t& v : h.indices)
                 v = uint8_t(v % 4);
             return with_chunk_body(h, "tRNS", bytes(9, 0));
         },
         "its tRNS chunk holds 9 entries, more than its PLTE's 4"},
        {"interlaced",
         [](const png_builder::indexed_png& g) {
             png_builder::indexed_png h = g;
             h.interlaced_flag = true;
             return png_builder::encode(h);
         },
         "is interlaced"},
        {"another_size",
         [](const png_builder::indexed_png& g) {
             // The indices are laid out again for the new width, so the PNG is sound in itself and
             // only its size is not the texture's.
             png_builder::indexed_png h = g;
             h.width += 1;
             h.indices.assign(size_t(h.width) * h.height, 0);
             return png_builder::encode(h);
         },
         "is "},
        {"cut_short",
         [](const png_builder::indexed_png& g) {
             // Leaves the length, the tag and 12 bytes of the body, so the file ends in the middle
             // of the chunk.
             bytes png = png_builder::encode(g);
             png.resize(png_builder::find_chunk(png, "IDAT") + 20);
             return png;
         },
         "not a PNG image that can be read: it ends inside its IDAT chunk"},
        {"cut_inside_a_chunk_whose_tag_is_an_escape",
         [](const png_builder::indexed_png& g) {
             bytes png = png_builder::encode(g);
             // The position is looked up while the tag still reads IDAT. Afterwards the tag starts
             // with the ESC byte, and the message must spell it as the visible characters \x1b
             // rather than send it to a terminal.
             const size_t at = png_builder::find_chunk(png, "IDAT");
             png.resize(at + 20);
             const bytes tag{0x1B, '[', '2', 'J'};
             std::copy(tag.begin(), tag.end(), png.begin() + long(at + 4));
             return png;
         },
         "not a PNG image that can be read: it ends inside its \\x1b[2J chunk\n"},
        {"crc_error_in_an_ancillary_chunk",
         [](const png_builder::indexed_png& g) {
             // Byte 9 lies behind the 4 length and 4 tag bytes, so both remain right and flipping
             // a bit there shows only in the CRC.
             png_builder::indexed_png h = g;
             h.ancillary = {"teSt"};
             bytes png = png_builder::encode(h);
             png[png_builder::find_chunk(png, "teSt") + 9] ^= 0x40;
             return png;
         },
         "not a PNG image that can be read: "},
        {"index_beyond_the_plte",
         [](const png_builder::indexed_png& g) {
             // All indices are brought below 5 and then the last pixel alone is set to 7, so there
             // is exactly one pixel to complain about.
             png_builder::indexed_png h = g;
             h.palette.resize(5);
             for (uint8_t& v : h.indices)
                 v = uint8_t(v % 5);
             h.indices.back() = 7;
             return png_builder::encode(h);
         },
         "the pixel at x "},
        {"not_a_png", [](const png_builder::indexed_png&) { return bytes{1, 2, 3}; }, "not a PNG image that can be read: "},
    };
}

class hostile_png : public testing::TestWithParam<hostile_case> {};

TEST_P(hostile_png, is_refused_and_nothing_is_taken)
{
    random_numbers r{5};
    sample s = make_sample(r, 3);
    const bytes input = gfof::build(s.c);
    // A copy, not a reference: the sample must stay as it is, since nothing of the PNG may be
    // taken.
    gfof::texel_grid grid = s.grids[0];
    // Values 4 to 103, whose colours stand once in the palette, so that apart from its one flaw
    // the PNG would be acceptable and would change the texture.
    for (uint8_t& v : grid.texels)
        v = uint8_t(4 + v % 100);
    const bytes png = GetParam().make(indexed_over(s, 0, palette_at(s, 0, 0), grid));
    opened o(input, 3);
    edit_holder e(o.handle);
    EXPECT_EQ(mirabon_edit_put_png(e.edit, 0, 0, png.data(), png.size(), 0), MIRABON_ERROR_EDIT);
    const std::string message = mirabon_edit_message(e.edit);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(message.rfind(GetParam().says, 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(write_memory(e.edit).data, input);
}

INSTANTIATE_TEST_SUITE_P(table, hostile_png, testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An RGB or RGBA PNG put together chunk by chunk: 8-bit samples, rows
// unfiltered, `extra` chunks before IDAT.
bytes direct_png(uint32_t width, uint32_t height, const bytes& rgba, bool alpha, const std::vector<bytes>& extra)
{
    // The input has four bytes a pixel in either case; without alpha the fourth is left out. Each
    // row is led by a 0, the filter type for unfiltered bytes.
    bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c)
                raw.push_back(rgba[4 * (size_t(y) * width + x) + size_t(c)]);
    }
    // compressBound gives the most that compress may need. compress then puts the true length into
    // packed_size, and the buffer is cut to it, as the IDAT chunk must not carry the rest.
    uLongf packed_size = compressBound(uLong(raw.size()));
    bytes packed(packed_size);
    EXPECT_EQ(compress(packed.data(), &packed_size, raw.data(), uLong(raw.size())), Z_OK);
    packed.resize(packed_size);
    // Width and height big-endian, 8 bits a sample, colour type 6 for RGBA or 2 for RGB, then
    // zeros for compression, filter and no interlacing.
    const bytes header{uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                       uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height),
                       8, uint8_t(alpha ? 6 : 2), 0, 0, 0};
    bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const bytes& c : std::vector<bytes>{png_builder::chunk("IHDR", header)})
        png.insert(png.end(), c.begin(), c.end());
    // The place matters for tRNS, which PNG requires ahead of IDAT.
    for (const bytes& c : extra)
        png.insert(png.end(), c.begin(), c.end());
    for (const bytes& c : {png_builder::chunk("IDAT", packed), png_builder::chunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

// A CRC error in a chunk the RGBA reader reads or skips is refused as the
// indexed reader refuses it: a damaged tRNS would put the pixels it makes
// clear as an opaque colour, and the bytes of any chunk are no more to be
// trusted than its neighbours'. With its CRC whole, each is taken.
struct damaged_chunk_case {
    const char* name;
    bool alpha;
    const char* tag;
};

class damaged_direct_png : public testing::TestWithParam<damaged_chunk_case> {};

TEST_P(damaged_direct_png, is_refused_where_the_same_whole_is_taken)
{
    random_numbers r{5};
    sample s = make_sample(r, 3);
    // Pixel 0 shows transparent entry 2; the rest opaque entry 9. In RGB
    // the transparent pixel is keyed by tRNS with the colour of entry 10,
    // which no other pixel has: without its tRNS it is put as entry 10.
    gfof::texel_grid grid = s.grids[0];
    for (uint8_t& v : grid.texels)
        v = 9;
    grid.texels[0] = 2;
    const bytes input = gfof::build(s.c);
    const int palette = palette_at(s, 0, 0);
    bytes rgba = expected(s, 0, grid, palette);
    gfof::texel_grid keyed = grid;
    // The same image with entry 10 in pixel 0; only that pixel's colour is taken from it.
    keyed.texels[0] = 10;
    const bytes key = expected(s, 0, keyed, palette);
    // An RGB image has no alpha of its own, so the key's colour must belong to an opaque entry to
    // be put as that entry when tRNS is absent.
    ASSERT_EQ(key[3], 255);
    // If the key equalled the colour of pixel 1, and so of all the others, tRNS would clear the
    // whole image. Only R, G and B are compared because the key consists of these.
    ASSERT_NE(bytes(key.begin(), key.begin() + 3), bytes(rgba.begin() + 4, rgba.begin() + 7));
    // Pixel 0 keeps its alpha of 0 for the RGBA case and takes the R, G and B of entry 10 for the
    // RGB ones.
    std::copy(key.begin(), key.begin() + 3, rgba.begin());
    const std::string tag = GetParam().tag;
    // For an RGB image tRNS holds three 16-bit samples, so each 8-bit level is written behind a 0
    // byte.
    const bytes body = tag == "tRNS" ? bytes{0, key[0], 0, key[1], 0, key[2]}
                       : tag == "tEXt" ? bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'}
                                       : bytes{1, 2, 3, 4};
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        bytes chunk = png_builder::chunk(tag, body);
        // The last byte belongs to the CRC, so length, tag and body are the same as in the whole
        // chunk.
        if (damaged)
            chunk.back() ^= 0x40;
        const bytes png = direct_png(grid.width, grid.height, rgba, GetParam().alpha, {chunk});
        opened o(input, 3);
        edit_holder e(o.handle);
        const mirabon_status status = mirabon_edit_put_png(e.edit, 0, 0, png.data(), png.size(), 0);
        // The control: with a correct CRC the same file is taken, so the chunk's content or its
        // place cannot be what the damaged one is refused for.
        if (!damaged) {
            EXPECT_EQ(status, MIRABON_OK) << mirabon_edit_message(e.edit);
            continue;
        }
        EXPECT_EQ(status, MIRABON_ERROR_EDIT);
        const std::string message = mirabon_edit_message(e.edit);
        EXPECT_EQ(message, "not a PNG image that can be read: " + tag + ": CRC error\n");
        EXPECT_EQ(write_memory(e.edit).data, input);
    }
}

INSTANTIATE_TEST_SUITE_P(table, damaged_direct_png,
                         testing::Values(damaged_chunk_case{"trns_of_rgb", false, "tRNS"},
                                         damaged_chunk_case{"text_of_rgba", true, "tEXt"},
                                         damaged_chunk_case{"unknown_of_rgb", false, "teSt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A palette record the container cannot give: the status says a record is
// damaged, and the words which one, as the edit knew it.
TEST(palette_edit, a_slot_past_the_end_says_which_palette_cannot_be_read)
{
    random_numbers r{7};
    sample s = make_sample(r, 3);
    // The container still opens, as opened checks. The bad offset comes to light only when palette
    // 1 is wanted.
    s.c.palette_offset_override[1] = 0x7FFFFF00u;
    const bytes input = gfof::build(s.c);
    opened o(input, 3);
    edit_holder e(o.handle);
    // The right number of entries for palette 1, so the count cannot be the reason for the
    // refusal.
    const std::vector<uint16_t> entries(256, 0x8000);
    EXPECT_EQ(mirabon_edit_set_palette_values(e.edit, 1, entries.data(), entries.size()), MIRABON_ERROR_TEXTURE);
    EXPECT_STREQ(mirabon_edit_message(e.edit), "palette 1 cannot be read\n");
    std::vector<unsigned char> rgba(256 * 4, 0);
    EXPECT_EQ(mirabon_edit_set_palette_rgba(e.edit, 1, rgba.data(), 256, 0), MIRABON_ERROR_TEXTURE);
    EXPECT_STREQ(mirabon_edit_message(e.edit), "palette 1 cannot be read\n");
    // The failures before do not spoil the edit: another palette can still be set through it.
    EXPECT_EQ(mirabon_edit_set_palette_values(e.edit, 0, entries.data(), entries.size()), MIRABON_OK)
        << mirabon_edit_message(e.edit);
}

// A set count past what the data holds (a fuzzer's find): the write reads
// no slot beyond the data, so it ends at once rather than walking two
// billion sets. Run in a child, so a walk fails at the deadline.
TEST(edits, a_set_count_past_the_data_is_read_no_further_than_the_data)
{
    random_numbers r{11};
    sample s = make_sample(r, 3);
    // Changes only the count the file states; the sets written are still the three of the sample.
    s.c.set_count = 0x7FFFFFFFu;
    const bytes input = gfof::build(s.c);
    gfof::texel_grid grid = s.grids[0];
    // Steps one value on and wraps from 255 to 0, so the texel is certain to differ and the
    // texture has to be coded again.
    grid.texels[0] = uint8_t((grid.texels[0] + 1) % values_of(s, 0));
    // The lambda's return value becomes the exit code the parent reads, with a number for each
    // step: 2 for beginning the edit, 3 for the put, 4 for a failed write or wrong texels.
    const child::outcome o = child::run(
        [&] {
            opened o(input, 3);
            mirabon_edit* edit = nullptr;
            if (mirabon_edit_begin(o.handle, &edit) != MIRABON_OK)
                return 2;
            if (mirabon_edit_put_indices(edit, 0, 0, grid.texels.data(), grid.texels.size()) != MIRABON_OK)
                return 3;
            const written w = write_memory(edit);
            mirabon_edit_free(edit);
            const bool shown = stored_texels(w.data, 3, 0) == gfof::tile_texels(grid, gfof::bits_per_texel(format_of(s, 0)));
            return w.status == MIRABON_OK && shown ? 0 : 4;
        },
        30);
    EXPECT_FALSE(o.timed_out);
    // The exit code means something only if the child ended by itself, so this has to hold before
    // the next check.
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
}

// No clobbering: an existing path keeps its file, and no temporary stays.
TEST(write_path, without_clobbering_keeps_an_existing_file)
{
    random_numbers r{3};
    sample s = make_sample(r, 2);
    const bytes input = gfof::build(s.c);
    opened o(input, 2);
    edit_holder e(o.handle);
    cli::temp_dir dir;
    const fs::path path = cli::write_file(dir.path, "there.gfo2", bytes{1, 2, 3});
    // Nothing has been edited, so the write that is allowed further down must give a plain copy of
    // the input.
    EXPECT_EQ(mirabon_edit_write_path(e.edit, path.c_str(), MIRABON_WRITE_NO_CLOBBER), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(cli::read_file(path), (bytes{1, 2, 3}));
    // The listing would also show a temporary file left beside the target.
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"there.gfo2"});
    EXPECT_EQ(mirabon_edit_write_path(e.edit, path.c_str(), 0), MIRABON_OK);
    EXPECT_EQ(cli::read_file(path), input);
    // The directory does not exist, so the file cannot be made. That is another status than the
    // refusal to overwrite.
    EXPECT_EQ(mirabon_edit_write_path(e.edit, (dir.path / "no" / "such.gfo2").c_str(), 0), MIRABON_ERROR_IMAGE);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"there.gfo2"});
}

// A write the caller stops, at any of its questions, leaves nothing.
TEST(write_path, stopped_by_the_caller_leaves_nothing)
{
    random_numbers r{23};
    sample s = make_sample(r, 3);
    const bytes input = gfof::build(s.c);
    opened o(input, 3);
    edit_holder e(o.handle);
    // Gives the write a changed texture to code, so that questions are asked during the coding too
    // and not only when the bytes are written.
    std::reverse(s.grids[0].texels.begin(), s.grids[0].texels.end());
    ASSERT_EQ(mirabon_edit_put_indices(e.edit, 0, 0, s.grids[0].texels.data(), s.grids[0].texels.size()), MIRABON_OK);
    struct asked {
        int questions = 0;
        // No question has the number -1, so the first write runs to its end and just counts.
        int stop_at = -1;
    } a;
    mirabon_set_progress(o.handle, [](void* context, uint64_t, uint64_t) {
        auto& q = *static_cast<asked*>(context);
        // Compares the number before counting up, so questions are numbered from 0. A result other
        // than 0 stops the write.
        return q.questions++ == q.stop_at ? 1 : 0;
    }, &a);
    cli::temp_dir dir;
    const fs::path path = dir.path / "out.gfo3";
    ASSERT_EQ(mirabon_edit_write_path(e.edit, path.c_str(), 0), MIRABON_OK);
    const int questions = a.questions;
    ASSERT_GE(questions, 2) << "a texture coded and the bytes written";
    // The file of the counting run has to go, or the listings below would not be empty.
    fs::remove(path);
    for (int stop = 0; stop < questions; ++stop) {
        // The count starts from 0 for each write; otherwise stop would refer to a question of an
        // earlier one.
        a = asked{0, stop};
        EXPECT_EQ(mirabon_edit_write_path(e.edit, path.c_str(), 0), MIRABON_ERROR_CANCELLED) << stop;
        EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{}) << stop;
        a = asked{0, stop};
        // Neither null nor zero, so the checks below can tell that a stopped write resets both.
        unsigned char* data = reinterpret_cast<unsigned char*>(1);
        size_t size = 1;
        // In memory only the coding asks.
        const mirabon_status memory = mirabon_edit_write_memory(e.edit, &data, &size);
        // The path write asks once more than the memory write, at its end. With 3 questions,
        // stopping at 0 or 1 cancels both, while stop 2 is never reached in memory and that write
        // succeeds.
        EXPECT_EQ(memory, stop < questions - 1 ? MIRABON_ERROR_CANCELLED : MIRABON_OK) << stop;
        if (memory != MIRABON_OK) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0u);
        }
        // Only a buffer from a successful write is released; the made-up pointer must not reach
        // mirabon_free.
        mirabon_free(memory == MIRABON_OK ? data : nullptr);
    }
    // The context is a local variable that goes away before the handle does, so the callback is
    // taken off first.
    mirabon_set_progress(o.handle, nullptr, nullptr);
}

// Many PNGs in one call, textures side by side: what they give one by one,
// each image its own outcome and words.
TEST(put_pngs, give_what_puts_one_by_one_give)
{
    random_numbers r{29};
    for (int version : {2, 3}) {
        sample s = make_sample(r, version);
        const bytes input = gfof::build(s.c);
        std::vector<bytes> pngs;
        // Set and change of each PNG, by the same index as pngs. Three textures with two changes
        // make six, and set 1, change 1 stands at 3.
        std::vector<std::pair<int, size_t>> at;
        for (size_t t = 0; t < s.grids.size(); ++t)
            for (size_t change = 0; change < 2; ++change) {
                gfof::texel_grid grid = s.grids[t];
                // Both images of a texture agree, but for texture 1's second,
                // which is another size.
                for (size_t i = 0; i < grid.texels.size(); i += 5)
                    grid.texels[i] = uint8_t(4 + (i + t) % (values_of(s, t) - 4));
                png_builder::indexed_png png = indexed_over(s, t, palette_at(s, t, change), grid);
                // The indices are laid out again for the greater width, so the PNG is well formed
                // and refused for its size alone.
                if (t == 1 && change == 1) {
                    png.width += 1;
                    png.indices.assign(size_t(png.width) * png.height, 5);
                }
                pngs.push_back(png_builder::encode(png));
                at.push_back({int(t), change});
            }
        opened o(input, version);
        edit_holder one(o.handle);
        std::vector<std::string> words;
        for (size_t i = 0; i < pngs.size(); ++i) {
            // The reference: each PNG in its own call on one edit. A refused one leaves its
            // message in words, the others an empty string.
            const mirabon_status st = mirabon_edit_put_png(one.edit, at[i].first, at[i].second, pngs[i].data(), pngs[i].size(), 0);
            words.push_back(st == MIRABON_OK ? "" : mirabon_edit_message(one.edit));
        }
        std::vector<mirabon_edit_image> batch(pngs.size());
        for (size_t i = 0; i < pngs.size(); ++i) {
            batch[i].size = sizeof batch[i];
            batch[i].set = at[i].first;
            batch[i].change = at[i].second;
            batch[i].png = pngs[i].data();
            batch[i].png_size = pngs[i].size();
        }
        const char* jobs = std::getenv("MIRABON_JOBS");
        // Begun on the same handle as the edit above, so both start from the same container.
        edit_holder many(o.handle);
        // One refused image makes the whole call return an error, yet the other five are taken, as
        // the comparison of the two outputs shows. The number of jobs must not affect the result.
        EXPECT_EQ(mirabon_edit_put_pngs(many.edit, batch.data(), batch.size(), jobs != nullptr ? unsigned(std::atoi(jobs)) : 4),
                  MIRABON_ERROR_EDIT);
        for (size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i].status == MIRABON_OK, words[i].empty()) << i;
            EXPECT_EQ(batch[i].message != nullptr ? std::string(batch[i].message) : "", words[i]) << i;
            mirabon_free(batch[i].message);
        }
        // The edit's own message is that of the one refused image, number 3.
        EXPECT_EQ(std::string(mirabon_edit_message(many.edit)), words[3]);
        EXPECT_EQ(write_memory(many.edit).data, write_memory(one.edit).data);
    }
}

// Edits of independent handles at once, as at one at a time.
TEST(edits, on_several_threads_give_what_one_gives)
{
    random_numbers r{17};
    std::vector<sample> samples;
    std::vector<bytes> inputs;
    for (int i = 0; i < 8; ++i) {
        samples.push_back(make_sample(r, 2 + i % 2));
        inputs.push_back(gfof::build(samples.back().c));
    }
    // Makes a handle and an edit of its own for each call and copies the grid before reversing it,
    // so concurrent calls share nothing but the inputs and samples, which they only read.
    auto edit_one = [&](size_t i) {
        opened o(inputs[i], samples[i].c.version);
        edit_holder e(o.handle);
        gfof::texel_grid grid = samples[i].grids[0];
        std::reverse(grid.texels.begin(), grid.texels.end());
        mirabon_edit_put_indices(e.edit, 0, 1, grid.texels.data(), grid.texels.size());
        return write_memory(e.edit).data;
    };
    std::vector<bytes> alone(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        alone[i] = edit_one(i);
    const char* jobs = std::getenv("MIRABON_JOBS");
    // One thread if MIRABON_JOBS is unset, not a number, or 1 or less.
    const size_t threads = jobs != nullptr && std::atoi(jobs) > 1 ? size_t(std::atoi(jobs)) : 1;
    // Sized in advance, so the threads assign to separate elements and the vector does not grow
    // under them.
    std::vector<bytes> together(inputs.size());
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            // Each thread takes every threads-th input: with 3 threads, number 1 does 1, 4 and 7.
            // No element has two writers, and threads beyond the eighth find nothing to do.
            for (size_t i = t; i < inputs.size(); i += threads)
                together[i] = edit_one(i);
        });
    // Must come before the comparison, which reads what the threads write, and before the vector
    // of threads is destroyed, as a thread still joinable then would end the program.
    for (std::thread& t : running)
        t.join();
    EXPECT_EQ(together, alone);
}

}  // namespace
