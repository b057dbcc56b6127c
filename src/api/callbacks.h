// The adapters between a conversion's stages and the caller's callbacks:
// the caller's image functions as the run's image files, the caller's text
// function as a stream's writer, and the error stream that keeps a copy of
// its lines for the conversion's message.
#pragma once

#include <cstddef>

#include "api/message.h"
#include "common/records.h"
#include "mirabon.h"

// Images through options.image_open, image_write and image_close; each
// open image carries the options with it. The options must outlive the run.
image_files caller_image_files(const mirabon_convert_options& options);

// A text_function (api/streams.h) over options.text; `context` is the options.
void text_to_caller(void* context, int which, const char* bytes, size_t size);

// The conversion's error stream: each piece to the caller (options.text,
// else options.err, else nowhere) and kept, for the message.
struct error_tee {
    const mirabon_convert_options* options;
    growing_text kept;
};
void tee_error(void* context, int which, const char* bytes, size_t size);
