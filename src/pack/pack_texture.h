// One texture of a pack: its images read back, compared with what their
// frames show, turned into texels and coded again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "container/timeline.h"

// An image some frame writes, and what became of it.
struct pack_image {
    frame_change change;
    char* path;    // where it is looked for
    bool present;  // the file exists
    bool changed;
    bool failed;
    char* message;  // when failed: what went wrong, after "FILE: " (malloc'd; null without memory)
};

// A texture whose images changed: its new stored texels.
struct pack_texture {
    unsigned changed_images;
    unsigned char* stored;  // malloc'd
    size_t stored_size;
    uint32_t expanded_size;
    bool failed;  // one of its images failed, or memory ran out
};

struct pack_texture_job {
    const container_input* input;  // a stream of its own for this job
    pack_image** images;           // this texture's present images, in frame order
    size_t image_count;
    bool nearest;
};

// Reads every image of the job. Each failure is kept in its image; the
// texture is coded again when any image changed and none failed.
pack_texture pack_one_texture(const pack_texture_job& job);
