// Texture and palette records and the GFCP wrapper around the texels.
#pragma once

#include <cstdint>

#include "common/fault.h"
#include "common/records.h"

// Stands for "no palette"; a stored 0xFFFFFFFF is the same value.
constexpr uint32_t no_palette = 0xFFFFFFFFu;

// What the texture's header says of the rest of its record.
struct texture_source {
    uint32_t palette_offset;  // no_palette: none in force
    int64_t stored_at;        // file position of the stored texels
    uint32_t expanded_size;   // E
};

// Reads and checks the header of the texture at texture_offset: the
// request's size, format and stored size. Nothing is allocated yet, so the
// caller can first make room for the stored texels. A texture fault when
// the record is damaged.
fault read_texture_header(const container_input& input, uint32_t texture_offset, image_request& request,
                          texture_source& source);

// What is wrong with a texture header, for a listing of records that no
// frame shows: the converter itself says only "failed processing texture".
enum class texture_problem_kind {
    none,
    cut_short,      // the file ends inside the header
    format_code,    // found: the code, none of 1, 2 and 4
    gfcp_header,    // not "GFCP", 1, 2
    stored_size,    // found: S, expected: L - 20
    expanded_size,  // found: E, expected: what the tiles need
    past_the_end,   // found: S, more than the file holds after the header
};

struct texture_problem {
    texture_problem_kind kind;
    uint64_t found;
    uint64_t expected;
};

// The same, saying what is wrong when it fails.
fault read_texture_header(const container_input& input, uint32_t texture_offset, image_request& request,
                          texture_source& source, texture_problem& problem);

// The problem in words ("format code 9 is none of 1, 2 and 4"), as snprintf
// writes them.
size_t describe_texture_problem(const texture_problem& problem, char* text, size_t size);

// Reads the stored texels, checks that they expand as announced and reads
// the palette for indexed textures. A texture fault, or the expansion's own.
// The stored texels are the request's on either outcome.
fault read_texture_body(const container_input& input, const texture_source& source, image_request& request);

// Reads the 2 << bpp bytes of 16-bit colours of the palette at
// palette_offset, checked as for a frame (a texture fault otherwise).
fault read_palette_entries(const container_input& input, uint32_t palette_offset, unsigned bits_per_texel,
                           unsigned char* entries);

// Bytes of expanded texels that the tile layout reads for this size and format.
uint64_t texel_bytes_needed(unsigned width, unsigned height, unsigned bits_per_texel);
