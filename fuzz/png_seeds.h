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

// Width * height * 4 bytes of RGBA as an 8-bit RGBA PNG.
bool encode_rgba8(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out);

}  // namespace seeds
