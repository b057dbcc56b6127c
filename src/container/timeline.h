// The frame walk of one texture set: which frames change the palette or the
// texture in force, in frame order.
#pragma once

#include <cstdint>

#include "container/container.h"

// Where the walk of one set stands.
struct timeline_cursor {
    uint32_t frame;  // the next frame to look at
    uint32_t palette_cursor;
    uint32_t texture_cursor;
    int palette;
    int texture;
};

inline timeline_cursor start_timeline()
{
    return timeline_cursor{0, 0, 0, -1, -1};
}

// The next change of `set` after the cursor, into `change`; false once the
// walk has passed the set's last frame.
bool next_change(const texture_set& set, int set_index, timeline_cursor& cursor, frame_change& change);

// The same, passing over the changes before any texture is in force: the
// next change that shows an image.
bool next_image_change(const texture_set& set, int set_index, timeline_cursor& cursor, frame_change& change);
