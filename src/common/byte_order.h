// Byte-order readers and writers: the container is big-endian throughout, the GFCP
// header alone little-endian.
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

// The way back, for the records the kit writes.
inline void write_u32_be(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void write_u32_le(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
