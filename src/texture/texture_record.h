// Texture and palette records and the GFCP wrapper around the texels.
#pragma once

#include <cstdint>

#include "common/records.h"

// Stands for "no palette"; a stored 0xFFFFFFFF is the same value.
constexpr uint32_t no_palette = 0xFFFFFFFFu;

// Reads and checks the texture at texture_offset, checks that its texels
// expand as announced and reads its palette for indexed textures, filling
// everything of the request but its name. Fails with
// "failed processing texture\n", or the expansion's own messages.
void read_texture(const container_input& input, uint32_t palette_offset, uint32_t texture_offset,
                  image_request& request);

// Bytes of expanded texels that the tile layout reads for this size and format.
uint64_t texel_bytes_needed(unsigned width, unsigned height, unsigned bits_per_texel);
