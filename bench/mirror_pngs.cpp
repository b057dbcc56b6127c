// Edits every image the way a user's edit would: mirrors each PNG given left
// to right and writes it back in place, as 8-bit RGBA. Every pixel stays a
// colour its frame can show, and the images of one texture under several
// palettes stay in agreement, so packing them back changes every texture.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, argv[i])) {
            std::fprintf(stderr, "%s: %s\n", argv[i], image.message);
            return 1;
        }
        image.format = PNG_FORMAT_RGBA;
        std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], image.message);
            return 1;
        }
        for (png_uint_32 y = 0; y < image.height; ++y) {
            png_byte* row = pixels.data() + size_t(y) * image.width * 4;
            for (png_uint_32 a = 0, b = image.width - 1; a < b; ++a, --b)
                for (int c = 0; c < 4; ++c)
                    std::swap(row[a * 4 + c], row[b * 4 + c]);
        }
        if (!png_image_write_to_file(&image, argv[i], 0, pixels.data(), 0, nullptr)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], image.message);
            return 1;
        }
        png_image_free(&image);
    }
    return 0;
}
