// What a pack says: every image that failed, in frame order, or one line
// per changed record and the summary.
#pragma once

#include <mirabon.h>

#include "pack/pack.h"
#include "pack/pack_images.h"

// False when an image failed.
bool report_images(const pack_request& request, const pack_images& images);

// The frames of the edit's last write that no image changed but that
// change all the same, on `err`: a warning, not a failure.
void report_kept_frames(const pack_request& request, const mirabon_edit* edit, int texture_count);

// The lines of the edit's last write.
void report_changes(const pack_request& request, const mirabon_edit* edit, int texture_count, int palette_count);
