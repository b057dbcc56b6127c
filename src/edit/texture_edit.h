// One texture of an edit: its texels as stored, the values an edit gives
// its pixels, and what the images put since agree on. Images are matched
// to texel values by colour; where several entries show one colour, the
// other images of the texture decide, then the current value, then the
// lowest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "edit/match.h"
#include "image/untile.h"

struct frame_key {
    int set;
    int frame;
};

struct texture_edit {
    bool loaded;
    uint32_t width;
    uint32_t height;
    texel_format format;
    uint32_t expanded_size;
    uint64_t old_stored_size;
    unsigned char* texels;  // expanded_size bytes, as the input stores them
    unsigned char* original;  // width * height: the input's values
    unsigned char* values;    // the input's, or the last indices put
    texel_classes classes;    // of the images put since
    unsigned char* pixel_class;
    texel_classes next_classes;
    unsigned char* next_class;
    unsigned char* wanted;    // the entry each pixel wants among those its class allows
    unsigned char* next_wanted;
    unsigned char* resolved;  // the values the puts so far come to
    unsigned changed_images;  // puts taken that showed other than their frames
    bool changed;             // `resolved` is not `original`
    char* first_name;         // the first image that changed it, for a disagreement
    // The frames the puts taken changed (a set and a frame each), which
    // need not stay as they were.
    frame_key* changed_frames;
    size_t changed_frame_count;
    size_t changed_frame_room;
    // Pixels an indexed image moved to another entry of the same colour
    // that a kept frame shows otherwise: the first such image, the first
    // move, and the first palette under which the two differ.
    uint64_t moved;
    char* moved_name;
    unsigned moved_from;
    unsigned moved_to;
    int moved_palette;      // the image's own
    int moved_differs_in;   // the kept frame's
    char* note;             // of the last write: frames no image changed that change, or null
    bool values_given;      // the last put gave texel values: every frame shows them
};

// The texture from its request (size, format, stored texels) and the
// expanded size its header announces. False when memory runs out.
bool load_texture_edit(const image_request& request, uint32_t expanded_size, texture_edit& t);
void release_texture_edit(texture_edit& t);

// What an image asks of a texture: its pixels and what its frame's texel
// values show. With `exact`, the pixels are texel values already (an
// indexed PNG over the palette in force).
struct image_put {
    const unsigned char* pixels;  // width * height * 4, or width * height when exact
    bool exact;
    const palette_table* colours;
    unsigned entries;  // 16 or 256
    bool nearest;
    const char* name;  // for later messages; may be null
    frame_key frame;   // the image's own
    // The texture's other frames no put changed, asked for only when the
    // image changes the texture; false when memory ran out.
    bool (*kept)(void* context, kept_frames& frames);
    void* kept_context;
};

enum class put_outcome { unchanged, changed, misses, disagrees, no_memory };

struct put_result {
    put_outcome outcome;
    uint64_t misses;
    uint32_t x;  // the first pixel missed or disagreeing
    uint32_t y;
    uint64_t alpha_misses;  // of the misses, those an entry holds in R, G and B
    bool nearest_fits;      // with `nearest`, no pixel but those missed would change, and they are no lost alpha
};

// New values for every pixel: what earlier images asked is replaced.
put_result put_texel_values(texture_edit& t, const unsigned char* values, const char* name);
// Whether a put taken changed the frame.
bool frame_changed(const texture_edit& t, frame_key frame);
put_result put_image(texture_edit& t, const image_put& image);

// The texture's texels as the edit leaves them (`resolved`), run-length
// coded into `stored` (malloc'd); false when memory runs out.
bool code_texture_edit(const texture_edit& t, unsigned char*& stored, size_t& stored_size);
