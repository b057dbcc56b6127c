// Reading a PNG back as 8-bit RGBA, exactly: whatever colour type and bit
// depth an editor saved, each sample must stand for one 8-bit value.
#pragma once

#include <cstdint>
#include <cstdio>

enum class png_read_status {
    read,
    cannot_open,
    damaged,  // not a PNG, or libpng refused it (message says why)
    inexact,  // 16-bit samples that are no 8-bit value (v * 257)
    too_large,
    no_memory,
};

struct decoded_rgba {
    uint32_t width;
    uint32_t height;
    unsigned char* pixels;  // width * height * 4 bytes, malloc'd; the caller frees it
    char message[128];      // libpng's words when damaged
};

// Grey, palette and RGB become RGBA (alpha 255 where there is none, or from
// the transparency chunk); 1, 2 and 4-bit samples are scaled to 8 bits;
// 16-bit samples must be v * 257 and become v. Interlaced images are read
// whole. Images over `most_pixels` are refused before anything is allocated.
png_read_status read_png_rgba(FILE* file, uint64_t most_pixels, decoded_rgba& image);
