/*
 * Turns tiled texels into one value byte per pixel, a band of tiles at a time. render_indices
 * takes each band's texels from the source in order, has untile_band_indices lay them out in
 * padded rows, and copies out the part inside the image.
 */
#include "image/indices.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

// The walk of untile_band, with the texel's value kept instead of its colour.
void untile_band_indices(const unsigned char* texels, uint32_t padded_width, unsigned bits_per_texel,
                         unsigned char* indices)
{
    const uint32_t bh = tile_height(bits_per_texel);
    const unsigned char* texel = texels;
    // Tiles lie one after another, 8 texels wide, so padded_width must be a multiple of 8. With it
    // 16, row 1 of the second tile starts at 16 + 8 = 24.
    for (uint32_t x0 = 0; x0 < padded_width; x0 += 8) {
        for (uint32_t ty = 0; ty < bh; ++ty) {
            unsigned char* out = indices + size_t(ty) * padded_width + x0;
            if (bits_per_texel == 8) {
                std::memcpy(out, texel, 8);
                texel += 8;
            } else {
                for (unsigned tx = 0; tx < 8; tx += 2) {
                    // The left pixel is the high nibble: 0x3A gives 3, then 10.
                    out[tx] = texel[tx / 2] >> 4;
                    out[tx + 1] = texel[tx / 2] & 0x0F;
                }
                texel += 4;
            }
        }
    }
}

image_outcome render_indices(const image_request& request, texel_source texels, unsigned char* indices,
                             const work_progress* progress)
{
    const unsigned width = request.width;
    const unsigned bits = request.format.bits_per_texel;
    const uint32_t row_width = padded_width(width);
    const uint32_t bh = tile_height(bits);
    auto* band_texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(width)));
    auto* band = static_cast<unsigned char*>(allocate_or_null(band_index_bytes(width, bits)));
    // A failed allocation skips the loop and still reaches the frees below.
    image_outcome outcome = band_texels != nullptr && band != nullptr ? image_outcome::done : image_outcome::no_memory;
    for (uint32_t y0 = 0; outcome == image_outcome::done && y0 < request.height; y0 += bh) {
        if (!keep_going(progress, y0, request.height)) {
            outcome = image_outcome::stopped;
            break;
        }
        texels.take(texels.context, band_texels, size_t(band_texel_bytes(width)));
        untile_band_indices(band_texels, row_width, bits, band);
        // The last band may pass the bottom: at height 10 with 4-row tiles, only rows 8 and 9 are
        // copied. Copying width bytes drops the padding.
        for (uint32_t r = 0; r < bh && y0 + r < request.height; ++r)
            std::memcpy(indices + uint64_t(y0 + r) * width, band + size_t(r) * row_width, width);
    }
    std::free(band_texels);
    std::free(band);
    return outcome;
}
