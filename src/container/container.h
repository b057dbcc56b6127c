// Reading the container: chunk scan, texture directory, set table and set records.
//
// Every integer here is big-endian; every stored offset is an absolute file
// position. Every failure is a container fault ("failed.").
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/fault.h"
#include "common/records.h"

// File positions of the two chunk bodies the program needs; -1 when absent.
struct chunk_index {
    int64_t gtex_body;
    int64_t gtpa_body;
};

// One texture set: its two keyframe lists in stored order.
struct texture_set {
    keyframe* palette_keys;
    uint32_t palette_key_count;  // KP
    keyframe* texture_keys;
    uint32_t texture_key_count;  // KT
    uint16_t last_frame;         // largest frame number in either list, 0 if both are empty
};

// The version comes from the name alone: the text from the last '.' of the
// whole path must be exactly ".gfo2" or ".gfo3". False when it is neither,
// and version 3 is assumed; the converter then prints version_guess_line.
bool version_from_name(const char* path, int& version);
constexpr char version_guess_line[] = "Couldn't guess GFOF type from extension, assuming 3\n";

fault scan_chunks(FILE* stream, chunk_index& index);
fault read_texture_directory(FILE* stream, int64_t gtex_body, texture_directory& directory);
fault read_set_count(FILE* stream, int64_t gtpa_body, uint32_t& count);
fault read_set_offset(FILE* stream, int64_t gtpa_body, uint32_t set_index, uint32_t& offset);
// On a fault the set holds nothing to release.
// A set record's header before its keyframes: 16 bytes in version 2, 20 in 3.
inline uint64_t set_record_header_length(int format_version)
{
    return format_version == 2 ? 16 : 20;
}
fault read_texture_set(FILE* stream, uint32_t offset, int format_version, const texture_directory& directory,
                       texture_set& set);
void release_texture_set(texture_set& set);

// What every reader does first: the chunk scan, both bodies found (else
// no_chunks), and the directory.
fault read_container_head(FILE* stream, chunk_index& chunks, texture_directory& directory);
// Set `set_index`'s record, through its entry in the set table.
fault read_set_record(const container_input& input, int64_t gtpa_body, uint32_t set_index, texture_set& set);
