// The few calls the viewer's script makes besides the public ones: the
// library's structures flattened into arrays of 32-bit words, so the script
// never depends on how this target lays a struct out.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // extern "C"
