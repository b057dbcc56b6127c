#include "texture/texture_record.h"

#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_reads.h"
#include "common/memory.h"
#include "image/untile.h"
#include "texture/rle.h"

namespace {

const fault failed = make_fault(fault_kind::texture);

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

// The problem, when it is not one, is left as it was.
bool read_gfcp_header(FILE* stream, uint32_t payload_length, gfcp_header& header, texture_problem& problem)
{
    unsigned char bytes[20];
    if (!read_exactly(stream, bytes, sizeof bytes)) {
        problem = {texture_problem_kind::cut_short, 0, 0};
        return false;
    }
    header = gfcp_header{read_u32_le(bytes + 12), read_u32_le(bytes + 16)};
    if (std::memcmp(bytes, "GFCP", 4) != 0 || read_u32_le(bytes + 4) != 1 || read_u32_le(bytes + 8) != 2) {
        problem = {texture_problem_kind::gfcp_header, 0, 0};
        return false;
    }
    if (header.stored_size != uint32_t(payload_length - 20u)) {
        problem = {texture_problem_kind::stored_size, header.stored_size, uint32_t(payload_length - 20u)};
        return false;
    }
    return true;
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
    texture_problem problem{};
    return read_texture_header(input, texture_offset, request, source, problem);
}

namespace {

// The GFCP header, checked against L and against the tiles the size needs.
bool read_wrapper(FILE* stream, const image_request& request, gfcp_header& gfcp, texture_problem& problem)
{
    unsigned char word[4];
    if (!read_exactly(stream, word, sizeof word)) {
        problem = {texture_problem_kind::cut_short, 0, 0};
        return false;
    }
    if (!read_gfcp_header(stream, read_u32_be(word), gfcp, problem))
        return false;
    const uint64_t needed = texel_bytes_needed(request.width, request.height, request.format.bits_per_texel);
    if (gfcp.expanded_size < needed) {
        problem = {texture_problem_kind::expanded_size, gfcp.expanded_size, needed};
        return false;
    }
    return true;
}

}  // namespace

fault read_texture_header(const container_input& input, uint32_t texture_offset, image_request& request,
                          texture_source& source, texture_problem& problem)
{
    FILE* stream = input.stream;
    problem = {texture_problem_kind::cut_short, 0, 0};
    unsigned char size_bytes[4];
    if (!seek_to(stream, texture_offset) || !read_exactly(stream, size_bytes, sizeof size_bytes))
        return failed;
    request.width = read_u16_be(size_bytes);
    request.height = read_u16_be(size_bytes + 2);

    request.format = texel_format{8, true};
    unsigned char word[4];
    if (input.format_version == 3 && !read_exactly(stream, word, sizeof word))
        return failed;
    if (input.format_version == 3 && !format_from_code(read_u32_be(word), request.format)) {
        problem = {texture_problem_kind::format_code, read_u32_be(word), 0};
        return failed;
    }
    gfcp_header gfcp{};
    if (!read_wrapper(stream, request, gfcp, problem))
        return failed;

    // Measuring the file costs seeks; a small buffer is cheaper to try, and
    // its short read fails the same way.
    constexpr uint32_t measure_from = 1u << 20;
    uint64_t left = 0;
    problem = {texture_problem_kind::past_the_end, gfcp.stored_size, 0};
    if (gfcp.stored_size >= measure_from && (!bytes_left(stream, left) || gfcp.stored_size > left))
        return failed;
    const off_t stored_at = ftello(stream);
    if (stored_at < 0)
        return failed;
    problem = {};
    request.stored_size = gfcp.stored_size;
    source.stored_at = int64_t(stored_at);
    source.expanded_size = gfcp.expanded_size;
    return {};
}

size_t describe_texture_problem(const texture_problem& p, char* text, size_t size)
{
    const auto found = static_cast<unsigned long long>(p.found);
    const auto expected = static_cast<unsigned long long>(p.expected);
    int n = 0;
    switch (p.kind) {
    case texture_problem_kind::none: n = std::snprintf(text, size, "%s", ""); break;
    case texture_problem_kind::cut_short: n = std::snprintf(text, size, "cut short"); break;
    case texture_problem_kind::format_code:
        n = std::snprintf(text, size, "format code %llu is none of 1, 2 and 4", found);
        break;
    case texture_problem_kind::gfcp_header: n = std::snprintf(text, size, "no GFCP header with words 1 and 2"); break;
    case texture_problem_kind::stored_size:
        n = std::snprintf(text, size, "a stored size of %llu where L - 20 is %llu", found, expected);
        break;
    case texture_problem_kind::expanded_size:
        n = std::snprintf(text, size, "an expanded size of %llu where its tiles need %llu", found, expected);
        break;
    case texture_problem_kind::past_the_end:
        n = std::snprintf(text, size, "%llu stored bytes that run past the end of the file", found);
        break;
    }
    return n < 0 ? 0 : size_t(n);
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
