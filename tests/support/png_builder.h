// PNG files put together chunk by chunk, for the edit tests: indexed ones
// as an editor might save them, and ones broken in exactly one way; and
// any PNG read back as RGBA to compare what two of them show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_builder {

using bytes = std::vector<uint8_t>;

struct colour {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct indexed_png {
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned depth = 8;            // 1, 2, 4 or 8
    std::vector<colour> palette;   // PLTE, and tRNS up to the last alpha below 255
    bytes indices;                 // width * height
    std::vector<std::string> ancillary;  // tags of chunks to add before IDAT ("zzZz", "eXIf" ...)
    bool interlaced_flag = false;  // the flag alone, rows as they are
};

// Whole and valid, but for what the fields ask.
bytes encode(const indexed_png& png);

// A chunk's bytes: length, tag, body, CRC.
bytes chunk(const std::string& tag, const bytes& body);

// Where the chunk with `tag` begins, or npos.
size_t find_chunk(const bytes& png, const std::string& tag);

// Any PNG as libpng's simplified reader gives it, in 8-bit RGBA; empty when
// it reads none.
bytes decode_rgba(const bytes& data);

}  // namespace png_builder
