// A change's PNG encoded into memory the caller will own, with libpng's
// lines in the handle's message before the converter's own words.
#pragma once

#include <cstddef>

#include "api/handle.h"

enum class png_form { rgba, indexed };

// On success `*png` is malloc'd (freed with mirabon_free) and `*png_size`
// its length; on failure both are left as they were. The handle's progress
// callback is asked once per band.
mirabon_status encode_in_memory(mirabon_container& c, const image_request& request, png_form form,
                                unsigned char** png, size_t* png_size);
