#include "container/timeline.h"

namespace {

// Takes the list's next entry if it is due at this frame. An entry already
// behind the counter is never due, so it blocks the rest of its list.
void take_due_key(const keyframe* keys, uint32_t count, uint32_t& cursor, uint32_t frame, int& value)
{
    if (cursor < count && keys[cursor].frame == frame) {
        value = keys[cursor].value;
        ++cursor;
    }
}

// The first frame after `frame` at which either list has an entry due, or
// past_end. An entry not ahead of the counter is never due again.
uint32_t next_due_frame(const texture_set& set, const timeline_cursor& at, uint32_t past_end)
{
    uint32_t next = past_end;
    if (at.palette_cursor < set.palette_key_count && set.palette_keys[at.palette_cursor].frame > at.frame)
        next = set.palette_keys[at.palette_cursor].frame;
    if (at.texture_cursor < set.texture_key_count && set.texture_keys[at.texture_cursor].frame > at.frame &&
        set.texture_keys[at.texture_cursor].frame < next)
        next = set.texture_keys[at.texture_cursor].frame;
    return next;
}

}  // namespace

bool next_change(const texture_set& set, int set_index, timeline_cursor& at, frame_change& change)
{
    // 32-bit counter: last_frame may be 65535, the largest u16. Frames at
    // which no entry is due change nothing, so the walk goes from one due
    // frame to the next: a set costs its keys, not its frames.
    const uint32_t past_end = uint32_t(set.last_frame) + 1;
    while (at.frame < past_end) {
        int palette = at.palette;
        int texture = at.texture;
        take_due_key(set.palette_keys, set.palette_key_count, at.palette_cursor, at.frame, palette);
        take_due_key(set.texture_keys, set.texture_key_count, at.texture_cursor, at.frame, texture);
        const bool changed = palette != at.palette || texture != at.texture;
        change = frame_change{set_index, int(at.frame), palette, texture};
        at.palette = palette;
        at.texture = texture;
        at.frame = next_due_frame(set, at, past_end);
        if (changed)
            return true;
    }
    return false;
}

bool next_image_change(const texture_set& set, int set_index, timeline_cursor& cursor, frame_change& change)
{
    while (next_change(set, set_index, cursor, change))
        if (change.texture != -1)
            return true;
    return false;
}
