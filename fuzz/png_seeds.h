// PNG seeds for the reader pack uses: every colour type and bit depth,
// interlaced or not, with transparency chunks, with the ancillary chunks
// editors add when they save again, and 16-bit samples that are no 8-bit
// value; written by libpng as an editor would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace seeds {

struct named_bytes {
    std::string name;
    std::vector<uint8_t> data;
};

std::vector<named_bytes> make_png_seeds();

}  // namespace seeds
