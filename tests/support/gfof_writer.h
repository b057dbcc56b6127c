// Builds GFOF containers (versions 2 and 3) in memory, so every test input is
// made in code. Plain descriptions go in, bytes come out; every stored field
// has a default that is right and can be overridden to break exactly one thing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gfof {

using bytes = std::vector<uint8_t>;

// ---- Byte builder -----------------------------------------------------------

void put_u8(bytes& out, uint8_t v);
void put_u16be(bytes& out, uint16_t v);
void put_u32be(bytes& out, uint32_t v);
void put_u32le(bytes& out, uint32_t v);
void put_bytes(bytes& out, const bytes& raw);
// The characters as they are, no terminator and no padding: a tag of any
// length can be written, so a cut-short tag is possible too.
void put_text(bytes& out, const std::string& text);

// Overwrite in place; the position must lie inside `out`.
void patch_u8(bytes& out, size_t pos, uint8_t v);
void patch_u16be(bytes& out, size_t pos, uint16_t v);
void patch_u32be(bytes& out, size_t pos, uint32_t v);
void patch_u32le(bytes& out, size_t pos, uint32_t v);

uint16_t get_u16be(const bytes& in, size_t pos);
uint32_t get_u32be(const bytes& in, size_t pos);
uint32_t get_u32le(const bytes& in, size_t pos);

// ---- Chunks -----------------------------------------------------------------

struct chunk {
    std::string tag = "JUNK";
    bytes body;
    std::optional<uint32_t> length;  // default: 8 + body size
};

bytes encode_chunk(const chunk& c);

// ---- Directory, set table and set records ------------------------------------

struct gtex_body {
    std::optional<uint16_t> palette_count;  // default: palette_offsets.size()
    std::optional<uint16_t> texture_count;  // default: texture_offsets.size()
    std::vector<uint32_t> palette_offsets;
    std::vector<uint32_t> texture_offsets;
};

bytes encode_gtex_body(const gtex_body& g);

struct gtpa_body {
    std::array<uint8_t, 8> reserved{};
    std::optional<uint32_t> set_count;  // default: set_offsets.size()
    std::vector<uint32_t> set_offsets;
};

bytes encode_gtpa_body(const gtpa_body& g);

struct key {
    uint16_t frame = 0;
    uint16_t value = 0;
};

struct gtpd_record {
    std::string tag = "GTPD";
    std::optional<bytes> reserved;  // the H - 8 uninterpreted bytes; default zeros
    std::optional<uint16_t> palette_key_count;  // default: palette_keys.size()
    std::optional<uint16_t> texture_key_count;  // default: texture_keys.size()
    std::vector<key> palette_keys;
    std::vector<key> texture_keys;
};

// Designated initialisers would do, but g++ warns about the fields left out.
gtpd_record make_set(std::vector<key> palette_keys, std::vector<key> texture_keys);

// 16 in version 2, 20 in version 3.
uint32_t gtpd_header_length(int version);
bytes encode_gtpd(const gtpd_record& r, int version);

// ---- Texture records ----------------------------------------------------------

constexpr uint32_t format_indexed8 = 1;
constexpr uint32_t format_indexed4 = 2;
constexpr uint32_t format_intensity4 = 4;

// 4 for the two 4-bit codes, 8 for everything else.
unsigned bits_per_texel(uint32_t format);

struct texture_record {
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t format = format_indexed8;  // stored in version 3 only
    bytes compressed;
    uint32_t expanded_size = 0;              // E
    std::optional<uint32_t> stored_size;     // S, default: compressed.size()
    std::optional<uint32_t> payload_length;  // L, default: 20 + S
    std::string gfcp_tag = "GFCP";
    uint32_t gfcp_word1 = 1;
    uint32_t gfcp_word2 = 2;
};

bytes encode_texture(const texture_record& t, int version);

// Positions of the fields inside an encoded texture record, for patching.
struct texture_fields {
    size_t width, height, format, payload_length;
    size_t gfcp_tag, gfcp_word1, gfcp_word2, expanded_size, stored_size;
    size_t compressed;
};

texture_fields texture_field_offsets(int version);

// ---- Palette records ---------------------------------------------------------

struct palette_record {
    std::vector<uint16_t> entries;      // written as given, no padding
    std::optional<uint8_t> kind;        // version 3 header byte 0; default: 1 for 16 entries, else 0
    std::array<uint8_t, 3> reserved{};  // version 3 header bytes 1 to 3
};

palette_record make_palette(std::vector<uint16_t> entries);
bytes encode_palette(const palette_record& p, int version);

// ---- Run-length code ----------------------------------------------------------

// Repeat packets for every run of 3 or more, literals for the rest.
bytes rle_compress(const bytes& raw);

// Single packets, for hand-made streams. Counts outside 3..130 (repeat) or
// 1..128 (literal) are not representable and are clamped into range.
void put_rle_repeat(bytes& out, unsigned count, uint8_t value);
void put_rle_literal(bytes& out, const bytes& raw);

// ---- Texels -------------------------------------------------------------------

// Row-major texel values: 0..255 for 8-bit, 0..15 for 4-bit.
struct texel_grid {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> texels;  // width * height
};

template <class F>
texel_grid fill_grid(uint32_t width, uint32_t height, F texel_at)
{
    texel_grid g{width, height, {}};
    g.texels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            g.texels[size_t(y) * width + x] = uint8_t(texel_at(x, y));
    return g;
}

// The tiled byte stream for bpp 4 or 8: W' * H' * bpp / 8 bytes. Texels of the
// padding (beyond width or height) get `pad`.
bytes tile_texels(const texel_grid& g, unsigned bpp, uint8_t pad = 0);

// A record for the grid: tiled by the format's bpp, compressed, E set to the
// tiled size, width and height from the grid.
texture_record make_texture(uint32_t format, const texel_grid& g);
// The same from texel bytes that are already tiled (or deliberately not).
texture_record make_texture_from_texels(uint16_t width, uint16_t height, uint32_t format,
                                        const bytes& texels);

// ---- Colours ------------------------------------------------------------------

struct rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const rgba&) const = default;
};

// 8-bit components in; the low bits that the word cannot hold are dropped.
uint16_t colour_555(uint8_t r, uint8_t g, uint8_t b);             // opaque, top bit set
uint16_t colour_4443(uint8_t r, uint8_t g, uint8_t b, uint8_t a);  // 3-bit alpha, top bit clear
rgba decode_colour(uint16_t word);

// What the converter should show for the grid: width * height * 4 bytes of
// R, G, B, A. Intensity formats ignore the palette. The converter reads a
// whole palette of 2^bpp entries from the file, so an index past the end of
// `palette` (a short one) would show bytes this cannot know, and a 4-bit grid
// value above 15 cannot be stored: both end the test program with a message.
bytes expected_rgba(const texel_grid& g, uint32_t format, const std::vector<uint16_t>& palette);

// ---- Whole containers ---------------------------------------------------------

// Laid out as: before..., GTEX chunk (directory, then palette records, then
// texture records), GTPA chunk, a chunk holding the GTPD records, after...
struct container {
    int version = 3;
    std::vector<palette_record> palettes;
    std::vector<texture_record> textures;
    std::vector<gtpd_record> sets;

    // Encoded pieces placed as they are: extra chunks (encode_chunk) or
    // stray bytes.
    std::vector<bytes> before;
    std::vector<bytes> after;

    bool gtpa_first = false;  // GTPA chunk ahead of the GTEX chunk
    bool with_gtex = true;
    bool with_gtpa = true;
    std::string gtex_tag = "GTEX";
    std::string gtpa_tag = "GTPA";
    std::string set_chunk_tag = "SETS";
    std::optional<uint32_t> gtex_length, gtpa_length, set_chunk_length;

    std::optional<uint16_t> palette_count, texture_count;
    std::optional<uint32_t> set_count;
    std::array<uint8_t, 8> gtpa_reserved{};
    // Stored offsets replacing the real ones, by index.
    std::map<size_t, uint32_t> palette_offset_override;
    std::map<size_t, uint32_t> texture_offset_override;
    std::map<size_t, uint32_t> set_offset_override;
};

// Absolute positions of everything laid out (as laid, not as overridden).
struct layout {
    bytes data;
    int version = 3;
    uint32_t gtex_chunk = 0, gtex_body = 0;
    uint32_t gtpa_chunk = 0, gtpa_body = 0;
    uint32_t set_chunk = 0;
    size_t table_palettes = 0;  // palette slots written in the directory
    std::vector<uint32_t> palettes, textures, sets;  // record positions
};

layout lay_out(const container& c);
bytes build(const container& c);

// Positions of offset fields, for patching after the layout.
size_t palette_slot_field(const layout& l, size_t palette);
size_t texture_slot_field(const layout& l, size_t texture);
size_t set_offset_field(const layout& l, size_t set);
// Position of the KP field of set i (with the default reserved bytes); KT
// follows at + 2, the keys at + 4.
size_t set_key_counts_field(const layout& l, size_t set);

// ---- Files ----------------------------------------------------------------------

bool write_file(const std::string& path, const bytes& data);

}  // namespace gfof
