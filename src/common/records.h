// The records that travel between the stages: from reading and the frame
// walk through decoding to encoding and the ordered commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where the palettes and textures are listed (the GTEX body).
struct texture_directory {
    int64_t body;       // file position of the GTEX body
    int palette_count;  // P
    int texture_count;  // T
};

// From `frame` on, `value` is in force.
struct keyframe {
    uint16_t frame;
    uint16_t value;
};

// A frame at which the palette or the texture in force changed, as the
// frame walk finds it; -1 while none is in force yet.
struct frame_change {
    int set_index;
    int frame;
    int palette;  // palette index
    int texture;  // texture index; -1: nothing to show
};

// How the expanded texels are to be read.
struct texel_format {
    unsigned bits_per_texel;  // 4 or 8
    bool indexed;             // palette indices, or intensity
};

// The open container, lent to every stage that reads it.
struct container_input {
    const char* path;  // also the stem of every output name
    FILE* stream;
    int format_version;  // 2 or 3
    texture_directory directory;
};

// The sets a caller asks for, by index; every set when `count` is 0.
struct set_choice {
    const int32_t* sets;
    size_t count;
};

inline bool set_chosen(const set_choice& choice, int32_t set)
{
    for (size_t i = 0; i < choice.count; ++i)
        if (choice.sets[i] == set)
            return true;
    return choice.count == 0;
}

// How far a walk of `count` sets goes: all of them, or to the last one
// chosen. The sets not chosen are skipped unread, and a stored count may
// be two billion.
inline int32_t sets_to_walk(const set_choice& choice, int32_t count)
{
    if (choice.count == 0)
        return count;
    int32_t end = 0;
    for (size_t i = 0; i < choice.count; ++i)
        if (choice.sets[i] >= end && choice.sets[i] < count)
            end = choice.sets[i] + 1;
    return end;
}

// Where the images go: files by default, memory or nowhere for a caller that
// wants them so. A handle stands for one open output.
struct image_files {
    void* context;
    // Null when the output cannot be created.
    void* (*open)(void* context, const char* name);
    bool (*write)(void* handle, const unsigned char* data, size_t size);
    void (*flush)(void* handle);
    // Releases the handle whatever happens; false when the close failed.
    bool (*close)(void* handle);
};

// One image to write, from the frame that asked for it to its file. Owns its
// name and its stored texels; both are malloc'd and freed once it is written.
struct image_request {
    char* output_name;
    unsigned width;
    unsigned height;
    texel_format format;
    // The run-length coded texels, already checked to expand to at least the
    // bytes the tiles read; they are expanded again band by band.
    unsigned char* stored;
    uint64_t stored_size;
    // 2 << bpp bytes of 16-bit colours for indexed textures; unread otherwise.
    unsigned char palette_entries[512];
};
