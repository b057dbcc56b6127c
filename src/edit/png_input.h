// A PNG given to an edit, read from memory: an indexed one (colour type 3)
// as its indices and its palette, checked chunk by chunk; any other as 8-bit
// RGBA exactly as image/png_decoder.h reads it. Pure: bytes in, pixels or a
// reason out, which is all a fuzz target needs.
#pragma once

#include <cstddef>
#include <cstdint>

enum class png_input_status {
    read,
    damaged,    // libpng's words, or a chunk that is not what it claims
    inexact,    // 16-bit samples that are no 8-bit value
    other_size,  // not the size asked for; width and height are its own
    no_memory,
};

struct png_input {
    uint32_t width;
    uint32_t height;
    bool indexed;
    // Indexed: width * height indices, each below `entries`; else width *
    // height * 4 bytes of R, G, B, A. Malloc'd; the caller frees it.
    unsigned char* pixels;
    unsigned entries;               // PLTE entries, 1 to 256, when indexed
    unsigned char palette[256][4];  // PLTE with tRNS's alpha (255 beyond it)
    char message[160];              // why, when not read
};

// An image of another size than `width` x `height` is refused before a
// pixel is inflated or its memory allocated. An
// indexed PNG is refused when its PLTE is longer than 256 entries or not a
// multiple of 3 bytes, its tRNS longer than its PLTE, it is interlaced, a
// chunk's CRC is wrong, it ends early, or a pixel's index has no PLTE entry.
png_input_status read_png_input(const void* data, size_t size, uint32_t width, uint32_t height, png_input& image);

void release_png_input(png_input& image);
