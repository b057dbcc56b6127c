#include "image/raster.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "image/untile.h"
#include "texture/rle.h"

bool render_rgba(const image_request& request, unsigned char* rgba)
{
    auto* texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(request.width)));
    auto* pixels = static_cast<unsigned char*>(
        allocate_or_null(band_pixel_bytes(request.width, request.format.bits_per_texel)));
    if (texels == nullptr || pixels == nullptr) {
        std::free(texels);
        std::free(pixels);
        return false;
    }
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    const unsigned bits = request.format.bits_per_texel;
    const uint32_t bh = tile_height(bits);
    const uint32_t row_width = padded_width(request.width);
    const size_t row_bytes = size_t(row_width) * 4;
    const size_t image_row_bytes = size_t(request.width) * 4;
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    for (uint32_t y0 = 0; y0 < request.height; y0 += bh) {
        rle_take(stored, texels, size_t(band_texel_bytes(request.width)));
        untile_band(texels, row_width, bits, colours, pixels);
        const uint32_t rows = request.height - y0 < bh ? request.height - y0 : bh;
        // The padding right of the width stays out of the image.
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(rgba + (size_t(y0) + r) * image_row_bytes, pixels + r * row_bytes, image_row_bytes);
    }
    std::free(texels);
    std::free(pixels);
    return true;
}
