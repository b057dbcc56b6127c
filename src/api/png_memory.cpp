/*
 * Turns a request's stored texels into a PNG held in a growing heap block. The encoder writes
 * through a png_target whose callbacks share one png_memory, so its bytes pile up in that buffer
 * while message lines go to the handle. Once it returns, that shared state and the progress answer
 * decide whether the block is handed to the caller or freed with an error status.
 */
#include "api/png_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/png_encoder.h"
#include "image/png_indexed.h"
#include "texture/rle.h"

namespace {

struct png_memory {
    mirabon_container* c;
    unsigned char* data;
    size_t size;
    size_t capacity;
    bool out_of_memory;
};

write_result memory_write(void* context, const unsigned char* data, size_t size)
{
    auto& out = *static_cast<png_memory*>(context);
    // The used size never exceeds the capacity, so this subtraction cannot wrap. With 8000 of 8192
    // bytes used, a write of 1000 finds 192 free and doubles the capacity to 16384.
    if (size > out.capacity - out.size) {
        size_t capacity = out.capacity != 0 ? out.capacity : 8192;
        while (capacity - out.size < size) {
            if (capacity > SIZE_MAX / 2) {
                out.out_of_memory = true;
                return write_result::no_memory;
            }
            capacity *= 2;
        }
        auto* grown = static_cast<unsigned char*>(std::realloc(out.data, capacity));
        // A failed realloc leaves the old block valid, and out.data still points to it for the
        // free that ends encode_in_memory.
        if (grown == nullptr) {
            out.out_of_memory = true;
            return write_result::no_memory;
        }
        out.data = grown;
        out.capacity = capacity;
    }
    std::memcpy(out.data + out.size, data, size);
    out.size += size;
    return write_result::written;
}

void memory_flush(void*)
{
}

void memory_message(void* context, const char* line, size_t size)
{
    text_printf(static_cast<png_memory*>(context)->c->message, "%.*s", int(size), line);
}

}  // namespace

mirabon_status encode_in_memory(mirabon_container& c, const image_request& request, png_form form,
                                unsigned char** png, size_t* png_size)
{
    call_progress asked = progress_of(c);
    work_progress storage{};
    const work_progress* progress = as_work_progress(asked, storage);
    png_memory out{&c, nullptr, 0, 0, false};
    const png_target target{&out, memory_write, memory_flush, memory_message};
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    bool encoded = false;
    if (form == png_form::indexed) {
        const image_outcome outcome = encode_indexed_png(request, rle_texel_source(stored), target, progress);
        if (outcome == image_outcome::no_memory)
            out.out_of_memory = true;
        encoded = outcome == image_outcome::done;
    } else {
        band_buffers bands{};
        // What the converter says when it cannot encode: the bands are its
        // memory, the PNG bytes ours.
        if (!allocate_bands(request, bands))
            return fail(c, make_fault(fault_kind::image));
        encoded = encode_png(request, bands, rle_texel_source(stored), target, progress);
        release_bands(bands);
    }
    mirabon_status s = MIRABON_OK;
    // A stop is tested before a lack of memory, so a call that met both reports the cancellation.
    if (encoded) {
        *png = out.data;
        *png_size = out.size;
        // The caller owns the block now; the null turns the free below into a no-op.
        out.data = nullptr;
    } else if (asked.stopped) {
        s = cancelled(c);
    } else if (out.out_of_memory) {
        s = no_memory(c);
    } else {
        s = fail(c, make_fault(fault_kind::image));
    }
    std::free(out.data);
    return s;
}
