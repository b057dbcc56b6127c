// A texture as what its texels are, not what they look like: one palette
// index (or intensity value) per pixel, untiled band by band as the RGBA
// side untiles colours.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "common/work_progress.h"
#include "image/untile.h"

// Untiles one band of W' * 4 texel bytes into W' x bh index bytes; row r of
// the band starts at byte r * W'.
void untile_band_indices(const unsigned char* texels, uint32_t padded_width, unsigned bits_per_texel,
                         unsigned char* indices);

// Index bytes of one band: W' x bh.
inline uint64_t band_index_bytes(unsigned width, unsigned bits_per_texel)
{
    return uint64_t(padded_width(width)) * tile_height(bits_per_texel);
}

// What rendering or encoding a whole image came to.
enum class image_outcome {
    done,
    no_memory,
    stopped,  // the progress said stop; nothing is handed over
    failed,   // libpng's error, whose line went to the target
};

// width * height index bytes at `indices`, rows top to bottom. Progress is
// asked once per band, in rows.
image_outcome render_indices(const image_request& request, texel_source texels, unsigned char* indices,
                             const work_progress* progress);
