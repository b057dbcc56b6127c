#include "kit/palette_use.h"

#include <algorithm>
#include <cstdlib>

#include "common/memory.h"
#include "container/timeline.h"

namespace {

struct growing_uses {
    palette_uses kept;
    size_t capacity;
    bool failed;
};

void add(growing_uses& g, const palette_use& u)
{
    if (g.failed)
        return;
    if (g.kept.count == g.capacity) {
        const size_t capacity = g.capacity != 0 ? g.capacity * 2 : 64;
        auto* grown = static_cast<palette_use*>(
            capacity <= SIZE_MAX / sizeof(palette_use) ? std::realloc(g.kept.uses, capacity * sizeof(palette_use))
                                                      : nullptr);
        if (grown == nullptr) {
            g.failed = true;
            return;
        }
        g.kept.uses = grown;
        g.capacity = capacity;
    }
    g.kept.uses[g.kept.count++] = u;
}

bool before(const palette_use& a, const palette_use& b)
{
    if (a.palette != b.palette)
        return a.palette < b.palette;
    if (a.texture != b.texture)
        return a.texture < b.texture;
    return a.set < b.set;
}

bool same(const palette_use& a, const palette_use& b)
{
    return a.palette == b.palette && a.texture == b.texture && a.set == b.set;
}

// Each texture's bits per texel when it is indexed and its header reads,
// else 0; read once, when a change first shows it.
struct texture_bits {
    unsigned char* bits;  // 0xFF: not read yet
};

unsigned bits_of(const kit_container& c, texture_bits& t, int texture)
{
    if (t.bits[texture] == 0xFF) {
        const texture_info info = read_texture_info(c, texture);
        t.bits[texture] = (unsigned char)(info.state == record_state::ok && info.format.indexed
                                              ? info.format.bits_per_texel
                                              : 0);
    }
    return t.bits[texture];
}

}  // namespace

bool collect_palette_uses(const kit_container& c, const set_choice& sets, palette_uses& out)
{
    out = palette_uses{};
    const int textures = c.input.directory.texture_count;
    texture_bits t{static_cast<unsigned char*>(allocate_or_null(uint64_t(textures)))};
    if (t.bits == nullptr)
        return false;
    std::fill(t.bits, t.bits + textures, (unsigned char)0xFF);
    growing_uses g{};
    int32_t count = 0;
    if (read_set_total(c, count))
        count = 0;
    for (int32_t i = 0; i < sets_to_walk(sets, count) && !g.failed; ++i) {
        if (!set_chosen(sets, i))
            continue;
        texture_set set{};
        if (read_set(c, i, set))
            break;
        timeline_cursor at = start_timeline();
        frame_change change{};
        while (next_image_change(set, i, at, change)) {
            if (change.palette < 0 || change.texture < 0 || change.texture >= textures)
                continue;
            if (const unsigned bits = bits_of(c, t, change.texture))
                add(g, palette_use{change.palette, change.texture, i, bits});
        }
        release_texture_set(set);
    }
    std::free(t.bits);
    if (g.failed) {
        std::free(g.kept.uses);
        return false;
    }
    std::sort(g.kept.uses, g.kept.uses + g.kept.count, before);
    out.uses = g.kept.uses;
    out.count = size_t(std::unique(g.kept.uses, g.kept.uses + g.kept.count, same) - g.kept.uses);
    return true;
}

void release_palette_uses(palette_uses& uses)
{
    std::free(uses.uses);
    uses = palette_uses{};
}
