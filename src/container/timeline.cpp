#include "container/timeline.h"

#include <cstdint>

#include "common/report.h"
#include "texture/render.h"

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
uint32_t next_due_frame(const texture_set& set, uint32_t palette_cursor, uint32_t texture_cursor,
                        uint32_t frame, uint32_t past_end)
{
    uint32_t next = past_end;
    if (palette_cursor < set.palette_key_count && set.palette_keys[palette_cursor].frame > frame)
        next = set.palette_keys[palette_cursor].frame;
    if (texture_cursor < set.texture_key_count && set.texture_keys[texture_cursor].frame > frame &&
        set.texture_keys[texture_cursor].frame < next)
        next = set.texture_keys[texture_cursor].frame;
    return next;
}

}  // namespace

void run_timeline(const container_input& input, int set_index, const texture_set& set)
{
    int current_palette = -1;
    int current_texture = -1;
    uint32_t palette_cursor = 0;
    uint32_t texture_cursor = 0;

    // 32-bit counter: last_frame may be 65535, the largest u16. Frames at
    // which no entry is due change nothing, so the walk goes from one due
    // frame to the next: a set costs its keys, not its frames.
    const uint32_t past_end = uint32_t(set.last_frame) + 1;
    for (uint32_t frame = 0; frame < past_end;
         frame = next_due_frame(set, palette_cursor, texture_cursor, frame, past_end)) {
        int palette = current_palette;
        int texture = current_texture;
        take_due_key(set.palette_keys, set.palette_key_count, palette_cursor, frame, palette);
        take_due_key(set.texture_keys, set.texture_key_count, texture_cursor, frame, texture);

        if (palette != current_palette || texture != current_texture) {
            say("%d: frame %d: palette %d, texture %d\n", set_index, int(frame), palette, texture);
            // A palette without a texture yet has nothing to show.
            if (texture != -1)
                render_frame(input, frame_change{set_index, int(frame), palette,
                                                 texture + input.directory.palette_count});
        }
        current_palette = palette;
        current_texture = texture;
    }
}
