// Whole runs from the command line: every line the user sees, every file left
// in the directory, every pixel of every image.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "image/png_checks.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;
using png_checks::mixed_palette;

// A texture as the test sees it: the grid the image must show, and the
// texel value its padding is stored with (kept out of the grid, so a
// padding texel that leaks into the image shows as a wrong pixel).
struct texture {
    // Decides both the bits per texel used when tiling and how png_checks' expected pixels are
    // worked out from the grid.
    uint32_t format;
    gfof::texel_grid grid;
    // Must be a value the grid does not hold. The helpers below see to it by taking their texels
    // modulo the pad: 0 to 254 beside 255, 0 to 14 beside 15.
    uint8_t pad;
};

// Tiles the grid, filling what lies beyond its edges with the pad, and stores the result under the
// grid's own size. The size is narrowed to 16 bits, so a width or height above 65535 would wrap.
gfof::texture_record encode(const texture& t)
{
    return gfof::make_texture_from_texels(uint16_t(t.grid.width), uint16_t(t.grid.height), t.format,
                                          gfof::tile_texels(t.grid, gfof::bits_per_texel(t.format), t.pad));
}

// An 8-bit texture whose texels depend on the seed, so that two textures in one container can be
// told apart by their pixels.
texture indexed8(uint32_t width, uint32_t height, unsigned seed)
{
    // The steps differ across (11) and down (23), so swapped axes or a shifted row show as wrong
    // pixels. With seed 100, the texel at x 7, y 3 is 100 + 77 + 69 = 246; with seed 0, the one at
    // x 19, y 9 is 416 % 255 = 161.
    const auto value = [seed](uint32_t x, uint32_t y) { return (seed + x * 11 + y * 23) % 255; };
    return {gfof::format_indexed8, gfof::fill_grid(width, height, value), 255};
}

// The 4-bit counterpart of indexed8, for indexed and intensity formats alike. With seed 3, the
// texel at x 12, y 8 is (3 + 12 + 16) % 15 = 1.
texture four_bit(uint32_t format, uint32_t width, uint32_t height, unsigned seed)
{
    const auto value = [seed](uint32_t x, uint32_t y) { return (seed + x + 2 * y) % 15; };
    return {format, gfof::fill_grid(width, height, value), 15};
}

// What a test puts into its container, kept unencoded so that the expected pixels are worked out
// from the grids and not from the stored bytes.
struct contents {
    int version = 3;
    std::vector<std::vector<uint16_t>> palettes;
    std::vector<texture> textures;
    // The keys in these records are pairs of a frame and an index into palettes or textures above,
    // the palette keys first.
    std::vector<gfof::gtpd_record> sets;
};

// Keeps the order of palettes and textures, so an index means the same in the contents, the set
// keys and the expected images. Failure tests alter the container this returns and leave the
// contents as they were, to compare against.
gfof::container make_container(const contents& c)
{
    gfof::container out;
    out.version = c.version;
    for (const auto& p : c.palettes)
        out.palettes.push_back(gfof::make_palette(p));
    for (const texture& t : c.textures)
        out.textures.push_back(encode(t));
    out.sets = c.sets;
    return out;
}

// One image the run must write: its file name, and the palette and texture
// (indices into the contents) it shows.
struct image {
    // Relative to the directory handed to expect_images.
    std::string name;
    // -1 when the pixels do not depend on a palette, as with an intensity texture.
    int palette;
    int texture;
};

// Checks size and pixels of the listed images alone. Extra or missing files are caught by the
// separate comparison of cli::list_files with with_input.
void expect_images(const fs::path& dir, const contents& c, const std::vector<image>& images)
{
    for (const image& i : images) {
        // An index outside the contents throws here and fails the test, where [] would read past
        // the vector.
        const texture& t = c.textures.at(size_t(i.texture));
        const std::vector<uint16_t> none;
        // The sign is tested first because -1 turned into size_t is a huge index, which at() would
        // throw on. Both branches are const vectors, so the reference binds without a copy, and
        // none has to live as long as palette does.
        const auto& palette = i.palette < 0 ? none : c.palettes.at(size_t(i.palette));
        png_checks::expect_png(dir / i.name, t.grid.width, t.grid.height,
                               gfof::expected_rgba(t.grid, t.format, palette));
    }
}

// The full list of files a run should leave: its input and its images. It is sorted because
// comparing vectors depends on order; "x.gfo3" comes before "x.gfo3_00_000.png", being its prefix.
std::vector<std::string> with_input(const std::string& input, const std::vector<image>& images)
{
    std::vector<std::string> files{input};
    for (const image& i : images)
        files.push_back(i.name);
    std::sort(files.begin(), files.end());
    return files;
}

TEST(whole_run, version_3_writes_one_image_per_change_in_every_set)
{
    contents c;
    c.palettes = {mixed_palette(256, 0), mixed_palette(256, 1), mixed_palette(16, 2)};
    c.textures = {indexed8(20, 10, 0), indexed8(8, 4, 100), four_bit(gfof::format_indexed4, 13, 9, 3),
                  four_bit(gfof::format_intensity4, 10, 3, 5)};
    // In set 0 the palette alone changes at frame 3 and the texture alone at frame 5. Each gives
    // an image with the other still in force: palette 1 with texture 0, then palette 1 with
    // texture 1.
    c.sets = {
        gfof::make_set({{0, 0}, {3, 1}}, {{0, 0}, {5, 1}}),
        // The key at frame 4 repeats the texture in force: no line, no image.
        gfof::make_set({{0, 2}}, {{0, 2}, {2, 3}, {4, 3}}),
        // No palette at all: enough for an intensity texture.
        gfof::make_set({}, {{1, 3}}),
    };
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(make_container(c))).empty());

    // Run inside the temporary directory with a relative name, so the printed file names do not
    // depend on where that directory is.
    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // Compared whole, so an extra line fails too. For the intensity texture the word "indexed" is
    // left out but the space before it stays, and a set without a palette prints palette -1.
    EXPECT_EQ(r.out,
              "3 palettes, 4 textures\n"
              "3 texture sets\n"
              "0: frame 0: palette 0, texture 0\n"
              "x.gfo3_00_000.png: 20x10 8 bpp indexed\n"
              "0: frame 3: palette 1, texture 0\n"
              "x.gfo3_00_003.png: 20x10 8 bpp indexed\n"
              "0: frame 5: palette 1, texture 1\n"
              "x.gfo3_00_005.png: 8x4 8 bpp indexed\n"
              "1: frame 0: palette 2, texture 2\n"
              "x.gfo3_01_000.png: 13x9 4 bpp indexed\n"
              "1: frame 2: palette 2, texture 3\n"
              "x.gfo3_01_002.png: 10x3 4 bpp \n"
              "2: frame 1: palette -1, texture 3\n"
              "x.gfo3_02_001.png: 10x3 4 bpp \n"
              "Done!\n");
    // Texture 3 is an intensity texture, so x.gfo3_01_002.png is expected to show the same pixels
    // as x.gfo3_02_001.png although palette 2 was in force for it.
    const std::vector<image> images{
        {"x.gfo3_00_000.png", 0, 0}, {"x.gfo3_00_003.png", 1, 0}, {"x.gfo3_00_005.png", 1, 1},
        {"x.gfo3_01_000.png", 2, 2}, {"x.gfo3_01_002.png", -1, 3}, {"x.gfo3_02_001.png", -1, 3},
    };
    // An image for the repeated key at frame 4 of set 1 would show up here as an additional file.
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo3", images));
    expect_images(dir.path, c, images);
}

TEST(whole_run, version_2_writes_eight_bit_images_from_bare_palettes)
{
    contents c;
    c.version = 2;
    c.palettes = {mixed_palette(256, 3), mixed_palette(256, 4)};
    c.textures = {indexed8(20, 10, 7), indexed8(8, 4, 9), indexed8(9, 5, 11)};
    // Set 1 goes from palette 1 back to palette 0 at frame 2 while texture 2 stays, so the same
    // grid is expected twice in different colours.
    c.sets = {
        gfof::make_set({{0, 0}}, {{0, 0}, {1, 1}}),
        gfof::make_set({{0, 1}, {2, 0}}, {{0, 2}}),
    };
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo2", gfof::build(make_container(c))).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo2"}, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "2 palettes, 3 textures\n"
              "2 texture sets\n"
              "0: frame 0: palette 0, texture 0\n"
              "x.gfo2_00_000.png: 20x10 8 bpp indexed\n"
              "0: frame 1: palette 0, texture 1\n"
              "x.gfo2_00_001.png: 8x4 8 bpp indexed\n"
              "1: frame 0: palette 1, texture 2\n"
              "x.gfo2_01_000.png: 9x5 8 bpp indexed\n"
              "1: frame 2: palette 0, texture 2\n"
              "x.gfo2_01_002.png: 9x5 8 bpp indexed\n"
              "Done!\n");
    const std::vector<image> images{
        {"x.gfo2_00_000.png", 0, 0},
        {"x.gfo2_00_001.png", 0, 1},
        {"x.gfo2_01_000.png", 1, 2},
        {"x.gfo2_01_002.png", 0, 2},
    };
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo2", images));
    expect_images(dir.path, c, images);
}

TEST(whole_run, output_is_written_beside_an_input_in_another_directory)
{
    contents c;
    c.palettes = {mixed_palette(16, 1)};
    c.textures = {four_bit(gfof::format_indexed4, 20, 10, 2)};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    cli::temp_dir dir;
    fs::create_directory(dir.path / "maps");
    ASSERT_FALSE(cli::write_file(dir.path / "maps", "t.gfo3", gfof::build(make_container(c))).empty());

    // The directory is part of the argument and not of the working directory, so output written to
    // the working directory would be found outside maps.
    const cli::run_result r = cli::run_mirabon({"maps/t.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 palette, 1 texture\n"
              "1 texture set\n"
              "0: frame 0: palette 0, texture 0\n"
              "maps/t.gfo3_00_000.png: 20x10 4 bpp indexed\n"
              "Done!\n");
    // These names are relative to the temporary directory and carry "maps/", while expect_images
    // below is given the subdirectory and takes the bare name.
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"maps/t.gfo3", "maps/t.gfo3_00_000.png"}));
    expect_images(dir.path / "maps", c, {{"t.gfo3_00_000.png", 0, 0}});
}

TEST(whole_run, texels_beyond_the_tiles_are_ignored)
{
    // E larger than the tiles need: the image comes from the first bytes.
    contents c;
    c.palettes = {mixed_palette(256, 0)};
    c.textures = {indexed8(20, 10, 1)};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    gfof::container container = make_container(c);
    // The same bytes encode produces for this texture, taken again so that they can be lengthened.
    gfof::bytes texels = gfof::tile_texels(c.textures[0].grid, 8, 255);
    texels.insert(texels.end(), 40, 0x11);
    // Replaces the encoded texture only. The grid in c is untouched and remains the expected
    // picture, so the 40 added bytes must leave no trace in it.
    container.textures[0] = gfof::make_texture_from_texels(20, 10, gfof::format_indexed8, texels);
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(container)).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_images(dir.path, c, {{"x.gfo3_00_000.png", 0, 0}});
}

// Stored in 128-byte literals, over 2 MiB: past the size from which the
// stored size is measured against the file before it is read.
TEST(whole_run, texture_stored_in_over_a_mebibyte_converts)
{
    contents c;
    c.palettes = {mixed_palette(256, 2)};
    // Neighbours in storage order always differ, so no run is ever repeated.
    c.textures = {{gfof::format_indexed8,
                   gfof::fill_grid(2048, 1024, [](uint32_t x, uint32_t y) { return (x * 7 + y * 3) % 251; }), 251}};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    const gfof::container container = make_container(c);
    // 2048 x 1024 texels of one byte are 2097152 bytes, exactly 2 << 20. Literals add to that,
    // while repeated runs would shrink it and the test would no longer reach the size it is about.
    ASSERT_GE(container.textures[0].compressed.size(), 2u << 20);
    // The control byte of a full literal: 127 stands for 128 bytes.
    ASSERT_EQ(container.textures[0].compressed[0], 127);
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(container)).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "1 palette, 1 texture\n1 texture set\n0: frame 0: palette 0, texture 0\n"
              "x.gfo3_00_000.png: 2048x1024 8 bpp indexed\nDone!\n");
    expect_images(dir.path, c, {{"x.gfo3_00_000.png", 0, 0}});
}

// The expected files are gathered from the run's own output, so the demo may change without this
// test having to be rewritten.
TEST(whole_run, demo_container_converts)
{
    cli::temp_dir dir;
    // Copied first because images are written beside their input, which would otherwise be the
    // source tree.
    fs::copy_file(fs::path(MIRABON_SOURCE_DIR) / "examples" / "demo.gfo3", dir.path / "demo.gfo3");

    const cli::run_result r = cli::run_mirabon({"demo.gfo3"}, dir.path);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.exit_code, 0);
    // "Done!\n" is 6 characters. With less output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(r.out.size(), 6u);
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done!\n");

    // Every image line names a file left beside the input, of the size it announces.
    std::vector<std::string> files{"demo.gfo3"};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Despite its name this is the position of the dot. In a line starting
        // "demo.gfo3_00_000.png: " it is 16: the name is the first 16 + 4 characters, and the size
        // starts at 16 + 6 = 22.
        const size_t colon = line.find(".png: ");
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon + 4);
        files.push_back(name);
        unsigned width = 0, height = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + colon + 6, "%ux%u", &width, &height), 2) << line;
        SCOPED_TRACE(name);
        const cli::decoded_png image = cli::read_png(dir.path / name);
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.width, width);
        EXPECT_EQ(image.height, height);
        // Holds for indexed textures as well: the bpp in the image line describes the texture, not
        // the PNG.
        EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
        EXPECT_EQ(image.bit_depth, 8);
    }
    // Without an image line the loop would have checked nothing and still passed.
    EXPECT_GT(files.size(), 1u);
    std::sort(files.begin(), files.end());
    // A file announced twice fails here too, since it is in the expected list twice but on disk
    // once.
    EXPECT_EQ(cli::list_files(dir.path), files);
}

// ---- Failures ------------------------------------------------------------------

struct short_case {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    std::string name;
    texture t;
    std::vector<uint16_t> palette;
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const short_case& c, std::ostream* os)
{
    *os << c.name;
}

class short_texels : public testing::TestWithParam<short_case> {};

// One byte fewer than the tiles hold: refused before any image is made.
TEST_P(short_texels, are_refused_before_the_image)
{
    const short_case& s = GetParam();
    contents c;
    c.palettes = {s.palette};
    c.textures = {s.t};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    // Built complete first, then given the shortened texture, so the missing byte is the one thing
    // wrong with it.
    gfof::container container = make_container(c);
    gfof::bytes texels = gfof::tile_texels(s.t.grid, gfof::bits_per_texel(s.t.format), s.t.pad);
    texels.pop_back();
    container.textures[0] = gfof::make_texture_from_texels(uint16_t(s.t.grid.width), uint16_t(s.t.grid.height),
                                                           s.t.format, texels);
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(container)).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed processing texture\n");
    // The frame line comes before the texture is processed, so it is still printed; no image line
    // follows, and no image file is left.
    EXPECT_EQ(r.out, "1 palette, 1 texture\n1 texture set\n0: frame 0: palette 0, texture 0\n");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"x.gfo3"});
}

// The intensity case is given a palette it does not need, because the set names palette 0 and the
// expected output is the same text for all the cases.
INSTANTIATE_TEST_SUITE_P(
    formats, short_texels,
    testing::Values(short_case{"indexed8_20x10", indexed8(20, 10, 0), mixed_palette(256, 0)},
                    short_case{"indexed4_13x9", four_bit(gfof::format_indexed4, 13, 9, 0), mixed_palette(16, 0)},
                    short_case{"intensity4_10x3", four_bit(gfof::format_intensity4, 10, 3, 0), mixed_palette(16, 0)},
                    short_case{"indexed8_1x1", indexed8(1, 1, 0), mixed_palette(256, 0)}),
    [](const testing::TestParamInfo<short_case>& info) { return info.param.name; });

// Two sets of one image each; the second set's image is where the test breaks things.
contents two_sets()
{
    contents c;
    c.palettes = {mixed_palette(256, 0), mixed_palette(16, 1)};
    c.textures = {indexed8(20, 10, 0), four_bit(gfof::format_indexed4, 13, 9, 4)};
    // In the first set palette and texture both change at frame 2, which gives one image and not
    // two. That set therefore leaves images for frames 0 and 2, and the second set comes to its
    // image at frame 0 after both are written.
    c.sets = {gfof::make_set({{0, 0}, {2, 1}}, {{0, 0}, {2, 1}}), gfof::make_set({{0, 1}}, {{0, 1}})};
    return c;
}

// Ends with the frame line of the second set, the last line before its image. Tests whose run gets
// further append what follows.
const std::string two_sets_first_part = "2 palettes, 2 textures\n"
                                        "2 texture sets\n"
                                        "0: frame 0: palette 0, texture 0\n"
                                        "x.gfo3_00_000.png: 20x10 8 bpp indexed\n"
                                        "0: frame 2: palette 1, texture 1\n"
                                        "x.gfo3_00_002.png: 13x9 4 bpp indexed\n"
                                        "1: frame 0: palette 1, texture 1\n";
// The images finished before the second set is reached, which a failure there must leave whole.
const std::vector<image> two_sets_first_images{{"x.gfo3_00_000.png", 0, 0}, {"x.gfo3_00_002.png", 1, 1}};

TEST(failed_run, output_that_cannot_be_opened_is_not_announced)
{
    const contents c = two_sets();
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(make_container(c))).empty());
    // The second set's output name is taken by a directory.
    fs::create_directory(dir.path / "x.gfo3_01_000.png");

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed while trying to generate PNG.\n");
    // The image line is missing, so the output file is opened before the line is printed.
    EXPECT_EQ(r.out, two_sets_first_part);
    // The directory that takes the name is not in the expected list, only the files are.
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo3", two_sets_first_images));
    expect_images(dir.path, c, two_sets_first_images);
}

// Past the file size limit (ulimit -f) a write fails as any other does: the
// converter's message and status 1, not the end of the process by SIGXFSZ.
TEST(failed_run, output_past_the_file_size_limit_is_a_png_failure)
{
    const contents c = two_sets();
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(make_container(c))).empty());
    // Made before the child starts, so the pointer passed to chdir stays valid inside it.
    const std::string where = dir.path.string();
    const child::outcome o = child::run(
        [&] {
            // In bytes, soft and hard limit alike. A PNG's signature and IHDR chunk take 8 + 25 =
            // 33, so the image runs into the limit soon after. The message in err.txt is under the
            // same limit and just fits, with 37 bytes.
            const rlimit limit{40, 40};
            // The order matters: chdir comes before err.txt is opened by its relative name, and
            // the limit is set last. Standard output goes to a device, which the limit on file
            // sizes does not touch.
            if (chdir(where.c_str()) != 0 || freopen("/dev/null", "w", stdout) == nullptr ||
                freopen("err.txt", "w", stderr) == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            // The redirected streams and the limit carry over to the new program. execl returns
            // only when it fails, so 101 means the converter was not started, and 100 that the
            // preparation failed.
            execl(MIRABON_BINARY, MIRABON_BINARY, "x.gfo3", nullptr);
            return 101;
        },
        60);
    // Checked first because an exit code means nothing for a process that a signal ended.
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 1);
    const std::string failed = "failed while trying to generate PNG.\n";
    EXPECT_EQ(cli::read_file(dir.path / "err.txt"), cli::bytes(failed.begin(), failed.end()));
}

// The second set's output takes no byte: the PNG fits in the stream's
// buffer, so only the close can tell, after the image line.
TEST(failed_run, output_whose_close_fails_is_a_png_failure)
{
    const contents c = two_sets();
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(make_container(c))).empty());
    // Opening /dev/full succeeds and writing to it fails for want of space, so the run gets past
    // the open that stops it when a directory has the name.
    ASSERT_TRUE(cli::link_to_dev_full(dir.path, "x.gfo3_01_000.png"));

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed while trying to generate PNG.\n");
    // Here the image line is present, unlike when the open fails: it is printed before the stream
    // is closed.
    EXPECT_EQ(r.out, two_sets_first_part + "x.gfo3_01_000.png: 13x9 4 bpp indexed\n");
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo3", two_sets_first_images));
    expect_images(dir.path, c, two_sets_first_images);
}

TEST(failed_run, images_of_earlier_sets_stay_complete)
{
    const contents c = two_sets();
    gfof::container container = make_container(c);
    // The second set shows a copy of texture 1 whose texels are one byte short of its tiles.
    gfof::bytes texels = gfof::tile_texels(c.textures[1].grid, 4, c.textures[1].pad);
    texels.pop_back();
    // Added as texture 2 and not put in place of texture 1, which the first set still shows at
    // frame 2 and which must convert.
    container.textures.push_back(gfof::make_texture_from_texels(13, 9, gfof::format_indexed4, texels));
    container.sets[1] = gfof::make_set({{0, 1}}, {{0, 2}});
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(container)).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed processing texture\n");
    // Written out in full because the added texture changes the first line to 3 textures and the
    // last to texture 2, so the shared text does not fit.
    EXPECT_EQ(r.out,
              "2 palettes, 3 textures\n"
              "2 texture sets\n"
              "0: frame 0: palette 0, texture 0\n"
              "x.gfo3_00_000.png: 20x10 8 bpp indexed\n"
              "0: frame 2: palette 1, texture 1\n"
              "x.gfo3_00_002.png: 13x9 4 bpp indexed\n"
              "1: frame 0: palette 1, texture 2\n");
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo3", two_sets_first_images));
    expect_images(dir.path, c, two_sets_first_images);
}

TEST(failed_run, png_failure_in_a_later_set_keeps_earlier_images)
{
    const contents c = two_sets();
    gfof::container container = make_container(c);
    // With a width of 0 there are no texels to be short of, so this texture passes the check that
    // stops the previous test and fails only when libpng is given the size.
    container.textures.push_back(gfof::make_texture_from_texels(0, 9, gfof::format_indexed4, {}));
    container.sets[1] = gfof::make_set({{0, 1}}, {{0, 2}});
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(container)).empty());

    const cli::run_result r = cli::run_mirabon({"x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // The first two lines carry libpng's own warning and error texts; the converter's message
    // follows them.
    EXPECT_EQ(r.err,
              "PNG Warning: Image width is zero in IHDR\n"
              "PNG Error: Invalid IHDR data\n"
              "failed while trying to generate PNG.\n");
    EXPECT_EQ(r.out,
              "2 palettes, 3 textures\n"
              "2 texture sets\n"
              "0: frame 0: palette 0, texture 0\n"
              "x.gfo3_00_000.png: 20x10 8 bpp indexed\n"
              "0: frame 2: palette 1, texture 1\n"
              "x.gfo3_00_002.png: 13x9 4 bpp indexed\n"
              "1: frame 0: palette 1, texture 2\n"
              "x.gfo3_01_000.png: 0x9 4 bpp indexed\n");
    // The output was already open when libpng refused the size, so its file stays in the directory
    // and has to be listed.
    std::vector<image> left = two_sets_first_images;
    // Only the name is used. Texture 2 exists in the container but not in c, so passing this entry
    // to expect_images would throw; the check below is given the two earlier images instead.
    left.push_back({"x.gfo3_01_000.png", 1, 2});
    EXPECT_EQ(cli::list_files(dir.path), with_input("x.gfo3", left));
    expect_images(dir.path, c, two_sets_first_images);
}

}  // namespace
