// The way back into the run-length code: the shortest stream of packets that
// the expansion (texture/rle.h) turns into exactly the given texels.
#pragma once

#include <cstddef>
#include <cstdint>

// Room the code may need for `size` texels: all literals, one control byte
// per 128.
inline uint64_t rle_encode_bound(uint64_t size)
{
    return size + (size + 127) / 128;
}

// Codes `size` bytes into `output` (rle_encode_bound(size) bytes of room)
// and sets `written`. Of all the streams that expand to the input, it writes
// one of the shortest. False only when the memory for the parse cannot be
// had, about 10 bytes per input byte.
bool rle_encode(const unsigned char* input, size_t size, unsigned char* output, size_t& written);
