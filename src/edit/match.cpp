#include "edit/match.h"

#include <cstring>

namespace {

// Every fully transparent colour is one when images are compared: an
// editor saves such a pixel with any colour (often 0, 0, 0). No other
// colour has the key 0; which transparent entry a pixel takes is its
// wanted entry's business.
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

uint32_t exact_key(const unsigned char* rgba)
{
    return (uint32_t(rgba[0]) << 24) | (uint32_t(rgba[1]) << 16) | (uint32_t(rgba[2]) << 8) | rgba[3];
}

uint32_t rgb_key(const unsigned char* rgba)
{
    return (uint32_t(rgba[0]) << 16) | (uint32_t(rgba[1]) << 8) | rgba[2];
}

}  // namespace

match_result match_texels(const match_request& r, texel_classes& classes, unsigned char* pixel_class,
                          unsigned char* wanted)
{
    entry_lookup colours;
    entry_lookup exact;
    entry_lookup rgb;
    clear(colours);
    clear(exact);
    clear(rgb);
    for (unsigned e = 0; e < r.entries; ++e) {
        keep_lowest(colours, colour_key(r.colours->rgba[e]), int(e));
        keep_lowest(exact, exact_key(r.colours->rgba[e]), int(e));
        keep_lowest(rgb, rgb_key(r.colours->rgba[e]), int(e));
    }
    entry_lookup next;
    refine(r, classes, next);
    match_result result{};
    const uint64_t pixels = uint64_t(r.width) * r.height;
    std::memcpy(wanted, r.wanted, pixels);
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned char* pixel = r.rgba + i * 4;
        uint32_t colour = colour_key(pixel);
        const bool known = find(colours, colour) >= 0;
        // Transparent over a transparent texel: the texel stays (its class
        // allows it). Else the entry of exactly this colour, when there is one.
        const unsigned current = r.current[i];
        if (known && pixel[3] == 0 && !(current < r.entries && r.colours->rgba[current][3] == 0)) {
            const int same = find(exact, exact_key(pixel));
            if (same >= 0)
                wanted[i] = static_cast<unsigned char>(same);
        }
        if (!known && r.nearest) {
            const unsigned nearest = find_nearest(r, pixel, i);
            colour = colour_key(r.colours->rgba[nearest]);
            wanted[i] = static_cast<unsigned char>(nearest);
        } else if (!known) {
            if (result.misses++ == 0) {
                result.first_x = uint32_t(i % r.width);
                result.first_y = uint32_t(i / r.width);
            }
            result.alpha_misses += find(rgb, rgb_key(pixel)) >= 0 ? 1 : 0;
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

namespace {

// Whether entry `e` shows what `was` shows in every kept frame.
bool keeps(const kept_frames& kept, unsigned e, unsigned was)
{
    for (unsigned k = 0; k < kept.count; ++k)
        if (std::memcmp(kept.tables[k].rgba[e], kept.tables[k].rgba[was], 4) != 0)
            return false;
    return true;
}

}  // namespace

void resolve_texels(const texel_classes& classes, const unsigned char* pixel_class, const unsigned char* current,
                    const unsigned char* wanted, const kept_frames& kept, unsigned entries, uint64_t pixels,
                    unsigned char* values)
{
    // Each class's entries, lowest first: order[start[c]] .. order[start[c + 1] - 1].
    unsigned start[257] = {};
    unsigned char order[256];
    for (unsigned e = 0; e < entries; ++e)
        ++start[classes.of[e] + 1];
    for (unsigned c = 0; c < 256; ++c)
        start[c + 1] += start[c];
    unsigned filled[256];
    std::memcpy(filled, start, sizeof filled);
    for (unsigned e = 0; e < entries; ++e)
        order[filled[classes.of[e]]++] = static_cast<unsigned char>(e);
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned was = current[i];
        const unsigned pc = pixel_class[i];
        if (classes.of[was] == pc) {
            values[i] = static_cast<unsigned char>(was);
            continue;
        }
        const unsigned want = wanted[i];
        const bool want_allowed = want < entries && classes.of[want] == pc;
        int choice = -1;
        if (want_allowed && keeps(kept, want, was))
            choice = int(want);
        for (unsigned k = start[pc]; choice < 0 && k < start[pc + 1]; ++k)
            if (keeps(kept, order[k], was))
                choice = order[k];
        if (choice < 0)
            choice = want_allowed ? int(want) : int(pc);
        values[i] = static_cast<unsigned char>(choice);
    }
}
