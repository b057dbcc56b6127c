// The names of every file the programs write: the converter's images, and
// the kit's images and animations, from the input's path or a folder.
#pragma once

#include <cstddef>
#include <cstdint>

// The stem of every output name: the input path, or with a folder the
// folder and the input's file name. The caller frees it; null when it cannot
// be allocated.
char* output_stem(const char* input_path, const char* folder);

// "<stem>_<set>_<frame>.png", set of two digits at least and frame of three,
// for a set and frame; the caller frees it. Null when it cannot be allocated.
char* make_output_name(const char* stem, int set_index, int frame);

// The same name into `name`, cut to `size` as snprintf cuts; the length of
// the whole name. The one place the image name's form is written.
size_t format_output_name(char* name, size_t size, const char* stem, int set_index, int frame);

// "<stem>_<set>.webp", set of two digits at least: the animation of a set.
// The caller frees it; null when it cannot be allocated.
char* make_animation_name(const char* stem, int32_t set_index);
