// The writer is the ground truth for every other test, so it is checked here
// against independent readings of the format rather than against itself.
#include "support/gfof_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

using namespace gfof;

namespace {

// Strict reference expansion: any stray or cut-short packet is a failure.
std::optional<bytes> reference_expand(const bytes& in)
{
    bytes out;
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t c = in[i++];
        // Both packet kinds need at least one byte after the control byte, so this one check also
        // covers the read of the repeated value.
        if (i >= in.size())
            return std::nullopt;
        // Top bit set: the next byte is repeated (c & 0x7F) + 3 times, 3 to 130. Clear: c + 1
        // literal bytes follow, 1 to 128. For example 82 41 expands to five 0x41.
        if (c & 0x80) {
            out.insert(out.end(), size_t(c & 0x7F) + 3, in[i++]);
        } else {
            const size_t n = size_t(c) + 1;
            // Compares with what is left instead of adding to `i`; `i` is below the size here, so
            // the subtraction cannot wrap.
            if (in.size() - i < n)
                return std::nullopt;
            out.insert(out.end(), in.begin() + i, in.begin() + i + n);
            i += n;
        }
    }
    return out;
}

bytes repeated(size_t n, uint8_t v)
{
    // Parentheses matter: braces would ask for a list of two elements instead of `n` copies.
    return bytes(n, v);
}

bytes counting(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 1);  // never two equal neighbours
    return b;
}

// std::mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated.
// `spread` is the number of different values and must not be 0; a small one makes many short runs.
bytes random_bytes(size_t n, unsigned seed, unsigned spread)
{
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& v : b)
        v = uint8_t(gen() % spread);
    return b;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        put_bytes(out, p);
    return out;
}

}  // namespace

// Pins exact bytes at the edges of the code: 0x80 is the shortest repeat (3) and 0xFF the longest
// (0x7F + 3 = 130).
TEST(rle_compress, known_encodings)
{
    EXPECT_EQ(rle_compress({}), bytes{});
    EXPECT_EQ(rle_compress(repeated(5, 0x41)), (bytes{0x82, 0x41}));
    EXPECT_EQ(rle_compress({'a', 'b', 'c'}), (bytes{0x02, 'a', 'b', 'c'}));
    EXPECT_EQ(rle_compress(repeated(3, 0)), (bytes{0x80, 0x00}));
    EXPECT_EQ(rle_compress(repeated(130, 7)), (bytes{0xFF, 0x07}));
    EXPECT_EQ(rle_compress({'a', 'a', 'a', 'b'}), (bytes{0x80, 'a', 0x00, 'b'}));
    EXPECT_EQ(rle_compress({'x', 'a', 'a', 'a'}), (bytes{0x00, 'x', 0x80, 'a'}));
    // A run of two is cheaper inside a literal.
    EXPECT_EQ(rle_compress({'a', 'a', 'b'}), (bytes{0x02, 'a', 'a', 'b'}));
}

TEST(rle_compress, round_trips_and_compresses)
{
    struct sample {
        const char* name;
        bytes raw;
        size_t max_stored;  // a bound a sensible encoder meets
    };
    // A repeat packet costs 2 bytes and a literal 1 plus its length. A run of 132 needs care: 130
    // + 2 would cost 2 + 3 = 5, so meeting the bound of 4 takes a split such as 129 + 3. A literal
    // of 1000 needs 8 packets, hence 1008, and 5000 random bytes at worst 40, hence 5040.
    const std::vector<sample> samples = {
        {"one byte", {9}, 2},
        {"run of 131", repeated(131, 1), 4},
        {"run of 132", repeated(132, 1), 4},
        {"run of 133", repeated(133, 1), 4},
        {"run of 1000", repeated(1000, 0xEE), 16},
        {"literal of 128", counting(128), 129},
        {"literal of 129", counting(129), 131},
        {"literal of 1000", counting(1000), 1008},
        {"runs between literals", concat({counting(5), repeated(200, 3), counting(130), repeated(3, 4)}), 150},
        {"random", random_bytes(5000, 1, 256), 5040},
        {"random, few values", random_bytes(5000, 2, 3), 5040},
    };
    for (const sample& s : samples) {
        SCOPED_TRACE(s.name);
        const bytes stored = rle_compress(s.raw);
        EXPECT_EQ(reference_expand(stored), s.raw);
        EXPECT_LE(stored.size(), s.max_stored);
        // Runs of three or more always go into repeat packets.
        for (size_t i = 0; i < stored.size();) {
            const uint8_t c = stored[i++];
            if (c & 0x80) {
                ++i;
                continue;
            }
            // The bound keeps all three bytes inside this literal: for c = 2 only k = i is tried.
            // A run that continues into the next packet is not looked for.
            for (size_t k = i; k + 2 < i + c + 1; ++k)
                ASSERT_FALSE(stored[k] == stored[k + 1] && stored[k] == stored[k + 2]) << "at " << k;
            i += size_t(c) + 1;
        }
    }
}

TEST(tile_texels, places_texels_by_the_tile_index)
{
    struct shape {
        uint32_t width, height;
        unsigned bpp;
        uint8_t pad;
    };
    // Covers exact tile multiples, padding in one or both directions, pad values other than zero,
    // and an empty grid, which must give no bytes.
    const std::vector<shape> shapes = {
        {16, 4, 8, 0}, {8, 8, 4, 0}, {10, 3, 4, 0}, {13, 9, 8, 0},
        {17, 17, 4, 0}, {21, 5, 8, 0xAB}, {3, 11, 4, 0x0C}, {0, 0, 8, 0},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " bpp " << s.bpp);
        const uint8_t mask = s.bpp == 4 ? 0x0F : 0xFF;
        const texel_grid g = fill_grid(s.width, s.height, [&](uint32_t x, uint32_t y) {
            return uint8_t((x * 31 + y * 17 + 5) & mask);
        });
        // A tile is 8 texels wide and 32 bytes long, so it has 4 rows at 8 bpp and 8 rows at 4
        // bpp.
        const uint32_t bh = 32 / s.bpp;
        // Both sides are rounded up to whole tiles: 13 x 9 at 8 bpp becomes 16 x 12.
        const uint32_t wp = (s.width + 7) / 8 * 8;
        const uint32_t hp = (s.height + bh - 1) / bh * bh;

        // Must start as zeros, because the 4-bit case below ORs two texels into each byte.
        bytes expected(size_t(wp) * hp * s.bpp / 8, 0);
        for (uint32_t y = 0; y < hp; ++y) {
            for (uint32_t x = 0; x < wp; ++x) {
                const uint32_t x0 = x / 8 * 8, tx = x % 8, y0 = y / bh * bh, ty = y % bh;
                // Full tile rows above, then the tiles to the left, then the place inside the
                // tile. In the 13 x 9 grid at 8 bpp, texel (12, 8) lands at 8 * 16 + 8 * 4 + 0 * 8
                // + 4 = 164.
                const size_t index = size_t(y0) * wp + x0 * bh + ty * 8 + tx;
                const uint8_t v = x < s.width && y < s.height ? g.texels[y * s.width + x] : (s.pad & mask);
                // At 4 bpp the left texel of a pair takes the high half of the byte. Every other
                // term of `index` is a multiple of 8, so `tx` alone decides whether it is odd.
                if (s.bpp == 8)
                    expected[index] = v;
                else
                    expected[index / 2] |= uint8_t(tx % 2 == 0 ? v << 4 : v);
            }
        }
        EXPECT_EQ(tile_texels(g, s.bpp, s.pad), expected);
    }
}

TEST(tile_texels, two_tiles_side_by_side)
{
    // Each texel holds its own row-major index, so the stream shows directly where each one went.
    // The second tile starts at byte 32, after all four rows of the first.
    const texel_grid g = fill_grid(16, 4, [](uint32_t x, uint32_t y) { return y * 16 + x; });
    const bytes t = tile_texels(g, 8);
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t[0], 0);    // (0, 0)
    EXPECT_EQ(t[8], 16);   // (0, 1)
    EXPECT_EQ(t[32], 8);   // (8, 0)
    EXPECT_EQ(t[63], 63);  // (15, 3)
}

TEST(colours, words_decode_as_documented)
{
    // Top bit set means opaque, with five bits each of red, green and blue from high to low. Clear
    // means three bits of alpha, then four each of blue, green and red. So 0x3A5C is alpha 3 * 32
    // = 96, blue 10 * 16 = 160, green 80, red 192. The low bits stay zero, which is why full white
    // is 248 and not 255.
    const std::vector<std::pair<uint16_t, rgba>> cases = {
        {0xFFFF, {248, 248, 248, 255}}, {0x7FFF, {240, 240, 240, 224}}, {0x0000, {0, 0, 0, 0}},
        {0x0F00, {0, 0, 240, 0}},       {0x000F, {240, 0, 0, 0}},       {0xFC00, {248, 0, 0, 255}},
        {0x83E0, {0, 248, 0, 255}},     {0x00F0, {0, 240, 0, 0}},       {0x7000, {0, 0, 0, 224}},
        {0x3A5C, {192, 80, 160, 96}},   {0xA94E, {80, 80, 112, 255}},
    };
    for (const auto& [word, colour] : cases)
        EXPECT_EQ(decode_colour(word), colour) << std::hex << word;
}

// The model stops on a fixture it cannot answer for rather than guess: the
// converter would read the file's next bytes past a short palette, and a
// 4-bit grid value above 15 cannot be stored at all.
TEST(expected_rgba, colours_every_texel_and_refuses_what_it_cannot_know)
{
    const texel_grid two = fill_grid(2, 1, [](uint32_t x, uint32_t) { return x; });
    EXPECT_EQ(expected_rgba(two, format_indexed8, {0xFFFF, 0x0000}), (bytes{248, 248, 248, 255, 0, 0, 0, 0}));
    EXPECT_EQ(expected_rgba(two, format_indexed4, {0x7000, 0x000F}), (bytes{0, 0, 0, 224, 240, 0, 0, 0}));
    const texel_grid fifteen = fill_grid(1, 1, [](uint32_t, uint32_t) { return 15; });
    // The palette is empty on purpose: intensity takes its grey from the texel itself, 15 * 16 =
    // 240, and is opaque.
    EXPECT_EQ(expected_rgba(fifteen, format_intensity4, {}), (bytes{240, 240, 240, 255}));

    // The statement runs in a child process, so its exit does not end this test. The message is
    // matched as a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(expected_rgba(two, format_indexed8, {0xFFFF}), "texel 1 at \\(1, 0\\) is past the end of the palette");
    const texel_grid sixteen = fill_grid(1, 1, [](uint32_t, uint32_t) { return 16; });
    // With 256 entries index 16 is inside the palette, so only the 4-bit check can stop this one.
    EXPECT_DEATH(expected_rgba(sixteen, format_indexed4, std::vector<uint16_t>(256, 0)), "does not fit in 4 bits");
    EXPECT_DEATH(expected_rgba(sixteen, format_intensity4, {}), "does not fit in 4 bits");
}

TEST(colours, builders_keep_the_top_bits)
{
    EXPECT_EQ(colour_555(248, 0, 0), 0xFC00);
    EXPECT_EQ(colour_555(0, 248, 0), 0x83E0);
    EXPECT_EQ(colour_4443(192, 80, 160, 96), 0x3A5C);
    EXPECT_EQ(colour_4443(255, 0, 0, 0), 0x000F);
    std::mt19937 gen(3);
    for (int i = 0; i < 200; ++i) {
        const uint8_t r = uint8_t(gen()), g = uint8_t(gen()), b = uint8_t(gen()), a = uint8_t(gen());
        // A round trip must cut each component down to the bits kept: five for opaque colours,
        // otherwise four and three for alpha, so an alpha of 255 comes back as 224.
        EXPECT_EQ(decode_colour(colour_555(r, g, b)), (rgba{uint8_t(r & 0xF8), uint8_t(g & 0xF8), uint8_t(b & 0xF8), 255}));
        EXPECT_EQ(decode_colour(colour_4443(r, g, b, a)),
                  (rgba{uint8_t(r & 0xF0), uint8_t(g & 0xF0), uint8_t(b & 0xF0), uint8_t(a & 0xE0)}));
    }
}

namespace {

// `body` is the file position just past the 8-byte header, while `length` is the stored value,
// which counts that header.
struct found_chunk {
    std::string tag;
    size_t body;
    uint32_t length;
};

// Walks the file as chunks from byte 0, the way a reader would.
std::vector<found_chunk> walk_chunks(const bytes& file, size_t& stray)
{
    std::vector<found_chunk> chunks;
    size_t at = 0;
    while (file.size() - at >= 8) {
        const uint32_t length = get_u32be(file, at + 4);
        chunks.push_back({std::string(file.begin() + at, file.begin() + at + 4), at + 8, length});
        // A length below 8 does not even cover the header, and 0 would keep the walk in place
        // forever. The chunk stays in the list as the last one, and the stray count then starts at
        // its first byte.
        if (length < 8)
            break;
        at += length;
    }
    stray = at < file.size() ? file.size() - at : 0;
    return chunks;
}

// True only if the whole range lies in the body of one chunk. The end is body - 8 + length because
// the length includes the header: the HEAD chunk below has its body at 8 and length 11, so it ends
// at 11.
bool inside_some_body(const std::vector<found_chunk>& chunks, size_t pos, size_t size)
{
    for (const found_chunk& c : chunks)
        if (pos >= c.body && pos + size <= c.body - 8 + c.length)
            return true;
    return false;
}

}  // namespace

// The parameter is the container version; each TEST_P below runs once per version listed at the
// end.
class laid_out_container : public testing::TestWithParam<int> {};

TEST_P(laid_out_container, chunks_and_offsets_agree)
{
    const int version = GetParam();
    container c;
    c.version = version;
    c.palettes.push_back(make_palette(std::vector<uint16_t>(256, colour_555(8, 16, 24))));
    c.palettes.push_back(make_palette(std::vector<uint16_t>(16, colour_4443(0, 0, 255, 96))));
    // Neither grid fills whole tiles, so padding is stored too: 10 x 6 at 8 bpp takes 16 x 8 = 128
    // bytes, 8 x 9 at 4 bpp takes 8 x 16 / 2 = 64.
    const texel_grid rings = fill_grid(10, 6, [](uint32_t x, uint32_t y) { return x * y; });
    const texel_grid glyph = fill_grid(8, 9, [](uint32_t x, uint32_t y) { return (x + y) & 15; });
    c.textures.push_back(make_texture(format_indexed8, rings));
    c.textures.push_back(make_texture(format_indexed4, glyph));
    c.textures.push_back(make_texture(format_intensity4, glyph));
    c.sets.push_back(make_set({{0, 0}}, {{0, 0}, {5, 1}}));
    c.sets.push_back(make_set({}, {{0, 2}}));
    // Moves the GTEX chunk away from byte 0, so offsets counted from that chunk instead of from
    // the start of the file would not match.
    c.before.push_back(encode_chunk({"HEAD", {1, 2, 3}, {}}));
    // Two bytes are too few for a chunk header, so the walk has to report them as stray.
    c.after.push_back(bytes{0xAA, 0xBB});

    const layout l = lay_out(c);
    const bytes& f = l.data;

    size_t stray = 0;
    const auto chunks = walk_chunks(f, stray);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].tag, "HEAD");
    EXPECT_EQ(chunks[1].tag, "GTEX");
    EXPECT_EQ(chunks[2].tag, "GTPA");
    EXPECT_EQ(chunks[3].tag, "SETS");
    EXPECT_EQ(stray, 2u);
    EXPECT_EQ(chunks[1].body, l.gtex_body);
    EXPECT_EQ(chunks[2].body, l.gtpa_body);

    // Directory: counts, then palette offsets, then texture offsets.
    EXPECT_EQ(get_u16be(f, l.gtex_body), 2);
    EXPECT_EQ(get_u16be(f, l.gtex_body + 2), 3);
    for (size_t p = 0; p < 2; ++p)
        EXPECT_EQ(get_u32be(f, l.gtex_body + 4 + 4 * p), l.palettes[p]);
    for (size_t t = 0; t < 3; ++t)
        EXPECT_EQ(get_u32be(f, l.gtex_body + 4 + 4 * (2 + t)), l.textures[t]);

    // Version 3 puts four bytes ahead of the palette entries; version 2 starts with the entries at
    // once.
    const size_t header = version == 2 ? 0 : 4;
    for (size_t p = 0; p < 2; ++p) {
        const size_t entries = c.palettes[p].entries.size();
        ASSERT_TRUE(inside_some_body(chunks, l.palettes[p], header + 2 * entries));
        if (version == 3) {
            EXPECT_EQ(f[l.palettes[p]], entries == 16 ? 1 : 0);
        }
        EXPECT_EQ(get_u16be(f, l.palettes[p] + header), c.palettes[p].entries[0]);
    }

    const texture_fields tf = texture_field_offsets(version);
    for (size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const size_t at = l.textures[t];
        const texture_record& r = c.textures[t];
        // The payload length counts from the GFCP tag: 20 bytes of header plus the compressed
        // data. The whole record is therefore tf.gfcp_tag + payload bytes long.
        const uint32_t payload = get_u32be(f, at + tf.payload_length);
        ASSERT_TRUE(inside_some_body(chunks, at, tf.gfcp_tag + payload));
        EXPECT_EQ(get_u16be(f, at + tf.width), r.width);
        EXPECT_EQ(get_u16be(f, at + tf.height), r.height);
        if (version == 3) {
            EXPECT_EQ(get_u32be(f, at + tf.format), r.format);
        }
        EXPECT_EQ(std::string(f.begin() + at + tf.gfcp_tag, f.begin() + at + tf.gfcp_tag + 4), "GFCP");
        // The numbers after the GFCP tag are little-endian, unlike the big-endian fields around
        // them.
        EXPECT_EQ(get_u32le(f, at + tf.gfcp_word1), 1u);
        EXPECT_EQ(get_u32le(f, at + tf.gfcp_word2), 2u);
        const uint32_t stored = get_u32le(f, at + tf.stored_size);
        EXPECT_EQ(payload, 20 + stored);
        const bytes data(f.begin() + at + tf.compressed, f.begin() + at + tf.compressed + stored);
        const auto texels = reference_expand(data);
        ASSERT_TRUE(texels.has_value());
        EXPECT_EQ(texels->size(), get_u32le(f, at + tf.expanded_size));
        // Follows the data all the way back: the stored bytes, expanded by the reference code,
        // must equal the tiled grid. Texture 0 came from `rings`, the other two from `glyph`.
        EXPECT_EQ(*texels, tile_texels(t == 0 ? rings : glyph, bits_per_texel(r.format)));
    }

    // Set table and records.
    EXPECT_EQ(get_u32be(f, l.gtpa_body + 8), 2u);
    const uint32_t h = version == 2 ? 16 : 20;
    for (size_t s = 0; s < 2; ++s) {
        // Taken from the stored table, as a reader would find it, and only then compared with the
        // layout.
        const uint32_t at = get_u32be(f, set_offset_field(l, s));
        EXPECT_EQ(at, l.sets[s]);
        const gtpd_record& r = c.sets[s];
        const size_t keys = r.palette_keys.size() + r.texture_keys.size();
        ASSERT_TRUE(inside_some_body(chunks, at, h + 4 * keys));
        EXPECT_EQ(std::string(f.begin() + at, f.begin() + at + 4), "GTPD");
        EXPECT_EQ(set_key_counts_field(l, s), at + h - 4);
        EXPECT_EQ(get_u16be(f, at + h - 4), r.palette_keys.size());
        EXPECT_EQ(get_u16be(f, at + h - 2), r.texture_keys.size());
        // Keys are 4 bytes each, palette keys first. Set 0 has 1 + 2 keys, so in version 3 the
        // last starts at 20 + 8 = 28 bytes into the record. Each set here needs a texture key, or
        // `keys - 1` and back() would have nothing to point at.
        const size_t last = at + h + 4 * (keys - 1);  // the last texture key
        EXPECT_EQ(get_u16be(f, last), r.texture_keys.back().frame);
        EXPECT_EQ(get_u16be(f, last + 2), r.texture_keys.back().value);
    }
}

// Lays out the same container with and without overrides, then patches the plain bytes by hand at
// four places. Equality of the whole file shows that nothing else moved or changed.
TEST_P(laid_out_container, overrides_change_only_their_field)
{
    container c;
    c.version = GetParam();
    c.palettes.push_back(make_palette(std::vector<uint16_t>(256, 0)));
    c.textures.push_back(make_texture(format_indexed8, fill_grid(8, 4, [](uint32_t, uint32_t) { return 1; })));
    c.textures.push_back(c.textures[0]);
    c.sets.push_back(make_set({}, {{0, 1}}));
    const layout plain = lay_out(c);

    c.texture_offset_override[1] = 0xFFFFFFF0;
    // Only the stored number changes: one palette slot is still written, so the texture slots stay
    // where they were.
    c.palette_count = 9;
    c.set_count = 0x80000000;
    // Less than the chunk header itself; the writer has to store it as given.
    c.gtex_length = 7;
    const layout broken = lay_out(c);

    ASSERT_EQ(broken.data.size(), plain.data.size());
    bytes expected = plain.data;
    // Positions come from the plain layout, so this fails if an override shifts any field.
    patch_u32be(expected, texture_slot_field(plain, 1), 0xFFFFFFF0);
    patch_u16be(expected, plain.gtex_body, 9);
    patch_u32be(expected, plain.gtpa_body + 8, 0x80000000);
    patch_u32be(expected, plain.gtex_chunk + 4, 7);
    EXPECT_EQ(broken.data, expected);
}

// The last argument names the runs v2 and v3 in the test output; such names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(versions, laid_out_container, testing::Values(2, 3),
                         [](const auto& info) { return std::string(info.param == 2 ? "v2" : "v3"); });
