// Images committed in frame order: many images, then a failure of each kind.
// Whatever the number of threads, the images before the failing frame are
// complete, the failing frame leaves what one image at a time leaves, and no
// later frame prints a line or touches a file of its name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int good_frames = 24;    // set 0, frames 0 .. 23, before the victim
constexpr int victim_frame = good_frames;
constexpr int frames_after = 4;    // set 0 again after the victim
constexpr size_t good_textures = 3;
constexpr size_t victim = good_textures;  // texture index shown at the victim frame
const std::string input = "t.gfo3";
const gfof::bytes untouched = {'k', 'e', 'e', 'p'};

// Pseudo-random texels: slow to compress, so a big image early on is still
// being encoded while later, small ones are done.
gfof::texel_grid noise(uint32_t width, uint32_t height, uint32_t seed)
{
    uint32_t state = seed;
    return gfof::fill_grid(width, height, [&state](uint32_t, uint32_t) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0xFF;
    });
}

struct run_setup {
    gfof::container container;
    std::vector<gfof::texel_grid> grids;  // of every texture, by index
};

// Set 0 shows textures 0, 1, 2, 0, 1, 2, ... at frames 0 to 23 (texture 0 is
// the big one), the victim at frame 24, then the good ones again; sets 1 and
// 2 show one good texture each.
run_setup base_setup()
{
    run_setup s;
    s.grids = {noise(256, 256, 1), noise(16, 8, 2), noise(8, 4, 3), noise(24, 12, 4)};
    for (const gfof::texel_grid& g : s.grids)
        s.container.textures.push_back(gfof::make_texture(gfof::format_indexed8, g));
    s.container.palettes.push_back(gfof::make_palette(fixture::palette_entries(0)));
    std::vector<gfof::key> keys;
    for (int f = 0; f < good_frames; ++f)
        keys.push_back({uint16_t(f), uint16_t(size_t(f) % good_textures)});
    keys.push_back({uint16_t(victim_frame), uint16_t(victim)});
    for (int f = 1; f <= frames_after; ++f)
        keys.push_back({uint16_t(victim_frame + f), uint16_t(size_t(f) % good_textures)});
    s.container.sets = {gfof::make_set({{0, 0}}, keys), gfof::make_set({{0, 0}}, {{0, 1}}),
                        gfof::make_set({{0, 0}}, {{0, 2}})};
    return s;
}

std::string frame_line(int set, int frame, size_t texture)
{
    return std::to_string(set) + ": frame " + std::to_string(frame) + ": palette 0, texture " +
           std::to_string(texture) + "\n";
}

std::string image_line(int set, int frame, const gfof::texel_grid& g)
{
    return fixture::png_name(input, set, frame) + ": " + std::to_string(g.width) + "x" +
           std::to_string(g.height) + " 8 bpp indexed\n";
}

// The lines and image names of set 0's first 24 frames.
std::string good_lines(const run_setup& s, std::vector<std::string>& images)
{
    std::string out = fixture::count_lines(1, long(s.grids.size()), 3);
    for (int f = 0; f < good_frames; ++f) {
        const size_t t = size_t(f) % good_textures;
        out += frame_line(0, f, t) + image_line(0, f, s.grids[t]);
        images.push_back(fixture::png_name(input, 0, f));
    }
    return out;
}

// The names later frames would write: they exist before the run and must
// come out of it as they went in.
std::vector<std::string> later_names()
{
    std::vector<std::string> names;
    for (int f = victim_frame + 1; f <= victim_frame + frames_after; ++f)
        names.push_back(fixture::png_name(input, 0, f));
    names.push_back(fixture::png_name(input, 1, 0));
    names.push_back(fixture::png_name(input, 2, 0));
    return names;
}

struct failure_case {
    const char* name;
    // Breaks the run at the victim frame: the victim's record, or the
    // directory where its image goes.
    std::function<void(run_setup&, const fs::path& dir)> arrange;
    // After the count lines and the 24 good images.
    std::string out_tail;
    std::string err;
    // What stands at the victim's image name afterwards.
    enum { nothing, empty_file, kept } victim_left;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string victim_name = fixture::png_name(input, 0, victim_frame);
const std::string png_failure = "failed while trying to generate PNG.\n";

std::vector<failure_case> failure_cases()
{
    const std::string victim_frame_line = frame_line(0, victim_frame, victim);
    return {
        {"damaged_record",
         [](run_setup& s, const fs::path&) { s.container.textures[victim].gfcp_tag = "GFCX"; },
         victim_frame_line, "failed processing texture\n", failure_case::nothing},
        {"expansion_mismatch",
         [](run_setup& s, const fs::path&) { s.container.textures[victim].expanded_size += 2; },
         victim_frame_line, "120 != 122\ndecompression did not go as expected\n", failure_case::nothing},
        {"libpng_refuses_width_0",
         [](run_setup& s, const fs::path&) {
             s.container.textures[victim] = gfof::make_texture_from_texels(0, 12, gfof::format_indexed8, {});
         },
         victim_frame_line + victim_name + ": 0x12 8 bpp indexed\n",
         "PNG Warning: Image width is zero in IHDR\nPNG Error: Invalid IHDR data\n" + png_failure,
         failure_case::empty_file},
        {"output_cannot_be_opened",
         [](run_setup&, const fs::path& dir) { fs::create_directory(dir / victim_name); },
         victim_frame_line, png_failure, failure_case::kept},
        {"small_image_on_a_full_disk_fails_its_close",
         [](run_setup&, const fs::path& dir) { fs::create_symlink("/dev/full", dir / victim_name); },
         victim_frame_line + victim_name + ": 24x12 8 bpp indexed\n", png_failure, failure_case::kept},
        {"large_image_on_a_full_disk_fails_its_writes",
         [](run_setup& s, const fs::path& dir) {
             s.grids[victim] = noise(128, 128, 5);
             s.container.textures[victim] = gfof::make_texture(gfof::format_indexed8, s.grids[victim]);
             fs::create_symlink("/dev/full", dir / victim_name);
         },
         victim_frame_line + victim_name + ": 128x128 8 bpp indexed\n", "PNG Error: Write Error\n" + png_failure,
         failure_case::kept},
    };
}

class failing_frame : public testing::TestWithParam<failure_case> {};

TEST_P(failing_frame, leaves_earlier_images_whole_and_later_names_untouched)
{
    const failure_case& c = GetParam();
    run_setup s = base_setup();
    cli::temp_dir dir;
    c.arrange(s, dir.path);
    for (const std::string& name : later_names())
        ASSERT_FALSE(cli::write_file(dir.path, name, untouched).empty());

    const cli::run_result r = fixture::convert(dir, input, gfof::build(s.container));
    std::vector<std::string> images;
    EXPECT_EQ(r.out, good_lines(s, images) + c.out_tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, 1);

    for (int f = 0; f < good_frames; ++f) {
        SCOPED_TRACE(images[size_t(f)]);
        const size_t t = size_t(f) % good_textures;
        const cli::decoded_png png = cli::read_png(dir.path / images[size_t(f)]);
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.rgba, gfof::expected_rgba(s.grids[t], gfof::format_indexed8, fixture::palette_entries(0)));
    }
    for (const std::string& name : later_names())
        EXPECT_EQ(cli::read_file(dir.path / name), untouched) << name;
    const fs::path left = dir.path / victim_name;
    switch (c.victim_left) {
    case failure_case::nothing:
        EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << victim_name;
        break;
    case failure_case::empty_file:
        EXPECT_TRUE(fs::is_regular_file(left) && fs::file_size(left) == 0) << victim_name;
        break;
    case failure_case::kept:
        EXPECT_TRUE(fs::exists(fs::symlink_status(left))) << victim_name;
        break;
    }
}

// With both streams on one pipe (`mirabon t.gfo3 > log 2>&1`) the log reads
// in the order things happened: every progress line before the failure,
// though standard output is buffered there and standard error is not.
TEST_P(failing_frame, one_log_of_both_streams_reads_in_order)
{
    const failure_case& c = GetParam();
    run_setup s = base_setup();
    cli::temp_dir dir;
    c.arrange(s, dir.path);
    ASSERT_FALSE(cli::write_file(dir.path, input, gfof::build(s.container)).empty());

    const cli::run_result r = cli::run_mirabon({input}, dir.path, cli::streams::merged);
    std::vector<std::string> images;
    EXPECT_EQ(r.out, good_lines(s, images) + c.out_tail + c.err);
    EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(after_many_images, failing_frame, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// A damaged set record is found by the reader, far ahead of the images; it
// still comes after every image of the sets before it.
TEST(failing_set, comes_after_every_image_of_the_sets_before_it)
{
    run_setup s = base_setup();
    s.container.sets[1].tag = "GTPX";
    cli::temp_dir dir;
    const std::vector<std::string> protected_names{fixture::png_name(input, 1, 0), fixture::png_name(input, 2, 0)};
    for (const std::string& name : protected_names)
        ASSERT_FALSE(cli::write_file(dir.path, name, untouched).empty());

    const cli::run_result r = fixture::convert(dir, input, gfof::build(s.container));
    std::vector<std::string> images;
    std::string out = good_lines(s, images) + frame_line(0, victim_frame, victim) +
                      image_line(0, victim_frame, s.grids[victim]);
    for (int f = 1; f <= frames_after; ++f)
        out += frame_line(0, victim_frame + f, size_t(f) % good_textures) +
               image_line(0, victim_frame + f, s.grids[size_t(f) % good_textures]);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "failed.\n");
    EXPECT_EQ(r.exit_code, 1);
    for (int f = victim_frame + 1; f <= victim_frame + frames_after; ++f) {
        const cli::decoded_png png = cli::read_png(dir.path / fixture::png_name(input, 0, f));
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.rgba, gfof::expected_rgba(s.grids[size_t(f - victim_frame) % good_textures],
                                                gfof::format_indexed8, fixture::palette_entries(0)));
    }
    for (const std::string& name : protected_names)
        EXPECT_EQ(cli::read_file(dir.path / name), untouched) << name;
}

// Thread counts are read before anything else is: a bad one is a usage
// error that reads and writes nothing.
TEST(jobs_variable, refuses_anything_but_a_whole_number_from_1_to_256)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, input, gfof::build(base_setup().container)).empty());
// 4294967297 would be 1 once cut to 32 bits.
    for (const char* value : {"0", "257", "", "abc", "4x", "-1", "+4", " 4", "4 ", "1.5", "4294967297",
                              "99999999999999999999"}) {
        SCOPED_TRACE(std::string("MIRABON_JOBS=\"") + value + "\"");
        const cli::run_result r = cli::run_program(
            "/usr/bin/env", {"env", std::string("MIRABON_JOBS=") + value, MIRABON_BINARY, input}, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("MIRABON_JOBS must be a whole number from 1 to 256, not \"") + value + "\"\n");
        EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{input});
    }
    for (const char* value : {"1", "256", "007"}) {
        SCOPED_TRACE(std::string("MIRABON_JOBS=") + value);
        const cli::run_result r = cli::run_program(
            "/usr/bin/env", {"env", std::string("MIRABON_JOBS=") + value, MIRABON_BINARY, "missing.gfo3"}, dir.path);
        EXPECT_EQ(r.err, "error opening missing.gfo3\nfailed.\n");
    }
    // The argument count is checked first.
    const cli::run_result r =
        cli::run_program("/usr/bin/env", {"env", "MIRABON_JOBS=abc", MIRABON_BINARY}, dir.path);
    EXPECT_EQ(r.out, std::string("mirabon 0.1\nusage: ") + MIRABON_BINARY + " input.gfo3\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
