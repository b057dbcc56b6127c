// Messages are never cut, however long the path they name: thousands of
// characters through deep folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;

// A relative path of `depth` folders of 200 characters each, then `file`.
std::string deep_path(int depth, const std::string& file)
{
    std::string path;
    for (int i = 0; i < depth; ++i)
        path += std::string(199, char('a' + i % 26)) + "/";
    return path + file;
}

// Past what a path may be opened by (4096), so the open fails and names it.
TEST(kit_long_names, list_animate_and_extract_give_the_whole_message_for_an_input_that_cannot_be_opened)
{
    cli::temp_dir dir;
    const std::string input = deep_path(30, "in.gfo3");
    ASSERT_GT(input.size(), 6000u);
    const std::string converter = "error opening " + input + "\nfailed.\n";

    const cli::run_result json_run = kit::run_kit({"list", "--json", input}, dir.path);
    EXPECT_EQ(json_run.exit_code, 1);
    EXPECT_EQ(json_run.err, kit::prefixed(input, converter));
    std::string error;
    const auto document = json::parse(json_run.out, &error);
    ASSERT_TRUE(document) << error;
    EXPECT_EQ((*document)["inputs"][0]["failure"]["message"].text, converter);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", input}, std::vector<std::string>{"animate", input},
          std::vector<std::string>{"extract", "-q", input}}) {
        const cli::run_result r = kit::run_kit(args, dir.path);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, kit::prefixed(input, converter)) << args[0];
    }
}

// An input that opens, thousands of characters deep, whose animation
// cannot be written: a folder stands in its place.
TEST(kit_long_names, animate_names_the_whole_output_it_cannot_write)
{
    cli::temp_dir dir;
    const std::string input = deep_path(14, "in.gfo3");
    ASSERT_GT(input.size(), 2800u);
    gfof::container c;
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(256, 0x8000)));
    c.textures.push_back(
        gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(8, 8, [](uint32_t x, uint32_t) { return x; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    ASSERT_TRUE(fs::create_directories((dir.path / input).parent_path()));
    ASSERT_FALSE(cli::write_file(dir.path, input, gfof::build(c)).empty());
    ASSERT_TRUE(fs::create_directory(dir.path / (input + "_00.webp")));

    const cli::run_result r = kit::run_kit({"animate", input}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kit::prefixed(input, input + "_00.webp: cannot be written: Is a directory\n"));
}

// Two images of one texture that disagree, thousands of characters deep:
// pack names both whole.
TEST(kit_long_names, pack_names_both_images_that_disagree_whole)
{
    cli::temp_dir dir;
    gfof::container c;
    for (int p = 0; p < 2; ++p) {
        std::vector<uint16_t> entries;
        for (int i = 0; i < 256; ++i)
            entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(p * 128 + i / 2), uint8_t(255 - i)));
        c.palettes.push_back(gfof::make_palette(entries));
    }
    const gfof::texel_grid grid = gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return x + 16 * y; });
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, grid));
    c.sets.push_back(gfof::make_set({{0, 0}, {1, 1}}, {{0, 0}}));
    ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3", gfof::build(c)).empty());
    const std::string images = deep_path(14, "images");
    ASSERT_GT(images.size(), 2800u);
    ASSERT_TRUE(fs::create_directories(dir.path / images));

    gfof::texel_grid a = grid;
    gfof::texel_grid b = grid;
    a.texels[3] = 200;
    b.texels[3] = 16;
    const std::string first = images + "/in.gfo3_00_000.png";
    const std::string second = images + "/in.gfo3_00_001.png";
    ASSERT_TRUE(cli::write_png(dir.path / first, 16, 8,
                               gfof::expected_rgba(a, gfof::format_indexed8, c.palettes[0].entries)));
    ASSERT_TRUE(cli::write_png(dir.path / second, 16, 8,
                               gfof::expected_rgba(b, gfof::format_indexed8, c.palettes[1].entries)));
    const cli::run_result r = kit::run_kit({"pack", "--images", images, "in.gfo3", "out.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kit::prefixed(second, "shows texture 0 with other texels than " + first + " (first at x 3, y 0)\n"));
}

}  // namespace

namespace {

// ---- Names as long as a folder takes

// One 8 x 8 texture shown from frame 0.
gfof::container small_container()
{
    gfof::container c;
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(256, 0x8000)));
    c.textures.push_back(
        gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(8, 8, [](uint32_t x, uint32_t) { return x; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    return c;
}

struct name_case {
    const char* name;
    const char* command;  // extract, animate or pack
    size_t length;        // of the file it writes
};

class kit_name_lengths : public testing::TestWithParam<name_case> {};

// A file whose name the folder takes is written, whatever its length: its
// temporary must fit too.
TEST_P(kit_name_lengths, a_name_the_folder_takes_is_written)
{
    const name_case& c = GetParam();
    cli::temp_dir dir;
    const std::string command = c.command;
    // The written name's tail after the input's: "_00_000.png", "_00.webp",
    // or pack's output, named whole.
    const size_t tail = command == "extract" ? 11 : command == "animate" ? 8 : 0;
    const std::string input = command == "pack" ? "in.gfo3" : std::string(c.length - tail - 5, 'i') + ".gfo3";
    ASSERT_FALSE(cli::write_file(dir.path, input, gfof::build(small_container())).empty());
    std::string written = input + (command == "extract" ? "_00_000.png" : "_00.webp");
    cli::run_result r;
    if (command == "pack") {
        written = std::string(c.length - 5, 'o') + ".gfo3";
        ASSERT_EQ(kit::run_kit({"extract", "-q", input}, dir.path).exit_code, 0);
        r = kit::run_kit({"pack", input, written}, dir.path);
    } else {
        r = kit::run_kit({command, input}, dir.path);
    }
    ASSERT_EQ(written.size(), c.length);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir.path / written));
    for (const std::string& name : cli::list_files(dir.path))
        EXPECT_LE(name.size(), c.length) << "a temporary is left: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    table, kit_name_lengths,
    testing::Values(name_case{"extract_249", "extract", 249}, name_case{"extract_255", "extract", 255},
                    name_case{"animate_249", "animate", 249}, name_case{"animate_255", "animate", 255},
                    name_case{"pack_249", "pack", 249}, name_case{"pack_255", "pack", 255}),
    [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.name); });

// One byte past what the folder takes: extract says the name cannot be
// written, as animate and pack do, and not that a PNG failed.
TEST(kit_long_names, extract_says_an_image_name_too_long_cannot_be_written)
{
    cli::temp_dir dir;
    const std::string input = std::string(256 - 11 - 5, 'i') + ".gfo3";
    ASSERT_FALSE(cli::write_file(dir.path, input, gfof::build(small_container())).empty());
    const cli::run_result r = kit::run_kit({"extract", "-q", input}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kit::prefixed(input, input + "_00_000.png: cannot be written: File name too long\n"));
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{input});
}

}  // namespace
