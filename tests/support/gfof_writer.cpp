/*
 * Encodes test container files byte by byte and predicts the pixels a reader should get from them.
 * A caller fills a container with palette, texture and set records; `lay_out` encodes these, works
 * out where each lands, writes those positions into the directories and joins the chunks, and
 * `build` keeps just the bytes. Optional fields replace a derived count, length or offset in the
 * output without moving the data, so inconsistent files can be made on purpose. The `*_field`
 * functions turn a finished layout into positions for the `patch_*` and `get_*` helpers. On the
 * pixel side, one texel grid feeds both `make_texture` and `expected_rgba`, which gives the image
 * to compare with.
 */
#include "support/gfof_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace gfof {

void put_u8(bytes& out, uint8_t v)
{
    out.push_back(v);
}

// Most of the container is big-endian; the little-endian variants serve the four words after the
// inner tag in `encode_texture`.
void put_u16be(bytes& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_u32be(bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_u32le(bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 24));
}

void put_bytes(bytes& out, const bytes& raw)
{
    out.insert(out.end(), raw.begin(), raw.end());
}

void put_text(bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

void patch_u8(bytes& out, size_t pos, uint8_t v)
{
    out.at(pos) = v;
}

// Patching overwrites in place and never grows the buffer. A position past the end throws from
// `at`, possibly after the earlier bytes of the value have been changed.
void patch_u16be(bytes& out, size_t pos, uint16_t v)
{
    out.at(pos) = uint8_t(v >> 8);
    out.at(pos + 1) = uint8_t(v);
}

void patch_u32be(bytes& out, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.at(pos + i) = uint8_t(v >> (24 - 8 * i));
}

void patch_u32le(bytes& out, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.at(pos + i) = uint8_t(v >> (8 * i));
}

uint16_t get_u16be(const bytes& in, size_t pos)
{
    return uint16_t((in.at(pos) << 8) | in.at(pos + 1));
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit the int it is otherwise promoted to.
uint32_t get_u32be(const bytes& in, size_t pos)
{
    return (uint32_t(in.at(pos)) << 24) | (uint32_t(in.at(pos + 1)) << 16) |
           (uint32_t(in.at(pos + 2)) << 8) | uint32_t(in.at(pos + 3));
}

uint32_t get_u32le(const bytes& in, size_t pos)
{
    return uint32_t(in.at(pos)) | (uint32_t(in.at(pos + 1)) << 8) |
           (uint32_t(in.at(pos + 2)) << 16) | (uint32_t(in.at(pos + 3)) << 24);
}

// The length counts the tag and the length field as well as the body, so a 12-byte body stores 20.
// The 8 here and in `lay_out` assumes a tag of four characters.
bytes encode_chunk(const chunk& c)
{
    bytes out;
    put_text(out, c.tag);
    put_u32be(out, c.length.value_or(uint32_t(8 + c.body.size())));
    put_bytes(out, c.body);
    return out;
}

// A count override changes just the number stored: all offsets are still written, palettes first.
// The size, 4 plus 4 per offset, must agree with `directory_size` in `lay_out`.
bytes encode_gtex_body(const gtex_body& g)
{
    bytes out;
    put_u16be(out, g.palette_count.value_or(uint16_t(g.palette_offsets.size())));
    put_u16be(out, g.texture_count.value_or(uint16_t(g.texture_offsets.size())));
    for (uint32_t o : g.palette_offsets)
        put_u32be(out, o);
    for (uint32_t o : g.texture_offsets)
        put_u32be(out, o);
    return out;
}

// `lay_out` and `set_offset_field` count 12 bytes ahead of the offsets, so the reserved part has
// to fill 8 of them.
bytes encode_gtpa_body(const gtpa_body& g)
{
    bytes out(g.reserved.begin(), g.reserved.end());
    put_u32be(out, g.set_count.value_or(uint32_t(g.set_offsets.size())));
    for (uint32_t o : g.set_offsets)
        put_u32be(out, o);
    return out;
}

gtpd_record make_set(std::vector<key> palette_keys, std::vector<key> texture_keys)
{
    gtpd_record r;
    r.palette_keys = std::move(palette_keys);
    r.texture_keys = std::move(texture_keys);
    return r;
}

// Covers everything before the keys: the tag, the reserved bytes and the two key counts. Any
// version other than 2 gets the longer form.
uint32_t gtpd_header_length(int version)
{
    return version == 2 ? 16 : 20;
}

bytes encode_gtpd(const gtpd_record& r, int version)
{
    bytes out;
    put_text(out, r.tag);
    // Taking off 4 bytes of tag and 4 of counts leaves 8 reserved bytes in version 2 and 12
    // otherwise. A replacement of another length shifts the counts away from where
    // `set_key_counts_field` looks.
    put_bytes(out, r.reserved.value_or(bytes(gtpd_header_length(version) - 8, 0)));
    put_u16be(out, r.palette_key_count.value_or(uint16_t(r.palette_keys.size())));
    put_u16be(out, r.texture_key_count.value_or(uint16_t(r.texture_keys.size())));
    // All palette keys come before the first texture key, matching the order of the counts.
    // Looping over pointers avoids copying the two vectors.
    for (const auto& list : {&r.palette_keys, &r.texture_keys}) {
        for (const key& k : *list) {
            put_u16be(out, k.frame);
            put_u16be(out, k.value);
        }
    }
    return out;
}

unsigned bits_per_texel(uint32_t format)
{
    return format == format_indexed4 || format == format_intensity4 ? 4 : 8;
}

// An overridden stored size also feeds the payload length unless that has its own override: 10
// compressed bytes with a stored size of 50 give a payload length of 70, yet 10 bytes follow.
bytes encode_texture(const texture_record& t, int version)
{
    const uint32_t stored = t.stored_size.value_or(uint32_t(t.compressed.size()));
    bytes out;
    put_u16be(out, t.width);
    put_u16be(out, t.height);
    if (version != 2)
        put_u32be(out, t.format);
    // The 20 is the inner header: a 4-byte tag and four 32-bit words.
    put_u32be(out, t.payload_length.value_or(20 + stored));
    put_text(out, t.gfcp_tag);
    put_u32le(out, t.gfcp_word1);
    put_u32le(out, t.gfcp_word2);
    put_u32le(out, t.expanded_size);
    put_u32le(out, stored);
    put_bytes(out, t.compressed);
    return out;
}

// Offsets from the start of a record, in the order `encode_texture` writes the fields. In version
// 2 the third and fourth are both 4, since no format is stored there, so patching the format would
// hit the payload length.
texture_fields texture_field_offsets(int version)
{
    const size_t f = version == 2 ? 0 : 4;  // the format code shifts the rest
    const size_t g = 8 + f;
    return {0, 2, 4, 4 + f, g, g + 4, g + 8, g + 12, g + 16, g + 20};
}

palette_record make_palette(std::vector<uint16_t> entries)
{
    palette_record p;
    p.entries = std::move(entries);
    return p;
}

bytes encode_palette(const palette_record& p, int version)
{
    bytes out;
    if (version != 2) {
        // Without an override, exactly 16 entries store 1 and any other number stores 0.
        put_u8(out, p.kind.value_or(p.entries.size() == 16 ? 1 : 0));
        for (uint8_t b : p.reserved)
            put_u8(out, b);
    }
    for (uint16_t e : p.entries)
        put_u16be(out, e);
    return out;
}

// The high bit marks a repeat and the low seven bits hold the count less 3, so 5 copies become
// 0x82. Counts outside 3 to 130 are clamped, which changes the expanded size.
void put_rle_repeat(bytes& out, unsigned count, uint8_t value)
{
    count = std::clamp(count, 3u, 130u);
    out.push_back(uint8_t(0x80 | (count - 3)));
    out.push_back(value);
}

// The control byte is the length less 1, with the high bit clear. Input beyond 128 bytes is cut
// off, so longer data must be split first; empty input still yields one zero byte, as a packet
// cannot hold none.
void put_rle_literal(bytes& out, const bytes& raw)
{
    const size_t n = std::clamp<size_t>(raw.size(), 1, 128);
    out.push_back(uint8_t(n - 1));
    for (size_t i = 0; i < n; ++i)
        out.push_back(i < raw.size() ? raw[i] : 0);
}

bytes rle_compress(const bytes& raw)
{
    bytes out;
    // Bytes from here up to `i` have been scanned but not yet written.
    size_t literal_start = 0;
    auto flush_literal = [&](size_t end) {
        while (literal_start < end) {
            const size_t n = std::min<size_t>(end - literal_start, 128);
            put_rle_literal(out, bytes(raw.begin() + literal_start, raw.begin() + literal_start + n));
            literal_start += n;
        }
    };
    size_t i = 0;
    while (i < raw.size()) {
        size_t run = 1;
        while (i + run < raw.size() && raw[i + run] == raw[i])
            ++run;
        if (run >= 3) {
            // Pending literals precede the run in the input, so they must go out first.
            flush_literal(i);
            // A run of 131 goes out as 128 and 3, one of 132 as 129 and 3, and one of 133 as 130
            // and 3.
            for (size_t left = run; left > 0;) {
                // Leave at least 3 for the last packet rather than a 1- or
                // 2-byte tail that would need a literal.
                const size_t n = left <= 130 ? left : left - 130 < 3 ? left - 3 : 130;
                put_rle_repeat(out, unsigned(n), raw[i]);
                left -= n;
            }
            i += run;
            literal_start = i;
        } else {
            i += run;  // short runs ride along in the pending literal
        }
    }
    flush_literal(raw.size());
    return out;
}

// Stores the grid as 32-byte tiles, 8 texels wide and 8 rows high at 4 bits or 4 rows high at 8
// bits. Both sides are rounded up to whole tiles and the excess is filled with `pad`: a 10 x 5
// grid becomes 16 x 8, taking 128 bytes at 8 bits or 64 at 4.
bytes tile_texels(const texel_grid& g, unsigned bpp, uint8_t pad)
{
    if (bpp != 4)
        bpp = 8;
    const uint32_t bh = 32 / bpp;
    const uint32_t wp = (g.width + 7) / 8 * 8;
    const uint32_t hp = (g.height + bh - 1) / bh * bh;
    bytes out(size_t(wp) * hp * bpp / 8, 0);
    size_t index = 0;  // storage order is exactly the walk below
    for (uint32_t y0 = 0; y0 < hp; y0 += bh) {
        for (uint32_t x0 = 0; x0 < wp; x0 += 8) {
            for (uint32_t ty = 0; ty < bh; ++ty) {
                for (uint32_t tx = 0; tx < 8; ++tx, ++index) {
                    const uint32_t x = x0 + tx, y = y0 + ty;
                    const uint8_t v =
                        x < g.width && y < g.height ? g.texels.at(size_t(y) * g.width + x) : pad;
                    // `index` counts texels, so at 4 bits two share a byte, the left one in the
                    // high half. The OR relies on the buffer starting as zeros.
                    if (bpp == 8)
                        out[index] = v;
                    else if (tx % 2 == 0)
                        out[index / 2] |= uint8_t((v & 0x0F) << 4);
                    else
                        out[index / 2] |= uint8_t(v & 0x0F);
                }
            }
        }
    }
    return out;
}

// Takes texels already in storage order, tiled and packed; their size is not checked against the
// width and height.
texture_record make_texture_from_texels(uint16_t width, uint16_t height, uint32_t format,
                                        const bytes& texels)
{
    texture_record t;
    t.width = width;
    t.height = height;
    t.format = format;
    t.compressed = rle_compress(texels);
    t.expanded_size = uint32_t(texels.size());
    return t;
}

texture_record make_texture(uint32_t format, const texel_grid& g)
{
    return make_texture_from_texels(uint16_t(g.width), uint16_t(g.height), format,
                                    tile_texels(g, bits_per_texel(format)));
}

// The set top bit tells `decode_colour` which layout the word has. Red sits highest here but
// lowest in `colour_4443`, whose 3-bit alpha leaves the top bit clear.
uint16_t colour_555(uint8_t r, uint8_t g, uint8_t b)
{
    return uint16_t(0x8000 | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
}

uint16_t colour_4443(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return uint16_t(((a >> 5) << 12) | ((b >> 4) << 8) | ((g >> 4) << 4) | (r >> 4));
}

// Channels are shifted back up with zero low bits, so full values do not return to 255: five bits
// give at most 248, four give 240, and the 3-bit alpha gives 224.
rgba decode_colour(uint16_t word)
{
    if (word & 0x8000)
        return {uint8_t(((word >> 10) & 0x1F) << 3), uint8_t(((word >> 5) & 0x1F) << 3),
                uint8_t((word & 0x1F) << 3), 255};
    return {uint8_t((word & 0x0F) << 4), uint8_t(((word >> 4) & 0x0F) << 4),
            uint8_t(((word >> 8) & 0x0F) << 4), uint8_t(((word >> 12) & 0x07) << 5)};
}

namespace {

// A fixture the model cannot answer for is a broken test, not a case: say so
// and stop the test program rather than hand out pixels that are wrong.
[[noreturn]] void refuse_fixture(const texel_grid& g, size_t i, const char* why)
{
    std::fprintf(stderr, "expected_rgba: texel %u at (%zu, %zu) %s\n", unsigned(g.texels[i]),
                 g.width ? i % g.width : 0, g.width ? i / g.width : 0, why);
    std::abort();
}

}  // namespace

// Gives pixels in the grid's own row order, without tile padding.
bytes expected_rgba(const texel_grid& g, uint32_t format, const std::vector<uint16_t>& palette)
{
    bytes out;
    out.reserve(g.texels.size() * 4);
    for (size_t i = 0; i < g.texels.size(); ++i) {
        const uint8_t v = g.texels[i];
        // `tile_texels` would keep just the low four bits, storing 18 as 2, so the file and the
        // expectation would disagree.
        if (bits_per_texel(format) == 4 && v > 15)
            refuse_fixture(g, i, "does not fit in 4 bits");
        rgba c;
        if (format == format_intensity4) {
            const uint8_t grey = uint8_t(v << 4);
            c = {grey, grey, grey, 255};
        } else {
            // The converter reads the whole palette, so past a short one it
            // takes whatever bytes follow in the file: not known here.
            if (v >= palette.size())
                refuse_fixture(g, i, "is past the end of the palette");
            c = decode_colour(palette[v]);
        }
        out.insert(out.end(), {c.r, c.g, c.b, c.a});
    }
    return out;
}

namespace {

uint32_t stored_offset(const std::map<size_t, uint32_t>& overrides, size_t i, uint32_t real)
{
    const auto it = overrides.find(i);
    return it == overrides.end() ? real : it->second;
}

size_t sum_sizes(const std::vector<bytes>& pieces)
{
    size_t n = 0;
    for (const bytes& b : pieces)
        n += b.size();
    return n;
}

}  // namespace

// Sizes are summed before anything is joined, because the directories at the front hold absolute
// file offsets of records further on. These sums must match what the encoders write.
layout lay_out(const container& c)
{
    layout l;
    l.version = c.version;
    l.table_palettes = c.palettes.size();

    // Records do not depend on where they land, so encode them first and
    // place them by size.
    std::vector<bytes> palettes, textures, sets;
    for (const palette_record& p : c.palettes)
        palettes.push_back(encode_palette(p, c.version));
    for (const texture_record& t : c.textures)
        textures.push_back(encode_texture(t, c.version));
    for (const gtpd_record& s : c.sets)
        sets.push_back(encode_gtpd(s, c.version));

    const size_t directory_size = 4 + 4 * (palettes.size() + textures.size());
    // A chunk left out counts as zero bytes, so what follows moves up.
    const size_t gtex_size = c.with_gtex ? 8 + directory_size + sum_sizes(palettes) + sum_sizes(textures) : 0;
    const size_t gtpa_size = c.with_gtpa ? 8 + 12 + 4 * sets.size() : 0;

    const uint32_t start = uint32_t(sum_sizes(c.before));
    if (c.gtpa_first) {
        l.gtpa_chunk = start;
        l.gtex_chunk = uint32_t(start + gtpa_size);
    } else {
        l.gtex_chunk = start;
        l.gtpa_chunk = uint32_t(start + gtex_size);
    }
    l.set_chunk = uint32_t(start + gtex_size + gtpa_size);
    l.gtex_body = l.gtex_chunk + 8;
    l.gtpa_body = l.gtpa_chunk + 8;

    // In version 2, with nothing before the chunk, one 16-entry palette and one texture, the
    // directory takes 12 bytes, the palette lands at 20 and the texture at 52.
    uint32_t at = uint32_t(l.gtex_body + directory_size);
    for (const bytes& p : palettes) {
        l.palettes.push_back(at);
        at += uint32_t(p.size());
    }
    for (const bytes& t : textures) {
        l.textures.push_back(at);
        at += uint32_t(t.size());
    }
    at = l.set_chunk + 8;
    for (const bytes& s : sets) {
        l.sets.push_back(at);
        at += uint32_t(s.size());
    }

    gtex_body dir;
    dir.palette_count = c.palette_count;
    dir.texture_count = c.texture_count;
    // An override alters just the stored slot; the layout keeps the real position, so tests can
    // still find the record.
    for (size_t i = 0; i < l.palettes.size(); ++i)
        dir.palette_offsets.push_back(stored_offset(c.palette_offset_override, i, l.palettes[i]));
    for (size_t i = 0; i < l.textures.size(); ++i)
        dir.texture_offsets.push_back(stored_offset(c.texture_offset_override, i, l.textures[i]));
    chunk gtex{c.gtex_tag, encode_gtex_body(dir), c.gtex_length};
    for (const bytes& p : palettes)
        put_bytes(gtex.body, p);
    for (const bytes& t : textures)
        put_bytes(gtex.body, t);

    gtpa_body table;
    table.reserved = c.gtpa_reserved;
    table.set_count = c.set_count;
    for (size_t i = 0; i < l.sets.size(); ++i)
        table.set_offsets.push_back(stored_offset(c.set_offset_override, i, l.sets[i]));
    const chunk gtpa{c.gtpa_tag, encode_gtpa_body(table), c.gtpa_length};

    chunk records{c.set_chunk_tag, {}, c.set_chunk_length};
    for (const bytes& s : sets)
        put_bytes(records.body, s);

    // The order of these appends has to mirror the chunk positions computed above.
    for (const bytes& b : c.before)
        put_bytes(l.data, b);
    if (c.gtpa_first && c.with_gtpa)
        put_bytes(l.data, encode_chunk(gtpa));
    if (c.with_gtex)
        put_bytes(l.data, encode_chunk(gtex));
    if (!c.gtpa_first && c.with_gtpa)
        put_bytes(l.data, encode_chunk(gtpa));
    put_bytes(l.data, encode_chunk(records));
    for (const bytes& b : c.after)
        put_bytes(l.data, b);
    return l;
}

bytes build(const container& c)
{
    return lay_out(c).data;
}

size_t palette_slot_field(const layout& l, size_t palette)
{
    return l.gtex_body + 4 + 4 * palette;
}

// Skips the real number of palettes, not an overridden count: with two palettes, texture 1 has its
// slot 16 bytes into the body.
size_t texture_slot_field(const layout& l, size_t texture)
{
    return l.gtex_body + 4 + 4 * (l.table_palettes + texture);
}

size_t set_offset_field(const layout& l, size_t set)
{
    return l.gtpa_body + 12 + 4 * set;
}

// Points at the palette key count; the texture key count follows 2 bytes later.
size_t set_key_counts_field(const layout& l, size_t set)
{
    return l.sets.at(set) + gtpd_header_length(l.version) - 4;
}

bool write_file(const std::string& path, const bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The close comes first so that it happens even after a short write, and its result matters
    // because buffered bytes may fail to reach the file until then.
    return std::fclose(f) == 0 && written;
}

}  // namespace gfof
