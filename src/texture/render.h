// Turning one change of the frame walk into one image request.
#pragma once

#include <cstdint>

#include "common/records.h"

// A frame at which the palette or the texture in force changed.
struct frame_change {
    int set_index;
    int frame;
    int palette_index;  // -1: no palette in force
    int texture_slot;   // the texture's entry in the GTEX table: index + P
};

// Builds "<input>_<set>_<frame>.png", looks both record offsets up in the GTEX
// table, reads the texture and commits its image. Fails with
// "failed rendering set %d frame %d\n".
void render_frame(const container_input& input, const frame_change& change);

// The output name for a set and frame; the caller frees it. Null when it
// cannot be allocated.
char* make_output_name(const char* input_path, int set_index, int frame);
