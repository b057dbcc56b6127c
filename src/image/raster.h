// The whole image as RGBA rows in the caller's memory, for callers that
// hold images whole (the library's render); the converter itself never does.
#pragma once

#include <cstddef>

#include "common/records.h"
#include "common/work_progress.h"
#include "image/untile.h"

// Untiles the request's texels band by band, the same way the encoder
// does, into width * height * 4 bytes at `rgba`, in the colours of its
// format and palette. False when the memory for one band cannot be had,
// or when the progress, asked once per band (in rows), says stop.
bool render_rgba(const image_request& request, texel_source texels, unsigned char* rgba,
                 const work_progress* progress = nullptr);
