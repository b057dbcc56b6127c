// mirabon-kit pack: the images the converter wrote for a container,
// perhaps edited since, and its palettes, perhaps edited too, put back
// through the library's edit calls, and the new container written.
//
// An image whose pixels are what its frame shows today asks for no change,
// and is kept as it is where a texel allows; frames that change all the
// same are said on `err`, the status staying 0. The
// output is complete or absent: it is written to a temporary file beside
// it, made durable and renamed into place at the end, and never over a file
// that appeared meanwhile unless forced.
#pragma once

#include <cstdio>

#include "common/call_stop.h"

struct pack_request {
    const char* input_path;
    const char* output_path;
    const char* images_dir;  // null: the images lie beside the input, named from its whole path
    bool nearest;            // colours that are no entry take the nearest one
    bool force;              // an existing output is replaced
    bool dry_run;            // every check and line of a pack, but no file written
    unsigned jobs;
    FILE* out;  // one line per changed texture, then a summary
    FILE* err;  // "mirabon-kit: FILE: what went wrong"
    const char* palettes_dir = nullptr;  // null: the palettes stay, but for --palettes-from-images
    bool palettes_from_images = false;   // an indexed PNG's PLTE colours are its palette's new ones
    bool keep_indices = false;           // an index moved to another entry of its colour keeps the old one
    // A tree's pack: an image the manifest knows unchanged is neither read
    // nor decoded, and, with `unchanged`, a container in which nothing
    // changed is not written (`*unchanged` is then true, and nothing said).
    bool (*image_unchanged)(void* context, const char* path) = nullptr;
    void* image_context = nullptr;
    bool* unchanged = nullptr;
    // The call's stop besides the signals, asked as the images are read and
    // put and through the edit's write (common/call_stop.h).
    call_stop* stop = nullptr;
};

// 0 when the output was written (or, dry, would be), 1 after a message on
// `err`.
int run_pack(const pack_request& request);
