// The run-length code of the texels inside a GFCP payload.
#pragma once

#include <cstdint>

// Expands exactly output_length bytes from input_length stored bytes, or ends
// the process with "decompression did not go as expected\n" (after the
// "%lx != %lx\n" line when the sizes do not come out right). A null output
// only checks the stream, writing nothing. Returns output_length.
uint64_t rle_expand(const unsigned char* input, uint64_t input_length, unsigned char* output,
                    uint64_t output_length);

[[noreturn]] void fail_expansion();

// The most bytes that input_length stored bytes can expand to: a 2-byte
// repeat packet gives 130.
inline uint64_t rle_max_expanded(uint64_t input_length)
{
    return input_length / 2 * 130;
}
