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
