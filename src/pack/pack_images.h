// The images of one pack: every image a frame of the input writes, where
// it is looked for and whether it is there, and the files named for the
// input that no frame writes; and the one way a pack reads a file whole
// (the input, an image, a palette file).
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/fault.h"
#include "common/records.h"

struct pack_image {
    frame_change change;
    size_t change_index;  // among its set's changes, as the library counts them
    char* path;           // where it is looked for
    bool present;         // the file exists
    bool changed;
    bool failed;
    char* message;  // when failed: what went wrong, after "FILE: " (malloc'd; null without memory)
};

struct pack_images {
    pack_image* images;  // in frame order
    size_t count;
    size_t room;
};

// Every change of every set that shows an image, each image's request read
// and checked as the converter does before it writes it; `stem` names them.
// The input's directory is read into it.
fault find_pack_images(container_input& input, const char* stem, pack_images& images);
void release_pack_images(pack_images& images);

// Files named for `input_path` in the images folder (beside the input when
// null) that no frame writes; each said on `err`. False when there is one.
bool check_strays(const char* input_path, const char* images_dir, const pack_images& images, FILE* err);

// The message of a failed image, malloc'd, whole however long.
void fail_image(pack_image& image, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The whole of `path`, a regular file, in malloc'd `data`; false with
// `data` null when it cannot be opened or read whole, said on `err` unless
// `quiet`.
bool read_whole(const char* path, FILE* err, unsigned char*& data, size_t& size, bool quiet);
