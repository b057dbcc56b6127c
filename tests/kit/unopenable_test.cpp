// Every command of mirabon-kit refuses a FIFO or a socket as a file that
// cannot be opened, at once: none waits for a writer that never comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

const std::string converter_words = "mirabon-kit: f.gfo3: error opening f.gfo3\nmirabon-kit: f.gfo3: failed.\n";

struct command_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // empty: only the status is checked
};

void PrintTo(const command_case& c, std::ostream* os)
{
    *os << c.name;
}

class unopenable_input : public testing::TestWithParam<command_case> {};

TEST_P(unopenable_input, is_refused_at_once_as_a_file_that_cannot_be_opened)
{
    for (const cli::special_file kind : {cli::special_file::fifo, cli::special_file::socket}) {
        cli::temp_dir dir;
        ASSERT_TRUE(cli::make_unopenable(dir.path, "f.gfo3", kind));
        const cli::run_result r = kit::run_kit(GetParam().args, dir.path, 10);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
        EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{}) << "a socket or FIFO is no regular file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    kit, unopenable_input,
    testing::Values(command_case{"list", {"list", "f.gfo3"}, converter_words},
                    command_case{"list_json", {"list", "--json", "f.gfo3"}, converter_words},
                    command_case{"extract", {"extract", "-q", "f.gfo3"}, converter_words},
                    command_case{"animate", {"animate", "f.gfo3"}, converter_words},
                    command_case{"pack", {"pack", "f.gfo3", "out.gfo3"}, "mirabon-kit: f.gfo3: cannot be opened: "}),
    [](const auto& info) { return std::string(info.param.name); });

// An image pack would read in place of the texture's own: refused as an
// image that cannot be read, and nothing is written.
TEST(kit_pack, a_fifo_in_place_of_an_image_is_refused_without_waiting)
{
    cli::temp_dir dir;
    gfof::container c;
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(256, 0x8000)));
    c.textures.push_back(
        gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(16, 8, [](uint32_t, uint32_t) { return 0; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(c)).empty());
    std::filesystem::create_directory(dir.path / "images");
    ASSERT_TRUE(cli::make_unopenable(dir.path / "images", "a.gfo3_00_000.png", cli::special_file::fifo));
    const cli::run_result r = kit::run_kit({"pack", "--images", "images", "a.gfo3", "new.gfo3"}, dir.path, 10);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a.gfo3_00_000.png"), std::string::npos) << r.err;
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"a.gfo3"});
}

}  // namespace
