/*
 * Finds, for each byte range about to be rewritten, the first other structure whose bytes overlap
 * it. find_other_claims runs one walk per kind of structure; each works out extents from the
 * file's own fields and hands them to meets, which tests them against every query not met yet. A
 * query keeps its first hit, so the order of the walks decides which claim is reported. The fields
 * may hold anything, so each read is checked with fits first.
 */
#include "edit/claims.h"

#include <algorithm>

#include "common/byte_order.h"
#include "container/container.h"
#include "texture/texture_record.h"

namespace {

struct search {
    const claims_input& in;
    claim_query* queries;
    size_t count;
    uint64_t sets;  // N as the set table gives it; 0 when it cannot be read
};

// The structure's bytes, cut at the end of the input, against every query
// not met yet.
void meets(search& s, structure kind, uint32_t index, uint64_t at, uint64_t length)
{
    // A start at or past the end of the input is not below stop, so the loop tests nothing.
    const uint64_t stop = std::min<uint64_t>(at + length, s.in.size);
    for (size_t q = 0; q < s.count && at < stop; ++q) {
        claim_query& query = s.queries[q];
        // Both kind and index must agree, so two directory slots that name the same record claim
        // each other's bytes.
        const bool own = kind == query.own_kind && index == query.own_index;
        if (!query.met && !own && stop > query.begin && at < query.end) {
            query.met = true;
            query.found = claim{kind, index, at, stop};
        }
    }
}

bool fits(const claims_input& in, uint64_t at, uint64_t length)
{
    // Subtracting keeps a huge length from wrapping a sum: with size 100, 4 bytes fit at 96 but
    // not at 97.
    return at <= in.size && length <= in.size - at;
}

uint32_t u32_at(const claims_input& in, uint64_t at)
{
    return read_u32_be(in.data + at);
}

// The walk of the whole file as chunks, as the reader walks it.
void meets_chunk_header(search& s)
{
    uint64_t at = 0;
    for (uint32_t n = 0; fits(s.in, at, 4); ++n) {
        meets(s, structure::chunk_header, n, at, 8);
        // A length counts its own 8-byte header; a smaller one ends the walk, as 0 would keep it
        // at the same offset without end.
        if (!fits(s.in, at, 8) || u32_at(s.in, at + 4) < 8)
            return;
        at += u32_at(s.in, at + 4);
    }
}

void meets_tables(search& s)
{
    const texture_directory& d = s.in.directory;
    meets(s, structure::directory, 0, uint64_t(d.body), 4 + 4 * uint64_t(d.palette_count + d.texture_count));
    meets(s, structure::set_table, 0, uint64_t(s.in.gtpa_body), 12 + 4 * s.sets);
}

void meets_set_record(search& s)
{
    const uint64_t table = uint64_t(s.in.gtpa_body);
    const uint64_t header = set_record_header_length(s.in.format_version);
    // Bounded by the file: an entry past its end names no record.
    for (uint64_t i = 0; i < s.sets && fits(s.in, table + 12 + 4 * i, 4); ++i) {
        const uint64_t at = u32_at(s.in, table + 12 + 4 * i);
        uint64_t keys = 0;
        // The two key counts are the header's last four bytes; when it is cut off, keys stays 0
        // and what there is of the header is claimed.
        if (fits(s.in, at, header))
            keys = uint64_t(read_u16_be(s.in.data + at + header - 4)) + read_u16_be(s.in.data + at + header - 2);
        meets(s, structure::set_record, uint32_t(i), at, header + 4 * keys);
    }
}

void meets_palette_record(search& s)
{
    for (int p = 0; p < s.in.directory.palette_count; ++p) {
        uint32_t at = 0;
        if (!directory_slot(s.in, p, at) || at == no_palette)
            continue;
        uint64_t length = 512;
        // Kind 1 holds 16 entries, and any other kind is read as 256 or not at all.
        if (s.in.format_version == 3)
            length = fits(s.in, at, 1) && s.in.data[at] == 1 ? 4 + 32 : 4 + 512;
        meets(s, structure::palette_record, uint32_t(p), at, length);
    }
}

void meets_texture_record(search& s)
{
    const uint64_t header = record_header_length(s.in.format_version);
    for (int t = 0; t < s.in.directory.texture_count; ++t) {
        uint32_t at = 0;
        if (!directory_slot(s.in, s.in.directory.palette_count + t, at))
            continue;
        const uint64_t length = texture_record_length(s.in, at);
        // 0 means the header is cut off, and then only the part of it inside the input is claimed.
        meets(s, structure::texture_record, uint32_t(t), at, length != 0 ? length : header);
    }
}

}  // namespace

bool directory_slot(const claims_input& in, int slot, uint32_t& offset)
{
    // Slots follow a 4-byte field: with the body at 100, slot 3 lies at 116.
    const uint64_t field = uint64_t(in.directory.body) + 4 + 4 * uint64_t(slot);
    if (!fits(in, field, 4))
        return false;
    offset = u32_at(in, field);
    return true;
}

uint64_t record_header_length(int format_version)
{
    return format_version == 3 ? 12 : 8;  // width, height, [format code,] L
}

uint64_t texture_record_length(const claims_input& input, uint32_t at)
{
    const uint64_t header = record_header_length(input.format_version);
    if (!fits(input, at, header))
        return 0;
    // L is the header's last field, at byte 8 in version 3 and byte 4 in version 2.
    return header + u32_at(input, at + header - 4);
}

void find_other_claims(const claims_input& input, claim_query* queries, size_t count)
{
    const uint64_t table = uint64_t(input.gtpa_body);
    search s{input, queries, count, fits(input, table + 8, 4) ? u32_at(input, table + 8) : 0};
    meets_chunk_header(s);
    meets_tables(s);
    meets_set_record(s);
    meets_palette_record(s);
    meets_texture_record(s);
}

const char* structure_name(structure kind)
{
    switch (kind) {
    case structure::chunk_header: return "chunk header";
    case structure::directory: return "directory";
    case structure::set_table: return "set table";
    case structure::set_record: return "set record";
    case structure::palette_record: return "palette record";
    case structure::texture_record: return "texture record";
    }
    return "structure";
}
