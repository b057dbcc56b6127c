// Edits of one container: new texel values or images for its textures and
// new colours for its palettes, gathered call by call, then one new
// container made of them with every other byte of the input kept. This is
// the whole of what pack does to a container; the library's edit calls and
// the kit's pack are its callers.
//
// Images are matched against the palette in force for their change as the
// edit holds it when they are put (palettes set before count). An image
// that shows what its frame shows now asks for nothing, but like every
// frame no image changed it is kept as it was where a texel allows; the
// write notes the frames that change all the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/records.h"
#include "common/work_progress.h"
#include "edit/rewrite.h"
#include "edit/texture_edit.h"

struct palette_edit {
    bool changed;
    unsigned entries;            // 16 or 256
    unsigned char stored[512];   // 2 bytes per entry, as stored
    unsigned changed_entries;
};

struct container_edit {
    unsigned char* data;  // the whole input, owned
    size_t size;
    container_input input;  // over `data`
    int64_t gtpa_body;
    int32_t set_count;
    texture_edit* textures;  // by texture index
    palette_edit* palettes;  // by palette index
    // Of the last build, for its summary.
    record_change* changes;  // the textures' first, their stored texels malloc'd
    size_t change_count;
    size_t texture_changes;
    bool built;
    // The most threads a batch of puts was given: the write codes the
    // textures on as many.
    unsigned jobs;
    // Every change that shows a texture, by texture, read before the first
    // put (none when memory ran out).
    frame_change* frames;
    size_t frame_count;
    bool frames_read;
};

enum class edit_status { ok, argument, container, edit, no_memory, cancelled };

// The outcome of a call: its status and its words (one line, no newline,
// malloc'd whole; null when memory ran out); for `container`, the reader's
// fault, in the converter's words instead. Its taker releases it.
struct edit_result {
    edit_status status;
    fault container_fault;
    char* message;
};
void release_result(edit_result& result);

// The edit of `size` bytes of a container of `version`; the bytes are
// copied. False when memory runs out or the container cannot be read.
bool begin_edit(const void* data, size_t size, int version, container_edit& edit, edit_result& result);
void release_edit(container_edit& edit);

enum class put_kind { indices, rgba, png };

struct put_request {
    int set;
    size_t change;
    put_kind kind;
    const unsigned char* data;
    size_t size;
    bool nearest;
    const char* name;  // of the image, in later messages; may be null
    // An indexed PNG over the palette in force keeps the old texel where
    // its index shows the same colour there.
    bool keep_indices = false;
};

struct put_answer {
    bool changed;       // the texture's texels are other now
    uint64_t misses;    // pixels no entry shows (colour refusals)
    bool nearest_fits;  // with `nearest` no pixel but those missed would change
};

edit_result put_texture(container_edit& edit, const put_request& request, put_answer& answer);

struct put_item {
    put_request request;
    put_answer answer;
    edit_result result;  // the item's taker releases it
};

// The items put as put_texture puts them one by one in order; those of
// different textures on up to `jobs` threads at once (0: one). False when
// memory ran out before every item was put (their results then say so or
// are empty).
bool put_textures(container_edit& edit, put_item* items, size_t count, unsigned jobs);

// New colours for palette `palette`: 16 or 256 entries as RGBA (with
// `nearest`, colours no word holds take the nearest), or as stored words.
edit_result set_palette_rgba(container_edit& edit, int palette, const unsigned char* rgba, size_t entries,
                             bool nearest);
edit_result set_palette_words(container_edit& edit, int palette, const uint16_t* words, size_t entries);

// The new container, malloc'd into `out`. Progress counts textures coded.
edit_result build_edit(container_edit& edit, const work_progress* progress, unsigned char*& out, uint64_t& size);
