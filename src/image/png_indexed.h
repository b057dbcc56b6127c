// Encoding one image as an indexed PNG: the texels as they are stored, one
// palette index per pixel, and the palette in force as PLTE (and tRNS), so
// that an indexed editor sees the container's own palette, entry for entry.
#pragma once

#include "common/records.h"
#include "common/work_progress.h"
#include "image/indices.h"
#include "image/png_encoder.h"

// Colour type 3 at the texture's depth (4 or 8; an intensity texture is
// depth 4 over 16 greys); PLTE holds every entry in order, tRNS runs to the
// last entry whose alpha is below 255 and is left out when there is none.
// Decoded, it is encode_png's image. Progress is asked once per band, in
// rows. `failed` after a libpng error (its line went to the target) and
// after a write that was not `written`.
image_outcome encode_indexed_png(const image_request& request, texel_source texels, const png_target& target,
                                 const work_progress* progress);

// About what one indexed encoding holds at a time.
uint64_t indexed_encoding_bytes(const image_request& request);
