// extract --palettes: each palette an input's images show, as files beside
// its images, INPUT_palette_PPP.gpl (GIMP's) and INPUT_palette_PPP.txt
// (AARRGGBB, alpha exact): as many entries as the deepest texture shown
// with it takes (16 or 256), decoded as the converter decodes them.
#pragma once

#include <cstdint>

#include "common/output_file.h"
#include "common/records.h"

struct palette_export {
    uint64_t written;  // files
    uint64_t skipped;  // kept as they were (no_clobber)
};

// Who hears of each file written or kept: a tree's manifest.
struct file_note {
    void* context = nullptr;
    void (*noted)(void* context, int input, const char* name, const unsigned char* sha256) = nullptr;
    int input = 0;
};

// Reads `input` again for the palettes the chosen sets' images show and
// writes their files under `stem` (each whole or not at all). False when
// one cannot be had or written; `*message` (malloc'd, or null without
// memory) then says which and why, in lines ending in a newline.
bool export_palettes(const char* input, const char* stem, const set_choice& sets, output_mode mode,
                     palette_export& counts, char** message, const file_note& note = {});
