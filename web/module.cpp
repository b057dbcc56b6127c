// The few calls the viewer's script makes besides the public ones: the
// library's structures flattened into arrays of 32-bit words, so the script
// never depends on how this target lays a struct out.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>

#include "mirabon.h"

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

}  // extern "C"
