// make_recoloured: one texture of a container before and after its palette
// is recoloured through the library's edits, side by side, enlarged over a
// checkerboard. The README's picture of the indexed edit loop.
//
//   make_recoloured INPUT OUTPUT.png
//
// The recolour turns each entry's red, green and blue round (to blue, red,
// green): a 16-bit form that holds a colour holds its turn too, so every
// entry keeps its form and the same build writes the same bytes.
#include <png.h>

#include <cstdio>
#include <vector>

#include "checker.h"
#include "mirabon.h"

namespace {

constexpr int set = 1;
constexpr size_t change = 0;
constexpr unsigned scale = 6;
constexpr unsigned gap = 12;
constexpr unsigned cell = 6;  // checkerboard square, in picture pixels

int give_up(const char* what, const char* message)
{
    std::fprintf(stderr, "make_recoloured: %s: %s\n", what, message);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_recoloured INPUT OUTPUT.png\n", stderr);
        return 2;
    }
    mirabon_container* c = mirabon_create();
    mirabon_container* after = mirabon_create();
    if (!c || !after)
        return give_up("handle", "out of memory");
    if (mirabon_open_path(c, argv[1]) != MIRABON_OK)
        return give_up(argv[1], mirabon_last_message(c));

    size_t count = 0;
    if (mirabon_get_changes(c, set, nullptr, 0, &count) != MIRABON_OK || count <= change)
        return give_up("changes", mirabon_last_message(c));
    std::vector<mirabon_change> changes(count);
    if (mirabon_get_changes(c, set, changes.data(), count, &count) != MIRABON_OK)
        return give_up("changes", mirabon_last_message(c));
    const mirabon_change& shown = changes[change];
    mirabon_texture_info texture{};
    texture.size = sizeof texture;
    if (shown.texture < 0 || shown.palette < 0 ||
        mirabon_get_texture_info(c, shown.texture, &texture) != MIRABON_OK)
        return give_up("texture", mirabon_last_message(c));
    const unsigned width = texture.width, height = texture.height;

    std::vector<unsigned char> before(size_t(width) * height * 4), recoloured(before.size());
    if (mirabon_render_rgba(c, set, change, before.data(), before.size()) != MIRABON_OK)
        return give_up("render", mirabon_last_message(c));
    std::vector<unsigned char> palette(256 * 4);
    size_t entries = 0;
    if (mirabon_get_palette_rgba(c, set, change, palette.data(), palette.size(), &entries) != MIRABON_OK ||
        entries == 0)
        return give_up("palette", mirabon_last_message(c));
    for (size_t k = 0; k < entries; ++k) {
        unsigned char* e = &palette[k * 4];
        const unsigned char r = e[0], g = e[1], b = e[2];
        e[0] = b;
        e[1] = r;
        e[2] = g;
    }

    mirabon_edit* edit = nullptr;
    if (mirabon_edit_begin(c, &edit) != MIRABON_OK)
        return give_up("edit", mirabon_last_message(c));
    unsigned char* data = nullptr;
    size_t size = 0;
    if (mirabon_edit_set_palette_rgba(edit, shown.palette, palette.data(), entries, 0) != MIRABON_OK ||
        mirabon_edit_write_memory(edit, &data, &size) != MIRABON_OK)
        return give_up("edit", mirabon_edit_message(edit));
    mirabon_edit_free(edit);
    if (mirabon_open_memory(after, data, size, 3) != MIRABON_OK ||
        mirabon_render_rgba(after, set, change, recoloured.data(), recoloured.size()) != MIRABON_OK)
        return give_up("recoloured", mirabon_last_message(after));
    mirabon_destroy(after);
    mirabon_free(data);
    mirabon_destroy(c);

    const unsigned picture_width = gap + width * scale + gap + width * scale + gap;
    const unsigned picture_height = gap + height * scale + gap;
    std::vector<unsigned char> picture(size_t(picture_width) * picture_height * 4, 0);
    draw_over_checker(before.data(), width, height, scale, cell, gap, gap, picture_width, picture);
    draw_over_checker(recoloured.data(), width, height, scale, cell, gap + width * scale + gap, gap,
                      picture_width, picture);

    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = picture_width;
    out.height = picture_height;
    out.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&out, argv[2], 0, picture.data(), 0, nullptr))
        return give_up(argv[2], out.message);
    return 0;
}
