// Putting edited images back: convert, edit the PNGs as an editor would
// save them, pack, and convert the packed container again.
#include "pack/pack.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <ostream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pack/pack_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture/rle.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

using cli::saved_as;
using cli::write_png;

// The status stays -1 until run_pack returns, a value no test here expects.
struct pack_outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Packs with four threads and catches both streams. A null images takes the PNGs beside the input,
// where convert leaves them. The path strings are held in locals because the request keeps bare
// pointers into them until run_pack returns.
pack_outcome pack(const fs::path& input, const fs::path& output, bool nearest = false, const char* images = nullptr,
                  bool force = false)
{
    pack_outcome o;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const std::string in_path = input.string();
    const std::string out_path = output.string();
    o.status = run_pack(pack_request{.input_path = in_path.c_str(),
                                      .output_path = out_path.c_str(),
                                      .images_dir = images,
                                      .nearest = nearest,
                                      .force = force,
                                      .dry_run = false,
                                      .jobs = 4,
                                      .out = out,
                                      .err = err});
    o.out = cli::read_and_close(out);
    o.err = cli::read_and_close(err);
    return o;
}

// A texture of odd size shown under two palettes whose first entries repeat
// colours, one of the other forms, and an intensity texture: every format,
// both 16-bit forms, padded tiles.
gfof::container round_trip_container(int version)
{
    // Both versions build the same three sizes, 13x7, 14x9 and 15x11. frames_of and grid_of repeat
    // this container's sets and texel formula by hand, so a change here must be made there as
    // well.
    gfof::container c;
    c.version = version;
    // Odd entries use the 555 form and even ones the 4443 form. The alpha of the even ones wraps
    // at 256, so entries 0, 8, 16 and so on get alpha 0: many fully transparent entries of
    // differing colours, which the choice of an entry has to deal with. The shift moves the reds,
    // so that the palettes differ.
    auto palette = [](int shift) {
        std::vector<uint16_t> e;
        for (int i = 0; i < 256; ++i)
            e.push_back(i % 2 ? gfof::colour_555(uint8_t(i + shift), uint8_t(3 * i), uint8_t(255 - i))
                              : gfof::colour_4443(uint8_t(i * 16 + shift), uint8_t(i), uint8_t(i * 5), uint8_t(i * 32)));
        e[1] = e[0];  // the same colour twice
        return e;
    };
    c.palettes.push_back(gfof::make_palette(palette(0)));
    c.palettes.push_back(gfof::make_palette(palette(40)));
    const uint32_t formats[] = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    for (int t = 0; t < 3; ++t) {
        const uint32_t format = version == 2 ? gfof::format_indexed8 : formats[t];
        const unsigned top = gfof::bits_per_texel(format) == 8 ? 256 : 16;
        // Values stay below 16 for the four-bit formats, so that each fits its texel: at (3, 1)
        // texture 1 holds (9 + 5 + 1) % 16 = 15 in version 3.
        c.textures.push_back(gfof::make_texture(
            format, gfof::fill_grid(13 + t, 7 + 2 * t, [&](uint32_t x, uint32_t y) { return (x * 3 + y * 5 + t) % top; })));
    }
    if (version == 3) {
        // The four-bit texture gets a palette of 16 entries, so palette 2 exists in version 3
        // alone.
        const std::vector<uint16_t> sixteen = palette(7);
        c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(sixteen.begin(), sixteen.begin() + 16)));
    }
    const uint16_t small = version == 3 ? 2 : 0;
    // The first list gives palette changes and the second texture changes, each as frame and
    // index. Set 0 keeps texture 0 and goes from palette 0 to 1 at frame 5, so one texture yields
    // two images; set 1 shows textures 1 and 2 under one palette.
    c.sets.push_back(gfof::make_set({{0, 0}, {5, 1}}, {{0, 0}}));
    c.sets.push_back(gfof::make_set({{0, small}}, {{0, 1}, {3, 2}}));
    return c;
}

// Runs the converter in the input's folder, so its images land beside the input under the input's
// name. The ASSERT ends this helper alone; the calling test goes on with a recorded failure.
void convert(const fs::path& input)
{
    const cli::run_result r = cli::run_mirabon({input.filename().string()}, input.parent_path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(pack, without_edits_copies_the_container_byte_for_byte)
{
    for (int version : {2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        cli::temp_dir dir;
        const std::string name = version == 2 ? "t.gfo2" : "t.gfo3";
        const bytes data = gfof::build(round_trip_container(version));
        const fs::path input = cli::write_file(dir.path, name, data);
        convert(input);
        // The new name keeps the extension, as the version is read from it.
        const pack_outcome o = pack(input, dir.path / ("new-" + name));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, (dir.path / ("new-" + name)).string() + ": no image changed, a copy of " + input.string() + "\n");
        // The optional that read_file gives equals data only if the file was read, so a missing
        // output fails here too.
        EXPECT_EQ(cli::read_file(dir.path / ("new-" + name)), data);
    }
}

// The expanded texels of a texture as the packed container stores them.
bytes stored_texels(const bytes& container, const gfof::layout& laid, size_t texture)
{
    // The slot's place comes from the input's layout, which packing leaves as it is, but its value
    // from the packed bytes, so a record moved to the end is found as well.
    const uint32_t at = gfof::get_u32be(container, gfof::texture_slot_field(laid, texture));
    const size_t gfcp = at + (laid.version == 3 ? 12 : 8);
    // Offsets in the directory are big-endian, the two sizes here little-endian. In version 3 a
    // record at 1000 has them at 1024 and 1028 and its data at 1032.
    const uint32_t expanded = gfof::get_u32le(container, gfcp + 12);
    const uint32_t stored = gfof::get_u32le(container, gfcp + 16);
    bytes out(expanded);
    const fault f = rle_expand(container.data() + gfcp + 20, stored, out.data(), expanded);
    EXPECT_FALSE(f);
    return out;
}

// What each image of the round-trip container shows.
struct frame_shown {
    std::string suffix;
    int texture;
    int palette;
};

// The order matters: edited_image edits the first image listed for a texture and treats the later
// ones as its other frames.
std::vector<frame_shown> frames_of(int version)
{
    const int small = version == 3 ? 2 : 0;
    return {{"_00_000.png", 0, 0}, {"_00_005.png", 0, 1}, {"_01_000.png", 1, small}, {"_01_003.png", 2, small}};
}

// Rebuilds the texels from the formula of round_trip_container rather than reading them back, so
// the size, the factors and the limit of 16 or 256 must match it.
gfof::texel_grid grid_of(const gfof::container& c, int texture)
{
    const uint32_t format = c.textures[texture].format;
    const unsigned top = c.version == 3 && gfof::bits_per_texel(format) == 4 ? 16 : 256;
    return gfof::fill_grid(13 + texture, 7 + 2 * texture,
                           [&](uint32_t x, uint32_t y) { return (x * 3 + y * 5 + texture) % top; });
}

// The pixels expected of the converter for a grid, worked out by the test support instead of the
// library. Version 2 is taken as indexed8 whatever the format field holds.
bytes shown(const gfof::container& c, const gfof::texel_grid& grid, int texture, int palette)
{
    const uint32_t format = c.version == 3 ? c.textures[texture].format : gfof::format_indexed8;
    return gfof::expected_rgba(grid, format, c.palettes[palette].entries);
}

// The texture number picks the image through frames_of, and how picks the PNG sample form it is
// saved in.
struct edit_case {
    const char* name;
    int version;
    int texture;
    saved_as how;
};

class edited_image : public testing::TestWithParam<edit_case> {};

// Every fourth pixel takes another value, never 0 or 1, whose colours the
// palettes repeat; the image is saved as an editor would.
TEST_P(edited_image, changes_exactly_its_texels_in_every_image_of_the_texture)
{
    // Converts, edits one image, works out which index each texel should end with, then checks the
    // pack's lines, the stored texels and a second conversion.
    const edit_case& e = GetParam();
    const gfof::container c = round_trip_container(e.version);
    const std::string name = e.version == 2 ? "t.gfo2" : "t.gfo3";
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, name, gfof::build(c));
    convert(input);
    gfof::texel_grid edited = grid_of(c, e.texture);
    const unsigned top = edited.texels.size() && c.version == 3 && gfof::bits_per_texel(c.textures[e.texture].format) == 4 ? 16 : 256;
    for (uint32_t y = 0; y < edited.height; ++y)
        for (uint32_t x = 0; x < edited.width; ++x)
            if ((x + y) % 4 == 0) {
                uint8_t& v = edited.texels[size_t(y) * edited.width + x];
                // The result runs from 2 to top - 1: for texture 1 of version 3 at (3, 1), 15
                // becomes 2 + (105 + 3) % 14 = 12.
                v = uint8_t(2 + (v * 7 + x) % (top - 2));
            }
    const std::vector<frame_shown> frames = frames_of(e.version);
    const frame_shown* first = nullptr;
    for (const frame_shown& f : frames)
        if (f.texture == e.texture && first == nullptr)
            first = &f;
    ASSERT_NE(first, nullptr);
    // Only the texture's first image is written anew. For texture 0 the image of frame 5 keeps its
    // old pixels, and the pack has to take it as unedited rather than as a disagreement.
    ASSERT_TRUE(write_png(dir.path / (name + first->suffix), edited.width, edited.height,
                          shown(c, edited, e.texture, first->palette), e.how));

    // Where the palette repeats the colour, the texel keeps its index when it
    // shows that colour now. Else, of the entries of that colour, one that
    // leaves the texture's other frames as they were, else any: a fully
    // transparent pixel's exact colour first, else the lowest. A fully
    // transparent pixel is any fully transparent entry.
    const gfof::texel_grid before = grid_of(c, e.texture);
    // A separate account of how the pack picks an index, against which its output is compared. The
    // intensity texture is left out, since its texels are not looked up in a palette and so meet
    // no repeated colours.
    gfof::texel_grid resolved = edited;
    if (c.textures[e.texture].format != gfof::format_intensity4 || e.version == 2) {
        const std::vector<uint16_t>& entries = c.palettes[first->palette].entries;
        auto same = [](const gfof::rgba& a, const gfof::rgba& b) { return a == b || (a.a == 0 && b.a == 0); };
        // True when entry v looks exactly like the old index in the texture's other frames. Unlike
        // same, it does not take two transparent entries of different colour for equal, because
        // the swap would still alter those images' pixel values.
        auto keeps = [&](size_t v, size_t was) {
            for (const frame_shown& f : frames)
                if (f.texture == e.texture && &f != first &&
                    !(gfof::decode_colour(c.palettes[f.palette].entries[v]) ==
                      gfof::decode_colour(c.palettes[f.palette].entries[was])))
                    return false;
            return true;
        };
        for (size_t i = 0; i < edited.texels.size(); ++i) {
            const gfof::rgba wanted = gfof::decode_colour(entries[edited.texels[i]]);
            const size_t was = before.texels[i];
            // This also holds for the pixels that were not edited, so they keep their index before
            // any search.
            if (same(gfof::decode_colour(entries[was]), wanted)) {
                resolved.texels[i] = uint8_t(was);
                continue;
            }
            int exact = -1;
            int lowest = -1;
            int exact_kept = -1;
            int lowest_kept = -1;
            for (size_t v = 0; v < top; ++v) {
                const gfof::rgba shows = gfof::decode_colour(entries[v]);
                if (!same(shows, wanted))
                    continue;
                // Exactness counts only for transparent colours; other entries that pass same are
                // equal anyway and go by the lowest.
                const bool exactly = wanted.a == 0 && shows == wanted;
                if (exactly && exact < 0)
                    exact = int(v);
                if (lowest < 0)
                    lowest = int(v);
                if (keeps(v, was)) {
                    if (exactly && exact_kept < 0)
                        exact_kept = int(v);
                    if (lowest_kept < 0)
                        lowest_kept = int(v);
                }
            }
            // Sparing the other frames comes before the exact transparent colour. The last choice,
            // lowest, cannot be -1, as the edited texel's own entry has the wanted colour and lies
            // below top.
            const int choice = exact_kept >= 0 ? exact_kept : lowest_kept >= 0 ? lowest_kept : exact >= 0 ? exact : lowest;
            resolved.texels[i] = uint8_t(choice);
        }
    }
    // The PNG was written from the first grid; from here on the expected images and texels come
    // from the resolved one, which may differ from it in index and in the colour of transparent
    // pixels.
    edited = resolved;

    const pack_outcome o = pack(input, dir.path / ("packed-" + name));
    ASSERT_EQ(o.status, 0) << o.err;
    // The texture's other frames that change all the same are said.
    std::vector<std::string> changing;
    // Compares whole images under each other palette of the texture. Only texture 0 has a second
    // frame, whose suffix _00_005.png gives 005 and so the text "frame 5".
    for (const frame_shown& f : frames)
        if (f.texture == e.texture && &f != first &&
            shown(c, edited, e.texture, f.palette) != shown(c, before, e.texture, f.palette))
            changing.push_back("frame " + std::to_string(std::stoi(f.suffix.substr(4, 3))));
    if (changing.empty()) {
        EXPECT_EQ(o.err, "");
    } else {
        // A pack that alters other frames still ends with status 0 and says so on the error
        // stream. rfind with position 0 tests that the text starts with the path.
        EXPECT_EQ(o.err.rfind("mirabon-kit: " + (dir.path / (name + first->suffix)).string() + ": at ", 0), 0u)
            << o.err;
        EXPECT_NE(o.err.find(" pixels no texel gives this image its colours and leaves texture " +
                             std::to_string(e.texture) + "'s other frames as they were: "),
                  std::string::npos)
            << o.err;
        for (const std::string& f : changing)
            EXPECT_NE(o.err.find(f), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(" too; to choose what "), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.out.rfind("texture " + std::to_string(e.texture) + ": 1 image changed, ", 0), 0u) << o.out;

    // A folder of its own keeps the second conversion from writing over the images it is compared
    // with.
    cli::temp_dir again;
    const auto packed = cli::read_file(dir.path / ("packed-" + name));
    ASSERT_TRUE(packed.has_value());
    // The texels themselves: unedited ones keep their index where the palette
    // repeats its colour, and the padding stays as it was.
    const gfof::layout laid = gfof::lay_out(c);
    const unsigned bpp = e.version == 3 ? gfof::bits_per_texel(c.textures[e.texture].format) : 8;
    EXPECT_EQ(stored_texels(*packed, laid, e.texture), gfof::tile_texels(edited, bpp));
    // The input's own name is used again, so that both conversions name their images alike.
    const fs::path second = cli::write_file(again.path, name, *packed);
    convert(second);
    for (const frame_shown& f : frames) {
        SCOPED_TRACE(f.suffix);
        // Other textures must give the same PNG file to the byte; the edited one is compared by
        // pixels with the computed image.
        if (f.texture != e.texture) {
            EXPECT_EQ(cli::read_file(again.path / (name + f.suffix)), cli::read_file(input.string() + f.suffix));
            continue;
        }
        const cli::decoded_png png = cli::read_png(again.path / (name + f.suffix));
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.rgba, shown(c, edited, e.texture, f.palette));
    }
}

// The case names become parts of test names, so they must be unique and hold only letters, digits
// and underscores. In version 2 both textures used here are indexed8; the second one adds another
// size, 14x9.
INSTANTIATE_TEST_SUITE_P(
    round_trip, edited_image,
    testing::Values(edit_case{"v3_indexed8_rgba", 3, 0, saved_as::rgba8},
                    edit_case{"v3_indexed8_palette", 3, 0, saved_as::palette8},
                    edit_case{"v3_indexed8_16_bit", 3, 0, saved_as::rgba16},
                    edit_case{"v3_indexed4_rgba", 3, 1, saved_as::rgba8},
                    edit_case{"v3_intensity_grey", 3, 2, saved_as::grey8},
                    edit_case{"v3_intensity_rgb", 3, 2, saved_as::rgb8},
                    edit_case{"v2_indexed8_rgba", 2, 0, saved_as::rgba8},
                    edit_case{"v2_second_texture_palette", 2, 1, saved_as::palette8}),
    [](const auto& info) { return std::string(info.param.name); });

// Two flat textures under a palette of 256 distinct colours.
gfof::container flat_container()
{
    // Every texel is 0, so both records are small and a noisy image has to outgrow its own. The
    // two textures appear at frames 0 and 1 of set 0, which gives the images _00_000.png and
    // _00_001.png.
    gfof::container c;
    std::vector<uint16_t> entries;
    // The low four bits of the index give red and the high four green, in steps of 16: entry 0x23
    // has red 48 and green 32. With no colour repeated, each exact colour has one index.
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 0, 224));
    c.palettes.push_back(gfof::make_palette(entries));
    for (int t = 0; t < 2; ++t)
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(16, 8, [](uint32_t, uint32_t) { return 0; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}, {1, 1}}));
    return c;
}

// A record that grows goes to a chunk at the end; one that does not stays
// in its place. The converter reads both back.
TEST(pack, grown_records_are_appended_and_the_rest_stay_in_place)
{
    const gfof::container c = flat_container();
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    convert(input);
    // Neighbouring texels differ, so the record outgrows the flat one it replaces: the first row
    // starts 0, 97, 194, 35.
    gfof::texel_grid noisy = gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return (x * 97 + y * 31 + x * y) & 0xFF; });
    // Another flat value needs no more room than the first, so this record fits where it was.
    gfof::texel_grid other = gfof::fill_grid(16, 8, [](uint32_t, uint32_t) { return 9; });
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_000.png", 16, 8, gfof::expected_rgba(noisy, gfof::format_indexed8, c.palettes[0].entries), saved_as::rgba8));
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_001.png", 16, 8, gfof::expected_rgba(other, gfof::format_indexed8, c.palettes[0].entries), saved_as::rgba8));
    const pack_outcome o = pack(input, dir.path / "g.gfo3");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("texture 0: 1 image changed, "), std::string::npos);
    // The end of one line is matched together with the start of the next, which ties each
    // placement to its texture and fixes their order.
    EXPECT_NE(o.out.find(", appended\ntexture 1: 1 image changed, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", in place\n" + (dir.path / "g.gfo3").string() + ": 2 textures changed, 1 appended\n"), std::string::npos) << o.out;

    const cli::run_result r = cli::run_mirabon({"g.gfo3"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(cli::read_png(dir.path / "g.gfo3_00_000.png").rgba, gfof::expected_rgba(noisy, gfof::format_indexed8, c.palettes[0].entries));
    EXPECT_EQ(cli::read_png(dir.path / "g.gfo3_00_001.png").rgba, gfof::expected_rgba(other, gfof::format_indexed8, c.palettes[0].entries));
    // Everything before the new chunk is the input, but for the two records and one directory entry.
    const bytes before = *cli::read_file(input);
    const bytes after = *cli::read_file(dir.path / "g.gfo3");
    // A fatal check, as the lines below read the output past the input's end and at each of the
    // input's positions.
    ASSERT_GT(after.size(), before.size());
    // The new chunk starts exactly where the input ended. The old bytes do not move, so offsets
    // the input holds stay right.
    EXPECT_EQ(std::string(after.begin() + long(before.size()), after.begin() + long(before.size()) + 4), "GTXA");
    const gfof::layout laid = gfof::lay_out(c);
    size_t differing = 0;
    // The 64 bytes from the start of texture 0's record are left out of the count. What remains
    // may differ in at most 4 + 64 = 68 places.
    for (size_t i = 0; i < before.size(); ++i)
        differing += before[i] != after[i] && (i < laid.textures[0] || i >= laid.textures[0] + 64) ? 1 : 0;
    EXPECT_LE(differing, 4 + 64u) << "the directory entry and texture 1's record";
}

// What a failed pack leaves: its message, status 1, and no output file.
struct failure_case {
    const char* name;
    // A plain function pointer, so the table's lambdas can capture nothing; the folder and the
    // container come in as arguments.
    void (*edit)(const fs::path& dir, const gfof::container& c);
    std::string message;  // after "mirabon-kit: DIR/"; DIR stands for the folder
};

// Googletest finds this overload by the argument's type and prints the case by name instead of as
// raw bytes.
void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

// The size is fixed at 16x8, that of both textures in flat_container, so the result fits either of
// its images; value is an index into palette 0.
bytes flat_rgba(const gfof::container& c, uint8_t value)
{
    return gfof::expected_rgba(gfof::fill_grid(16, 8, [value](uint32_t, uint32_t) { return value; }),
                               gfof::format_indexed8, c.palettes[0].entries);
}

std::vector<failure_case> failure_cases()
{
    return {
        {"no_colour_of_the_palette",
         [](const fs::path& d, const gfof::container& c) {
             bytes rgba = flat_rgba(c, 0);
             // In rows of 16, pixel 19 is x 3, y 1 and pixel 39 is x 7, y 2, so the message has to
             // count both and name the first in reading order.
             for (size_t at : {size_t(3 + 16), size_t(7 + 32)})
                 std::copy_n(bytes{1, 2, 3, 4}.begin(), 4, rgba.begin() + long(at * 4));
             write_png(d / "f.gfo3_00_000.png", 16, 8, rgba, saved_as::rgba8);
         },
         "f.gfo3_00_000.png: 2 pixels are no colour of palette 0, the first at x 3, y 1 (--nearest takes the nearest)"},
        {"wrong_size",
         [](const fs::path& d, const gfof::container&) {
             // Five by five pixels of four bytes make the 100 bytes.
             write_png(d / "f.gfo3_00_001.png", 5, 5, bytes(100, 255), saved_as::rgba8);
         },
         "f.gfo3_00_001.png: is 5x5, but the texture is 16x8"},
        {"not_a_png",
         [](const fs::path& d, const gfof::container&) { cli::write_file(d, "f.gfo3_00_000.png", {'h', 'i'}); },
         "f.gfo3_00_000.png: not a PNG image that can be read: not a PNG file"},
        {"sixteen_bit_samples_between_values",
         [](const fs::path& d, const gfof::container& c) {
             write_png(d / "f.gfo3_00_000.png", 16, 8, flat_rgba(c, 3), saved_as::rgba16_inexact);
         },
         "f.gfo3_00_000.png: 16-bit samples that are no 8-bit value; save it with 8 bits per sample"},
        {"set_that_does_not_exist",
         [](const fs::path& d, const gfof::container& c) {
             // flat_container has set 0 alone, so 07 names none; the stray image must fail the
             // pack rather than be passed over.
             write_png(d / "f.gfo3_07_000.png", 16, 8, flat_rgba(c, 0), saved_as::rgba8);
         },
         "f.gfo3_07_000.png: no frame of DIR/f.gfo3 writes this image"},
        {"frame_without_change",
         [](const fs::path& d, const gfof::container& c) {
             // Set 0 changes at frames 0 and 1 alone, so no image belongs to frame 4.
             write_png(d / "f.gfo3_00_004.png", 16, 8, flat_rgba(c, 0), saved_as::rgba8);
         },
         "f.gfo3_00_004.png: no frame of DIR/f.gfo3 writes this image"},
        {"output_exists",
         [](const fs::path& d, const gfof::container&) { cli::write_file(d, "out.gfo3", {'o', 'l', 'd'}); },
         "out.gfo3: exists already (--force replaces it)"},
    };
}

class pack_failures : public testing::TestWithParam<failure_case> {};

TEST_P(pack_failures, end_with_their_message_and_leave_no_output)
{
    const failure_case& f = GetParam();
    const gfof::container c = flat_container();
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    convert(input);
    f.edit(dir.path, c);
    // The folder is listed after the edit, so what the case itself puts there, such as the old
    // out.gfo3, belongs to the expected files and only a leftover of the pack shows as a
    // difference.
    const std::vector<std::string> files = cli::list_files(dir.path);
    const pack_outcome o = pack(input, dir.path / "out.gfo3");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    std::string message = f.message;
    for (size_t at; (at = message.find("DIR")) != std::string::npos;)
        message.replace(at, 3, dir.path.string());
    // The message opens with a file name, so joining it to the folder gives the full path, with
    // the rest of the text carried along.
    EXPECT_EQ(o.err, "mirabon-kit: " + (dir.path / message).string() + "\n");
    EXPECT_EQ(cli::list_files(dir.path), files) << "nothing written, nothing left behind";
}

INSTANTIATE_TEST_SUITE_P(table, pack_failures, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The output may not be the input under any name, and --force replaces an
// existing output.
TEST(pack, refuses_the_input_as_output_and_replaces_only_with_force)
{
    cli::temp_dir dir;
    const gfof::container c = flat_container();
    const bytes data = gfof::build(c);
    const fs::path input = cli::write_file(dir.path, "f.gfo3", data);
    convert(input);
    fs::create_symlink(input, dir.path / "same.gfo3");
    // The same file by its own path, through a symbolic link and with a dot in the path. Force is
    // on, which shows that it does not lift this refusal.
    for (const fs::path& output : {input, dir.path / "same.gfo3", dir.path / "." / "f.gfo3"}) {
        const pack_outcome o = pack(input, output, false, nullptr, true);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "mirabon-kit: " + output.string() + ": is the input; the output must be another file\n");
    }
    EXPECT_EQ(cli::read_file(input), data);
    ASSERT_FALSE(cli::write_file(dir.path, "out.gfo3", {'o', 'l', 'd'}).empty());
    // Without edits the replaced file becomes a copy of the input, which proves that the three old
    // bytes are gone.
    const pack_outcome forced = pack(input, dir.path / "out.gfo3", false, nullptr, true);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(cli::read_file(dir.path / "out.gfo3"), data);
}

// Two images of one texture under two palettes must agree on its texels.
TEST(pack, images_of_one_texture_that_disagree_fail_naming_both)
{
    const gfof::container c = round_trip_container(3);
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "t.gfo3", gfof::build(c));
    convert(input);
    gfof::texel_grid a = grid_of(c, 0);
    gfof::texel_grid b = a;
    // Rows are 13 texels wide, so index 20 is 13 + 7: x 7, y 1, the place the message names.
    a.texels[20] = 100;
    b.texels[20] = 101;
    ASSERT_TRUE(write_png(dir.path / "t.gfo3_00_000.png", a.width, a.height, shown(c, a, 0, 0), saved_as::rgba8));
    ASSERT_TRUE(write_png(dir.path / "t.gfo3_00_005.png", b.width, b.height, shown(c, b, 0, 1), saved_as::rgba8));
    const pack_outcome o = pack(input, dir.path / "out.gfo3");
    EXPECT_EQ(o.status, 1);
    // The later image is the one reported, with the earlier one as its reference.
    EXPECT_EQ(o.err, "mirabon-kit: " + (dir.path / "t.gfo3_00_005.png").string() +
                         ": shows texture 0 with other texels than " + (dir.path / "t.gfo3_00_000.png").string() +
                         " (first at x 7, y 1)\n");
    EXPECT_FALSE(fs::exists(dir.path / "out.gfo3"));
}

// The input is read from memory as the converter reads the file: a last
// chunk whose length runs past the end of the file is skipped, not a fault.
TEST(pack, reads_what_the_converter_reads_past_the_end_of_the_file)
{
    gfof::container c = flat_container();
    // Sixteen bytes of body under a claimed length of 100000: the chunk is passed over when
    // reading, yet the copy must carry its bytes.
    gfof::chunk claims_more{"JUNK", gfof::bytes(16, 0), 100000};
    c.after.push_back(gfof::encode_chunk(claims_more));
    const gfof::bytes data = gfof::build(c);
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", data);
    convert(input);
    const pack_outcome o = pack(input, dir.path / "out.gfo3");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(cli::read_file(dir.path / "out.gfo3"), data);
}

// A damaged input fails in the converter's words, naming the file.
TEST(pack, damaged_input_fails_as_the_converter_does)
{
    gfof::container c = flat_container();
    // Only texture 1 is damaged, and no converted images lie beside the input. The container's
    // fault is thus reported ahead of the missing images.
    c.textures[1].gfcp_word2 = 3;
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    const pack_outcome o = pack(input, dir.path / "out.gfo3");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "mirabon-kit: " + input.string() + ": failed processing texture\n");
    EXPECT_FALSE(fs::exists(dir.path / "out.gfo3"));
}

// With --nearest a colour that is no entry takes the closest one.
TEST(pack, nearest_takes_the_closest_entry)
{
    const gfof::container c = flat_container();
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    convert(input);
    // Only pixel 0 will leave the palette. The entries step by 16 in red and green, so 50 and 30
    // lie 2 away from entry 0x23's values, while each other entry is at least 14 off in one of
    // them.
    bytes rgba = flat_rgba(c, 0);
    // Entry 0x23 is (48, 32, 0, 224); this is nearer to it than to any other.
    std::copy_n(bytes{50, 30, 2, 220}.begin(), 4, rgba.begin());
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_000.png", 16, 8, rgba, saved_as::rgba8));
    const pack_outcome o = pack(input, dir.path / "out.gfo3", true);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto packed = cli::read_file(dir.path / "out.gfo3");
    ASSERT_TRUE(packed.has_value());
    gfof::texel_grid expected = gfof::fill_grid(16, 8, [](uint32_t, uint32_t) { return 0; });
    // The other 127 texels show entry 0's colour exactly and must stay 0 even with nearest on.
    expected.texels[0] = 0x23;
    EXPECT_EQ(stored_texels(*packed, gfof::lay_out(c), 0), gfof::tile_texels(expected, 8));
}

// The example container: packed as it is, a copy; one glyph mirrored, that
// image alone changes and every other one stays byte for byte.
TEST(pack, example_container_round_trip)
{
    cli::temp_dir dir;
    const auto example = cli::read_file(fs::path(MIRABON_SOURCE_DIR) / "examples" / "demo.gfo3");
    ASSERT_TRUE(example.has_value());
    const fs::path input = cli::write_file(dir.path, "demo.gfo3", *example);
    convert(input);
    // A name without .gfo2 or .gfo3 counts as version 3, which fits this input; output_version
    // below tests that rule.
    const pack_outcome copy = pack(input, dir.path / "copy.out");
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(cli::read_file(dir.path / "copy.out"), example);

    const fs::path glyph = dir.path / "demo.gfo3_01_000.png";
    cli::decoded_png before = cli::read_png(glyph);
    ASSERT_TRUE(before.ok);
    bytes mirrored = before.rgba;
    // Each row is read from its far end: in a row of 8, x 0 takes pixel 7 and x 1 takes 6. The
    // source is the unedited copy, since working in place would read pixels already replaced.
    for (uint32_t y = 0; y < before.height; ++y)
        for (uint32_t x = 0; x < before.width; ++x)
            std::copy_n(before.rgba.begin() + long((size_t(y) * before.width + before.width - 1 - x) * 4), 4,
                        mirrored.begin() + long((size_t(y) * before.width + x) * 4));
    // A glyph that is its own mirror image would leave nothing to pack and make the rest prove
    // nothing.
    ASSERT_NE(mirrored, before.rgba);
    ASSERT_TRUE(write_png(glyph, before.width, before.height, mirrored, saved_as::palette8));
    const pack_outcome o = pack(input, dir.path / "packed.out");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with("texture 2: 1 image changed, ")) << o.out;

    cli::temp_dir again;
    // Named like the input, so that the images of both conversions have the same names and can be
    // compared one by one.
    const fs::path second = cli::write_file(again.path, "demo.gfo3", *cli::read_file(dir.path / "packed.out"));
    convert(second);
    const std::vector<std::string> images = cli::list_files(again.path);
    EXPECT_EQ(images.size(), 14u) << "the container and its 13 images";
    for (const std::string& name : images) {
        // The container itself is expected to differ, as a texture in it was replaced.
        if (name == "demo.gfo3")
            continue;
        SCOPED_TRACE(name);
        if (name == "demo.gfo3_01_000.png")
            EXPECT_EQ(cli::read_png(again.path / name).rgba, mirrored);
        else
            EXPECT_EQ(cli::read_file(again.path / name), cli::read_file(dir.path / name));
    }
}

}  // namespace

namespace {

using pack_support::request_for;

// Puts the folder's path in place of each DIR in a message, so tables written before the folder
// exists can name paths in it.
std::string in_dir(const fs::path& dir, std::string message)
{
    for (size_t at; (at = message.find("DIR")) != std::string::npos;)
        message.replace(at, 3, dir.string());
    return message;
}

// The converter reads the output by its name's version: a name that gives
// another version than the input's is refused before anything is read.
struct version_case {
    const char* name;
    const char* input;
    const char* output;
    std::string message;  // empty: accepted
};

void PrintTo(const version_case& c, std::ostream* os)
{
    *os << c.name;
}

class output_version : public testing::TestWithParam<version_case> {};

TEST_P(output_version, must_be_the_inputs)
{
    const version_case& v = GetParam();
    cli::temp_dir dir;
    gfof::container c = flat_container();
    // The container is built as the version its name implies, so t.bin is version 3 like t.gfo3.
    c.version = std::string(v.input).ends_with(".gfo2") ? 2 : 3;
    const fs::path input = cli::write_file(dir.path, v.input, gfof::build(c));
    convert(input);
    // request_for keeps pointers into these two strings, so they are named here and live until the
    // test ends.
    const std::string in = input.string();
    const std::string out = (dir.path / v.output).string();
    const pack_support::outcome o = pack_support::run(request_for(in, out));
    // No image is edited, so an accepted pack writes a plain copy; that the file exists is enough
    // here.
    if (v.message.empty()) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::exists(out));
        return;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, in_dir(dir.path, v.message));
    EXPECT_FALSE(fs::exists(out));
}

// Names without a version count as 3 on either side: new.gfo is refused for a version 2 input,
// new.out is accepted for version 3, and t.bin may go into new.gfo3.
INSTANTIATE_TEST_SUITE_P(
    table, output_version,
    testing::Values(
        version_case{"version_2_into_no_version", "t.gfo2", "new.gfo",
                     "mirabon-kit: DIR/new.gfo: a name without .gfo2 or .gfo3 makes it a version 3 container, but "
                     "DIR/t.gfo2 is version 2; name it .gfo2\n"},
        version_case{"version_2_into_version_3", "t.gfo2", "new.gfo3",
                     "mirabon-kit: DIR/new.gfo3: its name makes it a version 3 container, but DIR/t.gfo2 is version "
                     "2; name it .gfo2\n"},
        version_case{"version_3_into_version_2", "t.gfo3", "new.gfo2",
                     "mirabon-kit: DIR/new.gfo2: its name makes it a version 2 container, but DIR/t.gfo3 is version "
                     "3; name it .gfo3\n"},
        version_case{"version_2_into_version_2", "t.gfo2", "new.gfo2", ""},
        version_case{"version_3_into_no_version", "t.gfo3", "new.out", ""},
        version_case{"no_version_into_version_3", "t.bin", "new.gfo3", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A mistyped folder, or one that holds none of the images, must not pass
// for a pack without edits.
TEST(pack, images_folder_missing_or_without_any_image_fails_saying_where_it_looked)
{
    cli::temp_dir dir;
    // convert is not called, so no folder here holds an image, the input's own included.
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(flat_container()));
    fs::create_directory(dir.path / "empty");
    ASSERT_FALSE(cli::write_file(dir.path, "plain", {'x'}).empty());
    const struct {
        const char* images;
        std::string message;
    } cases[] = {
        {"nope", "mirabon-kit: DIR/nope: cannot be opened as the images folder: No such file or directory\n"},
        {"plain", "mirabon-kit: DIR/plain: is not a folder (--images names the folder of the images)\n"},
        {"empty", "mirabon-kit: DIR/f.gfo3: none of its 2 images found; looked for DIR/empty/f.gfo3_00_000.png "
                  "and the like\n"},
        {nullptr, "mirabon-kit: DIR/f.gfo3: none of its 2 images found; looked for DIR/f.gfo3_00_000.png and the "
                  "like\n"},
    };
    const std::string in = input.string();
    const std::string out = (dir.path / "out.gfo3").string();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.images != nullptr ? k.images : "beside the input");
        const std::string images = k.images != nullptr ? (dir.path / k.images).string() : "";
        pack_request r = request_for(in, out);
        // Null asks for the input's folder, so the last case passes null and not its empty string.
        // images is declared ahead of the request and outlives the run.
        r.images_dir = k.images != nullptr ? images.c_str() : nullptr;
        const pack_support::outcome o = pack_support::run(r);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, in_dir(dir.path, k.message));
        EXPECT_FALSE(fs::exists(out));
    }
}

// Its lines lost are a failure, as for every command.
TEST(pack, standard_output_that_cannot_be_written_fails)
{
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(flat_container()));
    convert(input);
    const std::string in = input.string();
    const std::string out = (dir.path / "out.gfo3").string();
    pack_request r = request_for(in, out);
    // /dev/full fails each write for lack of space, but a short line may sit in the stream's
    // buffer until it is flushed, so run_pack has to meet the failure before it returns its
    // status.
    r.out = std::fopen("/dev/full", "w");
    r.err = std::tmpfile();
    ASSERT_NE(r.out, nullptr);
    // run_pack is called directly because pack_support::run would put its own file in place of
    // this stream.
    const int status = run_pack(r);
    std::fclose(r.out);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cli::read_and_close(r.err), "mirabon-kit: standard output: No space left on device\n");
}

// The texels of texture 0 (8 x 4, x + 8y, but 7 at (2, 0)) under palettes A
// and B, in which some entries repeat colours.
struct two_palettes {
    gfof::container c;
    gfof::texel_grid grid;
};

two_palettes repeated_colours()
{
    two_palettes t;
    std::vector<uint16_t> a;
    std::vector<uint16_t> b;
    for (int i = 0; i < 256; ++i) {
        // Blue and alpha differ between the two, so A and B share no colour and a match in one
        // says nothing about the other. Before the lines below, each holds 256 distinct colours.
        a.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 0, 224));
        b.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 128, 96));
    }
    // Entries 2 and 7 look alike in both palettes; 5 looks like 0 in B alone; 12, 14 and 20 are
    // one colour in A, while B joins only 14 and 20. The test that follows uses all three groups.
    a[7] = a[2];
    b[7] = b[2];
    b[5] = b[0];
    a[14] = a[12];
    a[20] = a[12];
    b[20] = b[14];
    t.c.palettes = {gfof::make_palette(a), gfof::make_palette(b)};
    // The 7 at (2, 0) stands where the formula gives 2, to show whether an unedited texel is
    // needlessly turned into the lower entry.
    t.grid = gfof::fill_grid(8, 4, [](uint32_t x, uint32_t y) { return x == 2 && y == 0 ? 7 : x + 8 * y; });
    t.c.textures.push_back(gfof::make_texture(gfof::format_indexed8, t.grid));
    t.c.sets.push_back(gfof::make_set({{0, 0}, {5, 1}}, {{0, 0}}));
    return t;
}

// Of the entries that give every image its colour, the current one if it
// is among them, else the lowest: over both images, not the first alone.
TEST(pack, repeated_colours_take_the_entry_that_gives_every_image_its_colour)
{
    const two_palettes t = repeated_colours();
    gfof::texel_grid edited = t.grid;
    edited.texels[0] = 5;   // B shows it as its entry 0: only 5 gives both
    edited.texels[1] = 9;   // so that both images change
    edited.texels[3] = 20;  // A: 12, 14 or 20; B: 14 or 20
    cli::temp_dir dir;
    // Keys are set and frame. Both images are given, each drawn from the same grid under its own
    // palette.
    const std::map<pack_support::image_key, bytes> edits{
        {{0, 0}, gfof::expected_rgba(edited, gfof::format_indexed8, t.c.palettes[0].entries)},
        {{0, 5}, gfof::expected_rgba(edited, gfof::format_indexed8, t.c.palettes[1].entries)}};
    const std::string lines = pack_support::check_pack(dir.path, "r.gfo3", gfof::build(t.c), edits);
    EXPECT_EQ(lines.rfind("texture 0: 2 images changed, ", 0), 0u) << lines;
    const auto packed = cli::read_file(dir.path / "packed.gfo3");
    ASSERT_TRUE(packed.has_value());
    gfof::texel_grid expected = edited;
    // A alone would allow 12, but B shows 12 in another colour; the entries right for both are 14
    // and 20.
    expected.texels[3] = 14;  // the lowest both allow
    // (2, 0) keeps its 7, which both show as 2 does.
    EXPECT_EQ(stored_texels(*packed, gfof::lay_out(t.c), 0), gfof::tile_texels(expected, 8));
}

// With --nearest, of two entries at the same distance the lower wins when
// the texel's own is not one of them.
TEST(pack, nearest_ties_go_to_the_lowest_entry)
{
    gfof::container c;
    // Every entry but 10 and 20 is blue, so those two reds are the only near candidates and the
    // texel's own entry 0 is far off.
    std::vector<uint16_t> entries(256, gfof::colour_555(0, 0, 255));
    entries[10] = gfof::colour_555(96, 0, 0);
    entries[20] = gfof::colour_555(112, 0, 0);
    const gfof::rgba low = gfof::decode_colour(entries[10]);
    const gfof::rgba high = gfof::decode_colour(entries[20]);
    // An odd sum would have no whole midpoint, and the pixel would then lie nearer to one of the
    // two.
    ASSERT_EQ((low.r + high.r) % 2, 0);
    c.palettes.push_back(gfof::make_palette(entries));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(8, 4, [](uint32_t, uint32_t) { return 0; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "n.gfo3", gfof::build(c));
    convert(input);
    bytes rgba = gfof::expected_rgba(gfof::fill_grid(8, 4, [](uint32_t, uint32_t) { return 0; }), gfof::format_indexed8, entries);
    // Red goes to the midpoint and blue to 0; green and alpha stay as in entry 0, so only red
    // separates the pixel from the two entries.
    rgba[0] = uint8_t((low.r + high.r) / 2);
    rgba[2] = 0;
    ASSERT_TRUE(write_png(dir.path / "n.gfo3_00_000.png", 8, 4, rgba, saved_as::rgba8));
    const pack_outcome o = pack(input, dir.path / "out.gfo3", true);
    ASSERT_EQ(o.status, 0) << o.err;
    gfof::texel_grid expected = gfof::fill_grid(8, 4, [](uint32_t, uint32_t) { return 0; });
    expected.texels[0] = 10;
    EXPECT_EQ(stored_texels(*cli::read_file(dir.path / "out.gfo3"), gfof::lay_out(c), 0), gfof::tile_texels(expected, 8));
}

// An output that cannot be made (a folder of that name) leaves no
// temporary file behind.
TEST(pack, output_that_cannot_be_written_leaves_no_temporary_file)
{
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(flat_container()));
    convert(input);
    fs::create_directory(dir.path / "out.gfo3");
    const std::vector<std::string> files = cli::list_files(dir.path);
    // Force is on to get past the refusal of an existing output, so that the failure comes from
    // the writing itself.
    const pack_outcome o = pack(input, dir.path / "out.gfo3", false, nullptr, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "mirabon-kit: " + (dir.path / "out.gfo3").string() + ": cannot be written: Is a directory\n");
    EXPECT_EQ(cli::list_files(dir.path), files);
    // Counts each entry of the folder directly. The one more than list_files gives is the folder
    // out.gfo3, so a leftover under whatever name would raise the count.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path))
        ++entries;
    EXPECT_EQ(entries, files.size() + 1) << "the inputs, the images and the folder alone";
}

// The seed is added to each texel modulo 256, so seeds 0 and 5 give patterns that differ
// everywhere: the first texel is 0 or 5.
gfof::texel_grid noisy_grid(uint32_t seed)
{
    return gfof::fill_grid(16, 8, [seed](uint32_t x, uint32_t y) { return (x * 97 + y * 31 + x * y + seed) & 0xFF; });
}

// An appended record's chunk is a whole chunk: the output packs again, and
// its line gives the stored bytes alone, as the new size does.
TEST(pack, packed_output_packs_again_and_says_the_stored_sizes)
{
    const gfof::container c = flat_container();
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    convert(input);
    const std::vector<uint16_t>& entries = c.palettes[0].entries;
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_000.png", 16, 8,
                          gfof::expected_rgba(noisy_grid(0), gfof::format_indexed8, entries), saved_as::rgba8));
    const pack_outcome first = pack(input, dir.path / "g.gfo3");
    ASSERT_EQ(first.status, 0) << first.err;
    // The size of the compressed data the test itself built, headers not counted; the pack's line
    // must give this figure as the old one.
    const size_t was = c.textures[0].compressed.size();
    EXPECT_NE(first.out.find(" stored bytes (were " + std::to_string(was) + "), appended\n"), std::string::npos)
        << first.out;

    // The first output now serves as the input. Texture 0's record lies in the chunk added at the
    // end, so both the converter and the next pack have to follow its slot there.
    const fs::path again = dir.path / "g.gfo3";
    convert(again);
    ASSERT_TRUE(write_png(dir.path / "g.gfo3_00_001.png", 16, 8,
                          gfof::expected_rgba(noisy_grid(5), gfof::format_indexed8, entries), saved_as::rgba8));
    const pack_outcome second = pack(again, dir.path / "h.gfo3");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("texture 1: 1 image changed, "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(", appended\n"), std::string::npos) << second.out;
    const cli::run_result r = cli::run_mirabon({"h.gfo3"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first edit has to survive the second pack, which appends texture 1's record in turn.
    EXPECT_EQ(cli::read_png(dir.path / "h.gfo3_00_000.png").rgba,
              gfof::expected_rgba(noisy_grid(0), gfof::format_indexed8, entries));
    EXPECT_EQ(cli::read_png(dir.path / "h.gfo3_00_001.png").rgba,
              gfof::expected_rgba(noisy_grid(5), gfof::format_indexed8, entries));
}

// Two images of one texture under two palettes, edited alike: the second
// agrees with what the first asks for, not with the old texels.
TEST(pack, images_of_one_texture_edited_alike_are_taken)
{
    const gfof::container c = round_trip_container(3);
    gfof::texel_grid a = grid_of(c, 0);
    // With rows of 13, indices 20 and 21 are x 7 and x 8 of row 1.
    a.texels[20] = 100;
    a.texels[21] = 150;
    cli::temp_dir dir;
    // Both pictures come from the same grid, so they ask for the same texels and are reported
    // together on one line.
    const std::string lines = pack_support::check_pack(dir.path, "t.gfo3", gfof::build(c),
                                                       {{{0, 0}, shown(c, a, 0, 0)}, {{0, 5}, shown(c, a, 0, 1)}});
    EXPECT_EQ(lines.rfind("texture 0: 2 images changed, ", 0), 0u) << lines;
}

// A dry run says what a pack would, line for line, and writes nothing.
TEST(pack, dry_run_gives_the_same_lines_and_writes_nothing)
{
    const gfof::container c = flat_container();
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "f.gfo3", gfof::build(c));
    convert(input);
    // Noise for texture 0 and a flat value for texture 1, so that the dry run has to foretell one
    // appended record and one in place.
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_000.png", 16, 8,
                          gfof::expected_rgba(noisy_grid(0), gfof::format_indexed8, c.palettes[0].entries)));
    ASSERT_TRUE(write_png(dir.path / "f.gfo3_00_001.png", 16, 8, flat_rgba(c, 9)));
    const std::vector<std::string> files = cli::list_files(dir.path);
    const std::string in = input.string();
    const std::string out = (dir.path / "out.gfo3").string();
    pack_request dry = request_for(in, out);
    dry.dry_run = true;
    // run takes the request by value, so dry keeps its settings and serves again at the end.
    const pack_support::outcome said = pack_support::run(dry);
    EXPECT_EQ(said.status, 0) << said.err;
    EXPECT_EQ(said.err, "");
    EXPECT_EQ(cli::list_files(dir.path), files);
    // The real run comes second, as it creates the output that the dry run must not leave.
    const pack_support::outcome done = pack_support::run(request_for(in, out));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(said.out, done.out);
    EXPECT_NE(done.out.find("appended"), std::string::npos);
    EXPECT_NE(done.out.find("in place"), std::string::npos);
    // A dry run fails where the pack would: the output exists now.
    const pack_support::outcome refused = pack_support::run(dry);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "mirabon-kit: " + out + ": exists already (--force replaces it)\n");
}

}  // namespace
