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

std::string prefixed(const std::string& name, const std::string& lines)
{
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        out += "mirabon-kit: " + name + ": " + lines.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// Past what a path may be opened by (4096), so the open fails and names it.
TEST(kit_long_names, list_and_animate_give_the_whole_message_for_an_input_that_cannot_be_opened)
{
    cli::temp_dir dir;
    const std::string input = deep_path(30, "in.gfo3");
    ASSERT_GT(input.size(), 6000u);
    const std::string converter = "error opening " + input + "\nfailed.\n";

    const cli::run_result json_run = kit::run_kit({"list", "--json", input}, dir.path);
    EXPECT_EQ(json_run.exit_code, 1);
    EXPECT_EQ(json_run.err, prefixed(input, converter));
    std::string error;
    const auto document = json::parse(json_run.out, &error);
    ASSERT_TRUE(document) << error;
    EXPECT_EQ((*document)["inputs"][0]["failure"]["message"].text, converter);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", input},
                                                 std::vector<std::string>{"animate", input}}) {
        const cli::run_result r = kit::run_kit(args, dir.path);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, prefixed(input, converter)) << args[0];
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
    EXPECT_EQ(r.err, prefixed(input, input + "_00.webp: cannot be written: Is a directory\n"));
}

}  // namespace
