// The edit calls (what pack does) with an oracle: a container and a few
// edits of indices, RGBA and palettes that the input chooses; after a write
// that succeeds, the new container must read as exactly the edited images
// and palettes (and the rest as it was), and every byte of the input
// outside the records it changed, and the directory slots of those it
// moved, must be as it was.
//
// Input: byte 0 bit 0 the version (0: 2, 1: 3); byte 1 the program's
// length P; P bytes of program, four bytes an edit; the rest is the
// container.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/memory_stream.h"
#include "container/container.h"
#include "edit/claims.h"
#include "fuzz_bytes.h"
#include "mirabon.h"

namespace {

const char target[] = "edit_fuzzer";

[[noreturn]] void finding(const char* what)
{
    fuzz_finding(target, what);
}

constexpr uint64_t most_pixels = 64 * 64;
constexpr int most_sets = 8;
constexpr size_t most_changes = 16;

enum class expect { original, indices, rgba, unknown };

struct texture_expectation {
    expect kind = expect::original;
    std::vector<unsigned char> pixels;  // indices, or RGBA of change `change` of `set`
    int set = 0;
    size_t change = 0;
};

struct palette_expectation {
    expect kind = expect::original;
    std::vector<uint16_t> values;
};

struct change_list {
    mirabon_change items[most_changes];
    size_t count;
};

bool list_changes(mirabon_container* c, int set, change_list& out)
{
    out.count = 0;
    size_t count = 0;
    if (mirabon_get_changes(c, set, out.items, most_changes, &count) != MIRABON_OK)
        return false;
    out.count = count < most_changes ? count : most_changes;
    return true;
}

bool texture_pixels(mirabon_container* c, int texture, uint64_t& pixels, bool& indexed, unsigned& bits)
{
    mirabon_texture_info info{};
    info.size = sizeof info;
    if (texture < 0 || mirabon_get_texture_info(c, texture, &info) != MIRABON_OK)
        return false;
    pixels = uint64_t(info.width) * info.height;
    indexed = info.indexed != 0;
    bits = info.bits_per_texel;
    return pixels > 0 && pixels <= most_pixels;
}

bool render_indices(mirabon_container* c, int set, size_t change, uint64_t pixels, std::vector<unsigned char>& out)
{
    out.assign(size_t(pixels), 0);
    return mirabon_render_indices(c, set, change, out.data(), out.size()) == MIRABON_OK;
}

bool render_rgba(mirabon_container* c, int set, size_t change, uint64_t pixels, std::vector<unsigned char>& out)
{
    out.assign(size_t(pixels * 4), 0);
    return mirabon_render_rgba(c, set, change, out.data(), out.size()) == MIRABON_OK;
}

// Two RGBA images show the same: every pixel alike, or both fully clear.
bool same_colours(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i += 4)
        if (std::memcmp(&a[i], &b[i], 4) != 0 && (a[i + 3] != 0 || b[i + 3] != 0))
            return false;
    return true;
}

struct edit_run {
    mirabon_container* in;
    mirabon_edit* edit;
    mirabon_container_info info;
    std::vector<texture_expectation> textures;
    std::vector<palette_expectation> palettes;
};

// An image that shows what its frame shows in the input asks for no change:
// whatever earlier puts gave its texture stands.
bool played_no_part(const edit_run& r)
{
    mirabon_edit_put_result result{};
    result.size = sizeof result;
    if (mirabon_edit_get_put_result(r.edit, &result) != MIRABON_OK)
        finding("a put's result cannot be had after it succeeded");
    return result.changed == 0;
}

// Set and change of an image the input points at: its texture, when small.
bool choose_image(edit_run& r, uint8_t which, int& set, size_t& change, int& texture)
{
    if (r.info.set_count <= 0)
        return false;
    set = which % (r.info.set_count < most_sets ? r.info.set_count : most_sets);
    change_list changes;
    if (!list_changes(r.in, set, changes) || changes.count == 0)
        return false;
    change = size_t(which / most_sets) % changes.count;
    texture = changes.items[change].texture;
    return texture >= 0 && texture < r.info.texture_count;
}

void put_indices(edit_run& r, const uint8_t* step)
{
    int set = 0, texture = 0;
    size_t change = 0;
    uint64_t pixels = 0;
    bool indexed = false;
    unsigned bits = 0;
    if (!choose_image(r, step[1], set, change, texture) || !texture_pixels(r.in, texture, pixels, indexed, bits))
        return;
    std::vector<unsigned char> indices(static_cast<size_t>(pixels));
    const unsigned most = bits == 4 ? 16 : 256;
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = uint8_t((step[2] + i * (step[3] | 1)) % most);
    const mirabon_status s = mirabon_edit_put_indices(r.edit, set, change, indices.data(), indices.size());
    texture_expectation& t = r.textures[size_t(texture)];
    if (s == MIRABON_OK && played_no_part(r))
        return;
    if (s == MIRABON_OK) {
        t.kind = expect::indices;
        t.pixels = indices;
    } else {
        t.kind = expect::unknown;
    }
}

// The image as it shows now with two pixels swapped: colours its palette
// holds, so the put may well succeed.
void put_rgba(edit_run& r, const uint8_t* step)
{
    int set = 0, texture = 0;
    size_t change = 0;
    uint64_t pixels = 0;
    bool indexed = false;
    unsigned bits = 0;
    std::vector<unsigned char> rgba;
    if (!choose_image(r, step[1], set, change, texture) || !texture_pixels(r.in, texture, pixels, indexed, bits) ||
        !render_rgba(r.in, set, change, pixels, rgba))
        return;
    const size_t a = step[2] % pixels;
    const size_t b = step[3] % pixels;
    for (int c = 0; c < 4; ++c)
        std::swap(rgba[a * 4 + c], rgba[b * 4 + c]);
    const mirabon_status s =
        mirabon_edit_put_rgba(r.edit, set, change, rgba.data(), rgba.size(), (step[0] & 0x80) != 0 ? MIRABON_EDIT_NEAREST : 0);
    texture_expectation& t = r.textures[size_t(texture)];
    if (s == MIRABON_OK && played_no_part(r))
        return;
    // Colours are matched against the palette the edit holds, which an
    // earlier palette edit may have changed: then nothing is known.
    bool palettes_as_they_were = true;
    for (const palette_expectation& p : r.palettes)
        palettes_as_they_were = palettes_as_they_were && p.kind == expect::original;
    if (s == MIRABON_OK && palettes_as_they_were) {
        t.kind = expect::rgba;
        t.pixels = rgba;
        t.set = set;
        t.change = change;
    } else {
        t.kind = expect::unknown;
    }
}

void set_palette(edit_run& r, const uint8_t* step)
{
    if (r.info.palette_count <= 0)
        return;
    const int palette = step[1] % r.info.palette_count;
    const size_t entries = (step[2] & 1) != 0 ? 256 : 16;
    palette_expectation& p = r.palettes[size_t(palette)];
    // What an RGBA image put before now shows depends on the palettes too.
    for (texture_expectation& t : r.textures)
        if (t.kind == expect::rgba)
            t.kind = expect::unknown;
    if ((step[0] & 0x80) != 0) {
        std::vector<unsigned char> rgba(entries * 4);
        for (size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = uint8_t(step[3] + i * 37);
        mirabon_edit_set_palette_rgba(r.edit, palette, rgba.data(), entries, MIRABON_EDIT_NEAREST);
        p.kind = expect::unknown;
        return;
    }
    std::vector<uint16_t> values(entries);
    for (size_t i = 0; i < entries; ++i)
        values[i] = uint16_t(step[3] * 257 + i * 4099);
    if (mirabon_edit_set_palette_values(r.edit, palette, values.data(), entries) == MIRABON_OK) {
        p.kind = expect::indices;
        p.values = values;
    } else {
        p.kind = expect::unknown;
    }
}

// The bytes the write may have changed: each changed record's old bytes
// (a palette's longest form), and the directory slot of each it moved.
std::vector<bool> changeable_bytes(const edit_run& r, const uint8_t* data, size_t size, int version)
{
    std::vector<bool> free_bytes(size, false);
    FILE* stream = open_memory_stream(data, size);
    chunk_index chunks{};
    texture_directory directory{};
    if (stream == nullptr || read_container_head(stream, chunks, directory))
        finding("a container that opened in the library has no head");
    std::fclose(stream);
    const claims_input input{data, size, version, directory, chunks.gtpa_body};
    const auto mark = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end && i < size; ++i)
            free_bytes[size_t(i)] = true;
    };
    const int records = directory.palette_count + directory.texture_count;
    for (int slot = 0; slot < records; ++slot) {
        const bool is_palette = slot < directory.palette_count;
        mirabon_edit_record_summary summary{};
        summary.size = sizeof summary;
        const mirabon_status s =
            is_palette ? mirabon_edit_get_palette_summary(r.edit, slot, &summary)
                       : mirabon_edit_get_texture_summary(r.edit, slot - directory.palette_count, &summary);
        if (s != MIRABON_OK)
            finding("a record's summary cannot be had after a write");
        uint32_t offset = 0;
        if (!summary.changed || !directory_slot(input, slot, offset))
            continue;
        const uint64_t slot_at = uint64_t(directory.body) + 4 + 4 * uint64_t(slot);
        mark(slot_at, slot_at + 4);
        const uint64_t length = is_palette ? 4 + 512 : texture_record_length(input, offset);
        mark(offset, uint64_t(offset) + length);
    }
    return free_bytes;
}

void check_output(edit_run& r, const uint8_t* data, size_t size, int version, const unsigned char* out,
                  size_t out_size)
{
    mirabon_container* c = mirabon_create();
    if (c == nullptr)
        return;
    if (mirabon_open_memory(c, out, out_size, version) != MIRABON_OK)
        finding("the edited container does not open");
    mirabon_container_info info{};
    info.size = sizeof info;
    if (mirabon_get_info(c, &info) != MIRABON_OK || info.palette_count != r.info.palette_count ||
        info.texture_count != r.info.texture_count || info.set_count != r.info.set_count)
        finding("the edited container has other counts");
    for (int set = 0; set < r.info.set_count && set < most_sets; ++set) {
        change_list before, after;
        const bool listed = list_changes(r.in, set, before);
        // A conversion reads no set after one that fails, and such a set
        // may read past the input's end, where the output has its
        // appended records.
        if (!listed)
            break;
        if (!list_changes(c, set, after) || before.count != after.count ||
            std::memcmp(before.items, after.items, before.count * sizeof(mirabon_change)) != 0)
            finding("a set of the edited container has other changes");
        for (size_t k = 0; listed && k < before.count; ++k) {
            const int texture = before.items[k].texture;
            uint64_t pixels = 0;
            bool indexed = false;
            unsigned bits = 0;
            if (!texture_pixels(r.in, texture, pixels, indexed, bits))
                continue;
            const texture_expectation& t = r.textures[size_t(texture)];
            std::vector<unsigned char> was, now;
            // A change that does not render in the input (a damaged
            // palette, say) need not in the output either.
            if (!render_indices(r.in, set, k, pixels, was))
                continue;
            if (t.kind == expect::rgba) {
                if (t.set == set && t.change == k && (!render_rgba(c, set, k, pixels, now) || !same_colours(now, t.pixels)))
                    finding("an RGBA image put does not show in the edited container");
            } else if (t.kind == expect::indices) {
                if (!render_indices(c, set, k, pixels, now) || now != t.pixels)
                    finding("indices put do not show in the edited container");
            } else if (t.kind == expect::original && (!render_indices(c, set, k, pixels, now) || now != was)) {
                finding("a texture nobody edited changed");
            }
            const int palette = before.items[k].palette;
            if (!indexed || palette < 0 || palette >= r.info.palette_count)
                continue;
            uint16_t old_values[256], new_values[256];
            size_t old_entries = 0, new_entries = 0;
            const palette_expectation& p = r.palettes[size_t(palette)];
            const bool had = mirabon_get_palette_values(r.in, set, k, old_values, 256, &old_entries) == MIRABON_OK;
            const bool has = mirabon_get_palette_values(c, set, k, new_values, 256, &new_entries) == MIRABON_OK;
            // A version 2 record's words beyond those set stay as they were.
            if (p.kind == expect::indices && had &&
                (!has || new_entries != old_entries || new_entries < p.values.size() ||
                 std::memcmp(new_values, p.values.data(), p.values.size() * 2) != 0 ||
                 std::memcmp(new_values + p.values.size(), old_values + p.values.size(),
                             (old_entries - p.values.size()) * 2) != 0))
                finding("palette values set do not show in the edited container");
            if (p.kind == expect::original && had &&
                (!has || new_entries != old_entries || std::memcmp(new_values, old_values, old_entries * 2) != 0))
                finding("a palette nobody edited changed");
        }
    }
    mirabon_destroy(c);
    const std::vector<bool> changeable = changeable_bytes(r, data, size, version);
    for (size_t i = 0; i < size && i < out_size; ++i)
        if (out[i] != data[i] && !changeable[i]) {
            std::fprintf(stderr, "%s: byte %zu changed, outside every changed record\n", target, i);
            std::abort();
        }
    if (out_size < size)
        finding("the edited container is shorter than its input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int version = (data[0] & 1) != 0 ? 3 : 2;
    const size_t program = data[1] < size - 2 ? data[1] : size - 2;
    const uint8_t* steps = data + 2;
    const uint8_t* container = data + 2 + program;
    const size_t container_size = size - 2 - program;

    edit_run r{};
    r.in = mirabon_create();
    r.info.size = sizeof r.info;
    if (r.in == nullptr || mirabon_open_memory(r.in, container, container_size, version) != MIRABON_OK ||
        mirabon_get_info(r.in, &r.info) != MIRABON_OK || mirabon_edit_begin(r.in, &r.edit) != MIRABON_OK) {
        mirabon_destroy(r.in);
        return 0;
    }
    r.textures.resize(size_t(r.info.texture_count));
    r.palettes.resize(size_t(r.info.palette_count));
    for (size_t at = 0; at + 4 <= program && at < 4 * 8; at += 4) {
        const uint8_t* step = steps + at;
        switch (step[0] % 3) {
        case 0: put_indices(r, step); break;
        case 1: put_rgba(r, step); break;
        default: set_palette(r, step); break;
        }
    }
    unsigned char* out = nullptr;
    size_t out_size = 0;
    const mirabon_status s = mirabon_edit_write_memory(r.edit, &out, &out_size);
    if (s == MIRABON_OK)
        check_output(r, container, container_size, version, out, out_size);
    else if (out != nullptr || out_size != 0)
        finding("a write that failed handed memory over");
    mirabon_free(out);
    mirabon_edit_free(r.edit);
    mirabon_destroy(r.in);
    return 0;
}
