// The run-length code of the texels inside a GFCP payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "image/untile.h"

// Expands exactly output_length bytes from input_length stored bytes. The
// fault is an expansion fault, or expansion_sizes (the bytes the stream came
// to, and output_length) when the stream ends without an error but the
// sizes do not come out right. A null output only checks the stream,
// writing nothing.
fault rle_expand(const unsigned char* input, uint64_t input_length, unsigned char* output,
                 uint64_t output_length);

// Where an expansion in pieces stands: the next control byte, and what is
// left of the packet before it.
struct rle_cursor {
    const unsigned char* input;
    uint64_t input_length;
    uint64_t position;
    uint64_t packet_left;  // bytes of the current packet not yet written
    bool repeat;
    unsigned char value;   // of the current repeat packet
};

rle_cursor rle_start(const unsigned char* input, uint64_t input_length);

// The expansion as the texels the image side untiles, band by band.
texel_source rle_texel_source(rle_cursor& cursor);

// The next `count` expanded bytes of a stream that rle_expand has accepted.
// Never reads past the input: should it end early, the rest is zero.
void rle_take(rle_cursor& cursor, unsigned char* output, size_t count);
