// The raster dump shared by dump_rasters (which writes it, untimed) and
// png_floor (which reads it, timed). A plain sequence of records in host
// byte order; it never leaves the machine that made it.
//
//   size        field
//   4           name length n (u32)
//   n           output file name, no directory
//   4           width (u32)
//   4           height (u32)
//   w * h * 4   RGBA pixels, rows top to bottom, no padding
#pragma once

#include <cstdint>
#include <cstdio>

struct raster_header {
    uint32_t name_length;
    uint32_t width;
    uint32_t height;
};

inline bool write_u32(FILE* f, uint32_t v)
{
    return std::fwrite(&v, sizeof v, 1, f) == 1;
}

inline bool read_u32(FILE* f, uint32_t& v)
{
    return std::fread(&v, sizeof v, 1, f) == 1;
}
