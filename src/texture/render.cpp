/*
 * Turns a frame change into an image request by way of the directory's offset table. The start
 * step fills the name, header fields and source, and the finish step uses that source to load
 * texels and palette. The caller releases the request even after a fault, since a failed step
 * frees nothing.
 */
#include "texture/render.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_reads.h"
#include "common/memory.h"
#include "common/output_names.h"
#include "texture/texture_record.h"

// The table follows the two counts: slot s sits at body offset 4 + 4s.
bool read_directory_slot(FILE* stream, const texture_directory& directory, int slot, uint32_t& value)
{
    unsigned char entry[4];
    // Widening the slot first keeps the product from overflowing int.
    if (slot < 0 || !read_at(stream, directory.body + 4 + 4 * int64_t(slot), entry, sizeof entry))
        return false;
    value = read_u32_be(entry);
    return true;
}

bool read_texture_offset(const container_input& input, int texture, uint32_t& offset)
{
    // With 3 palettes, texture 0 is slot 3, at body offset 16. Texture -1 would land on the last
    // palette's slot, so walk_set skips it beforehand.
    return read_directory_slot(input.stream, input.directory, texture + input.directory.palette_count, offset);
}

fault start_image_request(const container_input& input, const frame_change& change, image_request& request,
                          texture_source& source)
{
    request = image_request{};
    request.output_name = make_output_name(input.path, change.set_index, change.frame);
    // Without a palette, no_palette stays in place; read_palette later refuses it, but only
    // indexed formats ask.
    source = texture_source{no_palette, 0, 0};
    uint32_t texture_offset = 0;
    if (request.output_name == nullptr ||
        (change.palette != -1 &&
         !read_directory_slot(input.stream, input.directory, change.palette, source.palette_offset)) ||
        !read_texture_offset(input, change.texture, texture_offset))
        return make_fault(fault_kind::render, change.set_index, change.frame);
    return read_texture_header(input, texture_offset, request, source);
}

fault finish_image_request(const container_input& input, const texture_source& source, image_request& request)
{
    return read_texture_body(input, source, request);
}

fault read_image_request(const container_input& input, const frame_change& change, image_request& request)
{
    texture_source source{};
    if (const fault f = start_image_request(input, change, request, source))
        return f;
    return finish_image_request(input, source, request);
}

void release_image_request(image_request& request)
{
    std::free(request.output_name);
    std::free(request.stored);
    // Nulling both pointers makes a second release harmless.
    request.output_name = nullptr;
    request.stored = nullptr;
}
