// mirabon-kit pack as a user runs it: extract, edit, pack, convert again.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;

// One 8-bit texture of 16 x 8 whose palette has distinct colours, shown
// from frame 0.
gfof::container one_texture()
{
    gfof::container c;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_4443(uint8_t((i & 15) * 16), uint8_t((i >> 4) * 16), 0, 224));
    c.palettes.push_back(gfof::make_palette(entries));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8,
                                            gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return x + 16 * y; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    return c;
}

// The images come from extract into a folder of their own; the edited one
// goes back with --images, and the converter reads the result.
TEST(kit_pack, images_from_extract_go_back_into_a_container_the_converter_reads)
{
    cli::temp_dir dir;
    const gfof::container c = one_texture();
    ASSERT_FALSE(cli::write_file(dir.path, "a b.gfo3", gfof::build(c)).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "images", "a b.gfo3"}, dir.path).exit_code, 0);

    gfof::texel_grid edited = gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return 255 - x - 16 * y; });
    const cli::decoded_png before = cli::read_png(dir.path / "images" / "a b.gfo3_00_000.png");
    ASSERT_TRUE(before.ok);
    // Rewritten through the test support's own writer of the expected pixels.
    const gfof::bytes pixels = gfof::expected_rgba(edited, gfof::format_indexed8, c.palettes[0].entries);
    ASSERT_NE(pixels, before.rgba);
    ASSERT_TRUE(cli::write_png(dir.path / "images" / "a b.gfo3_00_000.png", 16, 8, pixels));

    const cli::run_result packed = kit::run_kit({"pack", "--images", "images", "a b.gfo3", "new.gfo3"}, dir.path);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    EXPECT_TRUE(packed.out.starts_with("texture 0: 1 image changed, ")) << packed.out;
    EXPECT_TRUE(packed.out.ends_with("new.gfo3: 1 texture changed, 0 appended\n")) << packed.out;

    const cli::run_result again = cli::run_mirabon({"new.gfo3"}, dir.path);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(cli::read_png(dir.path / "new.gfo3_00_000.png").rgba, pixels);

    // A second pack onto the same output needs --force.
    const cli::run_result refused = kit::run_kit({"pack", "--images", "images", "a b.gfo3", "new.gfo3"}, dir.path);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "mirabon-kit: new.gfo3: exists already (--force replaces it)\n");
}

// --keep-indices as the command line gives it: the library's own indexed
// images back, a copy.
TEST(kit_pack, keep_indices_is_taken_from_the_command_line)
{
    cli::temp_dir dir;
    const gfof::bytes data = gfof::build(one_texture());
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", data).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "--indexed", "a.gfo3"}, dir.path).exit_code, 0);
    const cli::run_result packed = kit::run_kit({"pack", "--keep-indices", "a.gfo3", "new.gfo3"}, dir.path);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    EXPECT_EQ(packed.out, "new.gfo3: no image changed, a copy of a.gfo3\n");
    EXPECT_EQ(cli::read_file(dir.path / "new.gfo3"), data);
}

using usage_case = kit::refused_usage;

class kit_pack_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kit_pack_usage, bad_usage_prints_the_usage_with_status_2_and_writes_nothing)
{
    kit::expect_refused_usage(GetParam(), gfof::build(one_texture()));
}

INSTANTIATE_TEST_SUITE_P(
    table, kit_pack_usage,
    testing::Values(usage_case{"no_output", {"pack", "a.gfo3"}, "pack: an input and an output are needed, not 1 name"},
                    usage_case{"three_paths", {"pack", "a.gfo3", "b.gfo3", "c.gfo3"},
                               "pack: an input and an output are needed, not 3 names"},
                    usage_case{"empty_images_folder", {"pack", "--images", "", "a.gfo3", "b.gfo3"},
                               "--images: the folder name is empty"},
                    usage_case{"jobs_0", {"pack", "a.gfo3", "b.gfo3", "-j", "0"}, "-j: 0 is not between 1 and 256"},
                    usage_case{"unknown_option", {"pack", "-q", "a.gfo3", "b.gfo3"}, "pack: unknown option '-q'"},
                    usage_case{"unknown_long_option", {"pack", "a.gfo3", "--dryrun", "b.gfo3"},
                               "pack: unknown option '--dryrun'"}),
    [](const auto& info) { return std::string(info.param.name); });

// `pack > /dev/full` as a shell runs it: the lines are lost, so the pack
// fails, as every other command does.
TEST(kit_pack, standard_output_on_a_full_device_fails_with_a_message)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(one_texture())).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "a.gfo3"}, dir.path).exit_code, 0);
    const cli::run_result r =
        cli::run_program("/bin/sh", {"sh", "-c", "exec \"$0\" pack a.gfo3 new.gfo3 >/dev/full", MIRABON_KIT_BINARY},
                         dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirabon-kit: standard output: No space left on device\n");
}

}  // namespace

namespace {

// An indexed PNG of `side` x `side` at depth 1, every pixel entry 0,
// deflated row by row: a quarter of a megabyte that inflates to 256 MB of
// indices at 16000.
gfof::bytes huge_indexed_png(uint32_t side)
{
    gfof::bytes idat;
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::vector<uint8_t> row(1 + (side + 7) / 8, 0);
    std::vector<uint8_t> out(1 << 16);
    for (uint32_t y = 0; y <= side; ++y) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = y < side ? uInt(row.size()) : 0;
        const int flush = y < side ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const auto chunk = [](const char* tag, const gfof::bytes& body) { return png_builder::chunk(tag, body); };
    gfof::bytes header;
    for (const int shift : {24, 16, 8, 0, 24, 16, 8, 0})
        header.push_back(uint8_t(side >> shift));
    for (const uint8_t field : {1, 3, 0, 0, 0})  // depth 1, indexed
        header.push_back(field);
    gfof::bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const gfof::bytes& c : {chunk("IHDR", header), chunk("PLTE", {0, 0, 0, 255, 255, 255}), chunk("IDAT", idat),
                                 chunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

// Recoloured from images or not, an image of another size than its
// texture's is refused from its header, before a pixel is inflated: the
// child's peak stays far below the 256 MB its indices would take.
TEST(kit_pack, an_image_of_another_size_is_refused_before_it_is_inflated)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3", gfof::build(one_texture())).empty());
    const gfof::bytes png = huge_indexed_png(16000);
    ASSERT_LT(png.size(), 1u << 20);
    ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3_00_000.png", png).empty());
    for (const bool from_images : {true, false}) {
        SCOPED_TRACE(from_images ? "--palettes-from-images" : "without options");
        std::vector<std::string> args{"pack", "in.gfo3", "out.gfo3"};
        if (from_images)
            args.insert(args.begin() + 1, "--palettes-from-images");
        const cli::run_result r = kit::run_kit(args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mirabon-kit: in.gfo3_00_000.png: is 16000x16000, but the texture is 16x8\n");
        EXPECT_LT(r.peak_kib, 100 * 1024) << "inflated before its size was checked";
        EXPECT_FALSE(std::filesystem::exists(dir.path / "out.gfo3"));
    }
}

}  // namespace
