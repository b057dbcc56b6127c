#include "kit/reading.h"

#include <cstdlib>
#include <cstring>

#include "common/file_reads.h"
#include "common/input_file.h"
#include "image/png_encoder.h"
#include "texture/render.h"
#include "texture/rle.h"
#include "texture/texture_record.h"

namespace {

// What libpng says of an image it refuses, kept as the converter prints it.
struct message_sink {
    char* text;
    // The whole capacity with the closing zero, so at least 1.
    size_t size;
    // Bytes kept so far without the closing zero, never above size - 1; the room computed in
    // keep_message relies on that.
    size_t used;
};

write_result drop_png_bytes(void*, const unsigned char*, size_t)
{
    return write_result::written;
}

void no_flush(void*) {}

// Appends what still fits, drops the rest and closes the text after each call. The 192 bytes of
// png_lines therefore hold at most 191 of message.
void keep_message(void* context, const char* line, size_t size)
{
    auto& sink = *static_cast<message_sink*>(context);
    const size_t room = sink.size - 1 - sink.used;
    const size_t kept = size < room ? size : room;
    std::memcpy(sink.text + sink.used, line, kept);
    sink.used += kept;
    sink.text[sink.used] = '\0';
}

uint32_t code_of(texel_format format)
{
    if (!format.indexed)
        return 4;
    return format.bits_per_texel == 8 ? 1 : 2;
}

}  // namespace

fault open_container(const char* path, FILE* stream, kit_container& c)
{
    // Clears whatever the object held, so a container still open in it must be closed first or its
    // stream is lost.
    c = kit_container{};
    c.input.path = path;
    c.version_assumed = !version_from_name(path, c.input.format_version);
    // A stream passed in is taken over: close_container closes it like one opened here. The path
    // is still needed then, as the version is chosen from it.
    c.input.stream = stream != nullptr ? stream : open_input_file(path);
    if (c.input.stream == nullptr)
        return make_fault(fault_kind::cannot_open);
    return read_container_head(c.input.stream, c.chunks, c.input.directory);
}

void close_container(kit_container& c)
{
    if (c.input.stream != nullptr)
        std::fclose(c.input.stream);
    // Makes a second close do nothing.
    c.input.stream = nullptr;
}

palette_info read_palette_info(const kit_container& c, int palette)
{
    // Starts out as a version 2 record, with no kind and 256 entries; only a version 3 header
    // changes these.
    palette_info info{record_state::ok, 0, -1, 256, 0, 0};
    FILE* stream = c.input.stream;
    if (!read_directory_slot(stream, c.input.directory, palette, info.offset)) {
        info.state = record_state::no_entry;
        return info;
    }
    // Tested before any read, because this offset is a marker and not a place in the file.
    if (info.offset == no_palette) {
        info.state = record_state::none;
        return info;
    }
    uint32_t at = info.offset;
    if (c.input.format_version == 3) {
        unsigned char header[4];
        if (!read_at(stream, at, header, sizeof header)) {
            info.state = record_state::cut_short;
            return info;
        }
        info.kind = header[0];
        if (info.kind > 1) {
            info.state = record_state::unknown_kind;
            info.entries = 0;
            return info;
        }
        info.entries = info.kind == 0 ? 256 : 16;
        at += 4;
    }
    unsigned char entries[512];
    // The first test catches the 32-bit sum wrapping past the header: 0xFFFFFFFD + 4 is 1. Two
    // bytes an entry make 512 or 32 bytes, so the buffer fits the larger kind.
    if (at < info.offset || !read_at(stream, at, entries, size_t(info.entries) * 2)) {
        info.state = record_state::cut_short;
        return info;
    }
    for (unsigned i = 0; i < info.entries; ++i) {
        // The first byte of each pair carries the entry's top bit.
        if (entries[2 * i] & 0x80)
            ++info.opaque_555;
        else
            ++info.alpha_4443;
    }
    return info;
}

texture_info read_texture_info(const kit_container& c, int texture)
{
    texture_info info{};
    // Textures follow the palettes in the directory: with 3 palettes, texture 2 is slot 5.
    if (!read_directory_slot(c.input.stream, c.input.directory, c.input.directory.palette_count + texture,
                             info.offset)) {
        info.state = record_state::no_entry;
        return info;
    }
    image_request request{};
    texture_source source{};
    info.shown = read_texture_header(c.input, info.offset, request, source, info.problem);
    // For a refused header the sizes and format in the result stay zero, and only the offset,
    // problem and fault say more.
    if (info.shown) {
        info.state = record_state::damaged;
        return info;
    }
    info.width = request.width;
    info.height = request.height;
    info.format = request.format;
    info.format_code = c.input.format_version == 3 ? code_of(request.format) : 0;
    info.stored_size = request.stored_size;
    info.expanded_size = source.expanded_size;
    return info;
}

fault read_set_total(const kit_container& c, int32_t& count)
{
    uint32_t stored = 0;
    const fault f = read_set_count(c.input.stream, c.chunks.gtpa_body, stored);
    count = int32_t(stored);
    return f;
}

fault read_set(const kit_container& c, int32_t index, texture_set& set)
{
    return read_set_record(c.input, c.chunks.gtpa_body, uint32_t(index), set);
}

kit_fault check_image(const kit_container& c, const frame_change& change, image_request& request)
{
    kit_fault k{};
    k.f = read_image_request(c.input, change, request);
    // libpng refuses no other image the reading accepted.
    if (!k.f && (request.width == 0 || request.height == 0)) {
        band_buffers bands{};
        message_sink sink{k.png_lines, sizeof k.png_lines, 0};
        const png_target target{&sink, drop_png_bytes, no_flush, keep_message};
        rle_cursor stored = rle_start(request.stored, request.stored_size);
        if (!allocate_bands(request, bands) || !encode_png(request, bands, rle_texel_source(stored), target))
            k.f = make_fault(fault_kind::image);
        release_bands(bands);
    }
    return k;
}

char* kit_fault_text(const kit_fault& k, const char* path)
{
    const size_t lines = std::strlen(k.png_lines);
    // The first describe_fault call has no buffer and serves to measure; the second writes behind
    // the libpng lines. Lines of 40 bytes and a message of 60 need 101 with the closing zero.
    const size_t size = lines + describe_fault(k.f, path, nullptr, 0) + 1;
    auto* text = static_cast<char*>(std::malloc(size));
    if (text != nullptr) {
        std::memcpy(text, k.png_lines, lines);
        describe_fault(k.f, path, text + lines, size - lines);
    }
    return text;
}

image_count count_images(const char* path, const set_choice& sets)
{
    kit_container c{};
    image_count count{0, 0};
    int32_t total = 0;
    if (!open_container(path, nullptr, c) && !read_set_total(c, total)) {
        for (int32_t i = 0; i < sets_to_walk(sets, total); ++i) {
            texture_set set{};
            if (!set_chosen(sets, i))
                continue;
            if (read_set(c, i, set))
                break;
            timeline_cursor at = start_timeline();
            frame_change change{};
            while (next_image_change(set, i, at, change)) {
                const texture_info t = read_texture_info(c, change.texture);
                ++count.images;
                count.pixels += t.state == record_state::ok ? uint64_t(t.width) * t.height : 0;
            }
            release_texture_set(set);
        }
    }
    close_container(c);
    return count;
}
