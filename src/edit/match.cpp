#include "edit/match.h"

#include <cstring>

namespace {

// Every fully transparent colour is one: an editor saves such a pixel with
// any colour (often 0, 0, 0), so it stands for each fully transparent entry.
// No other colour has the key 0.
uint32_t colour_key(const unsigned char* rgba)
{
    if (rgba[3] == 0)
        return 0;
    return (uint32_t(rgba[0]) << 24) | (uint32_t(rgba[1]) << 16) | (uint32_t(rgba[2]) << 8) | rgba[3];
}

// At most 256 keys, open addressing over twice as many slots; each key
// keeps the lowest entry given for it.
struct entry_lookup {
    static constexpr unsigned slots = 512;
    uint64_t key[slots];
    int entry[slots];  // -1: empty
};

unsigned slot_of(uint64_t key)
{
    return unsigned(((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull) >> 55);  // 9 bits
}

void clear(entry_lookup& lookup)
{
    for (int& e : lookup.entry)
        e = -1;
}

// The entry already kept for the key, or `entry` when it is the first.
int keep_lowest(entry_lookup& lookup, uint64_t key, int entry)
{
    unsigned s = slot_of(key);
    while (lookup.entry[s] != -1 && lookup.key[s] != key)
        s = (s + 1) % entry_lookup::slots;
    if (lookup.entry[s] == -1) {
        lookup.key[s] = key;
        lookup.entry[s] = entry;
    }
    return lookup.entry[s];
}

int find(const entry_lookup& lookup, uint64_t key)
{
    for (unsigned s = slot_of(key); lookup.entry[s] != -1; s = (s + 1) % entry_lookup::slots)
        if (lookup.key[s] == key)
            return lookup.entry[s];
    return -1;
}

// A class and a colour of this image: the class after it.
uint64_t class_key(unsigned pixel_class, uint32_t colour)
{
    return (uint64_t(pixel_class) << 32) | colour;
}

unsigned distance(const unsigned char* a, const unsigned char* b)
{
    unsigned sum = 0;
    for (int c = 0; c < 4; ++c) {
        const int d = int(a[c]) - int(b[c]);
        sum += unsigned(d * d);
    }
    return sum;
}

// Of the entries at the least distance: the current one if its class
// allows it, else the lowest the class allows, else the lowest.
unsigned find_nearest(const match_request& r, const unsigned char* pixel, uint64_t i)
{
    unsigned distances[256] = {};
    unsigned best = ~0u;
    for (unsigned e = 0; e < r.entries; ++e) {
        distances[e] = distance(pixel, r.colours->rgba[e]);
        best = distances[e] < best ? distances[e] : best;
    }
    const unsigned current = r.current[i];
    const unsigned pixel_class = r.pixel_class[i];
    if (current < r.entries && distances[current] == best && r.classes->of[current] == pixel_class)
        return current;
    int lowest = -1;
    for (unsigned e = 0; e < r.entries; ++e) {
        if (distances[e] != best)
            continue;
        if (r.classes->of[e] == pixel_class)
            return e;
        lowest = lowest < 0 ? int(e) : lowest;
    }
    return unsigned(lowest);
}

// Entries of one class before that show one colour here stay together.
void refine(const match_request& r, texel_classes& classes, entry_lookup& next)
{
    clear(next);
    for (unsigned e = 0; e < r.entries; ++e)
        classes.of[e] = static_cast<unsigned char>(
            keep_lowest(next, class_key(r.classes->of[e], colour_key(r.colours->rgba[e])), int(e)));
}

}  // namespace

match_result match_texels(const match_request& r, texel_classes& classes, unsigned char* pixel_class)
{
    entry_lookup colours;
    clear(colours);
    for (unsigned e = 0; e < r.entries; ++e)
        keep_lowest(colours, colour_key(r.colours->rgba[e]), int(e));
    entry_lookup next;
    refine(r, classes, next);
    match_result result{};
    const uint64_t pixels = uint64_t(r.width) * r.height;
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned char* pixel = r.rgba + i * 4;
        uint32_t colour = colour_key(pixel);
        const bool known = find(colours, colour) >= 0;
        if (!known && r.nearest) {
            colour = colour_key(r.colours->rgba[find_nearest(r, pixel, i)]);
        } else if (!known) {
            if (result.misses++ == 0) {
                result.first_x = uint32_t(i % r.width);
                result.first_y = uint32_t(i / r.width);
            }
            continue;
        }
        const int after = find(next, class_key(r.pixel_class[i], colour));
        if (after < 0 && !result.disagrees) {
            result.disagrees = true;
            result.disagree_x = uint32_t(i % r.width);
            result.disagree_y = uint32_t(i / r.width);
        }
        pixel_class[i] = static_cast<unsigned char>(after < 0 ? 0 : after);
    }
    return result;
}

void resolve_texels(const texel_classes& classes, const unsigned char* pixel_class, const unsigned char* current,
                    uint64_t pixels, unsigned char* values)
{
    for (uint64_t i = 0; i < pixels; ++i)
        values[i] = classes.of[current[i]] == pixel_class[i] ? current[i] : pixel_class[i];
}
