#include "texture/texture_record.h"

#include <cstdlib>
#include <cstring>

#include "commit/commit.h"
#include "common/byte_order.h"
#include "common/memory.h"
#include "common/report.h"
#include "image/untile.h"
#include "texture/rle.h"

namespace {

[[noreturn]] void fail_texture()
{
    fail_with("failed processing texture\n");
}

void seek_to(FILE* stream, int64_t position)
{
    if (fseeko(stream, off_t(position), SEEK_SET) != 0)
        fail_texture();
}

void read_exactly(FILE* stream, unsigned char* buffer, size_t size)
{
    if (std::fread(buffer, 1, size, stream) != size)
        fail_texture();
}

// Bytes between the stream's position and the end of the file, so that a
// large stored size cannot make us allocate more than the file can back.
uint64_t bytes_left(FILE* stream)
{
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        fail_texture();
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, here, SEEK_SET) != 0)
        fail_texture();
    return end > here ? uint64_t(end - here) : 0;
}

// Version 3 format codes; version 2 textures are always 8-bit indexed.
//
//   code  bits  colour
//   1     8     indexed, 256 palette entries
//   2     4     indexed, 16 palette entries
//   4     4     intensity, no palette
texel_format format_from_code(uint32_t code)
{
    switch (code) {
    case 1: return {8, true};
    case 2: return {4, true};
    case 4: return {4, false};
    default: fail_texture();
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

gfcp_header read_gfcp_header(FILE* stream, uint32_t payload_length)
{
    unsigned char bytes[20];
    read_exactly(stream, bytes, sizeof bytes);
    const gfcp_header header{read_u32_le(bytes + 12), read_u32_le(bytes + 16)};
    if (std::memcmp(bytes, "GFCP", 4) != 0 || read_u32_le(bytes + 4) != 1 ||
        read_u32_le(bytes + 8) != 2 || header.stored_size != uint32_t(payload_length - 20u))
        fail_texture();
    return header;
}

// Palette record: in version 3 a 4-byte header whose first byte is the kind
// (0: 256 entries, 8-bit textures only; 1: 16 entries, 4-bit only), then
// 2 << bpp bytes of 16-bit colours. Version 2 has the 512 bytes alone.
void read_palette(FILE* stream, uint32_t palette_offset, int format_version,
                  unsigned bits_per_texel, unsigned char* entries)
{
    if (palette_offset == no_palette)
        fail_texture();
    seek_to(stream, palette_offset);
    if (format_version == 3) {
        unsigned char header[4];
        read_exactly(stream, header, sizeof header);
        const unsigned expected_kind = bits_per_texel == 8 ? 0 : 1;
        if (header[0] != expected_kind)
            fail_texture();
    }
    read_exactly(stream, entries, size_t(2) << bits_per_texel);
}

unsigned char* allocate_bytes(uint64_t size)
{
    auto* bytes = static_cast<unsigned char*>(allocate_or_null(size));
    if (bytes == nullptr)
        fail_texture();
    return bytes;
}

}  // namespace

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
void read_texture(const container_input& input, uint32_t palette_offset, uint32_t texture_offset,
                  image_request& request)
{
    FILE* stream = input.stream;
    unsigned char size_bytes[4];
    seek_to(stream, texture_offset);
    read_exactly(stream, size_bytes, sizeof size_bytes);
    request.width = read_u16_be(size_bytes);
    request.height = read_u16_be(size_bytes + 2);

    request.format = texel_format{8, true};
    unsigned char word[4];
    if (input.format_version == 3) {
        read_exactly(stream, word, sizeof word);
        request.format = format_from_code(read_u32_be(word));
    }
    read_exactly(stream, word, sizeof word);
    const gfcp_header gfcp = read_gfcp_header(stream, read_u32_be(word));

    // The tiles are read whole, so fewer texels than they hold is refused.
    if (gfcp.expanded_size < texel_bytes_needed(request.width, request.height, request.format.bits_per_texel))
        fail_texture();
    // Measuring the file costs seeks; a small buffer is cheaper to try, and
    // its short read fails the same way.
    constexpr uint32_t measure_from = 1u << 20;
    if (gfcp.stored_size >= measure_from && gfcp.stored_size > bytes_left(stream))
        fail_texture();

    reserve_stored(gfcp.stored_size);
    request.stored = allocate_bytes(gfcp.stored_size);
    request.stored_size = gfcp.stored_size;
    read_exactly(stream, request.stored, gfcp.stored_size);
    // The whole stream is checked here, before anything of this frame is
    // written; the encoder expands it again band by band, so the announced
    // size is never allocated.
    rle_expand(request.stored, gfcp.stored_size, nullptr, gfcp.expanded_size);

    if (request.format.indexed)
        read_palette(stream, palette_offset, input.format_version, request.format.bits_per_texel,
                     request.palette_entries);
}
