/*
 * Builds a flat array of one set's changes by walking its timeline twice, once to count and once
 * to fill. Both walks start from a fresh cursor over the same unchanged set, so the second finds
 * as many changes as the first and the array fits exactly.
 */
#include "container/change_index.h"

#include <cstdlib>

#include "common/memory.h"
#include "container/timeline.h"

namespace {

size_t count_changes(const texture_set& set, int set_index)
{
    timeline_cursor at = start_timeline();
    frame_change change{};
    size_t count = 0;
    while (next_change(set, set_index, at, change))
        ++count;
    return count;
}

}  // namespace

bool build_change_index(const texture_set& set, int set_index, change_index& index)
{
    release_change_index(index);
    // Counted first: the walk's own figure, never a stored one.
    const size_t count = count_changes(set, set_index);
    // A set without changes keeps the null array and still succeeds.
    if (count != 0) {
        index.changes = static_cast<frame_change*>(allocate_or_null(uint64_t(count) * sizeof(frame_change)));
        if (index.changes == nullptr)
            return false;
    }
    timeline_cursor at = start_timeline();
    for (size_t i = 0; i < count; ++i)
        next_change(set, set_index, at, index.changes[i]);
    index.count = count;
    index.set_index = set_index;
    return true;
}

void release_change_index(change_index& index)
{
    std::free(index.changes);
    index = empty_change_index();
}
