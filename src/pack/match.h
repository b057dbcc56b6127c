// Pixels back into texel values: each pixel must be one of the colours its
// texels can stand for (a palette's entries, or the 16 grey levels).
#pragma once

#include <cstdint>

#include "image/untile.h"

struct match_request {
    const unsigned char* rgba;  // width * height pixels, R, G, B, A
    uint32_t width;
    uint32_t height;
    const palette_table* colours;  // what each texel value shows
    unsigned entries;              // 16 or 256
    const unsigned char* current;  // the texel values now, width * height
    bool nearest;
};

struct match_result {
    uint64_t misses;  // pixels that are no colour of the table (counted without `nearest`)
    uint32_t first_x;
    uint32_t first_y;
};

// Fills width * height values. Of several entries that give a pixel's
// colour the current value wins if it is one of them, else the lowest.
// With `nearest`, a pixel that is no entry takes the entry at the least
// squared distance over R, G, B and A, by the same rule on ties.
match_result match_texels(const match_request& request, unsigned char* values);
