// What the kit reads of a container: the converter's own steps, in its
// order and with its faults, apart from encoding and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/fault.h"
#include "common/records.h"
#include "container/container.h"
#include "container/timeline.h"
#include "texture/texture_record.h"

struct kit_container {
    container_input input;  // path, stream, version, directory
    bool version_assumed;   // the name ends in neither .gfo2 nor .gfo3
    chunk_index chunks;
};

// Opens `path` (or reads `stream` when it is given), chooses the version,
// scans the chunks and reads the directory. close_container is due whatever
// the outcome.
fault open_container(const char* path, FILE* stream, kit_container& c);
void close_container(kit_container& c);

enum class record_state {
    ok,
    none,          // a palette offset of 0xFFFFFFFF
    no_entry,      // its directory slot lies past the end of the file
    unknown_kind,  // a version 3 palette header of another kind than 0 or 1
    cut_short,     // a palette record the file ends inside
    damaged,       // a texture header the converter refuses
};

struct palette_info {
    record_state state;
    uint32_t offset;
    int kind;              // version 3 header byte 0; -1 in version 2
    unsigned entries;      // 16 or 256; 0 when the kind is unknown
    unsigned opaque_555;   // entries with the top bit set
    unsigned alpha_4443;   // entries with it clear
};

struct texture_info {
    record_state state;
    uint32_t offset;
    unsigned width;
    unsigned height;
    texel_format format;
    uint32_t format_code;  // 0 in version 2, which stores none
    uint64_t stored_size;
    uint32_t expanded_size;
    // When damaged: what is wrong with the header, and the fault a frame
    // showing it ends the converter with.
    texture_problem problem;
    fault shown;
};

// What the record holds, whether or not any frame shows it: the converter
// reads it only for a frame that does, so neither is a fault of the input.
palette_info read_palette_info(const kit_container& c, int palette);
texture_info read_texture_info(const kit_container& c, int texture);

// The count as the converter holds it: a stored top bit makes it negative,
// and then no set is read.
fault read_set_total(const kit_container& c, int32_t& count);
// The caller releases the set (release_texture_set).
fault read_set(const kit_container& c, int32_t index, texture_set& set);

// A fault together with libpng's lines before it, for an image libpng refuses.
struct kit_fault {
    fault f;
    char png_lines[192];
};

// Everything the converter does with a change before it encodes: the
// texture's header, its stored texels checked to expand, its palette, and
// libpng's refusal of an image without pixels. The request holds the name
// and the stored texels on either outcome; the caller releases it.
kit_fault check_image(const kit_container& c, const frame_change& change, image_request& request);

// The converter's message for the fault, every line ending in a newline,
// whole however long the path, in memory the caller frees; null when none
// can be had.
char* kit_fault_text(const kit_fault& k, const char* path);

struct image_count {
    uint64_t images;
    uint64_t pixels;  // width x height, all images together
};

// Images the converter would write for `path` of the chosen sets, up to
// the first set it cannot read.
image_count count_images(const char* path, const set_choice& sets);
