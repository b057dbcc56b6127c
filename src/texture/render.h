// Turning one change of the frame walk into one image request, in two steps
// so that whoever drives the walk can make room for the stored texels
// before they are read.
#pragma once

#include <cstdint>

#include "common/fault.h"
#include "common/records.h"
#include "texture/texture_record.h"

// Slot `slot` of the GTEX offset table: palette p is slot p, texture t slot
// P + t. False when the entry lies past the end of the file.
bool read_directory_slot(FILE* stream, const texture_directory& directory, int slot, uint32_t& value);

// Builds "<input>_<set>_<frame>.png", looks both record offsets up in the
// GTEX table and reads the texture's header: the request then holds its
// name, size, format and stored size. A render fault when the name or a
// table entry cannot be had, else the header's.
fault start_image_request(const container_input& input, const frame_change& change, image_request& request,
                          texture_source& source);

// The texture's record offset from its slot in the GTEX table, as
// start_image_request reads it; false when the entry cannot be read.
bool read_texture_offset(const container_input& input, int texture, uint32_t& offset);

// Reads the stored texels and the palette (read_texture_body).
fault finish_image_request(const container_input& input, const texture_source& source, image_request& request);

// Both steps at once, for a reader that need not make room between them.
fault read_image_request(const container_input& input, const frame_change& change, image_request& request);

// Frees the name and the stored texels; the request is then empty.
void release_image_request(image_request& request);
