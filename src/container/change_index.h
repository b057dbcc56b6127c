// Every change of one set in frame order, found by one walk of its frames,
// so that change k is at hand without walking the k before it.
#pragma once

#include <cstddef>

#include "common/records.h"
#include "container/container.h"

// Holds exactly the changes the walk found: at most one per frame and never
// more than the set's keys, however many keys its record claims.
struct change_index {
    frame_change* changes;  // malloc'd; null when empty
    size_t count;
    int set_index;  // -1: none indexed
};

inline change_index empty_change_index()
{
    return change_index{nullptr, 0, -1};
}

// Indexes `set` in place of what `index` held. False when the memory cannot
// be had; `index` is then empty.
bool build_change_index(const texture_set& set, int set_index, change_index& index);
void release_change_index(change_index& index);
