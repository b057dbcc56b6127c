/*
 * Turns each pixel back into the index of a colour in the request's table, for images going back
 * into texels. The loop tries the texel's current index first, then an exact lookup in a hash
 * table built once per call, then, if asked, a scan for the nearest entry. A pixel that none of
 * these settles is counted as a miss and keeps its current index. Keeping the current index where
 * it fits leaves duplicate colours as they were: with entries 3 and 7 alike, a texel holding 7
 * stays 7, while one holding another colour's index gets 3.
 */
#include "pack/match.h"

#include <cstring>

namespace {

uint32_t colour_key(const unsigned char* rgba)
{
    return (uint32_t(rgba[0]) << 24) | (uint32_t(rgba[1]) << 16) | (uint32_t(rgba[2]) << 8) | rgba[3];
}

// The lowest entry of each colour, open addressing over twice the entries.
struct colour_lookup {
    // With at most 256 entries in 512 slots an empty slot is left, and the probe loops rely on it
    // to end.
    static constexpr unsigned slots = 512;
    uint32_t key[slots];
    int entry[slots];  // -1: empty
};

unsigned slot_of(uint32_t key)
{
    // The product wraps at 32 bits and its top 9 give a slot from 0 to 511; key 1 lands in slot
    // 316.
    return (key * 2654435761u) >> 23;  // 9 bits
}

void build_lookup(const palette_table& colours, unsigned entries, colour_lookup& lookup)
{
    for (int& e : lookup.entry)
        e = -1;
    for (unsigned i = 0; i < entries; ++i) {
        const uint32_t key = colour_key(colours.rgba[i]);
        unsigned s = slot_of(key);
        while (lookup.entry[s] != -1 && lookup.key[s] != key)
            s = (s + 1) % colour_lookup::slots;
        // Entries arrive in ascending order and a colour already stored is left alone, which is
        // what makes the lowest index win.
        if (lookup.entry[s] == -1) {
            lookup.key[s] = key;
            lookup.entry[s] = int(i);
        }
    }
}

int find_exact(const colour_lookup& lookup, uint32_t key)
{
    for (unsigned s = slot_of(key); lookup.entry[s] != -1; s = (s + 1) % colour_lookup::slots)
        if (lookup.key[s] == key)
            return lookup.entry[s];
    return -1;
}

unsigned distance(const unsigned char* a, const unsigned char* b)
{
    unsigned sum = 0;
    for (int c = 0; c < 4; ++c) {
        const int d = int(a[c]) - int(b[c]);
        // Squaring drops the sign, and four channels sum to at most 4 * 255 * 255 = 260100.
        sum += unsigned(d * d);
    }
    return sum;
}

unsigned find_nearest(const match_request& r, const unsigned char* pixel, unsigned current)
{
    unsigned best = 0;
    unsigned best_distance = distance(pixel, r.colours->rgba[0]);
    for (unsigned i = 1; i < r.entries; ++i) {
        const unsigned d = distance(pixel, r.colours->rgba[i]);
        // Strictly less, so that the lowest index wins a tie.
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    if (current < r.entries && distance(pixel, r.colours->rgba[current]) == best_distance)
        return current;
    return best;
}

}  // namespace

match_result match_texels(const match_request& r, unsigned char* values)
{
    colour_lookup lookup;
    build_lookup(*r.colours, r.entries, lookup);
    match_result result{0, 0, 0};
    const uint64_t pixels = uint64_t(r.width) * r.height;
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned char* pixel = r.rgba + i * 4;
        const unsigned current = r.current[i];
        // The range test comes first: a stored value such as 200 can lie past a 16-entry table.
        if (current < r.entries && std::memcmp(pixel, r.colours->rgba[current], 4) == 0) {
            values[i] = static_cast<unsigned char>(current);
            continue;
        }
        const int exact = find_exact(lookup, colour_key(pixel));
        if (exact >= 0) {
            values[i] = static_cast<unsigned char>(exact);
        } else if (r.nearest) {
            values[i] = static_cast<unsigned char>(find_nearest(r, pixel, current));
        } else {
            if (result.misses++ == 0) {
                // The first miss in row order: pixel 70 of an image 32 wide is x 6, y 2.
                result.first_x = uint32_t(i % r.width);
                result.first_y = uint32_t(i / r.width);
            }
            values[i] = static_cast<unsigned char>(current);
        }
    }
    return result;
}
