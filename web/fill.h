// The page's flood fill, by itself so that a native fuzz target checks it
// against a plain search (fuzz/web_fill_fuzzer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The texels joined to (x, y) by their sides that hold its value take `to`;
// each one changed gets its bit in `mask` (texel i: byte i / 8, bit i % 8),
// which the caller zeroes; box[0..3] get the changed texels' left, top,
// right and bottom (inclusive). Row by row: each run is filled whole, then one
// seed per run of the value above and below it, on a stack that grows as
// it needs. Returns how many changed, or SIZE_MAX when memory ran out (the
// texels then partly changed; the mask says which).
// The seeds still to fill, two words each, grown by doubling.
struct fill_seeds {
    uint32_t* at;
    size_t top, room;
};

inline bool push_seed(fill_seeds& seeds, uint32_t x, uint32_t y)
{
    if (seeds.top == seeds.room) {
        auto* grown = static_cast<uint32_t*>(std::malloc(seeds.room * 4 * sizeof(uint32_t)));
        if (grown == nullptr)
            return false;
        std::memcpy(grown, seeds.at, seeds.top * 2 * sizeof(uint32_t));
        std::free(seeds.at);
        seeds.at = grown;
        seeds.room *= 2;
    }
    seeds.at[2 * seeds.top] = x;
    seeds.at[2 * seeds.top + 1] = y;
    ++seeds.top;
    return true;
}

// The runs of `from` in row `row` between left and right, one seed each.
inline bool seed_row(fill_seeds& seeds, const unsigned char* line, uint32_t row, uint32_t left, uint32_t right,
                     unsigned from)
{
    for (uint32_t at = left; at <= right; ++at)
        if (line[at] == from && (at == left || line[at - 1] != from) && !push_seed(seeds, at, row))
            return false;
    return true;
}

inline size_t fill_region(unsigned char* indices, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                          unsigned to, unsigned char* mask, uint32_t* box)
{
    box[0] = x;
    box[1] = y;
    box[2] = x;
    box[3] = y;
    if (x >= width || y >= height)
        return 0;
    const unsigned from = indices[size_t(y) * width + x];
    if (from == to)
        return 0;
    fill_seeds seeds{static_cast<uint32_t*>(std::malloc(1024 * 2 * sizeof(uint32_t))), 0, 1024};
    if (seeds.at == nullptr)
        return SIZE_MAX;
    size_t changed = 0;
    bool ok = push_seed(seeds, x, y);
    while (ok && seeds.top > 0) {
        --seeds.top;
        const uint32_t sx = seeds.at[2 * seeds.top], sy = seeds.at[2 * seeds.top + 1];
        unsigned char* line = indices + size_t(sy) * width;
        if (line[sx] != from)
            continue;
        // A row's first texel has no left neighbour, its last no right one.
        uint32_t left = sx, right = sx;
        while (left > 0 && line[left - 1] == from)
            --left;
        while (right + 1 < width && line[right + 1] == from)
            ++right;
        for (uint32_t at = left; at <= right; ++at) {
            const size_t i = size_t(sy) * width + at;
            line[at] = static_cast<unsigned char>(to);
            mask[i >> 3] = static_cast<unsigned char>(mask[i >> 3] | (1u << (i & 7)));
        }
        changed += right - left + 1;
        box[0] = left < box[0] ? left : box[0];
        box[2] = right > box[2] ? right : box[2];
        box[1] = sy < box[1] ? sy : box[1];
        box[3] = sy > box[3] ? sy : box[3];
        if (sy > 0)
            ok = seed_row(seeds, line - width, sy - 1, left, right, from);
        if (ok && sy + 1 < height)
            ok = seed_row(seeds, line + width, sy + 1, left, right, from);
    }
    std::free(seeds.at);
    return ok ? changed : SIZE_MAX;
}
