// What a pack checks before it reads an image: the output is another file
// than the input, of the input's version, not there yet unless forced; the
// images folder is a folder; and some image of the input lies where they
// are looked for.
#pragma once

#include "pack/pack.h"
#include "pack/pack_images.h"

// Each false after its message on the request's `err`.
bool check_paths(const pack_request& request);
bool check_some_present(const pack_request& request, const pack_images& images);
