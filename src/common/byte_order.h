// Byte-order readers and the records shared by every layer.
#pragma once

#include <cstdint>

// Assembled from single bytes, so the result is the same on any host.
inline uint32_t read_u32_be(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint16_t read_u16_be(const unsigned char* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

inline uint32_t read_u32_le(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Where the palettes and textures are listed (the GTEX body).
struct texture_directory {
    int64_t body;       // file position of the GTEX body
    int palette_count;  // P
    int texture_count;  // T
};

// From `frame` on, `value` is in force.
struct keyframe {
    uint16_t frame;
    uint16_t value;
};

// How the expanded texels are to be read.
struct texel_format {
    unsigned bits_per_texel;  // 4 or 8
    bool indexed;             // palette indices, or intensity
};
