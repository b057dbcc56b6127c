// Pixels back into texel values: each pixel must be one of the colours its
// texels can stand for (a palette's entries, or the 16 grey levels), in
// every changed image of the texture at once. A fully transparent pixel
// keeps its texel when that entry is fully transparent, else wants the
// entry of exactly its colour, else stands for every fully transparent
// entry.
#pragma once

#include <cstdint>

#include "image/untile.h"

// What the changed images of one texture seen so far agree on. Entries
// that showed one colour in each of them form a class, named by its lowest
// entry; a pixel's class holds the entries that give each image its colour
// there. Before the first image every entry is in class 0.
struct texel_classes {
    unsigned char of[256];  // each entry's class
};

struct match_request {
    const unsigned char* rgba;  // width * height pixels, R, G, B, A
    uint32_t width;
    uint32_t height;
    const palette_table* colours;  // what each texel value shows in this image
    unsigned entries;              // 16 or 256
    const unsigned char* current;  // the texel values now, width * height
    bool nearest;
    const texel_classes* classes;      // before this image
    const unsigned char* pixel_class;  // before this image, width * height
    const unsigned char* wanted;       // before this image, width * height
};

struct match_result {
    uint64_t misses;  // pixels that are no colour of the table (counted without `nearest`)
    uint32_t first_x;
    uint32_t first_y;
    bool disagrees;  // a pixel no entry gives this colour and the earlier images' ones
    uint32_t disagree_x;
    uint32_t disagree_y;
    uint64_t alpha_misses;  // of the misses, those an entry holds in R, G and B
};

// The classes, every pixel's class and the entry it wants after this
// image (a fully transparent pixel's exact colour; else as before),
// written apart from the request's; worth keeping only without misses or
// disagreement. With `nearest`, a pixel that is no entry
// takes the colour of the entry at the least squared distance over R, G, B
// and A; of equal ones the current value if its class allows it, else the
// lowest the class allows, else the lowest.
match_result match_texels(const match_request& request, texel_classes& classes, unsigned char* pixel_class,
                          unsigned char* wanted);

// What the texture's frames that no image changed show: one table per
// palette among them. Their pixels should stay as they were.
struct kept_frames {
    const palette_table* tables;
    unsigned count;
};

// The values at last: where several entries give every image its colour,
// the current value if it is one of them; else, of those that leave every
// kept frame as it was, the wanted one, else the lowest; else the wanted
// one, else the lowest.
void resolve_texels(const texel_classes& classes, const unsigned char* pixel_class, const unsigned char* current,
                    const unsigned char* wanted, const kept_frames& kept, unsigned entries, uint64_t pixels,
                    unsigned char* values);
