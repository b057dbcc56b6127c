// The matching rules of the library's edits, each on the small container of
// edit/rules_sample.h: a fully transparent pixel's texel, the frames no
// image changed, index moves, lost alpha named, and the nearest entries.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <cstring>
#include <string>
#include <vector>

#include "edit/rules_sample.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;
using gfof::bytes;
namespace rs = rules_sample;

struct opened {
    mirabon_container* handle = nullptr;
    explicit opened(const bytes& data)
    {
        handle = mirabon_create();
        EXPECT_EQ(mirabon_open_memory(handle, data.data(), data.size(), 3), MIRABON_OK);
    }
    ~opened() { mirabon_destroy(handle); }
    opened(const opened&) = delete;
    opened& operator=(const opened&) = delete;
};

struct edit_holder {
    opened o;
    mirabon_edit* edit = nullptr;
    explicit edit_holder(const bytes& data) : o(data) { EXPECT_EQ(mirabon_edit_begin(o.handle, &edit), MIRABON_OK); }
    ~edit_holder() { mirabon_edit_free(edit); }
    edit_holder(const edit_holder&) = delete;
    edit_holder& operator=(const edit_holder&) = delete;
};

bytes write_memory(mirabon_edit* edit)
{
    unsigned char* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(mirabon_edit_write_memory(edit, &data, &size), MIRABON_OK) << mirabon_edit_message(edit);
    bytes out(data, data + size);
    mirabon_free(data);
    return out;
}

bytes indices_of(const bytes& data)
{
    opened o(data);
    bytes out(8);
    EXPECT_EQ(mirabon_render_indices(o.handle, 0, 0, out.data(), out.size()), MIRABON_OK);
    return out;
}

mirabon_edit_record_summary texture_summary(mirabon_edit* edit)
{
    mirabon_edit_record_summary s{};
    s.size = sizeof s;
    EXPECT_EQ(mirabon_edit_get_texture_summary(edit, 0, &s), MIRABON_OK);
    return s;
}

bytes rgba_png(const bytes& rgba)
{
    cli::temp_dir dir;
    EXPECT_TRUE(cli::write_png(dir.path / "i.png", 4, 2, rgba));
    return *cli::read_file(dir.path / "i.png");
}

// The ways an image reaches an edit.
enum class way { rgba, rgba_png, resaved_png, batch };

struct put_outcome {
    mirabon_status status = MIRABON_ERROR_ARGUMENT;
    std::string message;
    int nearest_fits = -1;
};

put_outcome put(mirabon_edit* edit, way how, size_t change, const bytes& rgba, unsigned flags = 0)
{
    put_outcome o;
    if (how == way::rgba) {
        o.status = mirabon_edit_put_rgba(edit, 0, change, rgba.data(), rgba.size(), flags);
    } else {
        const bytes png = how == way::rgba_png ? rgba_png(rgba) : png_builder::encode(rs::resaved(rgba, 4, 2));
        if (how != way::batch) {
            o.status = mirabon_edit_put_png(edit, 0, change, png.data(), png.size(), flags);
        } else {
            mirabon_edit_image image{};
            image.size = sizeof image;
            image.change = change;
            image.png = png.data();
            image.png_size = png.size();
            image.flags = flags;
            o.status = mirabon_edit_put_pngs(edit, &image, 1, 1);
            o.nearest_fits = image.nearest_fits;
            mirabon_free(image.message);
        }
    }
    o.message = mirabon_edit_message(edit);
    if (o.nearest_fits < 0) {
        mirabon_edit_put_result r{};
        r.size = sizeof r;
        EXPECT_EQ(mirabon_edit_get_put_result(edit, &r), MIRABON_OK);
        o.nearest_fits = r.nearest_fits;
    }
    return o;
}

const way every_way[] = {way::rgba, way::rgba_png, way::resaved_png, way::batch};

std::string way_name(way how)
{
    const char* names[] = {"put_rgba", "put_png of RGBA", "put_png of an indexed re-save", "put_pngs"};
    return names[int(how)];
}

// One pixel of frame 0's image given a colour, put every way: the status,
// and the pixel's texel after (the others as they were).
struct pixel_case {
    const char* name;
    size_t pixel;
    bytes colour;
    unsigned flags;
    mirabon_status status;
    uint8_t texel;
};

void expect_pixel_cases(const std::vector<pixel_case>& cases)
{
    const bytes input = gfof::build(rs::container());
    for (const pixel_case& c : cases)
        for (way how : every_way) {
            SCOPED_TRACE(std::string(c.name) + ", " + way_name(how));
            bytes rgba = rs::shown(rs::texels(), 0);
            rs::set_pixel(rgba, c.pixel, c.colour);
            edit_holder e(input);
            const put_outcome o = put(e.edit, how, 0, rgba, c.flags);
            EXPECT_EQ(o.status, c.status) << o.message;
            bytes expected = rs::texels().texels;
            expected[c.pixel] = c.texel;
            EXPECT_EQ(indices_of(write_memory(e.edit)), expected);
        }
}

// A fully transparent pixel keeps its texel when that entry is fully
// transparent; else it takes the entry of exactly its colour; else the
// lowest fully transparent entry.
TEST(transparent_pixel, keeps_a_transparent_texel_else_takes_its_exact_colour_else_the_lowest)
{
    expect_pixel_cases({
        {"over a transparent texel, in another colour", 1, {0, 0, 0, 0}, 0, MIRABON_OK, 3},
        {"over an opaque texel, in a transparent entry's exact colour", 2, {64, 80, 96, 0}, 0, MIRABON_OK, 3},
        {"over an opaque texel, in no entry's colour", 2, {1, 2, 3, 0}, 0, MIRABON_OK, 2},
    });
}

// Frame 1's image edited at pixel 0 to grey, which entries 10 and 11 show
// under palette 1: 11 also keeps what frame 0 shows there (green), so it is
// taken over the lower 10. Blue under palette 1 is entry 4 alone, which
// frame 0 shows otherwise: the write notes it.
TEST(unchanged_frames, keep_what_they_show_where_a_texel_allows_and_are_noted_where_none_does)
{
    const bytes input = gfof::build(rs::container());
    for (way how : every_way) {
        SCOPED_TRACE(way_name(how));
        bytes rgba = rs::shown(rs::texels(), 1);
        rs::set_pixel(rgba, 0, rs::colour(rs::palette(1)[10]));
        edit_holder e(input);
        ASSERT_EQ(mirabon_edit_set_image_name(e.edit, "frame1.png"), MIRABON_OK);
        ASSERT_EQ(put(e.edit, how, 1, rgba).status, MIRABON_OK);
        bytes expected = rs::texels().texels;
        expected[0] = 11;
        EXPECT_EQ(indices_of(write_memory(e.edit)), expected);
        EXPECT_STREQ(texture_summary(e.edit).note, "");

        rs::set_pixel(rgba, 0, rs::colour(rs::palette(1)[4]));
        edit_holder blue(input);
        ASSERT_EQ(mirabon_edit_set_image_name(blue.edit, "frame1.png"), MIRABON_OK);
        ASSERT_EQ(put(blue.edit, how, 1, rgba).status, MIRABON_OK);
        expected[0] = 4;
        EXPECT_EQ(indices_of(write_memory(blue.edit)), expected);
        const mirabon_edit_record_summary s = texture_summary(blue.edit);
        EXPECT_EQ(s.moved_pixels, 0u);
        // put_pngs names its images by their own field, null here.
        const std::string name = how == way::batch ? "the image of texture 0" : "frame1.png";
        EXPECT_EQ(std::string(s.note), name + ": at 1 pixel no texel gives this image its colours and leaves texture "
                                              "0's other frames as they were: set 0 frame 0 changes too; to choose "
                                              "what it shows, edit its image as well");
    }
}

// Frame 0's image as an indexed PNG over palette 0 with pixel 3 moved from
// entry 4 to entry 5, blue both under palette 0 but not under palette 1.
TEST(index_moves, are_noted_and_kept_on_request)
{
    const bytes input = gfof::build(rs::container());
    gfof::texel_grid moved = rs::texels();
    moved.texels[3] = 5;
    const bytes png = png_builder::encode(rs::over_palette(moved, 0));
    for (bool batch : {false, true})
        for (unsigned flags : {0u, unsigned(MIRABON_EDIT_KEEP_INDICES)}) {
            SCOPED_TRACE(std::string(batch ? "put_pngs" : "put_png") + (flags != 0 ? ", kept" : ""));
            edit_holder e(input);
            mirabon_edit_image image{};
            image.size = sizeof image;
            image.png = png.data();
            image.png_size = png.size();
            image.flags = flags;
            image.name = "frame0.png";
            ASSERT_EQ(mirabon_edit_set_image_name(e.edit, "frame0.png"), MIRABON_OK);
            if (batch)
                ASSERT_EQ(mirabon_edit_put_pngs(e.edit, &image, 1, 2), MIRABON_OK);
            else
                ASSERT_EQ(mirabon_edit_put_png(e.edit, 0, 0, png.data(), png.size(), flags), MIRABON_OK);
            const bytes packed = write_memory(e.edit);
            const mirabon_edit_record_summary s = texture_summary(e.edit);
            if (flags != 0) {
                EXPECT_EQ(packed, input);
                EXPECT_EQ(s.changed, 0);
                EXPECT_STREQ(s.note, "");
                continue;
            }
            EXPECT_EQ(indices_of(packed), moved.texels);
            EXPECT_EQ(s.moved_pixels, 1u);
            EXPECT_EQ(std::string(s.note), "frame0.png: 1 pixel moved to another entry of the same colour under "
                                           "palette 0 (from entry 4 to entry 5), but the two differ under palette 1: "
                                           "set 0 frame 1 changes too");
        }
}

// The option keeps only where the colour under the image's own palette is
// unchanged: a real edit to entry 5's colour elsewhere stands.
TEST(index_moves, kept_on_request_leave_real_edits_as_they_stand)
{
    const bytes input = gfof::build(rs::container());
    gfof::texel_grid edited = rs::texels();
    edited.texels[3] = 5;  // blue to blue: kept as 4
    edited.texels[2] = 5;  // (200, 8, 8) to blue: 5 as it stands
    const bytes png = png_builder::encode(rs::over_palette(edited, 0));
    edit_holder e(input);
    ASSERT_EQ(mirabon_edit_put_png(e.edit, 0, 0, png.data(), png.size(), MIRABON_EDIT_KEEP_INDICES), MIRABON_OK);
    bytes expected = rs::texels().texels;
    expected[2] = 5;
    EXPECT_EQ(indices_of(write_memory(e.edit)), expected);
}

// GIMP's indexed export of a palette with partial alpha: entry 2 the one
// fully transparent entry, every other alpha 0 or 255. Entry 8 (alpha 160)
// comes back opaque: refused, naming alpha and what the editor did; the
// nearest entries would also rewrite pixel 5 (alpha 96, now clear), so they
// are not offered. The PLTE's R, G and B are palette 0's entry for entry,
// so a PLTE compared on R, G and B alone would take its indices.
TEST(lost_alpha, is_named_in_the_refusal)
{
    const bytes input = gfof::build(rs::container());
    const std::string dropped =
        "1 pixel is no colour of palette 0, the first at x 2, y 1: the image's alpha differs from palette 0's (an "
        "entry holds its R, G and B); the image's palette holds only opaque and fully transparent entries, so the "
        "editor dropped partial alpha: export the image from RGB mode, or leave the image as it was and edit only "
        "the palette's files\n";
    const bytes gimp = png_builder::encode(rs::thresholded(rs::texels(), 0));
    edit_holder e(input);
    EXPECT_EQ(mirabon_edit_put_png(e.edit, 0, 0, gimp.data(), gimp.size(), 0), MIRABON_ERROR_EDIT);
    EXPECT_EQ(std::string(mirabon_edit_message(e.edit)), dropped);
    mirabon_edit_put_result r{};
    r.size = sizeof r;
    ASSERT_EQ(mirabon_edit_get_put_result(e.edit, &r), MIRABON_OK);
    EXPECT_EQ(r.misses, 1u);
    EXPECT_EQ(r.nearest_fits, 0);
    EXPECT_EQ(write_memory(e.edit), input);

    // RGBA with the alpha of pixel 6 made 255: alpha named, no editor
    // blamed, and the nearest entry not offered for a colour that is an
    // entry's but for its alpha.
    bytes rgba = rs::shown(rs::texels(), 0);
    rgba[4 * 6 + 3] = 255;
    for (way how : every_way) {
        SCOPED_TRACE(way_name(how));
        edit_holder again(input);
        const put_outcome o = put(again.edit, how, 0, rgba);
        EXPECT_EQ(o.status, MIRABON_ERROR_EDIT);
        EXPECT_EQ(o.message, "1 pixel is no colour of palette 0, the first at x 2, y 1: the image's alpha differs "
                             "from palette 0's (an entry holds its R, G and B)\n");
        EXPECT_EQ(o.nearest_fits, 0);
    }
    // Another colour: the plain refusal; the nearest would change that pixel alone.
    rgba = rs::shown(rs::texels(), 0);
    rs::set_pixel(rgba, 2, {201, 8, 8, 255});
    edit_holder plain(input);
    const put_outcome o = put(plain.edit, way::batch, 0, rgba);
    EXPECT_EQ(o.message, "1 pixel is no colour of palette 0, the first at x 2, y 0\n");
    EXPECT_EQ(o.nearest_fits, 1);
}

// With MIRABON_EDIT_NEAREST: of equally near entries the texel's own; the
// last entry is a candidate too; an alpha of 1 to 31 is no transparency.
TEST(nearest, prefers_the_own_texel_considers_every_entry_and_takes_low_alpha_as_a_colour)
{
    expect_pixel_cases({
        // (244, 0, 0) lies as near entry 7 (240, 0, 0) as the texel's own 9 (248, 0, 0).
        {"equally near", 4, {244, 0, 0, 255}, MIRABON_EDIT_NEAREST, MIRABON_OK, 9},
        {"the last entry", 2, {12, 248, 8, 255}, MIRABON_EDIT_NEAREST, MIRABON_OK, 255},
        {"alpha 16 is refused", 1, {16, 32, 48, 16}, 0, MIRABON_ERROR_EDIT, 3},
        {"alpha 31 is refused", 2, {16, 32, 48, 31}, 0, MIRABON_ERROR_EDIT, 0},
        {"alpha 1 is refused", 7, {16, 32, 48, 1}, 0, MIRABON_ERROR_EDIT, 2},
    });
}

// A palette colour no 16-bit word holds, taken to the nearest: each
// component rounded to its nearest level, never cut down.
TEST(nearest, palette_colours_are_rounded)
{
    struct case_ {
        const char* name;
        bytes colour;
        bytes shown;
    };
    const case_ cases[] = {
        {"5-bit red 13 is 16", {13, 0, 0, 255}, {16, 0, 0, 255}},
        {"5-bit blue 252 is 248", {0, 0, 252, 255}, {0, 0, 248, 255}},
        {"4-bit green 40 is 48", {0, 40, 0, 96}, {0, 48, 0, 96}},
        {"3-bit alpha 120 is 128", {0, 0, 0, 120}, {0, 0, 0, 128}},
        {"alpha 250 is opaque", {24, 0, 0, 250}, {24, 0, 0, 255}},
    };
    const bytes input = gfof::build(rs::container());
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        bytes rgba;
        for (uint16_t w : rs::palette(0)) {
            const bytes each = rs::colour(w);
            rgba.insert(rgba.end(), each.begin(), each.end());
        }
        std::copy(c.colour.begin(), c.colour.end(), rgba.begin() + 4 * 20);
        edit_holder e(input);
        ASSERT_EQ(mirabon_edit_set_palette_rgba(e.edit, 0, rgba.data(), 256, MIRABON_EDIT_NEAREST), MIRABON_OK);
        const bytes packed = write_memory(e.edit);
        opened o(packed);
        bytes got(4 * 256);
        size_t entries = 0;
        ASSERT_EQ(mirabon_get_palette_rgba(o.handle, 0, 0, got.data(), got.size(), &entries), MIRABON_OK)
            << mirabon_last_message(o.handle);
        EXPECT_EQ(bytes(got.begin() + 80, got.begin() + 84), c.shown);
    }
}

}  // namespace
