// What the pack tests share: a pack run in this process with its two
// streams caught, the converter's images of a container read through the
// library, and a check that a pack gave exactly the edited images and
// changed no byte but its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pack/pack.h"

namespace pack_support {

using bytes = std::vector<uint8_t>;

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// `request` as given, its streams replaced by files read back after.
outcome run(pack_request request);

// The request pack's command line makes of two paths and no option.
pack_request request_for(const std::string& input, const std::string& output);

// Set and frame of one image.
using image_key = std::pair<int, int>;

struct image {
    uint32_t width = 0;
    uint32_t height = 0;
    bytes rgba;
};

struct rendering {
    bool ok = false;
    std::string message;  // the library's, when not ok
    std::map<image_key, image> images;
    std::map<image_key, int> texture_of;
};

// Every image the converter writes for the container, as pixels.
rendering render(const bytes& container, int version);

// The file name the converter gives an image of `stem`.
std::string image_name(const std::string& stem, const image_key& key);

// What a pack did to each changed texture, from its lines: true when its
// record was appended.
std::map<int, bool> placements(const std::string& out);

// Writes `input` as dir/name with every image of it beside it (as the
// converter writes them, but for `edits`, which replace theirs), packs it
// into dir/packed.NAME's extension, and checks: status 0; the output
// converts to the edited images and the others unchanged (same_pixels); and every byte
// of the input is the output's but in the records rewritten in place and
// the directory slots of appended ones. Returns the pack's lines.
std::string check_pack(const std::filesystem::path& dir, const std::string& name, const bytes& input,
                       const std::map<image_key, bytes>& edits);

// RGBA pixels that look the same: fully transparent ones are, whatever
// their colour (a transparent pixel stands for every transparent entry).
bool same_pixels(const bytes& a, const bytes& b);

// The image with every pixel the colour of its first: a flat texture,
// whose record shrinks.
bytes flat(const image& original);

}  // namespace pack_support
