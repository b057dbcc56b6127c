// Generates the benchmark's containers. Everything comes from one fixed seed
// and integer maths, so the same build always writes the same bytes.
//
// Usage: make_workload realistic|large|huge|canvas OUT.gfo3
//        make_workload chunks|frames|sets|changes COUNT OUT.gfo3
//        make_workload huge-raster OUT.rasters
//        make_workload tree DIR
//
//   realistic  a few hundred images from textures of 64 x 64 to 2048 x 2048 in
//              all three texel formats: stills, palette cycles, flip-books
//   large      a few 2048 x 2048 textures, one image each
//   huge       one 16384 x 16384 4-bit grey texture of flat forms, so that a
//              1 GiB image comes from a container of a few MB
//   canvas     the same at 16000 x 16000, within WebP's largest side, for
//              animate
//   tree       (make_workload tree DIR) a game's tree: 2,000 containers in
//              50 x 4 nested folders, ten names shared by every folder,
//              each holding two of the realistic workload's sets (its
//              textures up to 512 x 512)
//   huge-raster  the image huge should give, as a raster dump for png_floor
//              (one record, "reference.png"), written a row at a time: to a
//              pipe it never needs the 1 GiB held anywhere but in the floor
//   chunks     COUNT junk chunks of 8 to 16 bytes ahead of an empty directory
//              and an empty set table
//   frames     frame_sets sets of one tiny texture whose three keys run to
//              frame COUNT; only frame 0 changes anything
//   sets       COUNT sets of one tiny texture, one key each
//   changes    one set whose frames 0 to COUNT - 1 each show another of two
//              tiny textures: COUNT changes, COUNT images
//
// Besides the file it prints what the benchmark needs to judge the run:
// images the run writes, the largest W' * H' * 4 + E + S of any texture
// (the raster and the two texel buffers that live at once when the image is
// held whole) and the largest S alone (what a texture costs when it is not).
#include "rasters.h"
#include "support/gfof_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace gfof;

namespace {

// Enough sets that the frame loop outweighs the start-up noise of a run.
constexpr uint32_t frame_sets = 256;

// splitmix64: tiny, and the same on every host.
struct rng {
    uint64_t state;
};

uint32_t next(rng& r)
{
    uint64_t z = (r.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

uint32_t below(rng& r, uint32_t n)
{
    return n == 0 ? 0 : next(r) % n;
}

// Per-pixel noise that does not depend on the order pixels are visited in.
uint32_t hash3(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    return h ^ (h >> 15);
}

uint32_t isqrt(uint64_t v)
{
    uint64_t r = 0;
    for (uint64_t bit = uint64_t(1) << 62; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return uint32_t(r);
}

// ---- Art ----------------------------------------------------------------------

// A picture as painted layers: a gradient ground, flat shapes with hard
// edges on top, and a few patches of grain. That mix is what makes real art
// compress the way it does: long runs in the flats, short ones on the
// gradients, none in the grain.
enum class shape_kind { rect, disc, ring, stripes };

struct shape {
    shape_kind kind;
    int32_t x, y;    // top-left corner, or centre for discs and rings
    int32_t a, b;    // width and height, or outer and inner radius; stripe pitch in b
    int32_t vx, vy;  // drift per flip-book frame
    unsigned value, second;
};

struct patch {
    int32_t x0, y0, x1, y1;
    unsigned base, spread;
};

struct scene {
    uint32_t width, height;
    unsigned levels;  // 256 or 16
    bool radial;
    bool dithered;  // ordered dither on the ground, as converted art often has
    unsigned ground_grain;  // 0, or the spread of fine noise over the whole ground
    int32_t gx, gy, cx, cy;
    unsigned lo, hi;
    std::vector<shape> shapes;
    std::vector<patch> grain;
    uint32_t seed;
};

scene make_scene(rng& r, uint32_t width, uint32_t height, unsigned levels)
{
    scene s{};
    s.width = width;
    s.height = height;
    s.levels = levels;
    s.radial = below(r, 3) == 0;
    s.dithered = below(r, 4) == 0;
    // Surfaces such as stone or cloth: the ground itself is grainy.
    s.ground_grain = below(r, 5) < 2 ? 2 + below(r, levels / 32 + 2) : 0;
    s.gx = int32_t(below(r, 4));
    s.gy = int32_t(1 + below(r, 3));
    s.cx = int32_t(below(r, width));
    s.cy = int32_t(below(r, height));
    s.lo = below(r, levels / 2);
    s.hi = levels / 2 + below(r, levels / 2);
    s.seed = next(r);

    const int32_t w = int32_t(width), h = int32_t(height);
    // A few big forms, then detail that grows with the area.
    const unsigned shape_count = 3 + below(r, 6) + std::min(60u, width * height / (96 * 96));
    for (unsigned i = 0; i < shape_count; ++i) {
        shape sh{};
        sh.kind = shape_kind(below(r, 4));
        sh.x = int32_t(below(r, width));
        sh.y = int32_t(below(r, height));
        const int32_t extent = std::max<int32_t>(4, std::min(w, h) / (i < 4 ? 3 : 10));
        sh.a = 2 + int32_t(below(r, uint32_t(extent)));
        sh.b = 1 + int32_t(below(r, uint32_t(extent)));
        if (sh.kind == shape_kind::ring && sh.b >= sh.a)
            sh.b = sh.a / 2;
        if (sh.kind == shape_kind::stripes)
            sh.b = 2 + sh.b % 12;
        sh.vx = int32_t(below(r, 9)) - 4;
        sh.vy = int32_t(below(r, 9)) - 4;
        sh.value = below(r, levels);
        sh.second = below(r, levels);
        s.shapes.push_back(sh);
    }
    const unsigned patch_count = 1 + below(r, 3);
    for (unsigned i = 0; i < patch_count; ++i) {
        patch p{};
        p.x0 = int32_t(below(r, width));
        p.y0 = int32_t(below(r, height));
        p.x1 = p.x0 + 1 + int32_t(below(r, uint32_t(std::max(1, w / 3))));
        p.y1 = p.y0 + 1 + int32_t(below(r, uint32_t(std::max(1, h / 3))));
        p.base = below(r, levels);
        // Mostly fine grain around one colour, now and then full noise.
        p.spread = below(r, 4) == 0 ? levels : std::max(2u, levels / 16);
        s.grain.push_back(p);
    }
    return s;
}

bool inside(const shape& sh, int32_t x, int32_t y, int32_t frame)
{
    const int32_t ox = sh.x + sh.vx * frame, oy = sh.y + sh.vy * frame;
    switch (sh.kind) {
    case shape_kind::rect:
    case shape_kind::stripes:
        return x >= ox && x < ox + sh.a && y >= oy && y < oy + sh.a / 2 + sh.b;
    case shape_kind::disc: {
        const int64_t dx = x - ox, dy = y - oy;
        return dx * dx + dy * dy < int64_t(sh.a) * sh.a;
    }
    case shape_kind::ring: {
        const int64_t dx = x - ox, dy = y - oy, d = dx * dx + dy * dy;
        return d < int64_t(sh.a) * sh.a && d >= int64_t(sh.b) * sh.b;
    }
    }
    return false;
}

unsigned paint(const scene& s, uint32_t x, uint32_t y, int32_t frame)
{
    static const unsigned bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const unsigned span = s.hi - s.lo + 1;
    unsigned v;
    if (s.radial) {
        const int64_t dx = int64_t(x) - s.cx, dy = int64_t(y) - s.cy;
        const uint64_t reach = uint64_t(s.width) + s.height;
        v = s.lo + unsigned(uint64_t(isqrt(uint64_t(dx * dx + dy * dy))) * span / reach);
    } else {
        const uint64_t t = uint64_t(x) * uint64_t(s.gx) + uint64_t(y) * uint64_t(s.gy);
        const uint64_t reach = uint64_t(s.width) * uint64_t(s.gx) + uint64_t(s.height) * uint64_t(s.gy) + 1;
        // Dithering spreads each step over the 4 x 4 pattern.
        const uint64_t fine = t * span * 16 / reach + (s.dithered ? bayer[y % 4][x % 4] : 8);
        v = s.lo + unsigned(fine / 16);
    }
    if (s.ground_grain != 0)
        v += hash3(x, y, s.seed ^ 0x5A5A5A5Au) % s.ground_grain;
    for (const shape& sh : s.shapes) {
        if (!inside(sh, int32_t(x), int32_t(y), frame))
            continue;
        v = sh.value;
        if (sh.kind == shape_kind::stripes && ((x + y) / uint32_t(sh.b)) % 2 == 1)
            v = sh.second;
    }
    for (const patch& p : s.grain) {
        if (int32_t(x) >= p.x0 && int32_t(x) < p.x1 && int32_t(y) >= p.y0 && int32_t(y) < p.y1)
            v = p.base + hash3(x, y, s.seed) % p.spread;
    }
    return v % s.levels;
}

texel_grid render_scene(const scene& s, int32_t frame)
{
    return fill_grid(s.width, s.height, [&](uint32_t x, uint32_t y) { return paint(s, x, y, frame); });
}

unsigned levels_of(uint32_t format)
{
    return format == format_indexed8 ? 256 : 16;
}

// ---- Palettes -------------------------------------------------------------------

uint8_t triangle(unsigned t)
{
    t %= 256;
    return uint8_t(t < 128 ? 2 * t : 511 - 2 * t);
}

// Mostly opaque 5-5-5 colours along a hue ramp, with index 0 clear and a
// band of 3-bit-alpha 4-4-4 glass every sixteenth entry: both forms in every
// palette. `shift` rotates the ramp for palette cycling.
palette_record ramp_palette(unsigned entries, unsigned hue, unsigned shift)
{
    palette_record p;
    const unsigned step = 256 / entries;
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned t = ((i + shift) % entries) * step + hue;
        if (i == 0)
            p.entries.push_back(colour_4443(0, 0, 0, 0));
        else if (i % 16 == 15 || (entries == 16 && i % 5 == 4))
            p.entries.push_back(colour_4443(triangle(t), triangle(t + 40), triangle(t + 200), uint8_t(32 * (i % 8))));
        else
            p.entries.push_back(colour_555(triangle(t), triangle(t + 85), triangle(t + 171)));
    }
    return p;
}

// ---- Workloads ----------------------------------------------------------------

struct workload {
    container c;
    uint64_t images = 0;
};

uint32_t add_palette(container& c, palette_record p)
{
    c.palettes.push_back(std::move(p));
    return uint32_t(c.palettes.size() - 1);
}

uint32_t add_texture(container& c, uint32_t format, const texel_grid& g)
{
    c.textures.push_back(make_texture(format, g));
    return uint32_t(c.textures.size() - 1);
}

// Palettes for each family: 8 rotations of a 256-entry ramp and 8 of a
// 16-entry one, two hues each.
struct palette_bank {
    std::vector<uint32_t> wide[2], narrow[2];
};

palette_bank add_palettes(container& c)
{
    palette_bank bank;
    for (unsigned family = 0; family < 2; ++family) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            bank.wide[family].push_back(add_palette(c, ramp_palette(256, family * 97, shift * 32)));
            bank.narrow[family].push_back(add_palette(c, ramp_palette(16, family * 97 + 50, shift * 2)));
        }
    }
    return bank;
}

uint32_t palette_for(const palette_bank& bank, uint32_t format, unsigned family, unsigned rotation)
{
    const auto& list = format == format_indexed8 ? bank.wide[family % 2] : bank.narrow[family % 2];
    return list[rotation % list.size()];
}

// One set showing one texture; intensity textures take no palette key.
void add_still(workload& w, const palette_bank& bank, rng& r, uint32_t format, uint32_t width,
               uint32_t height)
{
    const scene s = make_scene(r, width, height, levels_of(format));
    const uint32_t t = add_texture(w.c, format, render_scene(s, 0));
    std::vector<key> palette_keys;
    if (format != format_intensity4)
        palette_keys.push_back({0, uint16_t(palette_for(bank, format, below(r, 2), below(r, 8)))});
    w.c.sets.push_back(make_set(palette_keys, {{0, uint16_t(t)}}));
    w.images += 1;
}

// One texture shown through `cycle` rotations of its palette, four frames apart.
void add_cycle(workload& w, const palette_bank& bank, rng& r, uint32_t format, uint32_t width,
               uint32_t height, unsigned cycle)
{
    const scene s = make_scene(r, width, height, levels_of(format));
    const uint32_t t = add_texture(w.c, format, render_scene(s, 0));
    const unsigned family = below(r, 2);
    std::vector<key> palette_keys;
    for (unsigned k = 0; k < cycle; ++k)
        palette_keys.push_back({uint16_t(4 * k), uint16_t(palette_for(bank, format, family, k))});
    w.c.sets.push_back(make_set(palette_keys, {{0, uint16_t(t)}}));
    w.images += cycle;
}

// An animation: the same scene with its shapes drifting, one texture per
// cell, three frames apart; indexed flip-books change palette half-way.
void add_flip_book(workload& w, const palette_bank& bank, rng& r, uint32_t format, uint32_t width,
                   uint32_t height, unsigned cells)
{
    const scene s = make_scene(r, width, height, levels_of(format));
    std::vector<key> texture_keys;
    for (unsigned k = 0; k < cells; ++k) {
        const uint32_t t = add_texture(w.c, format, render_scene(s, int32_t(k)));
        texture_keys.push_back({uint16_t(3 * k), uint16_t(t)});
    }
    std::vector<key> palette_keys;
    w.images += cells;
    if (format != format_intensity4) {
        const unsigned family = below(r, 2);
        palette_keys.push_back({0, uint16_t(palette_for(bank, format, family, 0))});
        // Half-way and off the cell grid, so it makes an image of its own.
        palette_keys.push_back({uint16_t(3 * (cells / 2) + 1), uint16_t(palette_for(bank, format, family, 3))});
        w.images += 1;
    }
    w.c.sets.push_back(make_set(palette_keys, texture_keys));
}

uint32_t format_number(unsigned i)
{
    static const uint32_t formats[] = {format_indexed8, format_indexed4, format_intensity4};
    return formats[i % 3];
}

workload realistic_workload()
{
    workload w;
    rng r{0x6D697261626F6Eull};
    const palette_bank bank = add_palettes(w.c);

    // Stills, from the few big backdrops down to many small sprites, some
    // off the tile grid.
    add_still(w, bank, r, format_indexed8, 2048, 2048);
    add_still(w, bank, r, format_indexed4, 2048, 2048);
    add_still(w, bank, r, format_intensity4, 2048, 1024);
    for (unsigned i = 0; i < 3; ++i)
        add_still(w, bank, r, format_number(i), 1024, 1024);
    add_still(w, bank, r, format_indexed8, 1024, 512);
    add_still(w, bank, r, format_indexed4, 1000, 600);
    for (unsigned i = 0; i < 12; ++i)
        add_still(w, bank, r, format_number(i), 512, i % 4 == 3 ? 384 : 512);
    static const uint32_t mid_sizes[][2] = {{256, 256}, {256, 128}, {200, 150}, {320, 240}, {256, 256}};
    for (unsigned i = 0; i < 30; ++i)
        add_still(w, bank, r, format_number(i), mid_sizes[i % 5][0], mid_sizes[i % 5][1]);
    for (unsigned i = 0; i < 40; ++i) {
        const uint32_t side = i % 2 == 0 ? 64 : 128;
        add_still(w, bank, r, format_number(i), side + (i % 5 == 4 ? 6 : 0), side);
    }

    // Palette cycles.
    add_cycle(w, bank, r, format_indexed8, 1024, 1024, 4);
    for (unsigned i = 0; i < 2; ++i)
        add_cycle(w, bank, r, format_indexed8, 512, 512, 8);
    for (unsigned i = 0; i < 6; ++i)
        add_cycle(w, bank, r, i % 2 == 0 ? format_indexed8 : format_indexed4, 256, 256, 8);
    for (unsigned i = 0; i < 6; ++i)
        add_cycle(w, bank, r, format_indexed4, 128, 128, 4);

    // Flip-books.
    for (unsigned i = 0; i < 16; ++i)
        add_flip_book(w, bank, r, format_number(i), i % 2 == 0 ? 64 : 128, i % 4 == 3 ? 96 : 64 + 64 * (i % 2), 12);
    for (unsigned i = 0; i < 2; ++i)
        add_flip_book(w, bank, r, format_number(i), 256, 256, 8);
    return w;
}

workload large_workload()
{
    workload w;
    rng r{0x6C61726765ull};
    const palette_bank bank = add_palettes(w.c);
    add_still(w, bank, r, format_indexed8, 2048, 2048);
    add_still(w, bank, r, format_indexed8, 2048, 2048);
    add_still(w, bank, r, format_indexed4, 2048, 2048);
    add_still(w, bank, r, format_intensity4, 2048, 2048);
    return w;
}

// The huge texture: the realistic painter with only its flat parts (no
// dither, no grain, no stripes) and a dozen forms, so nearly every tile is
// one value and the run-length code packs 130 texels a packet.
constexpr uint32_t huge_side = 16384;
// Within WebP's 16383, for animate.
constexpr uint32_t canvas_side = 16000;

scene huge_scene(uint32_t side = huge_side)
{
    rng r{0x68756765ull};
    scene s = make_scene(r, side, side, 16);
    s.dithered = false;
    s.ground_grain = 0;
    s.grain.clear();
    s.shapes.resize(std::min<size_t>(s.shapes.size(), 12));
    for (shape& sh : s.shapes)
        if (sh.kind == shape_kind::stripes)
            sh.kind = shape_kind::rect;
    return s;
}

workload huge_workload(uint32_t side = huge_side)
{
    workload w;
    const uint32_t t = add_texture(w.c, format_intensity4, render_scene(huge_scene(side), 0));
    w.c.sets.push_back(make_set({}, {{0, uint16_t(t)}}));
    w.images = 1;
    return w;
}

// Row by row through the test support's own colour table, so the reference
// does not lean on the converter.
bool write_huge_raster(const char* path)
{
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr)
        return false;
    const scene s = huge_scene();
    const std::string name = "reference.png";
    bool ok = write_u32(out, uint32_t(name.size())) && std::fwrite(name.data(), 1, name.size(), out) == name.size() &&
              write_u32(out, s.width) && write_u32(out, s.height);
    for (uint32_t y = 0; ok && y < s.height; ++y) {
        const texel_grid row = fill_grid(s.width, 1, [&](uint32_t x, uint32_t) { return paint(s, x, y, 0); });
        const bytes pixels = expected_rgba(row, format_intensity4, {});
        ok = std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    }
    return std::fclose(out) == 0 && ok;
}

// A pattern of lengths 8 to 16 (bodies of 0 to 8 bytes).
workload chunks_workload(uint32_t count)
{
    workload w;
    bytes junk;
    junk.reserve(size_t(count) * 12);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t body = (i * 7u) % 9u;
        put_text(junk, "JUNK");
        put_u32be(junk, 8 + body);
        for (uint32_t k = 0; k < body; ++k)
            put_u8(junk, uint8_t(i + k));
    }
    w.c.before.push_back(std::move(junk));
    return w;
}

// The smallest texture there is: 8 x 8 grey, one tile.
uint32_t add_tiny_texture(container& c)
{
    return add_texture(c, format_intensity4,
                       fill_grid(8, 8, [](uint32_t x, uint32_t y) { return (x + y) % 16; }));
}

// Keys at 0, last / 2 and last, all to the same texture: one image per set,
// then frames with nothing to do. last = 0 gives the same file with the
// frame loop cut to frame 0.
workload frames_workload(uint16_t last)
{
    workload w;
    const uint32_t t = add_tiny_texture(w.c);
    for (uint32_t i = 0; i < frame_sets; ++i)
        w.c.sets.push_back(make_set({}, {{0, uint16_t(t)}, {uint16_t(last / 2), uint16_t(t)}, {last, uint16_t(t)}}));
    w.images = frame_sets;
    return w;
}

workload changes_workload(uint32_t count)
{
    workload w;
    const uint32_t t0 = add_tiny_texture(w.c);
    const uint32_t t1 = add_texture(w.c, format_intensity4,
                                    fill_grid(8, 8, [](uint32_t x, uint32_t y) { return (x * y) % 16; }));
    std::vector<key> keys;
    keys.reserve(count);
    for (uint32_t f = 0; f < count; ++f)
        keys.push_back({uint16_t(f), uint16_t(f % 2 == 0 ? t0 : t1)});
    w.c.sets.push_back(make_set({}, keys));
    w.images = count;
    return w;
}

workload sets_workload(uint32_t count)
{
    workload w;
    const uint32_t t = add_tiny_texture(w.c);
    w.c.sets.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        w.c.sets.push_back(make_set({}, {{0, uint16_t(t)}}));
    w.images = count;
    return w;
}

uint64_t live_bytes(const texture_record& t)
{
    const uint64_t wp = (uint64_t(t.width) + 7) / 8 * 8;
    const uint64_t bh = 32 / bits_per_texel(t.format);
    const uint64_t hp = (uint64_t(t.height) + bh - 1) / bh * bh;
    return wp * hp * 4 + t.expanded_size + t.compressed.size();
}

uint64_t stored_bytes(const texture_record& t)
{
    return t.stored_size.value_or(uint32_t(t.compressed.size()));
}

// Part `part` of `parts` of a workload: every parts-th set from `part` on,
// with only the palettes and textures they show, renumbered. The images of
// all the parts together are the workload's.
workload subset_workload(const workload& whole, const std::vector<size_t>& chosen);

workload split_workload(const workload& whole, unsigned part, unsigned parts)
{
    std::vector<size_t> chosen;
    for (size_t s = part; s < whole.c.sets.size(); s += parts)
        chosen.push_back(s);
    workload w = subset_workload(whole, chosen);
    w.images = 0;  // not counted for a part
    return w;
}

// The sets given of a workload, with only the palettes and textures they
// show, renumbered.
workload subset_workload(const workload& whole, const std::vector<size_t>& chosen)
{
    workload w;
    w.c.version = whole.c.version;
    std::map<uint16_t, uint16_t> palettes, textures;
    auto renumber = [](std::map<uint16_t, uint16_t>& seen, uint16_t value) {
        const auto at = seen.emplace(value, uint16_t(seen.size()));
        return at.first->second;
    };
    for (const size_t s : chosen) {
        gtpd_record set = whole.c.sets[s];
        for (key& k : set.palette_keys)
            k.value = renumber(palettes, k.value);
        for (key& k : set.texture_keys)
            k.value = renumber(textures, k.value);
        w.c.sets.push_back(set);
    }
    w.c.palettes.resize(palettes.size());
    for (const auto& [old_index, index] : palettes)
        w.c.palettes[index] = whole.c.palettes[old_index];
    w.c.textures.resize(textures.size());
    for (const auto& [old_index, index] : textures)
        w.c.textures[index] = whole.c.textures[old_index];
    return w;
}

// The tree: world_WW/zone_Z/NAME.gfo3, each of two sets whose textures are
// at most 512 x 512, chosen by the fixed seed.
int write_tree(const std::string& root)
{
    const workload whole = realistic_workload();
    std::vector<size_t> small;
    for (size_t s = 0; s < whole.c.sets.size(); ++s) {
        bool fits = true;
        for (const key& k : whole.c.sets[s].texture_keys)
            fits = fits && whole.c.textures[k.value].width <= 512 && whole.c.textures[k.value].height <= 512;
        if (fits)
            small.push_back(s);
    }
    static const char* const names[] = {"tex", "ui", "fx", "chars", "props", "sky", "items", "fonts", "decals", "terrain"};
    rng r{0x74726565ull};
    uint64_t bytes_written = 0;
    unsigned containers = 0;
    for (unsigned world = 0; world < 50; ++world) {
        for (unsigned zone = 0; zone < 4; ++zone) {
            char folder[64];
            std::snprintf(folder, sizeof folder, "%s/world_%02u/zone_%u", root.c_str(), world, zone);
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            for (const char* name : names) {
                const size_t a = small[below(r, uint32_t(small.size()))];
                size_t b = small[below(r, uint32_t(small.size()))];
                if (b == a)
                    b = small[(std::find(small.begin(), small.end(), a) - small.begin() + 1) % small.size()];
                const bytes data = build(subset_workload(whole, {a, b}).c);
                const std::string path = std::string(folder) + "/" + name + ".gfo3";
                if (!write_file(path, data)) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                bytes_written += data.size();
                ++containers;
            }
        }
    }
    std::printf("containers %u\nbytes %llu\n", containers, (unsigned long long)bytes_written);
    return 0;
}

[[noreturn]] void usage(const char* self)
{
    std::fprintf(stderr,
                 "usage: %s realistic|large|huge|canvas OUT.gfo3\n       %s chunks|frames|sets|changes COUNT OUT.gfo3\n"
                 "       %s huge-raster OUT.rasters\n       %s realistic-part K N OUT.gfo3\n       %s tree DIR\n",
                 self, self, self, self, self);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        usage(argv[0]);
    const std::string mode = argv[1];
    const bool counted = mode == "chunks" || mode == "frames" || mode == "sets" || mode == "changes";
    const bool split = mode == "realistic-part";
    if (argc != (split ? 5 : counted ? 4 : 3))
        usage(argv[0]);
    const char* out = argv[argc - 1];
    if (mode == "tree")
        return argc == 3 ? write_tree(out) : (usage(argv[0]), 1);
    if (mode == "huge-raster") {
        if (!write_huge_raster(out)) {
            std::fprintf(stderr, "cannot write %s\n", out);
            return 1;
        }
        return 0;
    }
    const unsigned long count = counted ? std::strtoul(argv[2], nullptr, 10) : 0;

    workload w;
    if (split && std::strtoul(argv[2], nullptr, 10) < std::strtoul(argv[3], nullptr, 10))
        w = split_workload(realistic_workload(), unsigned(std::strtoul(argv[2], nullptr, 10)),
                           unsigned(std::strtoul(argv[3], nullptr, 10)));
    else if (mode == "realistic")
        w = realistic_workload();
    else if (mode == "large")
        w = large_workload();
    else if (mode == "huge")
        w = huge_workload();
    else if (mode == "canvas")
        w = huge_workload(canvas_side);
    else if (mode == "chunks")
        w = chunks_workload(uint32_t(count));
    else if (mode == "frames" && count <= 65535)
        w = frames_workload(uint16_t(count));
    else if (mode == "sets")
        w = sets_workload(uint32_t(count));
    else if (mode == "changes" && count >= 1 && count <= 65535)
        w = changes_workload(uint32_t(count));
    else
        usage(argv[0]);

    uint64_t largest = 0, largest_stored = 0;
    for (const texture_record& t : w.c.textures) {
        largest = std::max(largest, live_bytes(t));
        largest_stored = std::max(largest_stored, stored_bytes(t));
    }

    const bytes data = build(w.c);
    if (!write_file(out, data)) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    std::printf("bytes %zu\ntextures %zu\nsets %zu\nimages %llu\nlargest_live_bytes %llu\n"
                "largest_stored_bytes %llu\n",
                data.size(), w.c.textures.size(), w.c.sets.size(), (unsigned long long)w.images,
                (unsigned long long)largest, (unsigned long long)largest_stored);
    return 0;
}
