/*
 * Pulls one band of tiled texels at a time from the source, untiles it into a scratch buffer and
 * copies the visible part to the caller's rows, so scratch memory grows with the width but not the
 * height.
 */
#include "image/raster.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

bool render_rgba(const image_request& request, texel_source texels, unsigned char* rgba,
                 const work_progress* progress)
{
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    const unsigned width = request.width;
    const unsigned bits = request.format.bits_per_texel;
    const uint32_t row_width = padded_width(width);
    const uint32_t bh = tile_height(bits);
    auto* band_texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(width)));
    auto* band = static_cast<unsigned char*>(allocate_or_null(band_pixel_bytes(width, bits)));
    bool ok = band_texels != nullptr && band != nullptr;
    // Output rows are packed, band rows padded: width 10 pads to 16, so 40 of every 64 bytes are
    // copied.
    const size_t image_row = size_t(width) * 4;
    for (uint32_t y0 = 0; ok && y0 < request.height; y0 += bh) {
        // Stopping here leaves the rows of earlier bands already written in `rgba`.
        if (!keep_going(progress, y0, request.height)) {
            ok = false;
            break;
        }
        // A full padded band is taken even when the last one is only partly visible, because
        // untile_band reads all of it.
        texels.take(texels.context, band_texels, size_t(band_texel_bytes(width)));
        untile_band(band_texels, row_width, bits, colours, band);
        // The padding right of the width and below the height stays out.
        for (uint32_t r = 0; r < bh && y0 + r < request.height; ++r)
            std::memcpy(rgba + uint64_t(y0 + r) * image_row, band + size_t(r) * row_width * 4, image_row);
    }
    std::free(band_texels);
    std::free(band);
    return ok;
}
