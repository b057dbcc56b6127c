// The command-line helper is what every end-to-end check stands on: argv must
// arrive untouched and the two streams must not mix.
#include "support/cli.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(run_program, passes_arguments_exactly_and_keeps_streams_apart)
{
    cli::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string script = "printf '[%s]' \"$@\"; pwd; printf 'e\\0rr' >&2; exit 3";
    const auto r = cli::run_program("/bin/sh", {"sh", "-c", script, "sh", "a b", "", "*", "$HOME"}, dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "[a b][][*][$HOME]" + fs::canonical(dir.path).string() + "\n");
    EXPECT_EQ(r.err, std::string("e\0rr", 4));
}

TEST(run_program, reports_a_program_that_cannot_start)
{
    cli::temp_dir dir;
    const auto r = cli::run_program((dir.path / "missing").string(), {"missing"}, dir.path);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 127);
}

TEST(temp_dir, lists_files_and_cleans_up)
{
    fs::path kept;
    {
        cli::temp_dir dir;
        kept = dir.path;
        ASSERT_TRUE(fs::is_directory(kept));
        EXPECT_TRUE(cli::list_files(kept).empty());
        ASSERT_FALSE(cli::write_file(kept, "b file.bin", {1, 2, 3}).empty());
        fs::create_directory(kept / "sub");
        ASSERT_FALSE(cli::write_file(kept / "sub", "a", {}).empty());
        EXPECT_EQ(cli::list_files(kept), (std::vector<std::string>{"b file.bin", "sub/a"}));
        EXPECT_EQ(cli::read_file(kept / "b file.bin"), (cli::bytes{1, 2, 3}));
        EXPECT_EQ(cli::read_file(kept / "nope"), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(read_png, reads_back_type_depth_and_pixels)
{
    cli::temp_dir dir;
    const std::string path = (dir.path / "grey.png").string();
    // A 3 x 2 grey image: the reader must report the stored type and still
    // hand out RGBA.
    const png_byte grey[6] = {0, 50, 100, 150, 200, 250};
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = 3;
    out.height = 2;
    out.format = PNG_FORMAT_GRAY;
    ASSERT_TRUE(png_image_write_to_file(&out, path.c_str(), 0, grey, 0, nullptr));

    const cli::png_image in = cli::read_png(path);
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.width, 3u);
    EXPECT_EQ(in.height, 2u);
    EXPECT_EQ(in.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(in.bit_depth, 8);
    ASSERT_EQ(in.rgba.size(), 24u);
    EXPECT_EQ(in.rgba[4 * 4 + 0], 200);
    EXPECT_EQ(in.rgba[4 * 4 + 2], 200);
    EXPECT_EQ(in.rgba[4 * 4 + 3], 255);

    cli::write_file(dir.path, "broken.png", {0x89, 'P', 'N', 'G', 1, 2});
    const cli::png_image bad = cli::read_png(dir.path / "broken.png");
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error.empty());
}
