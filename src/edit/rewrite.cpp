/*
 * Puts changed texture and palette records back into a file in two steps: plan_rewrite decides
 * where each record goes and how large the output is, then write_rewrite fills a buffer of that
 * size. A record stays in place if it fits and nothing else claims its bytes; otherwise it joins
 * one chunk added at the end and its directory slot is pointed there. If such a slot is itself
 * claimed elsewhere, the whole directory is copied into a further chunk. The write step trusts the
 * plan's offsets and lengths, so the input and the plan must not change in between.
 */
#include "edit/rewrite.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/memory.h"

namespace {

// Where new records go when they outgrow their place.
constexpr char appended_tag[] = "GTXA";

// Slots are 4 bytes each after the directory's first 4, palettes before textures. With the body at
// 100, slot 3 is at 100 + 4 + 12 = 116.
uint64_t slot_field(const claims_input& in, int slot)
{
    return uint64_t(in.directory.body) + 4 + 4 * uint64_t(slot);
}

uint64_t directory_length(const claims_input& in)
{
    return 4 + 4 * uint64_t(in.directory.palette_count + in.directory.texture_count);
}

// A palette record's header: 4 bytes in version 3, none in 2.
uint64_t palette_header_length(int format_version)
{
    return format_version == 3 ? 4 : 0;
}

// Whether the chunks run exactly to the end of the file, so that one more
// is read after them.
bool chunks_end_at_end(const claims_input& in)
{
    // A chunk's length counts its own 8-byte header, so a smaller one is refused; a length of 0
    // would loop forever. A last chunk that overshoots, or 1 to 7 stray bytes, fails the final
    // comparison.
    uint64_t position = 0;
    while (position + 8 <= in.size) {
        const uint32_t length = read_u32_be(in.data + position + 4);
        if (length < 8)
            return false;
        position += length;
    }
    return position == in.size;
}

bool place_texture(const claims_input& in, record_change& r)
{
    r.record_at = 0;
    const bool listed = directory_slot(in, in.directory.palette_count + r.index, r.record_at);
    r.old_length = listed ? texture_record_length(in, r.record_at) : 0;
    if (r.old_length == 0 || r.record_at + r.old_length > in.size)
        return false;
    // The header length includes the 4-byte size word at its end; the 20 bytes are the tag and
    // four words that write_texture_record puts before the stored data.
    r.new_length = record_header_length(in.format_version) + 20 + r.stored_size;
    return true;
}

bool place_palette(const claims_input& in, record_change& r)
{
    r.record_at = 0;
    if (!directory_slot(in, r.index, r.record_at))
        return false;
    // The old length is taken from the new data, so a palette never outgrows its place and moves
    // only when something else claims its bytes.
    r.old_length = palette_header_length(in.format_version) + r.stored_size;
    r.new_length = r.old_length;
    return r.record_at + r.old_length <= in.size;
}

// The records' bytes, then the slots of those that must move.
bool find_places(const claims_input& in, rewrite_plan& plan)
{
    const size_t count = plan.texture_count + plan.palette_count;
    auto* queries = static_cast<claim_query*>(allocate_or_null(uint64_t(count) * sizeof(claim_query)));
    if (queries == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const bool texture = i < plan.texture_count;
        const record_change& r = texture ? plan.textures[i] : plan.palettes[i - plan.texture_count];
        queries[i] = claim_query{texture ? structure::texture_record : structure::palette_record, uint32_t(r.index),
                                 r.record_at, r.record_at + r.old_length, false, {}};
    }
    find_other_claims(in, queries, count);
    plan.appended_bytes = 0;
    size_t moved = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool texture = i < plan.texture_count;
        record_change& r = texture ? plan.textures[i] : plan.palettes[i - plan.texture_count];
        // A shorter record may stay where it was. `met` is read here before the array is reused
        // for the slots below; `moved` never passes `i`, so no unread answer is overwritten.
        r.appended = r.new_length > r.old_length || queries[i].met;
        plan.appended_bytes += r.appended ? r.new_length : 0;
        if (r.appended) {
            const int slot = texture ? in.directory.palette_count + r.index : r.index;
            const uint64_t field = slot_field(in, slot);
            queries[moved++] = claim_query{structure::directory, 0, field, field + 4, false, {}};
        }
    }
    find_other_claims(in, queries, moved);
    plan.new_directory = false;
    // One contested slot is enough, since the directory is copied whole.
    for (size_t i = 0; i < moved; ++i)
        plan.new_directory = plan.new_directory || queries[i].met;
    std::free(queries);
    return true;
}

void write_texture_record(const claims_input& in, const record_change& r, unsigned char* out)
{
    const uint64_t header = record_header_length(in.format_version);
    // Copies the old header except its last 4 bytes, the size word, which is written anew: 100
    // stored bytes give 120. That word is big-endian, the ones after the tag little-endian.
    std::memcpy(out, in.data + r.record_at, size_t(header) - 4);
    unsigned char* at = out + header - 4;
    write_u32_be(at, uint32_t(20 + r.stored_size));
    std::memcpy(at + 4, "GFCP", 4);
    write_u32_le(at + 8, 1);
    write_u32_le(at + 12, 2);
    write_u32_le(at + 16, r.expanded_size);
    write_u32_le(at + 20, uint32_t(r.stored_size));
    std::memcpy(at + 24, r.stored, r.stored_size);
}

void write_palette_record(const claims_input& in, const record_change& r, unsigned char* out)
{
    const uint64_t header = palette_header_length(in.format_version);
    std::memcpy(out, in.data + r.record_at, size_t(header));
    std::memcpy(out + header, r.stored, r.stored_size);
}

}  // namespace

plan_status plan_rewrite(const claims_input& in, rewrite_plan& plan)
{
    for (size_t i = 0; i < plan.texture_count; ++i)
        if (!place_texture(in, plan.textures[i]))
            return plan_status::unreadable;
    for (size_t i = 0; i < plan.palette_count; ++i)
        if (!place_palette(in, plan.palettes[i]))
            return plan_status::unreadable;
    if (!find_places(in, plan))
        return plan_status::no_memory;
    plan.output_size = in.size;
    if (plan.appended_bytes != 0)
        plan.output_size += 8 + plan.appended_bytes;
    if (plan.new_directory)
        plan.output_size += 8 + directory_length(in);
    // Growing needs the chunks to end exactly at the end of the file, or the added ones would not
    // be found. The limit keeps each offset and length within 32 bits. For 1000 bytes, 300
    // appended and a 24-byte directory, the output is 1000 + 308 + 32 = 1340.
    if (plan.output_size != in.size && (!chunks_end_at_end(in) || plan.output_size > 0xFFFFFFFFu))
        return plan_status::no_room;
    return plan_status::planned;
}

void write_rewrite(const claims_input& in, const rewrite_plan& plan, unsigned char* out)
{
    // `out` must hold `plan.output_size` bytes and not overlap the input, which is still read
    // below.
    std::memcpy(out, in.data, in.size);
    // The directory as it will be read: patched in place, or a copy after
    // the records.
    const uint64_t records_end = in.size + (plan.appended_bytes != 0 ? 8 + plan.appended_bytes : 0);
    unsigned char* directory = out + in.directory.body;
    if (plan.new_directory) {
        const uint64_t length = directory_length(in);
        std::memcpy(out + records_end, "GTEX", 4);
        write_u32_be(out + records_end + 4, uint32_t(8 + length));
        directory = out + records_end + 8;
        // The directory's counts may reach past the end of the file: of 24 bytes with 20 present,
        // 20 are copied and 4 are zeroed.
        const uint64_t have = std::min<uint64_t>(length, in.size - uint64_t(in.directory.body));
        std::memcpy(directory, in.data + in.directory.body, size_t(have));
        std::memset(directory + have, 0, size_t(length - have));
    }
    uint64_t next = in.size + 8;
    const size_t count = plan.texture_count + plan.palette_count;
    for (size_t i = 0; i < count; ++i) {
        const bool texture = i < plan.texture_count;
        const record_change& r = texture ? plan.textures[i] : plan.palettes[i - plan.texture_count];
        unsigned char* at = out + (r.appended ? next : r.record_at);
        // Clears the whole old record so that a shorter one leaves no old tail. The writers take
        // the header from the input, not from `out`, so it is not lost.
        if (!r.appended)
            std::memset(at, 0, r.old_length);
        if (texture)
            write_texture_record(in, r, at);
        else
            write_palette_record(in, r, at);
        if (r.appended) {
            const int slot = texture ? in.directory.palette_count + r.index : r.index;
            // Slots hold offsets from the start of the file. `directory` is the copy when there is
            // one, so the old directory's bytes then stay as they were.
            write_u32_be(directory + 4 + 4 * uint64_t(slot), uint32_t(next));
            next += r.new_length;
        }
    }
    if (plan.appended_bytes != 0) {
        std::memcpy(out + in.size, appended_tag, 4);
        write_u32_be(out + in.size + 4, uint32_t(8 + plan.appended_bytes));
    }
}
