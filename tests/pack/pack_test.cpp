// Putting edited images back: convert, edit the PNGs as an editor would
// save them, pack, and convert the packed container again.
#include "pack/pack.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// How an editor might save an image.
enum class saved_as { rgba8, rgb8, grey8, palette8, rgba16 };

bool write_png(const fs::path& path, uint32_t width, uint32_t height, const bytes& rgba, saved_as how)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    const int types[] = {PNG_COLOR_TYPE_RGBA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_PALETTE,
                         PNG_COLOR_TYPE_RGBA};
    const int depth = how == saved_as::rgba16 ? 16 : 8;
    png_set_IHDR(png, info, width, height, depth, types[int(how)], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette images: the distinct colours in order of first use, alpha in tRNS.
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    std::map<uint32_t, uint8_t> index_of;
    std::vector<bytes> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            switch (how) {
            case saved_as::rgba8: rows[y].insert(rows[y].end(), p, p + 4); break;
            case saved_as::rgb8: rows[y].insert(rows[y].end(), p, p + 3); break;
            case saved_as::grey8: rows[y].push_back(p[0]); break;
            case saved_as::rgba16:
                for (int c = 0; c < 4; ++c)
                    rows[y].insert(rows[y].end(), {p[c], p[c]});
                break;
            case saved_as::palette8: {
                const uint32_t key = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                if (!index_of.count(key)) {
                    index_of[key] = uint8_t(colours.size());
                    colours.push_back(png_color{p[0], p[1], p[2]});
                    alphas.push_back(p[3]);
                }
                rows[y].push_back(index_of[key]);
                break;
            }
            }
        }
    }
    if (how == saved_as::palette8) {
        png_set_PLTE(png, info, colours.data(), int(colours.size()));
        png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    }
    std::vector<png_bytep> pointers;
    for (bytes& row : rows)
        pointers.push_back(row.data());
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

struct pack_outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_back(FILE* stream)
{
    std::string text;
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;)
        text.push_back(char(c));
    std::fclose(stream);
    return text;
}

pack_outcome pack(const fs::path& input, const fs::path& output, bool nearest = false, const char* images = nullptr,
                  bool force = false)
{
    pack_outcome o;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const std::string in_path = input.string();
    const std::string out_path = output.string();
    o.status = run_pack(pack_request{in_path.c_str(), out_path.c_str(), images, nearest, force, 4, out, err});
    o.out = read_back(out);
    o.err = read_back(err);
    return o;
}

// A texture of odd size shown under two palettes whose first entries repeat
// colours, one of the other forms, and an intensity texture: every format,
// both 16-bit forms, padded tiles.
gfof::container round_trip_container(int version)
{
    gfof::container c;
    c.version = version;
    auto palette = [](int shift) {
        std::vector<uint16_t> e;
        for (int i = 0; i < 256; ++i)
            e.push_back(i % 2 ? gfof::colour_555(uint8_t(i + shift), uint8_t(3 * i), uint8_t(255 - i))
                              : gfof::colour_4443(uint8_t(i * 16 + shift), uint8_t(i), uint8_t(i * 5), uint8_t(i * 32)));
        e[1] = e[0];  // the same colour twice
        return e;
    };
    c.palettes.push_back(gfof::make_palette(palette(0)));
    c.palettes.push_back(gfof::make_palette(palette(40)));
    const uint32_t formats[] = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    for (int t = 0; t < 3; ++t) {
        const uint32_t format = version == 2 ? gfof::format_indexed8 : formats[t];
        const unsigned top = gfof::bits_per_texel(format) == 8 ? 256 : 16;
        c.textures.push_back(gfof::make_texture(
            format, gfof::fill_grid(13 + t, 7 + 2 * t, [&](uint32_t x, uint32_t y) { return (x * 3 + y * 5 + t) % top; })));
    }
    if (version == 3) {
        const std::vector<uint16_t> sixteen = palette(7);
        c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(sixteen.begin(), sixteen.begin() + 16)));
    }
    const uint16_t small = version == 3 ? 2 : 0;
    c.sets.push_back(gfof::make_set({{0, 0}, {5, 1}}, {{0, 0}}));
    c.sets.push_back(gfof::make_set({{0, small}}, {{0, 1}, {3, 2}}));
    return c;
}

struct converted {
    cli::temp_dir dir;
    fs::path input;
};

void convert(const fs::path& input)
{
    const cli::run_result r = cli::run_mirabon({input.filename().string()}, input.parent_path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::string> pngs(const fs::path& dir, const std::string& stem)
{
    std::vector<std::string> names;
    for (const std::string& name : cli::list_files(dir))
        if (name.rfind(stem + "_", 0) == 0)
            names.push_back(name);
    return names;
}

TEST(pack, without_edits_copies_the_container_byte_for_byte)
{
    for (int version : {2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        cli::temp_dir dir;
        const std::string name = version == 2 ? "t.gfo2" : "t.gfo3";
        const bytes data = gfof::build(round_trip_container(version));
        const fs::path input = cli::write_file(dir.path, name, data);
        convert(input);
        const pack_outcome o = pack(input, dir.path / ("new-" + name));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, (dir.path / ("new-" + name)).string() + ": no image changed, a copy of " + input.string() + "\n");
        EXPECT_EQ(cli::read_file(dir.path / ("new-" + name)), data);
    }
}

// What each image of the round-trip container shows.
struct frame_shown {
    std::string suffix;
    int texture;
    int palette;
};

std::vector<frame_shown> frames_of(int version)
{
    const int small = version == 3 ? 2 : 0;
    return {{"_00_000.png", 0, 0}, {"_00_005.png", 0, 1}, {"_01_000.png", 1, small}, {"_01_003.png", 2, small}};
}

gfof::texel_grid grid_of(const gfof::container& c, int texture)
{
    const uint32_t format = c.textures[texture].format;
    const unsigned top = c.version == 3 && gfof::bits_per_texel(format) == 4 ? 16 : 256;
    return gfof::fill_grid(13 + texture, 7 + 2 * texture,
                           [&](uint32_t x, uint32_t y) { return (x * 3 + y * 5 + texture) % top; });
}

bytes shown(const gfof::container& c, const gfof::texel_grid& grid, int texture, int palette)
{
    const uint32_t format = c.version == 3 ? c.textures[texture].format : gfof::format_indexed8;
    return gfof::expected_rgba(grid, format, c.palettes[palette].entries);
}

struct edit_case {
    const char* name;
    int version;
    int texture;
    saved_as how;
};

class edited_image : public testing::TestWithParam<edit_case> {};

// Every fourth pixel takes another value, never 0 or 1, whose colours the
// palettes repeat; the image is saved as an editor would.
TEST_P(edited_image, changes_exactly_its_texels_in_every_image_of_the_texture)
{
    const edit_case& e = GetParam();
    const gfof::container c = round_trip_container(e.version);
    const std::string name = e.version == 2 ? "t.gfo2" : "t.gfo3";
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, name, gfof::build(c));
    convert(input);
    gfof::texel_grid edited = grid_of(c, e.texture);
    const unsigned top = edited.texels.size() && c.version == 3 && gfof::bits_per_texel(c.textures[e.texture].format) == 4 ? 16 : 256;
    for (uint32_t y = 0; y < edited.height; ++y)
        for (uint32_t x = 0; x < edited.width; ++x)
            if ((x + y) % 4 == 0) {
                uint8_t& v = edited.texels[size_t(y) * edited.width + x];
                v = uint8_t(2 + (v * 7 + x) % (top - 2));
            }
    const std::vector<frame_shown> frames = frames_of(e.version);
    const frame_shown* first = nullptr;
    for (const frame_shown& f : frames)
        if (f.texture == e.texture && first == nullptr)
            first = &f;
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(write_png(dir.path / (name + first->suffix), edited.width, edited.height,
                          shown(c, edited, e.texture, first->palette), e.how));

    const pack_outcome o = pack(input, dir.path / "packed.out");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("texture " + std::to_string(e.texture) + ": 1 image changed, ", 0), 0u) << o.out;

    cli::temp_dir again;
    const auto packed = cli::read_file(dir.path / "packed.out");
    ASSERT_TRUE(packed.has_value());
    const fs::path second = cli::write_file(again.path, name, *packed);
    convert(second);
    for (const frame_shown& f : frames) {
        SCOPED_TRACE(f.suffix);
        if (f.texture != e.texture) {
            EXPECT_EQ(cli::read_file(again.path / (name + f.suffix)), cli::read_file(input.string() + f.suffix));
            continue;
        }
        const cli::decoded_png png = cli::read_png(again.path / (name + f.suffix));
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.rgba, shown(c, edited, e.texture, f.palette));
    }
}

INSTANTIATE_TEST_SUITE_P(
    round_trip, edited_image,
    testing::Values(edit_case{"v3_indexed8_rgba", 3, 0, saved_as::rgba8},
                    edit_case{"v3_indexed8_palette", 3, 0, saved_as::palette8},
                    edit_case{"v3_indexed8_16_bit", 3, 0, saved_as::rgba16},
                    edit_case{"v3_indexed4_rgba", 3, 1, saved_as::rgba8},
                    edit_case{"v3_intensity_grey", 3, 2, saved_as::grey8},
                    edit_case{"v3_intensity_rgb", 3, 2, saved_as::rgb8},
                    edit_case{"v2_indexed8_rgba", 2, 0, saved_as::rgba8},
                    edit_case{"v2_second_texture_palette", 2, 1, saved_as::palette8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
