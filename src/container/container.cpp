#include "container/container.h"

#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_reads.h"
#include "common/memory.h"

namespace {

const fault failed = make_fault(fault_kind::container);

// Short skips are read through the stream's buffer: a seek costs a system
// call per chunk. A skip past the end simply leaves the stream at its end.
bool skip_forward(FILE* stream, uint64_t count)
{
    constexpr uint64_t read_through_limit = 4096;
    if (count <= read_through_limit) {
        unsigned char scratch[read_through_limit];
        // However much arrives: what is missing is the end of the file.
        const size_t skipped = count != 0 ? std::fread(scratch, 1, size_t(count), stream) : 0;
        static_cast<void>(skipped);
        return true;
    }
    return fseeko(stream, off_t(count), SEEK_CUR) == 0;
}

// Reads KP or KT entries one at a time, each checked against its own count.
//
//   offset  size  field
//   0       2     frame number (u16)
//   2       2     value: palette or texture index (u16)
bool read_keyframes(FILE* stream, keyframe* keys, uint32_t count, int limit, uint16_t& last_frame)
{
    for (uint32_t k = 0; k < count; ++k) {
        unsigned char entry[4];
        if (!read_exactly(stream, entry, sizeof entry))
            return false;
        keys[k].frame = read_u16_be(entry);
        keys[k].value = read_u16_be(entry + 2);
        if (keys[k].frame > last_frame)
            last_frame = keys[k].frame;
        if (int(keys[k].value) >= limit)
            return false;
    }
    return true;
}

keyframe* allocate_keys(uint32_t count)
{
    return static_cast<keyframe*>(allocate_or_null(uint64_t(count) * sizeof(keyframe)));
}

}  // namespace

bool version_from_name(const char* path, int& version)
{
    const char* suffix = std::strrchr(path, '.');
    version = 3;
    if (suffix != nullptr && std::strcmp(suffix, ".gfo2") == 0)
        version = 2;
    else if (suffix == nullptr || std::strcmp(suffix, ".gfo3") != 0)
        return false;
    return true;
}

// The file is a sequence of chunks from byte 0 to its end:
//
//   offset  size        field
//   0       4           tag ("GTEX", "GTPA"; others are skipped)
//   4       4           length of the whole chunk, header included (u32, >= 8)
//   8       length - 8  body
//
// Only body positions are kept; a later chunk with the same tag wins. The one
// normal end is a tag read that comes up short.
fault scan_chunks(FILE* stream, chunk_index& index)
{
    index = chunk_index{-1, -1};
    if (!seek_to(stream, 0))
        return failed;
    int64_t position = 0;  // tracked here, so the walk never asks the stream
    for (;;) {
        unsigned char header[8];
        const size_t got = std::fread(header, 1, sizeof header, stream);
        if (got < 4)
            return {};
        if (std::memcmp(header, "GTEX", 4) == 0)
            index.gtex_body = position + 8;
        else if (std::memcmp(header, "GTPA", 4) == 0)
            index.gtpa_body = position + 8;
        if (got < 8)
            return failed;
        const uint32_t length = read_u32_be(header + 4);
        if (length < 8 || !skip_forward(stream, length - 8u))
            return failed;
        position += length;
    }
}

// GTEX body:
//
//   offset     size  field
//   0          2     P: palette count (u16)
//   2          2     T: texture count (u16)
//   4          4*P   palette record offsets (u32)
//   4 + 4*P    4*T   texture record offsets (u32); texture t is slot P + t
fault read_texture_directory(FILE* stream, int64_t gtex_body, texture_directory& directory)
{
    unsigned char counts[4];
    if (!seek_to(stream, gtex_body) || !read_exactly(stream, counts, sizeof counts))
        return failed;
    directory = texture_directory{gtex_body, read_u16_be(counts), read_u16_be(counts + 2)};
    return {};
}

// GTPA body:
//
//   offset  size  field
//   0       8     not interpreted
//   8       4     N: set count (u32)
//   12      4*N   GTPD record offsets (u32)
fault read_set_count(FILE* stream, int64_t gtpa_body, uint32_t& count)
{
    unsigned char header[12];
    if (!seek_to(stream, gtpa_body) || !read_exactly(stream, header, sizeof header))
        return failed;
    count = read_u32_be(header + 8);
    return {};
}

fault read_set_offset(FILE* stream, int64_t gtpa_body, uint32_t set_index, uint32_t& offset)
{
    unsigned char entry[4];
    if (!seek_to(stream, gtpa_body + 12 + 4 * int64_t(set_index)) || !read_exactly(stream, entry, sizeof entry))
        return failed;
    offset = read_u32_be(entry);
    return {};
}

// GTPD record; the header is H = 16 bytes in version 2 and 20 in version 3:
//
//   offset        size   field
//   0             4      tag "GTPD"
//   4             H - 8  not interpreted
//   H - 4         2      KP: palette keyframe count (u16)
//   H - 2         2      KT: texture keyframe count (u16)
//   H             4*KP   palette keyframes
//   H + 4*KP      4*KT   texture keyframes
fault read_texture_set(FILE* stream, uint32_t offset, int format_version, const texture_directory& directory,
                       texture_set& set)
{
    set = texture_set{};
    const size_t header_length = size_t(set_record_header_length(format_version));
    unsigned char header[20];
    if (!seek_to(stream, offset) || !read_exactly(stream, header, header_length) ||
        std::memcmp(header, "GTPD", 4) != 0)
        return failed;

    set.palette_key_count = read_u16_be(header + header_length - 4);
    set.texture_key_count = read_u16_be(header + header_length - 2);
    set.palette_keys = allocate_keys(set.palette_key_count);
    set.texture_keys = allocate_keys(set.texture_key_count);
    // The keyframes follow the header, where the stream already stands.
    if (set.palette_keys == nullptr || set.texture_keys == nullptr ||
        !read_keyframes(stream, set.palette_keys, set.palette_key_count, directory.palette_count,
                        set.last_frame) ||
        !read_keyframes(stream, set.texture_keys, set.texture_key_count, directory.texture_count,
                        set.last_frame)) {
        release_texture_set(set);
        return failed;
    }
    return {};
}

void release_texture_set(texture_set& set)
{
    std::free(set.palette_keys);
    std::free(set.texture_keys);
    set = texture_set{};
}

fault read_container_head(FILE* stream, chunk_index& chunks, texture_directory& directory)
{
    if (const fault f = scan_chunks(stream, chunks))
        return f;
    if (chunks.gtex_body == -1 || chunks.gtpa_body == -1)
        return make_fault(fault_kind::no_chunks);
    return read_texture_directory(stream, chunks.gtex_body, directory);
}

fault read_set_record(const container_input& input, int64_t gtpa_body, uint32_t set_index, texture_set& set)
{
    set = texture_set{};
    uint32_t offset = 0;
    if (const fault f = read_set_offset(input.stream, gtpa_body, set_index, offset))
        return f;
    return read_texture_set(input.stream, offset, input.format_version, input.directory, set);
}
