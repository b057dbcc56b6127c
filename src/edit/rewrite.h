// The new container: every byte of the input as it is, but the changed
// records. A new record that fits in its old place, where no other
// structure reads those bytes, goes there; any other goes into a chunk of
// its own at the end (a tag the reader skips) and its directory slot
// points to it. A slot that another structure reads is not patched: the
// directory is written again whole, in a GTEX chunk after the others (the
// reader takes the last one), and the old one stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "edit/claims.h"

// A texture's new stored texels, or a palette's new entries.
struct record_change {
    int index;                    // texture or palette number
    const unsigned char* stored;  // texture: run-length coded texels; palette: 2 bytes per entry
    size_t stored_size;
    uint32_t expanded_size;  // texture only
    // Decided by plan_rewrite:
    uint32_t record_at;  // where its record is now
    uint64_t old_length;
    uint64_t new_length;
    bool appended;
};

struct rewrite_plan {
    record_change* textures;
    size_t texture_count;
    record_change* palettes;
    size_t palette_count;
    uint64_t appended_bytes;  // of the records chunk's body
    bool new_directory;       // a slot to patch is read by another structure
    uint64_t output_size;
};

enum class plan_status { planned, unreadable, no_room, no_memory };

// Where each change goes. unreadable: a record the edit read lies out of
// the file after all; no_room: records must be appended but no chunk can
// follow the last one, or the output would pass 4 GiB.
plan_status plan_rewrite(const claims_input& input, rewrite_plan& plan);

// The output as planned, into `out` (plan.output_size bytes).
void write_rewrite(const claims_input& input, const rewrite_plan& plan, unsigned char* out);
