/*
 * Holds a container in memory, takes new images and palettes for it, and writes out a rewritten
 * copy. begin_edit copies the input and reads its head. A put then turns a set and a change number
 * into a texture, whose texels are loaded on first use, and records the new values in
 * container_edit; the input's bytes stay as they were. build_edit codes the changed textures,
 * plans where the records go, writes the output and notes which other frames change along. Batch
 * threads can share the edit because one texture's items stay on one thread and edit.frames is
 * filled first.
 */
#include "edit/edit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "common/memory.h"
#include "common/memory_stream.h"
#include "container/container.h"
#include "container/timeline.h"
#include "edit/palette_colours.h"
#include "edit/png_input.h"
#include "image/untile.h"
#include "texture/render.h"
#include "texture/texture_record.h"

namespace {

edit_result ok()
{
    edit_result r{};
    r.status = edit_status::ok;
    return r;
}

// The message is heap text the result owns until release_result frees it. The first vsnprintf only
// measures and uses up its argument list, so the second writes from the copy. When the memory
// cannot be had, message is null and the status alone tells the refusal.
edit_result refuse(edit_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));
edit_result refuse(edit_status status, const char* format, ...)
{
    edit_result r{};
    r.status = status;
    va_list args;
    va_list again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    r.message = length >= 0 ? static_cast<char*>(allocate_or_null(uint64_t(length) + 1)) : nullptr;
    if (r.message != nullptr)
        std::vsnprintf(r.message, size_t(length) + 1, format, again);
    va_end(again);
    va_end(args);
    return r;
}

edit_result from_fault(const fault& f)
{
    edit_result r{};
    r.status = edit_status::container;
    r.container_fault = f;
    return r;
}

edit_result no_memory()
{
    return refuse(edit_status::no_memory, "out of memory");
}

// Change `index` of `set`, as the library's calls count them.
edit_result find_change(const container_edit& edit, int set, size_t index, frame_change& change)
{
    if (set < 0 || set >= edit.set_count)
        return refuse(edit_status::argument, "set %d is not in the container, which has %d", set,
                      edit.set_count < 0 ? 0 : edit.set_count);
    texture_set record{};
    if (const fault f = read_set_record(edit.input, edit.gtpa_body, uint32_t(set), record))
        return from_fault(f);
    // Walks the set from its first change on every call, as a change is known by its position: for
    // index 2, next_change runs for i = 0, 1 and 2, and change keeps the third. When the changes
    // run out first, found stays false.
    timeline_cursor at = start_timeline();
    bool found = false;
    for (size_t i = 0; !found && next_change(record, set, at, change); ++i)
        found = i == index;
    release_texture_set(record);
    if (!found)
        return refuse(edit_status::argument, "set %d has no change %zu", set, index);
    if (change.texture == -1)
        return refuse(edit_status::argument, "change %zu of set %d has no texture, and so no image", index, set);
    return ok();
}

// The texture of the change, loaded on first use, and the colours its
// texel values show at the change as the edit holds them.
edit_result prepare(container_edit& edit, const container_input& input, const frame_change& change,
                    texture_edit*& texture, palette_table& colours)
{
    image_request request{};
    texture_source source{};
    fault f = start_image_request(input, change, request, source);
    if (!f)
        f = finish_image_request(input, source, request);
    texture = &edit.textures[change.texture];
    // A texture loaded by an earlier put is used as it stands, so several puts of one texture
    // build on each other. load_texture_edit runs only while nothing is loaded and no fault was
    // met.
    bool loaded = !f && (texture->loaded || load_texture_edit(request, source.expanded_size, *texture));
    if (!f && loaded && request.format.indexed && change.palette >= 0 && edit.palettes[change.palette].changed) {
        // A palette changed in this edit stands in for the file's, so it must be set before the
        // images drawn in its new colours. 4 bits per texel make count 16 and copy 32 bytes; a
        // 16-entry record under 8 bits also copies 32 and leaves the request's other entries as
        // they were.
        const palette_edit& p = edit.palettes[change.palette];
        const unsigned count = 1u << request.format.bits_per_texel;
        std::memcpy(request.palette_entries, p.stored, 2 * size_t(p.entries < count ? p.entries : count));
    }
    if (loaded)
        texel_colours(request.format, request.palette_entries, colours);
    release_image_request(request);
    if (f)
        return from_fault(f);
    return loaded ? ok() : no_memory();
}

// What texture values of `format` show under palette `palette` as the edit
// holds it; false when the palette cannot be read.
bool colours_under(const container_edit& edit, const container_input& input, texel_format format, int palette,
                   palette_table& colours)
{
    // Zeroed, so that entries a changed 16-entry palette does not give under an 8-bit format are
    // word 0 and not stray stack bytes.
    unsigned char entries[512] = {};
    if (format.indexed) {
        const unsigned count = 1u << format.bits_per_texel;
        uint32_t at = 0;
        if (palette < 0)
            return false;
        if (edit.palettes[palette].changed) {
            const palette_edit& p = edit.palettes[palette];
            std::memcpy(entries, p.stored, 2 * size_t(p.entries < count ? p.entries : count));
        } else if (!read_directory_slot(input.stream, input.directory, palette, at) ||
                   read_palette_entries(input, at, format.bits_per_texel, entries)) {
            return false;
        }
    }
    texel_colours(format, entries, colours);
    return true;
}

// The frames that show texture `texture`: [first, end) of edit.frames.
void frames_of(const container_edit& edit, int texture, size_t& first, size_t& end)
{
    // Needs edit.frames sorted by texture, as read_frames leaves it. With frames of textures 1, 1
    // and 3, texture 1 gives [0, 2) and texture 2 the empty range [2, 2).
    const frame_change* begin = edit.frames;
    const frame_change* stop = edit.frames + edit.frame_count;
    const frame_change* from =
        std::lower_bound(begin, stop, texture, [](const frame_change& c, int t) { return c.texture < t; });
    const frame_change* to =
        std::upper_bound(from, stop, texture, [](int t, const frame_change& c) { return t < c.texture; });
    first = size_t(from - begin);
    end = size_t(to - begin);
}

// Every change of every set that shows a texture, read once; a set whose
// record cannot be read adds none (its puts are refused on their own).
void read_frames(container_edit& edit)
{
    if (edit.frames_read)
        return;
    edit.frames_read = true;
    // The count is the file's claim: no set past the last directory slot
    // the data holds can be read, so the walk ends there.
    const uint64_t slots = uint64_t(edit.gtpa_body) + 12;
    // With the body at 100 and 152 bytes in all, 40 bytes follow the table's 12-byte head, so at
    // most 10 sets are walked whatever the count says.
    const uint64_t readable = edit.size > slots ? (edit.size - slots) / 4 : 0;
    const int sets = int(std::min<uint64_t>(uint64_t(std::max(edit.set_count, 0)), readable));
    size_t room = 0;
    for (int set = 0; set < sets; ++set) {
        texture_set record{};
        if (read_set_record(edit.input, edit.gtpa_body, uint32_t(set), record))
            continue;
        timeline_cursor at = start_timeline();
        frame_change change{};
        while (next_change(record, set, at, change)) {
            if (change.texture < 0)
                continue;
            if (edit.frame_count == room) {
                room = room == 0 ? 64 : room * 2;
                auto* bigger = static_cast<frame_change*>(allocate_or_null(uint64_t(room) * sizeof(frame_change)));
                if (bigger == nullptr) {
                    release_texture_set(record);
                    std::free(edit.frames);
                    edit.frames = nullptr;
                    edit.frame_count = 0;
                    return;
                }
                if (edit.frame_count != 0)
                    std::memcpy(bigger, edit.frames, edit.frame_count * sizeof(frame_change));
                std::free(edit.frames);
                edit.frames = bigger;
            }
            edit.frames[edit.frame_count++] = change;
        }
        release_texture_set(record);
    }
    // Stable, so that within one texture the frames keep their walk order, set by set; add_frames
    // counts on a set's frames standing side by side.
    std::stable_sort(edit.frames, edit.frames + edit.frame_count,
                     [](const frame_change& a, const frame_change& b) { return a.texture < b.texture; });
}

// The palettes of the texture's frames that no put taken changed, but for
// `own`, each once, and what the texture shows under each.
struct kept_palettes {
    // tables[k] shows palette palettes[k] for each k below count. Both arrays are heap memory that
    // release_kept frees, after a failed gather too.
    palette_table* tables;
    int* palettes;
    unsigned count;
};

bool gather_kept(const container_edit& edit, const container_input& input, const texture_edit& t, int texture,
                 const frame_change* own, kept_palettes& kept)
{
    kept = kept_palettes{};
    // A texel that is no palette index looks the same under every palette, so nothing has to be
    // gathered and count stays 0.
    if (!t.format.indexed)
        return true;
    size_t first = 0;
    size_t end = 0;
    frames_of(edit, texture, first, end);
    // Each palette once, then a table for each: a texture shown in many
    // frames costs a table per palette, not per frame.
    const int palette_count = edit.input.directory.palette_count;
    auto* seen = static_cast<bool*>(std::calloc(size_t(palette_count < 0 ? 0 : palette_count) + 1, sizeof(bool)));
    kept.palettes = static_cast<int*>(allocate_or_null(uint64_t(end - first + 1) * sizeof(int)));
    if (seen == nullptr || kept.palettes == nullptr) {
        // Only seen is freed here: kept.palettes stays in `kept` for release_kept, which each
        // caller runs after a failure as well.
        std::free(seen);
        return false;
    }
    unsigned distinct = 0;
    for (size_t i = first; i < end; ++i) {
        const frame_change& c = edit.frames[i];
        // Left out are frames without a usable palette, palettes met before, the frame being put,
        // whose look is meant to change, and frames that took an image earlier. A palette counts
        // as soon as one frame under it is kept, and two such frames under palette 5 give one
        // entry.
        if (c.palette < 0 || c.palette >= palette_count || seen[c.palette] ||
            (own != nullptr && c.set_index == own->set_index && c.frame == own->frame) ||
            frame_changed(t, frame_key{c.set_index, c.frame}))
            continue;
        seen[c.palette] = true;
        kept.palettes[distinct++] = c.palette;
    }
    std::free(seen);
    kept.tables = static_cast<palette_table*>(allocate_or_null(uint64_t(distinct + 1) * sizeof(palette_table)));
    if (kept.tables == nullptr)
        return false;
    // Closes gaps as it goes: kept.count stays at or below k, so writing palettes[count]
    // overwrites nothing still to be read. Palettes 5, 7 and 9 with 7 unreadable become 5 and 9,
    // count 2.
    for (unsigned k = 0; k < distinct; ++k)
        if (colours_under(edit, input, t.format, kept.palettes[k], kept.tables[kept.count]))
            kept.palettes[kept.count++] = kept.palettes[k];
    return true;
}

void release_kept(kept_palettes& kept)
{
    std::free(kept.tables);
    std::free(kept.palettes);
    kept = kept_palettes{};
}

// A put's kept frames, gathered on first use: an image that shows what its
// frame shows needs none.
struct kept_cache {
    const container_edit* edit;
    const container_input* input;
    const texture_edit* edited;
    int texture;
    const frame_change* own;
    kept_palettes kept;
    bool gathered;
    bool failed;
};

const kept_palettes* kept_of(kept_cache& cache)
{
    if (!cache.gathered) {
        // Set before the attempt, so a gather that ran out of memory is not tried again for each
        // further pixel of the same put.
        cache.gathered = true;
        cache.failed = !gather_kept(*cache.edit, *cache.input, *cache.edited, cache.texture, cache.own, cache.kept);
    }
    return cache.failed ? nullptr : &cache.kept;
}

bool kept_frames_of(void* context, kept_frames& frames)
{
    // Handed to put_image as a callback, with the cache as context. The tables are only lent, so
    // the cache is released after put_image returns; false means memory ran out, while true with
    // count 0 means no frame has to be kept.
    const kept_palettes* kept = kept_of(*static_cast<kept_cache*>(context));
    frames = kept != nullptr ? kept_frames{kept->tables, kept->count} : kept_frames{nullptr, 0};
    return kept != nullptr;
}

edit_result size_refused(const texture_edit& t, uint32_t width, uint32_t height)
{
    return refuse(edit_status::edit, "is %ux%u, but the texture is %ux%u", width, height, t.width, t.height);
}

// Whether the PNG's PLTE holds the colours in force entry for entry, in
// order (a longer one is padded after the last entry).
bool holds_palette(const png_input& png, const palette_table& colours, unsigned entries)
{
    // A longer PLTE passes on its first entries alone; put_png then refuses a pixel that uses one
    // of the added ones.
    if (png.entries < entries)
        return false;
    for (unsigned e = 0; e < entries; ++e)
        if (std::memcmp(png.palette[e], colours.rgba[e], 4) != 0)
            return false;
    return true;
}

// Whether some entry is neither opaque nor fully transparent.
bool has_partial_alpha(const palette_table& colours, unsigned entries)
{
    for (unsigned e = 0; e < entries; ++e)
        if (colours.rgba[e][3] != 0 && colours.rgba[e][3] != 255)
            return true;
    return false;
}

// What a put came to. `two_levels`: the image was an indexed PNG whose
// palette holds only opaque and fully transparent entries.
edit_result answer_of(const put_result& r, const texture_edit& t, const frame_change& change,
                      const char* other, const palette_table& colours, bool two_levels, put_answer& answer)
{
    // Filled in before the outcome is looked at, so the caller gets the number of misses with a
    // refusal too.
    answer.changed = r.outcome == put_outcome::changed;
    answer.misses = r.misses;
    answer.nearest_fits = r.nearest_fits;
    switch (r.outcome) {
    case put_outcome::unchanged:
    case put_outcome::changed: return ok();
    case put_outcome::no_memory: return no_memory();
    case put_outcome::disagrees:
        return refuse(edit_status::edit, "shows texture %d with other texels than %s (first at x %u, y %u)",
                      change.texture, other, r.x, r.y);
    case put_outcome::misses: break;
    }
    const unsigned long long misses = r.misses;
    if (!t.format.indexed)
        return refuse(edit_status::edit, "%llu pixel%s none of the 16 grey levels, the first at x %u, y %u", misses,
                      misses == 1 ? " is" : "s are", r.x, r.y);
    const char* verb = misses == 1 ? " is" : "s are";
    // One pixel whose colour is missing altogether is enough for this plain wording: with 5 misses
    // of which 3 are alpha misses, the texts on alpha below would be wrong for 2 of them.
    if (r.alpha_misses != r.misses)
        return refuse(edit_status::edit, "%llu pixel%s no colour of palette %d, the first at x %u, y %u", misses, verb,
                      change.palette, r.x, r.y);
    const unsigned entries = 1u << t.format.bits_per_texel;
    // Dropped alpha is blamed on the editor only when the palette in force has a partial entry to
    // lose and the PNG's palette has none.
    if (two_levels && has_partial_alpha(colours, entries))
        return refuse(edit_status::edit,
                      "%llu pixel%s no colour of palette %d, the first at x %u, y %u: the image's alpha differs from "
                      "palette %d's (an entry holds %s R, G and B); the image's palette holds only opaque and fully "
                      "transparent entries, so the editor dropped partial alpha: export the image from RGB mode, or "
                      "leave the image as it was and edit only the palette's files",
                      misses, verb, change.palette, r.x, r.y, change.palette, misses == 1 ? "its" : "their");
    return refuse(edit_status::edit,
                  "%llu pixel%s no colour of palette %d, the first at x %u, y %u: the image's alpha differs from "
                  "palette %d's (an entry holds %s R, G and B)",
                  misses, verb, change.palette, r.x, r.y, change.palette, misses == 1 ? "its" : "their");
}

// Pixels of an indexed PNG over the palette in force whose index is
// another entry of their texel's colour: with `keep`, given their texel
// back; else counted where a kept frame shows the two apart.
struct index_moves {
    // moved counts every such pixel, while from, to and differs_in describe the first one only.
    // differs_in is a palette number, -1 as long as nothing moved.
    uint64_t moved;
    unsigned from;
    unsigned to;
    int differs_in;
};

// False when memory ran out.
bool find_moves(const texture_edit& t, const palette_table& colours, kept_cache& cache, bool keep,
                unsigned char* indices, index_moves& m)
{
    m = index_moves{0, 0, 0, -1};
    const uint64_t pixels = uint64_t(t.width) * t.height;
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned now = indices[i];
        const unsigned was = t.values[i];
        // Both values index the colour table, so put_png checks the range of all indices first. A
        // pixel whose colour differs under the palette in force is an ordinary edit and is left to
        // put_image.
        if (now == was || std::memcmp(colours.rgba[now], colours.rgba[was], 4) != 0)
            continue;
        if (keep) {
            indices[i] = static_cast<unsigned char>(was);
            continue;
        }
        const kept_palettes* kept = kept_of(cache);
        if (kept == nullptr)
            return false;
        // One palette that tells the entries apart settles the pixel, so it counts once. Say
        // entries 3 and 9 are both white in force, but under palette 2 only 9 is black: a pixel
        // moved from 3 to 9 counts, with differs_in 2. If the kept palettes all show both alike,
        // the move is not counted.
        for (unsigned k = 0; k < kept->count; ++k) {
            if (std::memcmp(kept->tables[k].rgba[now], kept->tables[k].rgba[was], 4) == 0)
                continue;
            // The assignment sets moved to 1 again, the value the increment just gave it, so the
            // count stays right.
            if (m.moved++ == 0)
                m = index_moves{1, was, now, kept->palettes[k]};
            break;
        }
    }
    return true;
}

void note_moves(texture_edit& t, const index_moves& m, const char* name, int palette)
{
    if (m.moved == 0)
        return;
    // The details belong to the first put that moved anything; later puts only add to the count.
    // The name is copied, as the note is written at build time; a failed copy leaves null, and the
    // note then names the texture instead.
    if (t.moved == 0) {
        std::free(t.moved_name);
        t.moved_name = name != nullptr ? strdup(name) : nullptr;
        t.moved_from = m.from;
        t.moved_to = m.to;
        t.moved_palette = palette;
        t.moved_differs_in = m.differs_in;
    }
    t.moved += m.moved;
}

// Whether the PNG is indexed with only opaque and fully transparent entries.
bool two_alpha_levels(const png_input& png)
{
    if (!png.indexed)
        return false;
    for (unsigned e = 0; e < png.entries; ++e)
        if (png.palette[e][3] != 0 && png.palette[e][3] != 255)
            return false;
    return true;
}

// Gives put_image one of three kinds of pixels: the indices themselves when the PLTE is the
// palette in force, colours looked up in the PNG's palette when it is another, or the RGBA as
// read. The return value tells only whether the PNG could be used; what came of the image is in
// `result`, for answer_of to put into words.
edit_result put_png(texture_edit& t, const palette_table& colours, const put_request& request, image_put& image,
                    kept_cache& kept, int palette, put_result& result, bool& two_levels)
{
    png_input png{};
    const uint64_t pixels = uint64_t(t.width) * t.height;
    const png_input_status status = read_png_input(request.data, request.size, t.width, t.height, png);
    edit_result r = ok();
    if (status == png_input_status::damaged)
        r = refuse(edit_status::edit, "%s", png.message);
    else if (status == png_input_status::inexact)
        r = refuse(edit_status::edit, "16-bit samples that are no 8-bit value; save it with 8 bits per sample");
    else if (status == png_input_status::no_memory)
        r = refuse(edit_status::no_memory, "not enough memory to read it");
    else if (status == png_input_status::other_size || png.width != t.width || png.height != t.height)
        r = size_refused(t, png.width, png.height);
    if (r.status != edit_status::ok) {
        release_png_input(png);
        return r;
    }
    two_levels = two_alpha_levels(png);
    unsigned char* rgba = nullptr;
    index_moves moves{0, 0, 0, -1};
    if (png.indexed && holds_palette(png, colours, image.entries)) {
        // The indices as they stand: repeated colours stay exact.
        for (uint64_t i = 0; i < pixels; ++i)
            if (png.pixels[i] >= image.entries) {
                // Copied out before png is released, as its pixels go with it. In a texture 64
                // wide, pixel 130 is reported at x 2, y 2.
                const unsigned index = png.pixels[i];
                release_png_input(png);
                return refuse(edit_status::edit, "the pixel at x %u, y %u has index %u, but the palette has %u entries",
                              uint32_t(i % t.width), uint32_t(i / t.width), index, image.entries);
            }
        // Has to follow the range check above, since it looks up colours by these indices, and to
        // come before put_image, since with keep_indices it rewrites them.
        if (!find_moves(t, colours, kept, request.keep_indices, png.pixels, moves)) {
            release_png_input(png);
            return no_memory();
        }
        image.pixels = png.pixels;
        // Tells put_image that pixels holds one index per pixel and not four bytes of colour.
        image.exact = true;
    } else if (png.indexed) {
        // Rewritten by an editor: each entry stands for its colour.
        rgba = static_cast<unsigned char*>(allocate_or_null(pixels * 4));
        if (rgba == nullptr) {
            release_png_input(png);
            return no_memory();
        }
        for (uint64_t i = 0; i < pixels; ++i)
            std::memcpy(rgba + 4 * i, png.palette[png.pixels[i]], 4);
        image.pixels = rgba;
    } else {
        image.pixels = png.pixels;
    }
    result = put_image(t, image);
    // Only an image that was taken adds its moves; those of a refused one must not reach the note.
    if (result.outcome == put_outcome::changed || result.outcome == put_outcome::unchanged)
        note_moves(t, moves, request.name, palette);
    std::free(rgba);
    release_png_input(png);
    return ok();
}

// The words a palette record's entries take.
unsigned stored_entries(const container_edit& edit, int palette, size_t asked, edit_result& r)
{
    // Makes every check that take_palette and the two setters lean on: the palette exists, its
    // slot can be read and its record lies whole in the input. A return of 0 comes with the
    // refusal in r; otherwise the count is the one asked for.
    r = ok();
    if (palette < 0 || palette >= edit.input.directory.palette_count) {
        r = refuse(edit_status::argument, "palette %d is not in the container, which has %d", palette,
                   edit.input.directory.palette_count);
        return 0;
    }
    if (asked != 16 && asked != 256) {
        r = refuse(edit_status::argument, "a palette has 16 or 256 entries, not %zu", asked);
        return 0;
    }
    uint32_t at = 0;
    if (!read_directory_slot(edit.input.stream, edit.input.directory, palette, at) || at == no_palette ||
        at >= edit.size) {
        r = refuse(edit_status::container, "palette %d cannot be read", palette);
        r.container_fault = make_fault(fault_kind::texture);
        return 0;
    }
    // A version 3 record says how many entries it holds; a version 2 one
    // holds what its textures read, and every version 2 texture is 8-bit:
    // 16 words written there would leave the other 240 entries to whatever
    // bytes follow them.
    const unsigned kind = edit.input.format_version == 3 ? edit.data[at] : 0;
    // Kind 1 is 16 entries and kind 0 is 256, as version 2 is taken to be; any other makes holds
    // 0, which matches neither count a caller may ask for, so the palette is refused.
    const unsigned holds = kind == 1 ? 16 : kind == 0 ? 256 : 0;
    if (holds != asked) {
        r = refuse(edit_status::argument, "palette %d holds %u entries, not %zu", palette, holds, asked);
        return 0;
    }
    const uint64_t header = edit.input.format_version == 3 ? 4 : 0;
    // The sum is taken in 64 bits, since header is uint64_t, so an offset near the top of 32 bits
    // does not wrap. A version 3 record of 256 entries needs 4 + 512 = 516 bytes from at.
    if (at + header + 2 * asked > edit.size) {
        r = refuse(edit_status::container, "palette %d cannot be read", palette);
        r.container_fault = make_fault(fault_kind::texture);
        return 0;
    }
    return unsigned(asked);
}

edit_result take_palette(container_edit& edit, int palette, const unsigned char* stored, unsigned entries)
{
    uint32_t at = 0;
    // The result goes unread because stored_entries has already read this slot and checked the
    // record's range, so a caller must run that first.
    read_directory_slot(edit.input.stream, edit.input.directory, palette, at);
    const unsigned char* old = edit.data + at + (edit.input.format_version == 3 ? 4 : 0);
    palette_edit& p = edit.palettes[palette];
    p.changed_entries = 0;
    // Compared with the input's words and not with an earlier put's, so setting a palette back to
    // what the file holds brings the count to 0 and clears `changed`.
    for (unsigned e = 0; e < entries; ++e)
        p.changed_entries += std::memcmp(old + 2 * e, stored + 2 * e, 2) != 0 ? 1 : 0;
    p.entries = entries;
    p.changed = p.changed_entries != 0;
    std::memcpy(p.stored, stored, 2 * size_t(entries));
    edit.built = false;
    return ok();
}

bool read_whole(const void* data, size_t size, container_edit& edit)
{
    edit.data = static_cast<unsigned char*>(allocate_or_null(size));
    if (edit.data == nullptr)
        return false;
    if (size != 0)
        std::memcpy(edit.data, data, size);
    edit.size = size;
    return true;
}

void drop_changes(container_edit& edit)
{
    // Only the first texture_changes entries own their bytes; the palette entries after them point
    // into edit.palettes and must not be freed. A texture that was not coded has null here, which
    // free accepts.
    for (size_t i = 0; i < edit.change_count; ++i)
        if (i < edit.texture_changes)
            std::free(const_cast<unsigned char*>(edit.changes[i].stored));
    std::free(edit.changes);
    edit.changes = nullptr;
    edit.change_count = 0;
    edit.texture_changes = 0;
}

}  // namespace

void release_result(edit_result& result)
{
    std::free(result.message);
    result.message = nullptr;
}

bool begin_edit(const void* data, size_t size, int version, container_edit& edit, edit_result& result)
{
    // Overwrites whatever edit held, so an open one must be released first. When this returns
    // false, edit is back to empty and needs no release; when true, the caller owes it
    // release_edit.
    edit = container_edit{};
    result = ok();
    if (!read_whole(data, size, edit)) {
        result = no_memory();
        return false;
    }
    edit.input = container_input{"", open_memory_stream(edit.data, edit.size), version, {}};
    if (edit.input.stream == nullptr) {
        result = no_memory();
        release_edit(edit);
        return false;
    }
    chunk_index chunks{};
    uint32_t sets = 0;
    fault f = read_container_head(edit.input.stream, chunks, edit.input.directory);
    if (!f)
        f = read_set_count(edit.input.stream, chunks.gtpa_body, sets);
    if (f) {
        result = from_fault(f);
        release_edit(edit);
        return false;
    }
    edit.gtpa_body = chunks.gtpa_body;
    // A count above 2147483647 turns negative here, and find_change and read_frames treat that as
    // a container without sets.
    edit.set_count = int32_t(sets);
    // Zeroed entries mean nothing loaded and nothing changed, and the one entry extra keeps a
    // container without textures or palettes from looking like a failed allocation.
    edit.textures = static_cast<texture_edit*>(
        std::calloc(size_t(edit.input.directory.texture_count) + 1, sizeof(texture_edit)));
    edit.palettes = static_cast<palette_edit*>(
        std::calloc(size_t(edit.input.directory.palette_count) + 1, sizeof(palette_edit)));
    if (edit.textures == nullptr || edit.palettes == nullptr) {
        result = no_memory();
        release_edit(edit);
        return false;
    }
    return true;
}

void release_edit(container_edit& edit)
{
    // Also runs on an edit that begin_edit gave up halfway, so textures may still be null while
    // texture_count is already read.
    for (int t = 0; edit.textures != nullptr && t < edit.input.directory.texture_count; ++t)
        release_texture_edit(edit.textures[t]);
    drop_changes(edit);
    std::free(edit.frames);
    std::free(edit.textures);
    std::free(edit.palettes);
    if (edit.input.stream != nullptr)
        std::fclose(edit.input.stream);
    std::free(edit.data);
    edit = container_edit{};
}

namespace {

// A texture no put has taken an image for is read again when one comes:
// meanwhile its memory is given back.
void release_untaken(texture_edit& t)
{
    if (t.loaded && t.changed_images == 0)
        release_texture_edit(t);
}

// The put of one change's image, its reads through `input`: only the
// change's texture is touched, so puts of other textures may run beside it.
edit_result put_change(container_edit& edit, const container_input& input, const frame_change& change,
                       const put_request& request, put_answer& answer)
{
    answer = put_answer{};
    texture_edit* t = nullptr;
    palette_table colours{};
    if (edit_result r = prepare(edit, input, change, t, colours); r.status != edit_status::ok)
        return r;
    const uint64_t pixels = uint64_t(t->width) * t->height;
    const char* other = t->first_name;
    char named[64];
    if (other == nullptr) {
        std::snprintf(named, sizeof named, "an earlier image");
        other = named;
    }
    // The earlier image's name, kept before this put may set it.
    char other_name[4096];
    std::snprintf(other_name, sizeof other_name, "%s", other);
    put_result result{};
    if (request.kind == put_kind::indices) {
        if (request.size != pixels)
            return refuse(edit_status::argument, "texture %d takes %llu indices (%ux%u), not %zu", change.texture,
                          static_cast<unsigned long long>(pixels), t->width, t->height, request.size);
        result = put_texel_values(*t, request.data, request.name);
        // A miss here is a value out of range: a 4-bit texture takes 0 to 15. It is worded before
        // answer_of, whose texts on misses speak of colours.
        if (result.outcome == put_outcome::misses)
            return refuse(edit_status::edit, "the index at x %u, y %u is %u, but the texture's values end at %u",
                          result.x, result.y, request.data[uint64_t(result.y) * t->width + result.x],
                          (1u << t->format.bits_per_texel) - 1);
        return answer_of(result, *t, change, other_name, colours, false, answer);
    }
    kept_cache kept{&edit, &input, t, change.texture, &change, {}, false, false};
    image_put image{nullptr, false, &colours, 1u << t->format.bits_per_texel, request.nearest, request.name,
                    frame_key{change.set_index, change.frame}, kept_frames_of, &kept};
    bool two_levels = false;
    if (request.kind == put_kind::rgba) {
        if (request.size != pixels * 4) {
            return refuse(edit_status::argument, "texture %d takes %llu bytes of RGBA (%ux%u), not %zu",
                          change.texture, static_cast<unsigned long long>(pixels * 4), t->width, t->height,
                          request.size);
        }
        image.pixels = request.data;
        result = put_image(*t, image);
    } else if (edit_result r = put_png(*t, colours, request, image, kept, change.palette, result, two_levels);
               r.status != edit_status::ok) {
        release_kept(kept.kept);
        release_untaken(*t);
        return r;
    }
    release_kept(kept.kept);
    // Put into words before release_untaken, as the text needs the texture's format and that call
    // may free the texture's memory.
    const edit_result r = answer_of(result, *t, change, other_name, colours, two_levels, answer);
    release_untaken(*t);
    return r;
}

// The batch's items in texture order (of one texture, in their own order),
// taken a texture's run at a time.
struct batch_work {
    // order holds item numbers, not items, so changes and items keep the caller's order. next is a
    // position in order: the start of a texture's run, or count once all are taken.
    container_edit* edit;
    put_item* items;
    frame_change* changes;
    size_t* order;
    size_t count;
    std::atomic<size_t> next;
};

void run_batch(batch_work& w)
{
    container_input input = w.edit->input;
    // A stream of its own for each worker, since a FILE has one position and shared reads would
    // move it under each other.
    input.stream = open_memory_stream(w.edit->data, w.edit->size);
    for (;;) {
        size_t first = w.next.load();
        size_t end = 0;
        do {
            // A worker without a stream leaves at once and takes nothing; others, if there are
            // any, do the work. If none can, next stays short of count and put_textures returns
            // false.
            if (first >= w.count || input.stream == nullptr) {
                if (input.stream != nullptr)
                    std::fclose(input.stream);
                return;
            }
            end = first;
            // With textures 4, 4 and 7 in order, one worker takes [0, 2) and the next [2, 3). When
            // another worker was quicker, the exchange fails, puts the new position in first and
            // the run is measured again.
            while (end < w.count && w.changes[w.order[end]].texture == w.changes[w.order[first]].texture)
                ++end;
        } while (!w.next.compare_exchange_weak(first, end));
        for (size_t k = first; k < end; ++k) {
            put_item& item = w.items[w.order[k]];
            item.result = put_change(*w.edit, input, w.changes[w.order[k]], item.request, item.answer);
        }
    }
}

}  // namespace

edit_result put_texture(container_edit& edit, const put_request& request, put_answer& answer)
{
    answer = put_answer{};
    edit.built = false;
    frame_change change{};
    if (edit_result r = find_change(edit, request.set, request.change, change); r.status != edit_status::ok)
        return r;
    read_frames(edit);
    return put_change(edit, edit.input, change, request, answer);
}

bool put_textures(container_edit& edit, put_item* items, size_t count, unsigned jobs)
{
    edit.built = false;
    // The largest number of jobs asked for is kept, and gather_changes codes textures with up to
    // that many.
    edit.jobs = jobs > edit.jobs ? jobs : edit.jobs;
    auto* changes = static_cast<frame_change*>(allocate_or_null(uint64_t(count) * sizeof(frame_change)));
    auto* order = static_cast<size_t*>(allocate_or_null(uint64_t(count) * sizeof(size_t)));
    if (changes == nullptr || order == nullptr) {
        std::free(changes);
        std::free(order);
        for (size_t i = 0; i < count; ++i) {
            items[i].answer = put_answer{};
            items[i].result = edit_result{edit_status::no_memory, {}, nullptr};
        }
        return false;
    }
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) {
        items[i].answer = put_answer{};
        items[i].result = find_change(edit, items[i].request.set, items[i].request.change, changes[i]);
        if (items[i].result.status == edit_status::ok)
            order[found++] = i;
    }
    // Brings each texture's items together for run_batch. Stable, because items of one texture
    // build on each other and have to run as the caller listed them.
    std::stable_sort(order, order + found,
                     [changes](size_t a, size_t b) { return changes[a].texture < changes[b].texture; });
    // Has to be done before the helpers start: they read edit.frames without a lock.
    read_frames(edit);
    batch_work w{&edit, items, changes, order, found, {0}};
    // The calling thread works as well, so 4 jobs start 3 helpers, and 0 counts as 1 and starts
    // none.
    const unsigned wanted = (jobs == 0 ? 1u : jobs) - 1;
    auto* helpers = static_cast<std::thread*>(allocate_or_null(uint64_t(wanted) * sizeof(std::thread)));
    unsigned started = 0;
    // Starting a thread can throw; the workers already running and this thread then share the
    // items, so fewer helpers cost time and not results.
    try {
        for (; helpers != nullptr && started < wanted; ++started)
            new (&helpers[started]) std::thread(run_batch, std::ref(w));
    } catch (...) {
    }
    run_batch(w);
    for (unsigned i = 0; i < started; ++i) {
        // The threads were built by placement new in raw memory, so they are joined and destroyed
        // by hand; destroying one not joined would end the program.
        helpers[i].join();
        helpers[i].~thread();
    }
    std::free(helpers);
    // True when every run was taken, even if some puts were refused; those refusals are in the
    // items.
    const bool whole = w.next.load() >= found;
    std::free(changes);
    std::free(order);
    return whole;
}

edit_result set_palette_rgba(container_edit& edit, int palette, const unsigned char* rgba, size_t entries,
                             bool nearest)
{
    edit_result r{};
    const unsigned count = stored_entries(edit, palette, entries, r);
    if (count == 0)
        return r;
    // Gathered here first, so a refusal at entry 200 leaves the palette as it was.
    unsigned char stored[512];
    uint32_t at = 0;
    read_directory_slot(edit.input.stream, edit.input.directory, palette, at);
    const unsigned char* old = edit.data + at + (edit.input.format_version == 3 ? 4 : 0);
    for (unsigned e = 0; e < count; ++e) {
        const unsigned char* colour = rgba + 4 * e;
        unsigned char shown[4];
        // Words are stored high byte first: the bytes 0x12 and 0x34 are the word 0x1234.
        const uint16_t was = uint16_t(old[2 * e] << 8 | old[2 * e + 1]);
        word_colour(was, shown);
        uint16_t word = was;
        // An entry given its own colour keeps its word.
        if (std::memcmp(shown, colour, 4) != 0 && !colour_word(colour, nearest, word))
            return refuse(edit_status::edit,
                          "entry %u of palette %d, (%u, %u, %u, %u), is a colour no 16-bit entry holds", e, palette,
                          colour[0], colour[1], colour[2], colour[3]);
        stored[2 * e] = static_cast<unsigned char>(word >> 8);
        stored[2 * e + 1] = static_cast<unsigned char>(word);
    }
    return take_palette(edit, palette, stored, count);
}

edit_result set_palette_words(container_edit& edit, int palette, const uint16_t* words, size_t entries)
{
    edit_result r{};
    const unsigned count = stored_entries(edit, palette, entries, r);
    if (count == 0)
        return r;
    unsigned char stored[512];
    for (unsigned e = 0; e < count; ++e) {
        stored[2 * e] = static_cast<unsigned char>(words[e] >> 8);
        stored[2 * e + 1] = static_cast<unsigned char>(words[e]);
    }
    return take_palette(edit, palette, stored, count);
}

namespace {

// The changed textures coded side by side, each taken in turn; the
// caller's callback asked once per texture, one question at a time.
struct coding {
    // next hands out places in edit.changes and coded counts the finished ones. `stopped` and
    // `failed` are apart because gather_changes answers them differently; `asking` guards the
    // callback alone.
    container_edit* edit;
    const work_progress* progress;
    size_t count;
    std::atomic<size_t> next;
    std::atomic<size_t> coded;
    std::atomic<bool> failed;
    std::atomic<bool> stopped;
    std::mutex asking;
};

void code_some(coding& w)
{
    // next++ gives each place to one worker, so the entry needs no lock. After a stop or a failure
    // a worker takes no more, but a texture being coded elsewhere is finished first.
    for (size_t i = w.next++; i < w.count && !w.failed.load() && !w.stopped.load(); i = w.next++) {
        {
            const std::lock_guard<std::mutex> one(w.asking);
            if (!keep_going(w.progress, w.coded.load(), w.count)) {
                w.stopped = true;
                return;
            }
        }
        record_change& r = w.edit->changes[i];
        unsigned char* stored = nullptr;
        if (!code_texture_edit(w.edit->textures[r.index], stored, r.stored_size)) {
            w.failed = true;
            return;
        }
        r.stored = stored;
        ++w.coded;
    }
}

// Every changed texture coded again and every changed palette, textures
// first, each in index order.
edit_result gather_changes(container_edit& edit, const work_progress* progress, rewrite_plan& plan)
{
    drop_changes(edit);
    size_t textures = 0;
    size_t palettes = 0;
    for (int t = 0; t < edit.input.directory.texture_count; ++t)
        textures += edit.textures[t].changed ? 1 : 0;
    for (int p = 0; p < edit.input.directory.palette_count; ++p)
        palettes += edit.palettes[p].changed ? 1 : 0;
    edit.changes = static_cast<record_change*>(std::calloc(textures + palettes + 1, sizeof(record_change)));
    if (edit.changes == nullptr)
        return no_memory();
    size_t n = 0;
    for (int t = 0; t < edit.input.directory.texture_count; ++t) {
        if (!edit.textures[t].changed)
            continue;
        edit.changes[n].index = t;
        edit.changes[n].expanded_size = edit.textures[t].expanded_size;
        // The counts grow with the list, so drop_changes can free what is there whichever way this
        // returns.
        edit.change_count = ++n;
        edit.texture_changes = n;
    }
    coding work{&edit, progress, textures, {0}, {0}, {false}, {false}, {}};
    // No more workers than textures, less the calling thread: 8 jobs and 3 textures start 2
    // helpers. Subtracting textures != 0 and not 1 keeps 0 textures from wrapping to a huge count.
    const unsigned wanted = unsigned(std::min<size_t>(edit.jobs == 0 ? 1 : edit.jobs, textures)) - (textures != 0);
    auto* helpers = static_cast<std::thread*>(allocate_or_null(uint64_t(wanted) * sizeof(std::thread)));
    unsigned started = 0;
    try {
        for (; helpers != nullptr && started < wanted; ++started)
            new (&helpers[started]) std::thread(code_some, std::ref(work));
    } catch (...) {
    }
    code_some(work);
    for (unsigned i = 0; i < started; ++i) {
        helpers[i].join();
        helpers[i].~thread();
    }
    std::free(helpers);
    // Looked at before the count, as a stop also leaves coded short of textures.
    if (work.stopped.load())
        return refuse(edit_status::cancelled, "stopped by the caller");
    if (work.failed.load() || work.coded.load() != textures)
        return no_memory();
    for (int p = 0; p < edit.input.directory.palette_count; ++p) {
        if (!edit.palettes[p].changed)
            continue;
        record_change& r = edit.changes[n];
        r.index = p;
        // Borrowed from the edit, not copied, so the palette must not change before the output is
        // written.
        r.stored = edit.palettes[p].stored;
        r.stored_size = 2 * size_t(edit.palettes[p].entries);
        edit.change_count = ++n;
    }
    plan = rewrite_plan{edit.changes, textures, edit.changes + textures, palettes, 0, false, 0};
    return ok();
}

// Text grown piece by piece, malloc'd; null once memory ran out.
struct note_text {
    char* text;
    size_t length;
    bool failed;
};

void add_text(note_text& n, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add_text(note_text& n, const char* format, ...)
{
    // A failure sticks and later pieces do nothing, so a caller may add all its pieces and look at
    // `failed` once at the end.
    if (n.failed)
        return;
    va_list args;
    va_list again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    char* bigger = length >= 0 ? static_cast<char*>(allocate_or_null(uint64_t(n.length) + uint64_t(length) + 1))
                               : nullptr;
    if (bigger == nullptr) {
        n.failed = true;
        std::free(n.text);
        n.text = nullptr;
    } else {
        if (n.length != 0)
            std::memcpy(bigger, n.text, n.length);
        std::vsnprintf(bigger + n.length, size_t(length) + 1, format, again);
        std::free(n.text);
        n.text = bigger;
        n.length += size_t(length);
    }
    va_end(again);
    va_end(args);
}

// "set 0 frames 4 and 12, set 2 frame 1": the frames of edit.frames
// [first, end) that `listed` picks, set by set; their count in `count`.
template <typename Pick>
void add_frames(note_text& n, const container_edit& edit, size_t first, size_t end, Pick listed, size_t& count)
{
    count = 0;
    for (size_t i = first; i < end;) {
        const int set = edit.frames[i].set_index;
        // Counted before anything is written, as the words depend on the count: one frame gives
        // "set 2 frame 1", three give "set 0 frames 4, 9 and 12". A set with no listed frame is
        // passed over.
        size_t in_set = 0;
        size_t set_end = i;
        while (set_end < end && edit.frames[set_end].set_index == set)
            in_set += listed(edit.frames[set_end++]) ? 1 : 0;
        if (in_set != 0) {
            add_text(n, "%sset %d frame%s ", count == 0 ? "" : ", ", set, in_set == 1 ? "" : "s");
            size_t said = 0;
            for (size_t k = i; k < set_end; ++k) {
                if (!listed(edit.frames[k]))
                    continue;
                ++said;
                add_text(n, "%s%d", said == 1 ? "" : said == in_set ? " and " : ", ", edit.frames[k].frame);
            }
            count += in_set;
        }
        i = set_end;
    }
}

// What the texture's frames that no put changed come to: a note naming
// those that change, or none.
bool note_kept_frames(container_edit& edit, int texture)
{
    texture_edit& t = edit.textures[texture];
    // A note from an earlier build goes first, so a texture whose other frames no longer change
    // ends with none.
    std::free(t.note);
    t.note = nullptr;
    if (!t.changed || t.values_given)
        return true;
    kept_palettes kept{};
    // No own frame is given, as the puts are done: what counts now is every frame that has not
    // taken an image.
    if (!gather_kept(edit, edit.input, t, texture, nullptr, kept)) {
        release_kept(kept);
        return false;
    }
    // The kept palettes under which some pixel changes, and those pixels.
    auto* shows_other = static_cast<bool*>(std::calloc(size_t(kept.count) + 1, sizeof(bool)));
    auto* changed_palettes = static_cast<int*>(std::calloc(size_t(kept.count) + 1, sizeof(int)));
    if (shows_other == nullptr || changed_palettes == nullptr) {
        std::free(shows_other);
        std::free(changed_palettes);
        release_kept(kept);
        return false;
    }
    unsigned changed_count = 0;
    uint64_t pixels_changed = 0;
    const uint64_t pixels = uint64_t(t.width) * t.height;
    for (uint64_t i = 0; i < pixels; ++i) {
        bool any = false;
        for (unsigned k = 0; k < kept.count; ++k) {
            // Compares what the original value shows with what the resolved one shows, palette by
            // palette; two different entries of the same colour are no change.
            if (std::memcmp(kept.tables[k].rgba[t.resolved[i]], kept.tables[k].rgba[t.original[i]], 4) == 0)
                continue;
            any = true;
            if (!shows_other[k]) {
                shows_other[k] = true;
                // The palette's number is kept rather than k, because `kept` is released before
                // `listed` needs it.
                changed_palettes[changed_count++] = kept.palettes[k];
            }
        }
        pixels_changed += any ? 1 : 0;
    }
    release_kept(kept);
    std::free(shows_other);
    if (changed_count == 0) {
        std::free(changed_palettes);
        return true;
    }
    size_t first = 0;
    size_t end = 0;
    frames_of(edit, texture, first, end);
    auto listed = [&](const frame_change& c) {
        // Tested again because a frame with its own new image may share a palette with one that
        // has none.
        if (frame_changed(t, frame_key{c.set_index, c.frame}))
            return false;
        for (unsigned k = 0; k < changed_count; ++k)
            if (changed_palettes[k] == c.palette)
                return true;
        return false;
    };
    note_text n{nullptr, 0, false};
    char named[64];
    std::snprintf(named, sizeof named, "the image of texture %d", texture);
    if (t.moved != 0) {
        add_text(n,
                 "%s: %llu pixel%s moved to another entry of the same colour under palette %d (%sfrom entry %u to "
                 "entry %u), but the two differ under palette %d: ",
                 t.moved_name != nullptr ? t.moved_name : named, static_cast<unsigned long long>(t.moved),
                 t.moved == 1 ? "" : "s", t.moved_palette, t.moved == 1 ? "" : "the first ", t.moved_from, t.moved_to,
                 t.moved_differs_in);
    } else {
        add_text(n, "%s: at %llu pixel%s no texel gives this image its colours and leaves texture %d's other frames as "
                 "they were: ",
                 t.first_name != nullptr ? t.first_name : named, static_cast<unsigned long long>(pixels_changed),
                 pixels_changed == 1 ? "" : "s", texture);
    }
    size_t count = 0;
    add_frames(n, edit, first, end, listed, count);
    add_text(n, " change%s too", count == 1 ? "s" : "");
    if (t.moved == 0)
        add_text(n, "; to choose what %s, edit %s image%s as well", count == 1 ? "it shows" : "they show",
                 count == 1 ? "its" : "their", count == 1 ? "" : "s");
    std::free(changed_palettes);
    t.note = n.text;
    return !n.failed;
}

}  // namespace

edit_result build_edit(container_edit& edit, const work_progress* progress, unsigned char*& out, uint64_t& size)
{
    // On failure the caller gets null and size 0, with nothing to free; on success out is heap
    // memory that the caller owns.
    out = nullptr;
    size = 0;
    edit.built = false;
    rewrite_plan plan{};
    if (edit_result r = gather_changes(edit, progress, plan); r.status != edit_status::ok)
        return r;
    const claims_input in{edit.data, edit.size, edit.input.format_version, edit.input.directory, edit.gtpa_body};
    switch (plan_rewrite(in, plan)) {
    case plan_status::planned: break;
    case plan_status::no_memory: return no_memory();
    case plan_status::unreadable: return from_fault(make_fault(fault_kind::texture));
    case plan_status::no_room:
        return refuse(edit_status::edit, "the changed %s do not fit in their places, and no chunk can be added after "
                      "the last one", plan.palette_count == 0 ? "textures" : "records");
    }
    out = static_cast<unsigned char*>(allocate_or_null(plan.output_size));
    if (out == nullptr)
        return no_memory();
    write_rewrite(in, plan, out);
    // Does nothing when a put has read them already, and has to come before the notes, which name
    // frames from this list.
    read_frames(edit);
    for (int t = 0; t < edit.input.directory.texture_count; ++t)
        if (!note_kept_frames(edit, t)) {
            std::free(out);
            out = nullptr;
            return no_memory();
        }
    // Set last, after everything that can fail, so `built` stays false for a build without its
    // notes.
    size = plan.output_size;
    edit.built = true;
    return ok();
}
