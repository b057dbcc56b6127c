// The frame walk of a set: which frames print a line, which render an image,
// and which keyframes are never taken.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

using fixture::change;

struct walk_case {
    const char* name;
    int palettes;
    int textures;
    std::vector<gfof::key> palette_keys;
    std::vector<gfof::key> texture_keys;
    std::vector<change> changes;  // all of set 0
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const walk_case& c, std::ostream* os)
{
    *os << c.name;
}

class frame_walk : public testing::TestWithParam<walk_case> {};

TEST_P(frame_walk, prints_and_renders_exactly_the_changes)
{
    const walk_case& c = GetParam();
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(
        dir, "title.gfo3",
        gfof::build(fixture::make_container(c.palettes, c.textures,
                                            {gfof::make_set(c.palette_keys, c.texture_keys)})));
    ASSERT_TRUE(r.exited) << "timed out: " << r.timed_out;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fixture::count_lines(c.palettes, c.textures, 1) +
                         fixture::change_lines("title.gfo3", c.changes) + "Done!\n");
    fixture::expect_written(dir.path, "title.gfo3", c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    timeline, frame_walk,
    testing::Values(
        walk_case{"both_lists_empty", 1, 1, {}, {}, {}},
        walk_case{"texture_changes_at_frame_3", 3, 7, {{0, 2}}, {{0, 5}, {3, 6}},
                  {{0, 0, 2, 5}, {0, 3, 2, 6}}},
        walk_case{"repeated_value_changes_nothing", 1, 2, {{0, 0}}, {{0, 1}, {4, 1}}, {{0, 0, 0, 1}}},
        // Frame 2 is behind the counter once frame 5 is taken: it and the
        // entry after it are never taken, though the walk goes on to frame 6.
        walk_case{"entry_behind_the_counter_blocks_its_list", 1, 3, {{5, 0}},
                  {{5, 1}, {2, 0}, {6, 2}}, {{0, 5, 0, 1}}},
        walk_case{"duplicate_texture_frame_blocks_the_rest", 1, 3, {{0, 0}},
                  {{0, 0}, {0, 1}, {3, 2}}, {{0, 0, 0, 0}}},
        // The blocked palette list leaves the texture list to go on alone.
        walk_case{"duplicate_palette_frame_blocks_only_its_list", 2, 2, {{0, 0}, {0, 1}, {4, 1}},
                  {{0, 0}, {2, 1}}, {{0, 0, 0, 0}, {0, 2, 0, 1}}},
        walk_case{"both_change_at_one_frame", 2, 2, {{0, 0}, {4, 1}}, {{0, 0}, {4, 1}},
                  {{0, 0, 0, 0}, {0, 4, 1, 1}}},
        walk_case{"palette_key_after_the_texture_list_ended", 2, 1, {{0, 0}, {9, 1}}, {{0, 0}},
                  {{0, 0, 0, 0}, {0, 9, 1, 0}}},
        walk_case{"texture_key_after_the_palette_list_ended", 1, 2, {{0, 0}}, {{0, 0}, {7, 1}},
                  {{0, 0, 0, 0}, {0, 7, 0, 1}}},
        // A palette with no texture yet prints its line and renders nothing.
        walk_case{"palette_only_list", 2, 1, {{0, 1}}, {}, {{0, 0, 1, -1}}},
        walk_case{"palette_list_starts_first", 2, 2, {{0, 1}, {1, 0}}, {{3, 1}},
                  {{0, 0, 1, -1}, {0, 1, 0, -1}, {0, 3, 0, 1}}},
        // The largest frame number: the walk must still end.
        walk_case{"key_at_frame_65535", 1, 2, {{0, 0}}, {{0, 0}, {65535, 1}},
                  {{0, 0, 0, 0}, {0, 65535, 0, 1}}},
        walk_case{"first_change_late", 1, 1, {{1000, 0}}, {{1000, 0}}, {{0, 1000, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(timeline, frame_65535_names_its_image_with_five_digits)
{
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(
        dir, "title.gfo3",
        gfof::build(fixture::make_container(1, 1, {gfof::make_set({{65535, 0}}, {{65535, 0}})})));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1 palette, 1 texture\n1 texture set\n0: frame 65535: palette 0, texture 0\n"
                     "title.gfo3_00_65535.png: 8x4 8 bpp indexed\nDone!\n");
    EXPECT_EQ(cli::list_files(dir.path),
              (std::vector<std::string>{"title.gfo3", "title.gfo3_00_65535.png"}));
}

// Each set walks from frame 0 with nothing in force, whatever the set before left.
TEST(timeline, every_set_starts_with_nothing_in_force)
{
    cli::temp_dir dir;
    const std::vector<gfof::gtpd_record> sets{gfof::make_set({{0, 1}}, {{0, 1}}),
                                              gfof::make_set({{0, 1}}, {{0, 1}}),
                                              gfof::make_set({{3, 0}}, {{0, 0}})};
    const cli::run_result r =
        fixture::convert(dir, "title.gfo3", gfof::build(fixture::make_container(2, 2, sets)));
    const std::vector<change> changes{{0, 0, 1, 1}, {1, 0, 1, 1}};
    EXPECT_EQ(r.exit_code, 1);
    // Set 2 has a texture before any palette: an indexed texture cannot be shown.
    EXPECT_EQ(r.out, fixture::count_lines(2, 2, 3) + fixture::change_lines("title.gfo3", changes) +
                         "2: frame 0: palette -1, texture 0\n");
    EXPECT_EQ(r.err, "failed processing texture\n");
    fixture::expect_written(dir.path, "title.gfo3", changes);
}

// A texture list alone hands on no palette: an intensity texture needs none.
TEST(timeline, texture_list_alone_renders_an_intensity_texture_without_palette)
{
    const gfof::texel_grid grid =
        gfof::fill_grid(8, 4, [](uint32_t x, uint32_t y) { return (x + 3 * y) & 0x0F; });
    gfof::container con;
    con.textures = {gfof::make_texture(gfof::format_intensity4, grid)};
    con.sets = {gfof::make_set({}, {{0, 0}})};
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", gfof::build(con));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0 palettes, 1 texture\n1 texture set\n0: frame 0: palette -1, texture 0\n"
                     "title.gfo3_00_000.png: 8x4 4 bpp \nDone!\n");
    const cli::decoded_png image = cli::read_png(dir.path / "title.gfo3_00_000.png");
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.rgba, gfof::expected_rgba(grid, gfof::format_intensity4, {}));
}

}  // namespace
