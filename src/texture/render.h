// Turning one change of the timeline into one texture conversion.
#pragma once

#include <cstdint>
#include <cstdio>

// Builds "<input>_<set>_<frame>.png", looks both record offsets up in the GTEX
// table and converts the texture. palette_index -1 means no palette in force.
// Fails with "failed rendering set %d frame %d\n".
void render_frame(const char* input_path, FILE* stream, int set_index, int frame,
                  int64_t gtex_body, int palette_index, int texture_slot, int format_version);

// The output name for a set and frame; the caller frees it. Null when it
// cannot be allocated.
char* make_output_name(const char* input_path, int set_index, int frame);
