// One image written in-process, one at a time, from stored texels and a
// palette block of exactly their size, so the sanitizer build sees any read
// past them.
#include "image/png_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "run/run.h"
#include "image/png_checks.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;
using png_checks::mixed_palette;

// What one image written in-process left on both streams.
struct written {
    bool ok = false;
    std::string out;
    std::string err;
};

// The request the decoding side would make, the texels run-length coded
// and the palette entries as read, committed one at a time.
written write_texture_png(const char* path, const gfof::bytes& texels, const gfof::bytes& palette,
                          unsigned width, unsigned height, unsigned bpp, bool indexed)
{
    // Zeroed, so palette entries that are not supplied below stay 0.
    image_request request{};
    request.output_name = strdup(path);
    request.width = width;
    request.height = height;
    request.format = texel_format{bpp, indexed};
    const gfof::bytes stored = gfof::rle_compress(texels);
    // Sized to the coded bytes exactly, so that a read past them is a heap overflow the sanitizer
    // reports. An empty stream gets one byte, because malloc(0) may return null.
    request.stored = static_cast<unsigned char*>(std::malloc(stored.size() + (stored.empty() ? 1 : 0)));
    std::copy(stored.begin(), stored.end(), request.stored);
    request.stored_size = stored.size();
    // The count is capped at the room in the request: a 16-entry palette copies 32 bytes, and an
    // intensity image copies none.
    std::copy_n(palette.begin(), std::min<size_t>(palette.size(), sizeof request.palette_entries),
                request.palette_entries);

    written w;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        return w;
    text_streams text = make_text_streams(out, err);
    commit_pipeline commits{};
    start_commits(commits, commit_setup{1, default_budget, &text, stdio_image_files()});
    // The image's stored size has to be admitted before it is committed; when admission is
    // refused, commit_image is not called.
    w.ok = admit_image(commits, request.stored_size) && commit_image(commits, request);
    // finish_commits stands on the left of the && so that it runs even after a failed commit. Its
    // result is true on failure, hence the negation.
    w.ok = !finish_commits(commits) && w.ok;
    // Read back only after finish_commits, when both streams hold all the image's text.
    w.out = cli::read_and_close(out);
    w.err = cli::read_and_close(err);
    return w;
}

// Two bytes for each entry, high byte first, so 256 entries give 512 bytes.
gfof::bytes palette_bytes(const std::vector<uint16_t>& entries)
{
    gfof::bytes out;
    for (uint16_t e : entries)
        gfof::put_u16be(out, e);
    return out;
}

struct image_case {
    std::string name;
    uint32_t format;
    // Texel values by x and y at the real size, before tiling and padding; the expected pixels are
    // worked out from this same grid.
    gfof::texel_grid grid;
    uint8_t pad;  // texel value of the padding; never used inside the image
    std::vector<uint16_t> palette;
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const image_case& c, std::ostream* os)
{
    *os << c.name;
}

// Becomes the last part of the test's name, so each name must be unique and made of letters,
// digits and underscores only.
std::string case_name(const testing::TestParamInfo<image_case>& info)
{
    return info.param.name;
}

// Greys in 256 steps: neighbouring indices look alike, as in a picture.
std::vector<uint16_t> grey_palette()
{
    std::vector<uint16_t> entries;
    for (unsigned i = 0; i < 255; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(i), uint8_t(255 - i)));
    // Index 255 is the padding value of the cases using this palette, and their images stop at
    // 254. A padding texel that leaked into the picture would therefore show as a fully
    // transparent pixel.
    entries.push_back(0x0000);
    return entries;
}

// A fixed hash instead of a random generator, so every run builds the same images. The products
// wrap modulo 2^32 by design, and the final shift keeps the top 8 bits, giving 0 to 255.
uint32_t noise(uint32_t x, uint32_t y)
{
    uint32_t h = (x * 73856093u) ^ (y * 19349663u);
    h ^= h >> 13;
    return h * 2654435761u >> 24;
}

// Each row under the one before is a kind of its own: noise, a copy of the
// row above, runs, slopes and a ramp, so that between them the rows take
// every filter a PNG writer may choose.
uint32_t picture(uint32_t x, uint32_t y)
{
    // The modulo 255 in each branch keeps index 255 free for padding. Row 6 takes case 1 and
    // evaluates noise(x, 5), the very values of row 5, so Up leaves only zeros there. In case 2, x
    // / 6 holds a value for six pixels and then steps by 40. y - 1 cannot wrap, since case 1
    // starts at y = 1.
    switch (y % 5) {
    case 0:
        return noise(x, y) % 255;
    case 1:
        return noise(x, y - 1) % 255;
    case 2:
        return (x / 6 * 40 + y) % 255;
    case 3:
        return (x * 3 + y * 2) % 255;
    default:
        return (x * 5 + noise(x, y) % 3) % 255;
    }
}

std::vector<image_case> image_cases()
{
    // These two stay below the padding values 255 and 15 that go with them, so padding is told
    // apart from image texels.
    const auto below_255 = [](uint32_t x, uint32_t y) { return (x * 11 + y * 23) % 255; };
    const auto below_15 = [](uint32_t x, uint32_t y) { return (x + 2 * y) % 15; };
    // Sizes that are not whole tiles make the encoder cut padding away: 67x21 at 8 bits is stored
    // as 72x24, which leaves 5 columns and 3 rows that must not reach the file.
    return {
        // Widths around whole blocks of 4 pixels and band heights cut short.
        {"indexed8_picture_67x21", gfof::format_indexed8, gfof::fill_grid(67, 21, picture), 255, grey_palette()},
        {"indexed8_picture_40x24", gfof::format_indexed8, gfof::fill_grid(40, 24, picture), 255, grey_palette()},
        {"indexed8_picture_5x9", gfof::format_indexed8, gfof::fill_grid(5, 9, picture), 255, grey_palette()},
        {"indexed8_picture_3x8", gfof::format_indexed8, gfof::fill_grid(3, 8, picture), 255, grey_palette()},
        {"indexed8_picture_1x12", gfof::format_indexed8, gfof::fill_grid(1, 12, picture), 255, grey_palette()},
        // One pixel wide, libpng has only None and Up to choose from: 96
        // under 160 takes Up, where Average would do best.
        {"indexed4_halving_1x10", gfof::format_indexed4,
         gfof::fill_grid(1, 10, [](uint32_t, uint32_t y) { return y % 2; }), 0,
         {gfof::colour_4443(160, 160, 160, 0), gfof::colour_4443(96, 96, 96, 0)}},
        {"indexed8_noise_34x10", gfof::format_indexed8,
         gfof::fill_grid(34, 10, [](uint32_t x, uint32_t y) { return noise(x, y) % 255; }), 255,
         mixed_palette(256, 1)},
        {"intensity4_slopes_36x40", gfof::format_intensity4,
         gfof::fill_grid(36, 40, [](uint32_t x, uint32_t y) { return (x / 3 + y / 2 + noise(x, y) % 2) % 16; }),
         0, {}},
        {"indexed8_20x10_padded", gfof::format_indexed8, gfof::fill_grid(20, 10, below_255), 255,
         mixed_palette(256, 0)},
        {"indexed8_one_tile", gfof::format_indexed8, gfof::fill_grid(8, 4, below_255), 255, mixed_palette(256, 0)},
        {"indexed8_1x1", gfof::format_indexed8, gfof::fill_grid(1, 1, [](uint32_t, uint32_t) { return 77; }), 255,
         mixed_palette(256, 0)},
        {"indexed8_three_tile_rows", gfof::format_indexed8, gfof::fill_grid(16, 12, below_255), 255,
         mixed_palette(256, 0)},
        {"indexed4_13x9_padded", gfof::format_indexed4, gfof::fill_grid(13, 9, below_15), 15, mixed_palette(16, 0)},
        {"indexed4_two_tile_rows", gfof::format_indexed4, gfof::fill_grid(8, 16, below_15), 15, mixed_palette(16, 0)},
        {"intensity4_10x3_padded", gfof::format_intensity4, gfof::fill_grid(10, 3, below_15), 15, {}},
        {"intensity4_every_level", gfof::format_intensity4,
         gfof::fill_grid(16, 16, [](uint32_t x, uint32_t y) { return (x + y) % 16; }), 0, {}},
    };
}

// The parameterised cases run under the name formats/written_image, so the plain tests below can
// share the suite name.
class written_image : public testing::TestWithParam<image_case> {};

TEST_P(written_image, holds_exactly_the_texture_pixels)
{
    const image_case& c = GetParam();
    const unsigned bpp = gfof::bits_per_texel(c.format);
    const bool indexed = c.format != gfof::format_intensity4;
    const gfof::bytes texels = gfof::tile_texels(c.grid, bpp, c.pad);
    // Intensity textures get no entries: their palette must not be read.
    const gfof::bytes palette = palette_bytes(c.palette);

    cli::temp_dir dir;
    const fs::path path = dir.path / "out.png";
    // The real size is passed although the texels cover whole tiles; the writer has to work out
    // the padded size itself.
    const written w = write_texture_png(path.c_str(), texels, palette, c.grid.width, c.grid.height, bpp, indexed);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.err, "");
    // For intensity images the last word is empty but the space before it stays, so a 10x3 image
    // ends in "10x3 4 bpp " and the newline.
    EXPECT_EQ(w.out, path.string() + ": " + std::to_string(c.grid.width) + "x" +
                             std::to_string(c.grid.height) + " " + std::to_string(bpp) + " bpp " +
                             (indexed ? "indexed" : "") + "\n");
    png_checks::expect_png(path, c.grid.width, c.grid.height, gfof::expected_rgba(c.grid, c.format, c.palette));
}

INSTANTIATE_TEST_SUITE_P(formats, written_image, testing::ValuesIn(image_cases()), case_name);

// The cases above are only as strong as the filters their rows take.
TEST(written_image, cases_between_them_take_every_filter)
{
    cli::temp_dir dir;
    std::set<int> taken;
    for (const image_case& c : image_cases()) {
        const fs::path path = dir.path / (c.name + ".png");
        // The filters are read from libpng's own encoding of the expected pixels, so this test
        // judges the cases and not the encoder.
        ASSERT_TRUE(png_checks::write_reference_png(path, c.grid.width, c.grid.height,
                                                    gfof::expected_rgba(c.grid, c.format, c.palette)));
        const auto file = cli::read_file(path);
        ASSERT_TRUE(file.has_value());
        const std::vector<int> filters = png_checks::row_filters(*file);
        // row_filters returns an empty list when it cannot read the file, which fails here, before
        // begin() + 1 is formed from it.
        ASSERT_EQ(filters.size(), c.grid.height) << c.name;
        // The first row is left out because it has no row above it; the filters must be taken by
        // rows that do. A one-row image adds nothing.
        taken.insert(filters.begin() + 1, filters.end());
    }
    // The PNG filter types: None, Sub, Up, Average and Paeth. If a changed case drops one of them,
    // this fails and another case has to bring it back.
    EXPECT_EQ(taken, (std::set<int>{0, 1, 2, 3, 4}));
}

TEST(written_image, replaces_an_existing_file_whole)
{
    cli::temp_dir dir;
    const fs::path path = dir.path / "out.png";
    // Far longer than the new image, whose raw rows take only 8 * (1 + 8 * 4) = 264 bytes. Old
    // bytes left behind the new ones would break the byte comparison in expect_png.
    ASSERT_FALSE(cli::write_file(dir.path, "out.png", gfof::bytes(100000, 0x5A)).empty());
    // One whole 4-bit tile, so there is no padding, and x runs from 0 to 7, which fits in 4 bits.
    const gfof::texel_grid grid = gfof::fill_grid(8, 8, [](uint32_t x, uint32_t) { return x; });
    EXPECT_TRUE(write_texture_png(path.c_str(), gfof::tile_texels(grid, 4), {}, 8, 8, 4, false).ok);
    png_checks::expect_png(path, 8, 8, gfof::expected_rgba(grid, gfof::format_intensity4, {}));
}

struct refused_case {
    std::string name;
    unsigned width;
    unsigned height;
    // The complete text expected on the error stream, compared as a whole, so an extra, repeated
    // or reordered line fails too.
    std::string err;
};

void PrintTo(const refused_case& c, std::ostream* os)
{
    *os << c.name;
}

class refused_image : public testing::TestWithParam<refused_case> {};

// libpng refuses the header; its warning and error arrive once each, then the writer's own line.
TEST_P(refused_image, ends_with_the_png_failure)
{
    const refused_case& c = GetParam();
    cli::temp_dir dir;
    const std::string path = (dir.path / "out.png").string();
    // A zero width or height needs no texels, so none are given; the palette is a full 256
    // entries, which leaves the size as the only thing to refuse.
    const written w = write_texture_png(path.c_str(), {}, gfof::bytes(512, 0), c.width, c.height, 8, true);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.out, path + ": " + std::to_string(c.width) + "x" + std::to_string(c.height) + " 8 bpp indexed\n")
        << "announced before libpng is set up";
    EXPECT_EQ(w.err, c.err);
}

// With both sizes zero libpng warns about each of them but raises a single error, so that case
// expects two warnings and one error line.
INSTANTIATE_TEST_SUITE_P(
    zero_sizes, refused_image,
    testing::Values(refused_case{"width_0", 0, 4,
                                 "PNG Warning: Image width is zero in IHDR\n"
                                 "PNG Error: Invalid IHDR data\n"
                                 "failed while trying to generate PNG.\n"},
                    refused_case{"height_0", 8, 0,
                                 "PNG Warning: Image height is zero in IHDR\n"
                                 "PNG Error: Invalid IHDR data\n"
                                 "failed while trying to generate PNG.\n"},
                    refused_case{"both_0", 0, 0,
                                 "PNG Warning: Image width is zero in IHDR\n"
                                 "PNG Warning: Image height is zero in IHDR\n"
                                 "PNG Error: Invalid IHDR data\n"
                                 "failed while trying to generate PNG.\n"}),
    [](const testing::TestParamInfo<refused_case>& info) { return info.param.name; });

TEST(unwritable_output, fails_before_announcing_the_image)
{
    cli::temp_dir dir;
    // A directory under the output's name cannot be opened for writing; the second path fails
    // because its parent does not exist.
    fs::create_directory(dir.path / "taken.png");
    // 8 x 4 texels of one byte and 256 entries of two: valid input, so only the path can make the
    // write fail.
    const gfof::bytes texels(32, 0);
    const gfof::bytes palette(512, 0);
    for (const fs::path& path : {dir.path / "taken.png", dir.path / "missing" / "out.png"}) {
        SCOPED_TRACE(path.string());
        const written w = write_texture_png(path.c_str(), texels, palette, 8, 4, 8, true);
        EXPECT_FALSE(w.ok);
        // Unlike the refused headers above, which are announced first, an output that cannot be
        // opened leaves standard output empty.
        EXPECT_EQ(w.out, "");
        EXPECT_EQ(w.err, "failed while trying to generate PNG.\n");
    }
    // No file may remain after the failures. The directory made above is still there, so the list
    // covers files and not directories.
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{});
}

}  // namespace
