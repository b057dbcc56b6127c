// Putting edited images back: the images the converter wrote for a
// container, perhaps edited since, turned back into texels, and a new
// container written with only the changed texture records replaced.
//
// An image whose pixels are what its frame shows today plays no part.
// Every other byte of the input is copied as it is; a new record that fits
// in the old one's place goes there, one that does not goes into a chunk of
// its own at the end (a tag the reader skips) and the texture's directory
// entry points to it. The output is complete or absent: it is written to a
// temporary file beside it and renamed into place at the end.
#pragma once

#include <cstdio>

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
};

// 0 when the output was written (or, dry, would be), 1 after a message on
// `err`.
int run_pack(const pack_request& request);
