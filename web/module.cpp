// The few calls the viewer's script makes besides the public ones: the
// library's structures flattened into arrays of 32-bit words, so the script
// never depends on how this target lays a struct out.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/animate.h"
#include "kit/animation.h"
#include "edit/palette_colours.h"
#include "fill.h"
#include "kit/reading.h"
#include "mirabon.h"
#include "palette_file/palette_file.h"

extern "C" {

// version, palette count, texture count, set count.
EMSCRIPTEN_KEEPALIVE int web_container_info(mirabon_container* container, int32_t* out)
{
    mirabon_container_info info{};
    info.size = sizeof info;
    const mirabon_status status = mirabon_get_info(container, &info);
    if (status == MIRABON_OK) {
        out[0] = info.version;
        out[1] = info.palette_count;
        out[2] = info.texture_count;
        out[3] = info.set_count;
    }
    return status;
}

// width, height, bits per texel, indexed.
EMSCRIPTEN_KEEPALIVE int web_texture_info(mirabon_container* container, int texture, uint32_t* out)
{
    mirabon_texture_info info{};
    info.size = sizeof info;
    const mirabon_status status = mirabon_get_texture_info(container, texture, &info);
    if (status == MIRABON_OK) {
        out[0] = info.width;
        out[1] = info.height;
        out[2] = info.bits_per_texel;
        out[3] = uint32_t(info.indexed);
    }
    return status;
}

// Frame, palette and texture of each change, three words apiece.
EMSCRIPTEN_KEEPALIVE int web_changes(mirabon_container* container, int set, int32_t* out, size_t capacity,
                                     size_t* count)
{
    static_assert(sizeof(mirabon_change) == 3 * sizeof(int32_t));
    return mirabon_get_change_list(container, set, out, sizeof(mirabon_change), capacity, count);
}

// The palette file `extract --palettes` writes for `palette` of the file
// named `input_name`: out[0], out[1] its name and length, out[2], out[3]
// its text and length, both malloc'd for the caller to free. Format 0 is
// GIMP's .gpl, 1 the AARRGGBB list.
EMSCRIPTEN_KEEPALIVE int web_palette_file(int format, const char* input_name, int palette, const unsigned char* rgba,
                                          size_t count, uintptr_t* out)
{
    const palette_format chosen = format == 0 ? palette_format::gimp : palette_format::hex;
    const size_t name_size = palette_file_name(input_name, palette, chosen, nullptr, 0) + 1;
    auto* name = static_cast<char*>(std::malloc(name_size));
    if (name == nullptr)
        return 0;
    palette_file_name(input_name, palette, chosen, name, name_size);
    const char* slash = std::strrchr(input_name, '/');
    char title[128];
    std::snprintf(title, sizeof title, "%.100s palette %d", slash != nullptr ? slash + 1 : input_name, palette);
    char* text = nullptr;
    size_t size = 0;
    if (!write_palette_file(chosen, title, rgba, count, &text, &size)) {
        std::free(name);
        return 0;
    }
    out[0] = reinterpret_cast<uintptr_t>(name);
    out[1] = name_size - 1;
    out[2] = reinterpret_cast<uintptr_t>(text);
    out[3] = size;
    return 1;
}

// Set `set` of the container in `data` as `mirabon-kit animate` writes its
// WebP, by the kit's own code: 0 and out[0], out[1] the file (malloc'd)
// and its size; 1 the set shows a damaged image; 2 its canvas is past
// WebP's sides; 3 the encoder failed; 4 the set shows no image; 5 the
// container cannot be read.
EMSCRIPTEN_KEEPALIVE int web_animate(const unsigned char* data, size_t size, const char* name, int version, int set,
                                     unsigned fps, uintptr_t* out)
{
    FILE* stream = fmemopen(const_cast<unsigned char*>(data), size, "rb");
    if (stream == nullptr)
        return 5;
    kit_container c{};
    if (open_container(name, stream, c)) {
        close_container(c);
        return 5;
    }
    c.input.format_version = version;
    int outcome = 5;
    texture_set chosen{};
    set_extent extent{};
    kit_fault k{};
    k.f = read_set(c, set, chosen);
    if (!k.f)
        k = measure_set(c, set, chosen, extent);
    if (k.f) {
        outcome = 1;
    } else if (extent.width > max_webp_side || extent.height > max_webp_side) {
        outcome = 2;
    } else if (extent.images == 0) {
        outcome = 4;
    } else {
        set_animation a = encode_set(c, set, chosen, extent, fps);
        outcome = a.outcome == set_outcome::made ? 0 : a.outcome == set_outcome::fault ? 1 : 3;
        if (outcome == 0) {
            auto* copy = static_cast<unsigned char*>(std::malloc(a.data.size));
            if (copy == nullptr) {
                outcome = 3;
            } else {
                std::memcpy(copy, a.data.bytes, a.data.size);
                out[0] = reinterpret_cast<uintptr_t>(copy);
                out[1] = a.data.size;
            }
        }
        WebPDataClear(&a.data);
    }
    release_texture_set(chosen);
    close_container(c);
    return outcome;
}

// ---- The page's per-texel work, kept out of its script -----------------------

// The 16-bit word a colour is stored as (as a palette edit takes it), or
// -1 when neither form holds it and `nearest` is off.
EMSCRIPTEN_KEEPALIVE int web_colour_word(const unsigned char* rgba, int nearest)
{
    uint16_t word = 0;
    return colour_word(rgba, nearest != 0, word) ? int(word) : -1;
}

// What `count` words show, four bytes each.
EMSCRIPTEN_KEEPALIVE void web_word_colours(const uint16_t* words, size_t count, unsigned char* rgba)
{
    for (size_t i = 0; i < count; ++i)
        word_colour(words[i], rgba + 4 * i);
}

// Each texel's colour from a table of `entries` colours; a value past the
// table shows transparent black.
EMSCRIPTEN_KEEPALIVE void web_look_up(const unsigned char* indices, size_t count, const unsigned char* table,
                                      size_t entries, unsigned char* rgba)
{
    uint32_t colours[256] = {};
    for (size_t e = 0; e < entries && e < 256; ++e)
        std::memcpy(&colours[e], table + 4 * e, 4);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(rgba + 4 * i, &colours[indices[i]], 4);
}

// Which of the 256 values the texels use: used[v] is 1 or 0.
EMSCRIPTEN_KEEPALIVE void web_used(const unsigned char* indices, size_t count, unsigned char* used)
{
    std::memset(used, 0, 256);
    for (size_t i = 0; i < count; ++i)
        used[indices[i]] = 1;
}

// The flood fill (web/fill.h) for the page: see there.
EMSCRIPTEN_KEEPALIVE size_t web_fill(unsigned char* indices, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                                     unsigned to, unsigned char* mask, uint32_t* box)
{
    return fill_region(indices, width, height, x, y, to, mask, box);
}

// Every texel whose bit `mask` has takes `value`: a fill done again, or
// undone (the filled texels all held one value before).
EMSCRIPTEN_KEEPALIVE void web_set_masked(unsigned char* indices, size_t count, const unsigned char* mask, unsigned value)
{
    for (size_t i = 0; i < count; ++i)
        if (mask[i >> 3] & (1u << (i & 7)))
            indices[i] = static_cast<unsigned char>(value);
}

// A palette file read as the kit reads it: format 0 .gpl, 1 .txt; exactly
// `expected` entries into rgba (4 each). 1 and whether it held alpha in
// out[0], or 0 with the one-line message in `message`.
EMSCRIPTEN_KEEPALIVE int web_read_palette(int format, const unsigned char* data, size_t size, size_t expected,
                                          unsigned char* rgba, int* has_alpha, char* message, size_t message_size)
{
    palette_colours colours{};
    if (!read_palette_file(format == 0 ? palette_format::gimp : palette_format::hex, data, size, expected, colours,
                           message, message_size))
        return 0;
    std::memcpy(rgba, colours.rgba, colours.count * 4);
    *has_alpha = colours.has_alpha ? 1 : 0;
    return 1;
}

}  // extern "C"
