// The page's flood fill (web/fill.h) against a plain search of the same
// rule: the texels joined to the start by their sides that hold its value,
// a row's first texel never joined to the row above's last. The texels,
// the mask, the box and the count must all agree.
//
// Input: width and height (1 to 64 each), the start's x and y, the value
// filled with, how many values the texels take (1 to 4, so regions form),
// then the texels.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fill.h"
#include "fuzz_bytes.h"

namespace {

const char target[] = "web_fill_fuzzer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes in{data, size, 0};
    const uint32_t width = 1 + take_u8(in) % 64, height = 1 + take_u8(in) % 64;
    const uint32_t x = take_u8(in) % (width + 2), y = take_u8(in) % (height + 2);
    const unsigned values = 1 + take_u8(in) % 4, to = take_u8(in) % (values + 1);
    const size_t count = size_t(width) * height;
    std::vector<unsigned char> texels(count), expected;
    for (size_t i = 0; i < count; ++i)
        texels[i] = static_cast<unsigned char>(take_u8(in) % values);
    expected = texels;

    // The plain search.
    std::vector<unsigned char> want_mask((count + 7) / 8, 0);
    size_t want_changed = 0;
    uint32_t want_box[4] = {x, y, x, y};
    if (x < width && y < height && expected[size_t(y) * width + x] != to) {
        const unsigned from = expected[size_t(y) * width + x];
        std::vector<size_t> todo = {size_t(y) * width + x};
        expected[todo[0]] = static_cast<unsigned char>(to);
        while (!todo.empty()) {
            const size_t i = todo.back();
            todo.pop_back();
            ++want_changed;
            want_mask[i / 8] = static_cast<unsigned char>(want_mask[i / 8] | (1u << (i % 8)));
            const uint32_t cx = uint32_t(i % width), cy = uint32_t(i / width);
            want_box[0] = cx < want_box[0] ? cx : want_box[0];
            want_box[1] = cy < want_box[1] ? cy : want_box[1];
            want_box[2] = cx > want_box[2] ? cx : want_box[2];
            want_box[3] = cy > want_box[3] ? cy : want_box[3];
            const size_t next[4] = {cx > 0 ? i - 1 : SIZE_MAX, cx + 1 < width ? i + 1 : SIZE_MAX, cy > 0 ? i - width : SIZE_MAX,
                                    cy + 1 < height ? i + width : SIZE_MAX};
            for (const size_t j : next)
                if (j != SIZE_MAX && expected[j] == from) {
                    expected[j] = static_cast<unsigned char>(to);
                    todo.push_back(j);
                }
        }
    }

    std::vector<unsigned char> mask((count + 7) / 8, 0);
    uint32_t box[4] = {0, 0, 0, 0};
    const size_t changed = fill_region(texels.data(), width, height, x, y, to, mask.data(), box);
    if (changed == SIZE_MAX)
        return 0;  // out of memory: not a finding
    if (changed != want_changed)
        fuzz_finding(target, "another count of texels changed");
    if (texels != expected)
        fuzz_finding(target, "other texels changed");
    if (mask != want_mask)
        fuzz_finding(target, "another mask");
    if (changed != 0 && std::memcmp(box, want_box, sizeof box) != 0)
        fuzz_finding(target, "another box");
    return 0;
}
