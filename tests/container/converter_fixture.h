// Small containers for whole runs of the converter, and the exact output and
// images such a run must leave behind.
//
// Every texture is 8x4 8-bit indexed with texels of its own, and every
// palette has colours of its own, so an image names the palette and the
// texture it was made from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"

namespace fixture {

inline gfof::texel_grid texture_grid(int texture)
{
    return gfof::fill_grid(8, 4, [texture](uint32_t x, uint32_t y) {
        return (texture * 37 + x + 8 * y) & 0xFF;
    });
}

inline std::vector<uint16_t> palette_entries(int palette)
{
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(255 - i), uint8_t(palette * 50)));
    return entries;
}

inline gfof::container make_container(int palettes, int textures,
                                      std::vector<gfof::gtpd_record> sets, int version = 3)
{
    gfof::container c;
    c.version = version;
    for (int p = 0; p < palettes; ++p)
        c.palettes.push_back(gfof::make_palette(palette_entries(p)));
    for (int t = 0; t < textures; ++t)
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, texture_grid(t)));
    c.sets = std::move(sets);
    return c;
}

// One palette, one texture, one set showing both from frame 0.
inline gfof::container single_frame_container(int version = 3)
{
    return make_container(1, 1, {gfof::make_set({{0, 0}}, {{0, 0}})}, version);
}

// A frame at which the palette or the texture in force changed; texture -1
// means no texture yet: the frame line is printed but nothing is rendered.
struct change {
    int set;
    int frame;
    int palette;
    int texture;
};

inline const char* plural(long long count)
{
    return count == 1 ? "" : "s";
}

inline std::string count_lines(long long palettes, long long textures, long long sets)
{
    char text[160];
    std::snprintf(text, sizeof text, "%lld palette%s, %lld texture%s\n%lld texture set%s\n",
                  palettes, plural(palettes), textures, plural(textures), sets, plural(sets));
    return text;
}

inline std::string png_name(const std::string& input, int set, int frame)
{
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "_%02d_%03d.png", set, frame);
    return input + suffix;
}

// The frame line of every change and the image line of every one rendered.
inline std::string change_lines(const std::string& input, const std::vector<change>& changes)
{
    std::string out;
    for (const change& c : changes) {
        char line[120];
        std::snprintf(line, sizeof line, "%d: frame %d: palette %d, texture %d\n", c.set, c.frame,
                      c.palette, c.texture);
        out += line;
        if (c.texture != -1)
            out += png_name(input, c.set, c.frame) + ": 8x4 8 bpp indexed\n";
    }
    return out;
}

inline void expect_image(const std::filesystem::path& png, int palette, int texture)
{
    SCOPED_TRACE(png.string());
    const cli::decoded_png image = cli::read_png(png);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.width, 8u);
    EXPECT_EQ(image.height, 4u);
    EXPECT_EQ(image.color_type, 6);  // RGBA
    EXPECT_EQ(image.bit_depth, 8);
    EXPECT_EQ(image.rgba, gfof::expected_rgba(texture_grid(texture), gfof::format_indexed8,
                                              palette_entries(palette)));
}

// The directory holds the input and exactly one image per rendered change,
// each showing its palette and texture.
inline void expect_written(const std::filesystem::path& dir, const std::string& input,
                           const std::vector<change>& changes)
{
    std::vector<std::string> expected{input};
    for (const change& c : changes)
        if (c.texture != -1)
            expected.push_back(png_name(input, c.set, c.frame));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cli::list_files(dir), expected);
    for (const change& c : changes)
        if (c.texture != -1)
            expect_image(dir / png_name(input, c.set, c.frame), c.palette, c.texture);
}

// Writes the container as dir/name and converts it by that relative name.
// An input that cannot be written fails the test and is not run: the result
// is then that of a run that never started.
inline cli::run_result convert(const cli::temp_dir& dir, const std::string& name,
                               const gfof::bytes& data)
{
    if (cli::write_file(dir.path, name, data).empty()) {
        ADD_FAILURE() << "cannot write the input " << name;
        cli::run_result not_run;
        not_run.err = "input not written";
        return not_run;
    }
    return cli::run_mirabon({name}, dir.path);
}

}  // namespace fixture
