// `mirabon-kit animate`: one animated, lossless WebP per set, showing the
// converter's images for as long as each is in force.
#pragma once

#include <cstdio>

#include "common/records.h"

struct animate_options {
    const char* folder = nullptr;  // null: beside the input
    unsigned fps = 60;             // frames per second of the set's frame walk
    unsigned jobs = 0;             // sets made side by side; 0: one per processor
    set_choice sets{};             // every set when empty
    // Memory the sets under way may reserve together; a set that needs
    // more runs alone. A set keeps its reservation until it is written, its
    // encoded frames in place of its work: the peak is about the larger of
    // this and one set's reservation.
    uint64_t memory_limit = uint64_t(1) << 30;
};

// The largest frame rate: at 1000 a frame lasts one millisecond, the
// finest duration WebP holds.
constexpr unsigned max_fps = 1000;
// WebP's largest width and height.
constexpr unsigned max_webp_side = 16383;

// Writes NAME_SS.webp for every chosen set of `input` that shows an image,
// until the converter's first fault. 0 when every set was written. Each file
// appears under its name only when whole; an interrupted run (interruption())
// begins no set and no image more, and says so.
int animate_input(const char* input, const animate_options& options, FILE* out, FILE* err);

// When frame `frame` begins, in milliseconds: frame * 1000 / fps, rounded
// to the nearest.
unsigned long long frame_time(unsigned frame, unsigned fps);
