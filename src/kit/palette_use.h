// Which palettes a container's images show, with which textures and in
// which sets: from the set records' timelines and the textures' headers
// alone (no texels are read). An intensity texture shows no palette.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "kit/reading.h"

struct palette_use {
    int palette;
    int texture;
    int32_t set;
    unsigned bits_per_texel;  // the texture's: 16 or 256 entries of the palette shown
};

// Sorted by palette, texture and set; each triple once.
struct palette_uses {
    palette_use* uses;  // malloc'd
    size_t count;
};

// The chosen sets' changes with an indexed texture, up to the first set
// that cannot be read. False when the memory cannot be had; nothing is
// then held.
bool collect_palette_uses(const kit_container& c, const set_choice& sets, palette_uses& out);
void release_palette_uses(palette_uses& uses);
