// make_sheet: every image of a container on one sheet, a row per set in
// frame order, each image enlarged and drawn over a checkerboard so that
// its transparency shows. The README's picture of the example.
//
//   make_sheet INPUT OUTPUT.png
//
// Through libmirabon alone, as any caller would; the PNG is libpng's
// simplified writer's, so the same build writes the same bytes.
#include <png.h>

#include <cstdio>
#include <vector>

#include "checker.h"
#include "mirabon.h"

namespace {

constexpr unsigned scale = 3;
constexpr unsigned gap = 12;
constexpr unsigned cell = 6;  // checkerboard square, in sheet pixels

struct placed_image {
    unsigned x, y, width, height;
    std::vector<unsigned char> rgba;
};

int give_up(mirabon_container* c, const char* what)
{
    std::fprintf(stderr, "make_sheet: %s: %s", what, c ? mirabon_last_message(c) : "\n");
    mirabon_destroy(c);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_sheet INPUT OUTPUT.png\n", stderr);
        return 2;
    }
    mirabon_container* c = mirabon_create();
    if (!c || mirabon_open_path(c, argv[1]) != MIRABON_OK)
        return give_up(c, argv[1]);
    mirabon_container_info info{};
    info.size = sizeof info;
    if (mirabon_get_info(c, &info) != MIRABON_OK)
        return give_up(c, "info");

    std::vector<placed_image> images;
    unsigned sheet_width = gap, sheet_height = gap;
    for (int set = 0; set < info.set_count; ++set) {
        size_t count = 0;
        if (mirabon_get_changes(c, set, nullptr, 0, &count) != MIRABON_OK)
            return give_up(c, "changes");
        std::vector<mirabon_change> changes(count);
        if (count && mirabon_get_changes(c, set, changes.data(), count, &count) != MIRABON_OK)
            return give_up(c, "changes");
        unsigned x = gap, row_height = 0;
        for (size_t k = 0; k < count; ++k) {
            if (changes[k].texture < 0)
                continue;
            mirabon_texture_info texture{};
            texture.size = sizeof texture;
            if (mirabon_get_texture_info(c, changes[k].texture, &texture) != MIRABON_OK)
                return give_up(c, "texture");
            placed_image image{x, sheet_height, texture.width, texture.height, {}};
            image.rgba.resize(size_t(texture.width) * texture.height * 4);
            if (mirabon_render_rgba(c, set, k, image.rgba.data(), image.rgba.size()) != MIRABON_OK)
                return give_up(c, "render");
            x += texture.width * scale + gap;
            if (texture.height * scale > row_height)
                row_height = texture.height * scale;
            images.push_back(std::move(image));
        }
        if (x > sheet_width)
            sheet_width = x;
        if (row_height)
            sheet_height += row_height + gap;
    }
    mirabon_destroy(c);

    std::vector<unsigned char> sheet(size_t(sheet_width) * sheet_height * 4, 0);
    for (const placed_image& image : images)
        draw_over_checker(image.rgba.data(), image.width, image.height, scale, cell, image.x, image.y,
                          sheet_width, sheet);

    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = sheet_width;
    out.height = sheet_height;
    out.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&out, argv[2], 0, sheet.data(), 0, nullptr)) {
        std::fprintf(stderr, "make_sheet: %s: %s\n", argv[2], out.message);
        return 1;
    }
    return 0;
}
