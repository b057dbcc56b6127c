// Pack on images as editors give them back, each rebuilt in the shape the
// editor saves it (edit/rules_sample.h's container, its two frames' images
// beside it): GIMP's indexed export of a palette with partial alpha, GIMP's
// pencil storing the lowest entry of a colour, a transparent pixel in
// another entry's exact colour, and an edit of one frame of a texture that
// another frame shows under another palette.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <filesystem>
#include <string>

#include "edit/rules_sample.h"
#include "pack/pack_support.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;
using gfof::bytes;
namespace rs = rules_sample;

struct laid_out {
    cli::temp_dir dir;
    fs::path input;
    fs::path frame[2];
    fs::path output;
};

// The container and the library's indexed PNG of each frame beside it, as
// extract --indexed writes them.
void lay_out(laid_out& l, const gfof::texel_grid& g)
{
    const bytes data = gfof::build(rs::container(g));
    l.input = cli::write_file(l.dir.path, "e.gfo3", data);
    l.output = l.dir.path / "out.gfo3";
    mirabon_container* h = mirabon_create();
    ASSERT_EQ(mirabon_open_memory(h, data.data(), data.size(), 3), MIRABON_OK);
    for (int f = 0; f < 2; ++f) {
        l.frame[f] = pack_support::image_name(l.input.string(), {0, f});
        unsigned char* png = nullptr;
        size_t size = 0;
        ASSERT_EQ(mirabon_encode_indexed_png(h, 0, size_t(f), &png, &size), MIRABON_OK);
        cli::write_file(l.dir.path, l.frame[f].filename().string(), bytes(png, png + size));
        mirabon_free(png);
    }
    mirabon_destroy(h);
}

pack_support::outcome pack_it(const laid_out& l, bool keep_indices = false, bool dry_run = false)
{
    const std::string in = l.input.string();
    const std::string out = l.output.string();
    pack_request request = pack_support::request_for(in, out);
    request.keep_indices = keep_indices;
    request.dry_run = dry_run;
    return pack_support::run(request);
}

bytes indices_of(const fs::path& path)
{
    const bytes data = *cli::read_file(path);
    mirabon_container* h = mirabon_create();
    EXPECT_EQ(mirabon_open_memory(h, data.data(), data.size(), 3), MIRABON_OK);
    bytes out(8);
    EXPECT_EQ(mirabon_render_indices(h, 0, 0, out.data(), out.size()), MIRABON_OK);
    mirabon_destroy(h);
    return out;
}

// An untouched re-save of frame 0 through GIMP's indexed export: refused,
// the alpha named with the way out, and --nearest not offered, since it
// would rewrite a pixel nobody edited.
TEST(editors, gimp_thresholded_partial_alpha_is_refused_naming_alpha)
{
    laid_out l;
    lay_out(l, rs::texels());
    cli::write_file(l.dir.path, l.frame[0].filename().string(), png_builder::encode(rs::thresholded(rs::texels(), 0)));
    const pack_support::outcome o = pack_it(l);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "mirabon-kit: " + l.frame[0].string() +
                         ": 1 pixel is no colour of palette 0, the first at x 2, y 1: the image's alpha differs from "
                         "palette 0's (an entry holds its R, G and B); the image's palette holds only opaque and fully "
                         "transparent entries, so the editor dropped partial alpha: export the image from RGB mode, or "
                         "leave the image as it was and edit only the palette's files\n");
    EXPECT_FALSE(fs::exists(l.output));
}

// A pixel painted in a colour no entry holds: --nearest is offered, as it
// would change that pixel alone.
TEST(editors, a_near_colour_is_refused_offering_nearest)
{
    laid_out l;
    lay_out(l, rs::texels());
    bytes rgba = rs::shown(rs::texels(), 0);
    rs::set_pixel(rgba, 2, {201, 8, 8, 255});
    ASSERT_TRUE(cli::write_png(l.frame[0], 4, 2, rgba));
    const pack_support::outcome o = pack_it(l);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "mirabon-kit: " + l.frame[0].string() +
                         ": 1 pixel is no colour of palette 0, the first at x 2, y 0 (--nearest takes the nearest)\n");
}

// GIMP's pencil in blue over pixel 3 (entry 5, blue under palette 0 as 4 is)
// and pixel 2: it stores the lowest entry of the colour, 4, at both. The
// move at pixel 3 changes frame 1, which shows 4 and 5 apart: said, status
// 0, and --dry-run says the same; --keep-indices keeps 5 there, and only
// the real edit at pixel 2 changes frame 1.
TEST(editors, gimp_lowest_entry_stroke_is_said_and_kept_on_request)
{
    gfof::texel_grid g = rs::texels();
    g.texels[3] = 5;
    laid_out l;
    lay_out(l, g);
    gfof::texel_grid stroke = g;
    stroke.texels[2] = 4;
    stroke.texels[3] = 4;
    cli::write_file(l.dir.path, l.frame[0].filename().string(), png_builder::encode(rs::over_palette(stroke, 0)));
    const std::string said = "mirabon-kit: " + l.frame[0].string() +
                             ": 1 pixel moved to another entry of the same colour under palette 0 (from entry 5 to "
                             "entry 4), but the two differ under palette 1: set 0 frame 1 changes too (--keep-indices "
                             "keeps the old entries)\n";
    const pack_support::outcome dry = pack_it(l, false, true);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, said);
    EXPECT_FALSE(fs::exists(l.output));
    const pack_support::outcome o = pack_it(l);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, said);
    EXPECT_EQ(indices_of(l.output), stroke.texels);
    fs::remove(l.output);

    const pack_support::outcome kept = pack_it(l, true);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "mirabon-kit: " + l.frame[0].string() +
                            ": at 1 pixel no texel gives this image its colours and leaves texture 0's other frames "
                            "as they were: set 0 frame 1 changes too; to choose what it shows, edit its image as well\n");
    gfof::texel_grid expected = stroke;
    expected.texels[3] = 5;
    EXPECT_EQ(indices_of(l.output), expected.texels);
}

// GIMP's RGB export of frame 0 with pixel 2 made transparent in entry 3's
// exact colour: entry 3, not the lowest transparent entry.
TEST(editors, a_transparent_pixel_in_another_entrys_exact_colour_is_kept)
{
    laid_out l;
    lay_out(l, rs::texels());
    bytes rgba = rs::shown(rs::texels(), 0);
    rs::set_pixel(rgba, 2, rs::colour(rs::palette(0)[3]));
    ASSERT_TRUE(cli::write_png(l.frame[0], 4, 2, rgba));
    const pack_support::outcome o = pack_it(l);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "mirabon-kit: " + l.frame[0].string() +
                         ": at 1 pixel no texel gives this image its colours and leaves texture 0's other frames "
                         "as they were: set 0 frame 1 changes too; to choose what it shows, edit its image as well\n");
    bytes expected = rs::texels().texels;
    expected[2] = 3;
    EXPECT_EQ(indices_of(l.output), expected);
}

// Only frame 1's image edited, at pixel 0, to grey, which entries 10 and 11
// show under palette 1; frame 0's image, unchanged, shows green there, as 11
// does under palette 0: 11 is taken and frame 0 stays as it was.
TEST(editors, an_unchanged_image_of_a_shared_texture_stays_as_it_was)
{
    laid_out l;
    lay_out(l, rs::texels());
    bytes rgba = rs::shown(rs::texels(), 1);
    rs::set_pixel(rgba, 0, rs::colour(rs::palette(1)[10]));
    ASSERT_TRUE(cli::write_png(l.frame[1], 4, 2, rgba));
    const pack_support::outcome o = pack_it(l);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    bytes expected = rs::texels().texels;
    expected[0] = 11;
    EXPECT_EQ(indices_of(l.output), expected);
}

}  // namespace
