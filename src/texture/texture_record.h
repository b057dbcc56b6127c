// Texture and palette records and the GFCP wrapper around the texels.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"

// Stands for "no palette"; a stored 0xFFFFFFFF is the same value.
constexpr uint32_t no_palette = 0xFFFFFFFFu;

// Reads, checks and expands the texture at texture_offset, reads its palette
// for indexed textures and writes the PNG. Fails with "failed processing texture\n".
void convert_texture(const char* output_name, FILE* stream, uint32_t palette_offset,
                     uint32_t texture_offset, int format_version);

// Bytes of expanded texels that the tile layout reads for this size and format.
uint64_t texel_bytes_needed(unsigned width, unsigned height, unsigned bits_per_texel);
