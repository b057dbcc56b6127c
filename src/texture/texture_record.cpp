#include "texture/texture_record.h"

#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/memory.h"
#include "image/untile.h"
#include "texture/rle.h"

namespace {

const fault failed = make_fault(fault_kind::texture);

bool seek_to(FILE* stream, int64_t position)
{
    return position >= 0 && fseeko(stream, off_t(position), SEEK_SET) == 0;
}

bool read_exactly(FILE* stream, unsigned char* buffer, size_t size)
{
    return std::fread(buffer, 1, size, stream) == size;
}

// Bytes between the stream's position and the end of the file, so that a
// large stored size cannot make us allocate more than the file can back.
bool bytes_left(FILE* stream, uint64_t& left)
{
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, here, SEEK_SET) != 0)
        return false;
    left = end > here ? uint64_t(end - here) : 0;
    return true;
}

// Version 3 format codes; version 2 textures are always 8-bit indexed.
//
//   code  bits  colour
//   1     8     indexed, 256 palette entries
//   2     4     indexed, 16 palette entries
//   4     4     intensity, no palette
bool format_from_code(uint32_t code, texel_format& format)
{
    switch (code) {
    case 1: format = {8, true}; return true;
    case 2: format = {4, true}; return true;
    case 4: format = {4, false}; return true;
    default: return false;
    }
}

// GFCP header, the one little-endian structure in the file:
//
//   offset  size  field
//   0       4     tag "GFCP"
//   4       4     1
//   8       4     2
//   12      4     E: expanded size
//   16      4     S: stored size, L - 20
struct gfcp_header {
    uint32_t expanded_size;
    uint32_t stored_size;
};

bool read_gfcp_header(FILE* stream, uint32_t payload_length, gfcp_header& header)
{
    unsigned char bytes[20];
    if (!read_exactly(stream, bytes, sizeof bytes))
        return false;
    header = gfcp_header{read_u32_le(bytes + 12), read_u32_le(bytes + 16)};
    return std::memcmp(bytes, "GFCP", 4) == 0 && read_u32_le(bytes + 4) == 1 && read_u32_le(bytes + 8) == 2 &&
           header.stored_size == uint32_t(payload_length - 20u);
}

// Palette record: in version 3 a 4-byte header whose first byte is the kind
// (0: 256 entries, 8-bit textures only; 1: 16 entries, 4-bit only), then
// 2 << bpp bytes of 16-bit colours. Version 2 has the 512 bytes alone.
bool read_palette(FILE* stream, uint32_t palette_offset, int format_version, unsigned bits_per_texel,
                  unsigned char* entries)
{
    if (palette_offset == no_palette || !seek_to(stream, palette_offset))
        return false;
    if (format_version == 3) {
        unsigned char header[4];
        if (!read_exactly(stream, header, sizeof header))
            return false;
        const unsigned expected_kind = bits_per_texel == 8 ? 0 : 1;
        if (header[0] != expected_kind)
            return false;
    }
    return read_exactly(stream, entries, size_t(2) << bits_per_texel);
}

}  // namespace

fault read_palette_entries(const container_input& input, uint32_t palette_offset, unsigned bits_per_texel,
                           unsigned char* entries)
{
    return read_palette(input.stream, palette_offset, input.format_version, bits_per_texel, entries) ? fault{}
                                                                                                     : failed;
}

uint64_t texel_bytes_needed(unsigned width, unsigned height, unsigned bits_per_texel)
{
    return uint64_t(padded_width(width)) * padded_height(height, bits_per_texel) * bits_per_texel / 8;
}

// Texture record:
//
//   field          size    notes
//   width          2       u16
//   height         2       u16
//   format code    4       u32, version 3 only
//   L              4       u32: GFCP header + stored texels
//   GFCP header    20
//   stored texels  L - 20  run-length coded
fault read_texture_header(const container_input& input, uint32_t texture_offset, image_request& request,
                          texture_source& source)
{
    FILE* stream = input.stream;
    unsigned char size_bytes[4];
    if (!seek_to(stream, texture_offset) || !read_exactly(stream, size_bytes, sizeof size_bytes))
        return failed;
    request.width = read_u16_be(size_bytes);
    request.height = read_u16_be(size_bytes + 2);

    request.format = texel_format{8, true};
    unsigned char word[4];
    if (input.format_version == 3 &&
        (!read_exactly(stream, word, sizeof word) || !format_from_code(read_u32_be(word), request.format)))
        return failed;
    gfcp_header gfcp{};
    if (!read_exactly(stream, word, sizeof word) || !read_gfcp_header(stream, read_u32_be(word), gfcp))
        return failed;

    // The tiles are read whole, so fewer texels than they hold is refused.
    if (gfcp.expanded_size < texel_bytes_needed(request.width, request.height, request.format.bits_per_texel))
        return failed;
    // Measuring the file costs seeks; a small buffer is cheaper to try, and
    // its short read fails the same way.
    constexpr uint32_t measure_from = 1u << 20;
    uint64_t left = 0;
    if (gfcp.stored_size >= measure_from && (!bytes_left(stream, left) || gfcp.stored_size > left))
        return failed;
    const off_t stored_at = ftello(stream);
    if (stored_at < 0)
        return failed;
    request.stored_size = gfcp.stored_size;
    source.stored_at = int64_t(stored_at);
    source.expanded_size = gfcp.expanded_size;
    return {};
}

fault read_texture_body(const container_input& input, const texture_source& source, image_request& request)
{
    FILE* stream = input.stream;
    request.stored = static_cast<unsigned char*>(allocate_or_null(request.stored_size));
    if (request.stored == nullptr || !seek_to(stream, source.stored_at) ||
        !read_exactly(stream, request.stored, size_t(request.stored_size)))
        return failed;
    // The whole stream is checked here, before anything of this frame is
    // written; the encoder expands it again band by band, so the announced
    // size is never allocated.
    if (const fault f = rle_expand(request.stored, request.stored_size, nullptr, source.expanded_size))
        return f;
    if (request.format.indexed &&
        !read_palette(stream, source.palette_offset, input.format_version, request.format.bits_per_texel,
                      request.palette_entries))
        return failed;
    return {};
}
