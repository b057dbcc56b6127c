// One set as an animated, lossless WebP in memory: the converter's images,
// each for as long as it is in force.
//
// Every image is its own frame at the top left of the canvas, drawn over
// a transparent canvas (each frame is cleared to transparent when the next
// comes). So no canvas is ever held: a set holds one image at a time, the
// lossless encoder's work on it, and the encoded frames.
#pragma once

#include <webp/mux_types.h>

#include <cstdint>

#include "kit/reading.h"

// What a set's images need of the animation: how many, and the canvas.
struct set_extent {
    unsigned images;
    unsigned width;
    unsigned height;
    uint64_t largest_image;  // pixels
};

// The first pass over a set: the headers only, for the canvas.
kit_fault measure_set(const kit_container& c, int32_t index, const texture_set& set, set_extent& extent);

// Bytes a set holds at most while it is encoded, beside the frames it has
// encoded: its largest image as ARGB words and the lossless encoder's
// work on it, four times that in all.
uint64_t set_working_bytes(const set_extent& extent);

enum class set_outcome {
    made,     // `data` holds the animation
    fault,    // the converter's fault: no set after this one is read
    failed,   // the encoder failed: `failure` says why
};

struct set_animation {
    set_outcome outcome;
    kit_fault fault;
    WebPData data;  // WebPDataClear releases it
    const char* failure;
};

// The second pass: every image, rendered and encoded in frame order, the
// last in force until the frame after the set's last. The canvas is the
// extent's, which must be within WebP's sides.
set_animation encode_set(const kit_container& c, int32_t index, const texture_set& set, const set_extent& extent,
                         unsigned fps);
