// One image's PNG in the form the run asks for, for whichever side encodes
// it: RGBA as the converter writes it, or indexed as the kit's --indexed
// and the library's indexed PNG have it.
#include "commit/pipeline.h"
#include "image/png_encoder.h"
#include "image/png_indexed.h"
#include "texture/rle.h"

uint64_t image_encoding_bytes(const commit_setup& setup, const image_request& request)
{
    return setup.indexed ? indexed_encoding_bytes(request) : encoding_bytes(request);
}

image_outcome encode_image(const commit_setup& setup, const image_request& request, const png_target& target,
                           const work_progress* progress)
{
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    if (setup.indexed)
        return encode_indexed_png(request, rle_texel_source(stored), target, progress);
    band_buffers bands{};
    if (!allocate_bands(request, bands))
        return image_outcome::no_memory;
    const bool encoded = encode_png(request, bands, rle_texel_source(stored), target, progress);
    release_bands(bands);
    return encoded ? image_outcome::done : image_outcome::failed;
}
