// One frame change turned into one image: the output name, the lookup of
// both records in the directory, and what a frame without a texture gives.
#include "texture/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture_fixtures.h"

namespace {

using namespace texture_fixtures;

int version_of(const std::string& path)
{
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".gfo2") == 0 ? 2 : 3;
}

// An 8 x 4 indexed texture with its palette, and `sets` texture sets of
// which only the last has keys: palette 0 and texture 0 from `frame` on.
gfof::container sets_rendering_once(int version, int sets, uint16_t frame)
{
    gfof::container c = one_texture(version, gfof::make_texture(gfof::format_indexed8, grid_8bit()),
                                    {gfof::make_palette(palette_colours(256))});
    c.sets.assign(size_t(sets) - 1, gfof::make_set({}, {}));
    c.sets.push_back(gfof::make_set({{frame, 0}}, {{frame, 0}}));
    return c;
}

struct naming_case {
    const char* name;
    std::string input;  // relative to the run's directory
    int set_index;
    uint16_t frame;
    std::string image;
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const naming_case& c, std::ostream* os)
{
    *os << c.name;
}

class output_names : public testing::TestWithParam<naming_case> {};

TEST_P(output_names, image_is_written_beside_the_input_under_set_and_frame)
{
    const naming_case& c = GetParam();
    cli::temp_dir dir;
    const std::filesystem::path input = dir.path / c.input;
    std::filesystem::create_directories(input.parent_path());
    ASSERT_TRUE(gfof::write_file(input.string(),
                                 gfof::build(sets_rendering_once(version_of(c.input), c.set_index + 1, c.frame))));

    const cli::run_result r = cli::run_mirabon({c.input}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, count_lines(1, 1, c.set_index + 1) + std::to_string(c.set_index) + ": frame " +
                         std::to_string(c.frame) + ": palette 0, texture 0\n" + c.image +
                         ": 8x4 8 bpp indexed\nDone!\n");
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{c.input, c.image}));
    const cli::decoded_png png = cli::read_png(dir.path / c.image);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.rgba, gfof::expected_rgba(grid_8bit(), gfof::format_indexed8, palette_colours(256)));
}

INSTANTIATE_TEST_SUITE_P(
    table, output_names,
    testing::Values(naming_case{"two_digit_set_three_digit_frame", "a.gfo2", 3, 7, "a.gfo2_03_007.png"},
                    naming_case{"path_with_directories_kept_whole", "sub/dir/t.gfo3", 0, 0,
                                "sub/dir/t.gfo3_00_000.png"},
                    naming_case{"set_100_prints_wider", "t.gfo3", 100, 0, "t.gfo3_100_000.png"},
                    naming_case{"frame_1000_prints_wider", "t.gfo3", 0, 1000, "t.gfo3_00_1000.png"},
                    naming_case{"largest_frame", "t.gfo3", 12, 65535, "t.gfo3_12_65535.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// Directory entries that the file does not hold. The entry is placed so that
// the file ends `present` bytes into it (0: it starts right at the end).
struct slot_case {
    const char* name;
    bool palette;  // the palette's entry, else the texture's
    unsigned present;
};

void PrintTo(const slot_case& c, std::ostream* os)
{
    *os << c.name;
}

class unreadable_slot : public testing::TestWithParam<slot_case> {};

// Points set 1's frame-3 palette (or texture) at directory slot `slot`; in
// the texture case set 0 renders first at frame 0.
void ask_for_slot(gfof::container& c, bool palette, uint16_t slot)
{
    if (palette) {
        c.palette_count = uint16_t(slot + 1);
        c.sets = {gfof::make_set({}, {}), gfof::make_set({{3, slot}}, {{3, 0}})};
    } else {
        c.texture_count = slot;  // slot = P + t with P = 1, t = slot - 1
        c.sets = {gfof::make_set({{0, 0}}, {{0, 0}}), gfof::make_set({{3, 0}}, {{3, uint16_t(slot - 1)}})};
    }
}

// For a palette entry the texture entries lie past the end as well (they
// follow the palettes), so nothing is rendered before.
TEST_P(unreadable_slot, fails_rendering_with_set_and_frame)
{
    const slot_case& c = GetParam();
    gfof::container c2 = sets_rendering_once(3, 2, 0);
    ask_for_slot(c2, c.palette, 1);
    const gfof::layout first = gfof::lay_out(c2);

    // Stray bytes after the last chunk (up to 3 end the scan normally) line
    // the entry up with the end of the file.
    const size_t table = first.gtex_body + 4;
    size_t pad = 0;
    while ((first.data.size() + pad - c.present - table) % 4 != 0)
        ++pad;
    const auto slot = uint16_t((first.data.size() + pad - c.present - table) / 4);
    c2.after = {gfof::bytes(pad, 'x')};
    ask_for_slot(c2, c.palette, slot);
    const gfof::bytes file = gfof::build(c2);
    ASSERT_EQ(file.size(), table + 4 * size_t(slot) + c.present);

    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "t.gfo3", file).empty());
    const cli::run_result r = cli::run_mirabon({"t.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed rendering set 1 frame 3\n");
    if (c.palette) {
        EXPECT_EQ(r.out, count_lines(slot + 1, 1, 2) + "1: frame 3: palette " + std::to_string(slot) +
                             ", texture 0\n");
        EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"t.gfo3"}));
    } else {
        EXPECT_EQ(r.out, count_lines(1, slot, 2) + "0: frame 0: palette 0, texture 0\n" +
                             "t.gfo3_00_000.png: 8x4 8 bpp indexed\n" + "1: frame 3: palette 0, texture " +
                             std::to_string(slot - 1) + "\n");
        EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"t.gfo3", "t.gfo3_00_000.png"}));
    }
}

INSTANTIATE_TEST_SUITE_P(table, unreadable_slot,
                         testing::Values(slot_case{"texture_entry_starting_at_end_of_file", false, 0},
                                         slot_case{"texture_entry_cut_short_by_end_of_file", false, 2},
                                         slot_case{"palette_entry_starting_at_end_of_file", true, 0},
                                         slot_case{"palette_entry_cut_short_by_end_of_file", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(render_frame, texture_entry_far_beyond_the_file_fails_rendering)
{
    gfof::container c = sets_rendering_once(3, 3, 9);
    c.texture_count = 65535;
    c.sets[2] = gfof::make_set({}, {{9, 65534}});
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "t.gfo3", gfof::build(c)).empty());
    const cli::run_result r = cli::run_mirabon({"t.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed rendering set 2 frame 9\n");
    EXPECT_EQ(r.out, count_lines(1, 65535, 3) + "2: frame 9: palette -1, texture 65534\n");
}

// A palette in force with no texture yet has nothing to show: the frame is
// announced, no image is made and the run goes on. The slot such a frame
// would hand on is the last palette's entry, which is no texture record, so
// trying to convert it would fail the run.
TEST(palette_without_texture, announces_the_frame_and_writes_nothing)
{
    gfof::container c = sets_rendering_once(3, 2, 0);
    c.palettes.push_back(gfof::make_palette(palette_colours(256)));
    c.sets[0] = gfof::make_set({{0, 0}, {1, 1}}, {{2, 0}});
    c.sets[1] = gfof::make_set({{0, 1}}, {});
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "t.gfo3", gfof::build(c)).empty());

    const cli::run_result r = cli::run_mirabon({"t.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, count_lines(2, 1, 2) +
                         "0: frame 0: palette 0, texture -1\n"
                         "0: frame 1: palette 1, texture -1\n"
                         "0: frame 2: palette 1, texture 0\n"
                         "t.gfo3_00_002.png: 8x4 8 bpp indexed\n"
                         "1: frame 0: palette 1, texture -1\n"
                         "Done!\n");
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"t.gfo3", "t.gfo3_00_002.png"}));
}

}  // namespace
